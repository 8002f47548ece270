process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { MemoryFs } from "./memoryFs";
import {
  buildFallbackContext,
  checkNotePath,
  loadRankedNotes,
  loadTasks,
  loadTasksAndRankedNotes,
  readNotebookNote,
  truncationNotice,
  type ReadNoteOperations,
} from "./ranked";

import { freshMemoryNotebook, releaseMemoryNotebook } from "./testing/memoryNotebook";
const root = "/n";
let fs: MemoryFs;

beforeEach(() => {
  fs = freshMemoryNotebook(root, "2026-01-10T12:00:00Z");
});
afterEach(releaseMemoryNotebook);

const ops = (): ReadNoteOperations => ({
  realpath: (p) => fs.canonicalize(p),
  readTextFile: (p) => fs.readTextFile(p),
});

describe("ranked notes and tasks", () => {
  it("keeps the first 12 of equal score in scan order and drops excluded notes", async () => {
    for (let i = 0; i < 13; i++) fs.addFile(`${root}/n${String(i).padStart(2, "0")}.md`, "plain");
    fs.addFile(`${root}/old.md`, "---\ntype: weekly\nstatus: archived\n---\n");
    fs.addFile(`${root}/Plan-Print.md`, "---\ntype: weekly\n---\n");
    fs.unreadable.add(`${root}/n03.md`);
    const { notes, errors } = await loadRankedNotes([root]);
    expect(notes.map((n) => n.name)).toEqual([
      "n00.md", "n01.md", "n02.md", "n04.md", "n05.md", "n06.md",
      "n07.md", "n08.md", "n09.md", "n10.md", "n11.md", "n12.md",
    ]);
    expect(errors).toEqual([]);
  });

  it("ranks a daily note that isn't the plan day's below other notes", async () => {
    fs.addFile(`${root}/Journal/daily/2026-01-09.md`, "---\ntype: daily\n---\n");
    fs.addFile(`${root}/Journal/daily/2026-01-10.md`, "---\ntype: daily\n---\n");
    fs.addFile(`${root}/ref.md`, "---\ntype: reference\n---\n");
    const { notes } = await loadRankedNotes(root);
    expect(notes.map((n) => [n.name, n.score])).toEqual([
      ["2026-01-10.md", 150],
      ["ref.md", 40],
      ["2026-01-09.md", 8],
    ]);
  });

  it("lists at most 30 tasks of the best notes, done ones only when asked", async () => {
    const open = Array.from({ length: 40 }, (_, i) => `- [ ] open task ${i}`).join("\n");
    fs.addFile(`${root}/a.md`, `---\ntype: weekly\n---\n## Later\n${open}\n## Today\n- [x] finished thing ✅ 2026-01-09`);
    fs.unreadable.add(`${root}/Locked`);
    fs.addDir(`${root}/Locked`);
    const plain = await loadTasks(root);
    expect(plain.tasks).toHaveLength(30);
    expect(plain.tasks.every((t) => t.status === "open")).toBe(true);
    expect(plain.errors).toEqual([`${root}/Locked: Could not read the folder ${root}/Locked: Permission denied.`]);
    const all = await loadTasks(root, { includeDone: true });
    expect(all.tasks[0]).toMatchObject({ text: "finished thing", status: "done", completedOn: "2026-01-09", score: 140 });
    expect(all.tasks).toHaveLength(30);
  });

  it("never lists tasks outside the 12 best notes that hold tasks", async () => {
    for (let i = 0; i < 12; i++) fs.addFile(`${root}/w${i}.md`, `---\ntype: weekly\n---\n## Later\n- [ ] weekly chore ${i}`);
    fs.addFile(`${root}/z.md`, "## Today\n- [~] urgent but ignored");
    const tasks = (await loadTasks(root)).tasks;
    expect(tasks).toHaveLength(12);
    expect(tasks.map((t) => t.text)).not.toContain("urgent but ignored");
  });

  it("gives the 12 places to notes holding tasks of the kind asked for, so notes without them crowd out none", async () => {
    // Better-scored notes without tasks, and some whose tasks are all done.
    for (let i = 0; i < 12; i++) fs.addFile(`${root}/w${i}.md`, "---\ntype: weekly\nupdated: 2026-01-10\n---\n# Notes only\n");
    for (let i = 0; i < 3; i++) fs.addFile(`${root}/done${i}.md`, `---\ntype: plan\n---\n- [x] finished ${i} ✅ 2026-01-09`);
    fs.addFile(`${root}/Projects/move.md`, "# Move\n\n## Packing\n- [ ] Book the van\n- [ ] Label the boxes\n");
    expect((await loadTasks(root)).tasks.map((t) => t.text)).toEqual(["Book the van", "Label the boxes"]);
    const all = (await loadTasks(root, { includeDone: true })).tasks.map((t) => t.text);
    expect(all).toEqual(["finished 0", "finished 1", "finished 2", "Book the van", "Label the boxes"]);
  });
});

describe("the Today panel's lists in one pass", () => {
  it("answers exactly what the task list and the ranked notes answer alone", async () => {
    const types = ["weekly", "plan", "daily", "reference", "", "note"];
    for (let i = 0; i < 30; i++) {
      const type = types[i % types.length];
      const head = type ? `---\ntype: ${type}\nupdated: 2026-01-${String(1 + (i % 10)).padStart(2, "0")}\n---\n` : "";
      const tasks = i % 4 === 0 ? "plain words only" : `- [ ] chore ${i}\n- [x] done ${i} ✅ 2026-01-09\n- [~] going ${i}`;
      fs.addFile(`${root}/${i % 3 === 0 ? "Projects/" : ""}n${i}.md`, `${head}# Note ${i}\n${tasks}\n`);
    }
    fs.addFile(`${root}/Journal/daily/2026-01-10.md`, "---\ntype: daily\n---\n- [ ] today's own");
    fs.addDir(`${root}/Locked`);
    fs.unreadable.add(`${root}/Locked`);
    for (const options of [{}, { includeDone: true }]) {
      const both = await loadTasksAndRankedNotes(root, options);
      const tasks = await loadTasks(root, options);
      const ranked = await loadRankedNotes(root);
      expect(both.tasks).toEqual(tasks.tasks);
      expect(both.notes).toEqual(ranked.notes);
      expect([both.errors, both.unreadable]).toEqual([tasks.errors, tasks.unreadable]);
      expect(both.errors).toHaveLength(1);
      expect(both.tasks.length).toBeGreaterThan(12);
    }
  });
});

describe("fallback context", () => {
  it("renders labelled sections of at most 3,000 characters", async () => {
    fs.addFile(`${root}/week.md`, `---\ntype: weekly\nproject: home\nupdated: 2026-01-09\n---\n${"w".repeat(3500)}`);
    fs.addFile(`${root}/Ideas.md`, "---\nproject: side\n---\nbare idea");
    const ctx = await buildFallbackContext(root);
    const [first, second] = ctx.text.split("\n\n---\n\n");
    expect(first).toBe(`## week [weekly · home · 2026-01-09]\n\n${"w".repeat(3000)}`);
    expect(second).toBe("## Ideas\n\nbare idea");
    expect(ctx.files).toEqual([
      { slug: "week", chars: first.length, type: "weekly", project: "home", updated: "2026-01-09" },
      { slug: "Ideas", chars: second.length, type: "", project: "side", updated: "" },
    ]);
  });

  it("stops at the first section that would pass 24,000 characters", async () => {
    for (const [name, type] of [["a", "weekly"], ["b", "plan"], ["c", "tracker"]]) {
      fs.addFile(`${root}/${name}.md`, `---\ntype: ${type}\n---\n${"x".repeat(3000)}`);
    }
    for (let i = 0; i < 6; i++) fs.addFile(`${root}/s${i}.md`, "---\ntype: journal\n---\nshort");
    const three = await buildFallbackContext(root);
    expect(three.files.map((f) => f.slug)).toEqual(["a", "b", "c", "s0", "s1", "s2", "s3", "s4", "s5"]);
    fs.addFile(`${root}/c.md`, `---\ntype: tracker\n---\n${"x".repeat(3000)}`);
    const big = "y".repeat(3000);
    for (let i = 0; i < 9; i++) fs.addFile(`${root}/big${i}.md`, `---\ntype: weekly\n---\n${big}`);
    const cut = await buildFallbackContext(root);
    // a + six big sections make 21,123 characters; the seventh big one would pass 24,000,
    // and the short notes after it are not tried.
    expect(cut.files.map((f) => f.slug)).toEqual(["a", "big0", "big1", "big2", "big3", "big4", "big5"]);
    expect(await buildFallbackContext([])).toEqual({ text: "", files: [] });
  });
});

describe("read_note", () => {
  it.each([
    ["", "no path was given — pass a notebook-relative path like Profile/about.md."],
    ["Profile\\about.md", '"Profile\\about.md" isn\'t a notebook path — use forward slashes, relative to the notebook root.'],
    ["/x.md", '"/x.md" is an absolute path — read_note only reads notebook-relative paths like Profile/about.md.'],
    ["C:/x.md", '"C:/x.md" is an absolute path — read_note only reads notebook-relative paths like Profile/about.md.'],
    ["~/x.md", '"~/x.md" is an absolute path — read_note only reads notebook-relative paths like Profile/about.md.'],
    ["./", '"./" doesn\'t name a note.'],
    ["../x.md", '"../x.md" walks outside the notebook — pass a plain relative path with no "..".'],
    [".git/x.md", '".git/x.md" is in a folder that isn\'t part of the notebook.'],
    ["Profile/photo.png", '"Profile/photo.png" isn\'t a markdown note — read_note only reads .md files.'],
    ["README.md", '"README.md" isn\'t a readable notebook note.'],
    ["Journal/CLAUDE", '"CLAUDE.md" isn\'t a readable notebook note.'],
  ])("refuses %j", (path, message) => {
    expect(checkNotePath(path)).toEqual({ ok: false, message });
  });

  it("completes paths and tells exact paths from bare names", () => {
    expect(checkNotePath(" ./Profile//about ")).toEqual({ ok: true, clean: "Profile/about.md", basename: "about.md", exact: true });
    expect(checkNotePath("about")).toEqual({ ok: true, clean: "about.md", basename: "about.md", exact: false });
  });

  it("finds notes by exact path in either root and by unique file name", async () => {
    fs.addFile(`${root}/Profile/about.md`, "me");
    fs.addFile("/ext/Projects/site.md", "site");
    const roots = [`${root}/`, "/ext"];
    expect(await readNotebookNote(roots, "Profile/about", ops())).toEqual({
      displayPath: "Profile/about.md",
      content: "me",
      truncated: false,
    });
    expect(await readNotebookNote(roots, "Projects/site.md", ops())).toMatchObject({ displayPath: "Projects/site.md" });
    expect(await readNotebookNote(roots, "about", ops())).toMatchObject({ content: "me" });
    await expect(readNotebookNote(roots, "Profile/missing.md", ops())).rejects.toThrow(
      'no note at "Profile/missing.md" in the notebook. Paths come from the notebook context — use one shown there, e.g. Profile/about.md.',
    );
    await expect(readNotebookNote(roots, "missing", ops())).rejects.toThrow(
      'no note named "missing.md" in the notebook. Use a path from the notebook context.',
    );
  });

  it("fails on an ambiguous name with both display paths sorted", async () => {
    fs.addFile(`${root}/Projects/site/about.md`, "site");
    fs.addFile(`${root}/Profile/about.md`, "me");
    await expect(readNotebookNote(root, "about", ops())).rejects.toThrow(
      '"about.md" is ambiguous — 2 notes share that name: Profile/about.md, Projects/site/about.md. Call read_note again with the full path you want.',
    );
  });

  it("refuses a note that links outside the roots, and unresolved roots", async () => {
    fs.addFile("/etc/passwd.md", "secret");
    fs.symlink(`${root}/Profile/about.md`, "/etc/passwd.md");
    await expect(readNotebookNote(root, "Profile/about.md", ops())).rejects.toThrow(
      '"Profile/about.md" resolves to a file outside the notebook and can\'t be read.',
    );
    await expect(readNotebookNote(["/gone", ""], "about", ops())).rejects.toThrow("no notebook is configured to read from.");
  });

  it("cuts a long note at 50,000 characters and adds the notice", async () => {
    fs.addFile(`${root}/long.md`, "z".repeat(60000));
    const result = await readNotebookNote(root, "long.md", ops());
    expect(result.truncated).toBe(true);
    expect(result.content).toBe("z".repeat(50000) + truncationNotice);
  });
});
