import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { notebookFs, setNotebookFs } from "./fs";
import { scanNotes, writeNote } from "./files";
import {
  buildFolderTree,
  classifyNoteKind,
  countNotesInTree,
  createNotebookFolder,
  flattenFolders,
  hasProseLine,
  journalListWork,
  journalNotesUnder,
  listJournalNotes,
  listUserFolders,
  loadNotebookFiles,
  moveNote,
  movedNotePath,
  sanitizeFolderName,
  setNoteStoreMode,
  sortJournalNotes,
  splitNoteTitle,
  storeNewNote,
  storedFoldersKey,
  storedNotesKey,
  toJournalNote,
  withJournalNote,
  type JournalNote,
} from "./journal";
import { MemoryFs } from "./memoryFs";
import { seededRandom } from "./testing/seededRandom.mjs";

const root = "/home/user/Notes";

describe("classifyNoteKind", () => {
  it.each([
    ["Inbox/groceries.md", "# Groceries\n- [ ] milk", "tasks"],
    ["Inbox/groceries.md", "# Groceries\n- [ ] milk\nfor the weekend", "journal"],
    ["a.md", "", "tasks"],
    ["a.md", "---\ntype: journal\n---", "tasks"],
    ["a.md", "* [>] moved\n  - [/] half\n- [-] dropped\n\n## h", "tasks"],
    ["Journal/orbel-projects.md", "plain prose", "app"],
    ["Profile/notes/orbel-habits.md", "plain prose", "app"],
    ["Memory/day.md", "---\ntype: daily\n---\nprose", "mind"],
    ["Journal/hat.md", "---\ntype: hat\n---\nprose", "mind"],
    ["Profile.md", "prose", "journal"],
    ["profile/x.md", "prose", "journal"],
    ["Journal/2025-01-01.md", "---\ntype: daily\n---\nprose", "today"],
    ["Weekly/2025-W01.md", "---\ntype: weekly\n---\n- [ ] a", "week"],
    ["Journal/x.md", "---\ntype: constructor\n---\nprose", "journal"],
  ])("%s %j is %s", (rel, text, kind) => {
    expect(classifyNoteKind(rel, text)).toBe(kind);
  });
});

describe("toJournalNote", () => {
  it("takes a leading heading as title, else the file name, and the folder of the path", () => {
    expect(toJournalNote(`${root}/Work/2025/idea.md`, "Work/2025/idea.md", "---\nupdated: 2025-03-01\n---\n\n## Big idea \nline one\n\nline two\n")).toEqual({
      path: `${root}/Work/2025/idea.md`,
      title: "Big idea",
      folder: "Work/2025",
      updated: "2025-03-01",
      body: "line one\n\nline two",
    });
    expect(toJournalNote(`${root}/plain.md`, "plain.md", "Just text\n# later heading")).toEqual({
      path: `${root}/plain.md`,
      title: "plain",
      folder: "",
      updated: "",
      body: "Just text\n# later heading",
    });
    expect(toJournalNote(`${root}/t.md`, "t.md", "- [ ] only a task")).toBeNull();
  });
});

describe("title and prose lines across line ends", () => {
  it.each([
    ["\r\n\r\n# Title \r\nline one\r\n\r\nline two\r\n", "Title", "line one\n\nline two"],
    ["#\r\nprose", "f", "#\r\nprose"],
    ["# A\rB\r\r\nrest\rmore", "A\rB", "rest\rmore"],
    ["  \n## Only", "Only", ""],
  ])("%j", (text, title, body) => {
    expect(splitNoteTitle(text, "f.md")).toEqual({ title, body });
  });

  it.each([
    ["# h\r\n- [ ] t\r\n\r\n", false],
    ["# h\r\n\r\nword", true],
    ["#\r\n", true],
    ["", false],
  ])("%j has a prose line: %s", (text, prose) => {
    expect(hasProseLine(text)).toBe(prose);
  });
});

describe("note store inside the shell", () => {
  let fs: MemoryFs;
  beforeEach(() => {
    fs = new MemoryFs();
    fs.addDir(root);
    setNotebookFs(fs);
  });
  afterEach(() => setNotebookFs(null));

  describe("the journal list as the notebook changes", () => {
    const titles = ["Walk", "walk", "Dinner", "Zebra", "Éclair"];
    const dates = ["2026-01-02", "2026-01-03", "2026-01-04", ""];
    const text = (title: string, updated: string) => `${updated ? `---\nupdated: ${updated}\n---\n` : ""}# ${title}\n\nSome words.\n`;

    /** What a plain read of every note in listing order answers. */
    async function plainList(): Promise<string[]> {
      const notes = [];
      for (const f of await scanNotes(root)) notes.push({ path: f.path, content: await notebookFs().readTextFile(f.path) });
      return sortJournalNotes(journalNotesUnder(root, notes)).map((n) => n.path);
    }

    it("answers as a sort of a plain read after every kind of change, ties in listing order", async () => {
      const rand = seededRandom(7);
      const pick = <T,>(xs: readonly T[]) => xs[Math.floor(rand() * xs.length)];
      const folders = ["Journal", "Journal/Trips", "Projects", ""];
      const pathOf = (i: number) => `${root}/${folders[i % folders.length]}${i % folders.length === 3 ? "" : "/"}n${i}.md`.replace(`${root}//`, `${root}/`);
      let next = 0;
      for (; next < 40; next++) fs.addFile(pathOf(next), text(pick(titles), pick(dates)));
      for (let step = 0; step < 60; step++) {
        const live = fs.filePaths().filter((p) => p.endsWith(".md"));
        const r = rand();
        if (step === 30) for (let k = 0; k < 80; k++) fs.addFile(pathOf(next++), text(pick(titles), pick(dates)));
        else if (r < 0.3) fs.addFile(pathOf(next++), text(pick(titles), pick(dates)));
        else if (r < 0.5) fs.addFile(pick(live), text(pick(titles), pick(dates)));
        else if (r < 0.6) fs.addFile(pick(live), "- [ ] only a task\n");
        else if (r < 0.7) await fs.remove(pick(live));
        else if (r < 0.8) await fs.rename(pick(live), pathOf(next++));
        else await writeNote(root, `Journal/own${next++}.md`, text(pick(titles), pick(dates)));
        expect((await listJournalNotes(root)).map((n) => n.path), `step ${step}`).toEqual(await plainList());
      }
    });

    it("takes a written note in without making or ordering the others again, and answers the same list when nothing changed", async () => {
      for (let i = 0; i < 2000; i++) fs.addFile(`${root}/Journal/n${i}.md`, text(titles[i % titles.length], dates[i % dates.length]));
      const first = await listJournalNotes(root);
      expect(first).toHaveLength(2000);
      journalListWork.made = 0;
      journalListWork.ordered = 0;
      expect(await listJournalNotes(root)).toBe(first);
      await writeNote(root, "Journal/new.md", text("Harbour walk", "2026-01-03"));
      const after = await listJournalNotes(root);
      expect(journalListWork).toEqual({ made: 1, ordered: 1 });
      expect(after.map((n) => n.path)).toEqual(await plainList());
    });

    it("withJournalNote puts a note in order, in place of one at the same path", () => {
      const note = (path: string, title: string, updated: string): JournalNote => ({ path, title, folder: "", updated, body: "" });
      const list = [note("/a", "A", "2026-01-03"), note("/b", "B", "2026-01-02"), note("/c", "C", "")];
      expect(withJournalNote(list, note("/d", "Ab", "2026-01-03")).map((n) => n.path)).toEqual(["/a", "/d", "/b", "/c"]);
      expect(withJournalNote(list, note("/c", "C", "2026-01-04")).map((n) => n.path)).toEqual(["/c", "/a", "/b"]);
      expect(list.map((n) => n.path)).toEqual(["/a", "/b", "/c"]);
    });
  });

  it("lists journal notes newest first, equal dates by title, undated last, skipping unreadable and other kinds", async () => {
    fs.addFile(`${root}/Journal/b.md`, "---\nupdated: 2025-03-02\n---\n# Beta\ntext");
    fs.addFile(`${root}/Journal/a.md`, "---\nupdated: 2025-03-02\n---\n# Alpha\ntext");
    fs.addFile(`${root}/undated.md`, "# Undated\ntext");
    fs.addFile(`${root}/new.md`, "---\nupdated: 2025-04-01\n---\ntext");
    fs.addFile(`${root}/tasks.md`, "- [ ] a");
    fs.addFile(`${root}/Memory/m.md`, "prose");
    fs.addFile(`${root}/secret.md`, "prose");
    fs.unreadable.add(`${root}/secret.md`);
    const notes = await listJournalNotes(root);
    expect(notes.map((n) => n.title)).toEqual(["new", "Alpha", "Beta", "Undated"]);
    expect((await loadNotebookFiles(root)).map((n) => n.path)).not.toContain(`${root}/secret.md`);
  });

  it("stores notes through the note writer and lists user folders without mind folders", async () => {
    expect(await storeNewNote(root, "Journal/x.md", "hello")).toBe(`${root}/Journal/x.md`);
    expect(fs.text(`${root}/Journal/x.md`)).toBe("hello");
    expect(await storeNewNote(root, "Journal/x.md", "again")).toBeNull();
    expect(fs.text(`${root}/Journal/x.md`)).toBe("hello");
    await createNotebookFolder(root, "Projects/Side");
    fs.addDir(`${root}/Memory/people`);
    fs.addDir(`${root}/.hidden`);
    expect(await listUserFolders(root)).toEqual(["Journal", "Projects", "Projects/Side"]);
    await expect(createNotebookFolder(root, "../outside")).rejects.toThrow();
    expect(fs.isDir("/home/user/outside")).toBe(false);
  });

  it("moves a note, creating the target folder, and never replaces one", async () => {
    fs.addFile(`${root}/Inbox/ideas.md`, "mine");
    fs.addFile(`${root}/Work/ideas.md`, "theirs");
    await expect(moveNote(root, `${root}/Inbox/ideas.md`, "Work/ideas.md")).rejects.toThrow(
      "There is already a note called “Work/ideas.md” there.",
    );
    expect(fs.text(`${root}/Inbox/ideas.md`)).toBe("mine");
    expect(fs.text(`${root}/Work/ideas.md`)).toBe("theirs");

    expect(await moveNote(root, `${root}/Inbox/ideas.md`, "Inbox/ideas.md")).toBe(`${root}/Inbox/ideas.md`);
    expect(await moveNote(root, `${root}/Inbox/ideas.md`, "Later/2025/ideas.md")).toBe(`${root}/Later/2025/ideas.md`);
    expect(fs.text(`${root}/Later/2025/ideas.md`)).toBe("mine");
    expect(fs.text(`${root}/Inbox/ideas.md`)).toBeUndefined();

    await expect(moveNote(root, `${root}/Inbox/gone.md`, "Work/gone.md")).rejects.toThrow(`Could not rename ${root}/Inbox/gone.md: No such file or directory.`);
  });

  it("never moves a note over one another program makes at the target meanwhile, and moves a note saved meanwhile with that save", async () => {
    fs.addFile(`${root}/Inbox/ideas.md`, "mine");
    fs.beforeCall = (call) => {
      if (call === "rename") fs.saveByRename(`${root}/Work/ideas.md`, "theirs");
    };
    await expect(moveNote(root, `${root}/Inbox/ideas.md`, "Work/ideas.md")).rejects.toThrow("There is already a note called “Work/ideas.md” there.");
    expect([fs.text(`${root}/Inbox/ideas.md`), fs.text(`${root}/Work/ideas.md`)]).toEqual(["mine", "theirs"]);

    fs.beforeCall = (call) => {
      if (call === "rename" && fs.text(`${root}/Inbox/ideas.md`) === "mine") fs.saveByRename(`${root}/Inbox/ideas.md`, "mine, edited");
    };
    expect(await moveNote(root, `${root}/Inbox/ideas.md`, "Later/ideas.md")).toBe(`${root}/Later/ideas.md`);
    expect([fs.text(`${root}/Inbox/ideas.md`), fs.text(`${root}/Later/ideas.md`)]).toEqual([undefined, "mine, edited"]);
    fs.beforeCall = null;
  });
});

describe("browser-only note store", () => {
  beforeEach(() => {
    localStorage.clear();
    setNoteStoreMode("browser");
  });
  afterEach(() => setNoteStoreMode(null));

  it("reads only well-formed entries, and lists journal notes under the given root alone", async () => {
    localStorage.setItem(
      storedNotesKey,
      JSON.stringify([
        { path: `${root}/a.md`, content: "prose a" },
        { path: "/elsewhere/b.md", content: "prose b" },
        { path: `${root}/bad.md`, content: 3 },
        "junk",
      ]),
    );
    expect((await loadNotebookFiles(root)).map((n) => n.path)).toEqual([`${root}/a.md`, "/elsewhere/b.md"]);
    expect((await listJournalNotes(root)).map((n) => n.path)).toEqual([`${root}/a.md`]);
    localStorage.setItem(storedNotesKey, "{not json");
    expect(await loadNotebookFiles(root)).toEqual([]);
  });

  it("stores new notes, moves in place and refuses taken or vanished notes", async () => {
    expect(await storeNewNote(root, "a.md", "one")).toBe(`${root}/a.md`);
    await storeNewNote(root, "b.md", "two");
    expect(await storeNewNote(root, "a.md", "three")).toBeNull();
    expect((await loadNotebookFiles(root)).map((n) => [n.path, n.content])).toEqual([
      [`${root}/a.md`, "one"],
      [`${root}/b.md`, "two"],
    ]);
    await expect(moveNote(root, `${root}/a.md`, "b.md")).rejects.toThrow("There is already a note called “b.md” there.");
    await expect(moveNote(root, `${root}/x.md`, "Work/x.md")).rejects.toThrow("That note is no longer in your notebook.");
    expect(await moveNote(root, `${root}/b.md`, "Work/b.md")).toBe(`${root}/Work/b.md`);
    expect((await loadNotebookFiles(root)).map((n) => n.path)).toEqual([`${root}/a.md`, `${root}/Work/b.md`]);
  });

  it("keeps created folders once each and leaves out mind folders", async () => {
    await createNotebookFolder(root, "Work");
    await createNotebookFolder(root, "Work");
    await createNotebookFolder(root, "Memory/people");
    await createNotebookFolder(root, "");
    expect(JSON.parse(localStorage.getItem(storedFoldersKey) ?? "[]")).toEqual(["Work", "Memory/people"]);
    expect(await listUserFolders(root)).toEqual(["Work"]);
  });
});

describe("folder names and paths", () => {
  it.each([
    ["Q3: plans/ideas", "Q3 plans ideas"],
    ["..", ""],
    [".hidden", ".hidden"],
    ['  a*b?c<d>e|f"g\\h  ', "a b c d e f g h"],
    ["x ... y", "x y"],
  ])("sanitizeFolderName(%j) is %j", (input, out) => {
    expect(sanitizeFolderName(input)).toBe(out);
  });

  it("movedNotePath keeps the file name", () => {
    expect(movedNotePath("/home/u/Notes/Inbox/a.md", "")).toBe("a.md");
    expect(movedNotePath("/home/u/Notes/Inbox/a.md", "Work/2025")).toBe("Work/2025/a.md");
    expect(movedNotePath("a.md", "Work")).toBe("Work/a.md");
  });
});

describe("buildFolderTree", () => {
  const note = (title: string, folder: string): JournalNote => ({ path: `${root}/${folder}/${title}.md`, title, folder, updated: "", body: "" });

  it("builds sorted folders with their ancestors, keeps note order, flattens pre-order and counts", () => {
    const tree = buildFolderTree([note("n1", "Work/b"), note("n2", ""), note("n3", "Work/b"), note("n4", "Alpha")], ["Zed/empty", ""]);
    expect(flattenFolders(tree).map((n) => n.path)).toEqual(["", "Alpha", "Work", "Work/b", "Zed", "Zed/empty"]);
    expect(tree.notes.map((n) => n.title)).toEqual(["n2"]);
    const work = tree.folders.find((f) => f.name === "Work")!;
    expect(work.folders[0].notes.map((n) => n.title)).toEqual(["n1", "n3"]);
    expect(countNotesInTree(tree)).toBe(4);
    expect(countNotesInTree(work)).toBe(2);
  });
});
