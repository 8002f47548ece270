import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { maxScanDepth, setNotebookFs } from "./fs";
import {
  appendToNote,
  defaultNotebookRoot,
  editNoteIn,
  listFolders,
  listNotebookFiles,
  loadDroppedImage,
  pickAvatarImage,
  pickNotebookFolder,
  setNotebookDialog,
  readImageFile,
  scanNotes,
  writeNote,
} from "./files";
import { MemoryFs } from "./memoryFs";

const root = "/home/user/Notes";
let fs: MemoryFs;

beforeEach(() => {
  fs = new MemoryFs();
  fs.addDir(root);
  setNotebookFs(fs);
});

afterEach(() => {
  setNotebookFs(null);
});

describe("writeNote and appendToNote", () => {
  it("writes a note into an empty root, creating its folders", async () => {
    await writeNote(root, "  Journal/daily/2026-01-05.md ", "# 2026-01-05");
    expect(fs.isDir(`${root}/Journal`)).toBe(true);
    expect(fs.isDir(`${root}/Journal/daily`)).toBe(true);
    expect(fs.text(`${root}/Journal/daily/2026-01-05.md`)).toBe("# 2026-01-05");
    await writeNote(root, "Journal/daily/2026-01-05.md", "replaced");
    expect(fs.text(`${root}/Journal/daily/2026-01-05.md`)).toBe("replaced");
  });

  it.each([
    "../x.md",
    "a/../../x.md",
    "/x.md",
    "\\x.md",
    "~/x.md",
    "C:/x.md",
    "a\\..\\x.md",
    "a\\..\\..\\x.md",
    ".git/x.md",
    "Projects/node_modules/x.md",
    "a/.obsidian/x.md",
    ".claude/x.md",
    "a\u0007b.md",
    "Journal/x\n.md",
    "   ",
  ])("refuses %j and creates nothing", async (path) => {
    const before = fs.dirPaths().length;
    await expect(writeNote(root, path, "x")).rejects.toThrow(/^Can't write "/);
    await expect(appendToNote(root, path, "x")).rejects.toThrow(/^Can't write "/);
    expect(fs.writes).toEqual([]);
    expect(fs.dirPaths().length).toBe(before);
  });

  it("refuses targets that links carry outside the root", async () => {
    fs.addDir("/outside");
    fs.symlink(`${root}/Linked`, "/outside");
    fs.symlink(`${root}/dangling.md`, "/outside/new.md");
    fs.addFile("/outside/secret.md", "secret");
    fs.symlink(`${root}/secret.md`, "/outside/secret.md");
    for (const path of ["Linked/x.md", "Linked/deeper/x.md", "dangling.md", "secret.md"]) {
      await expect(writeNote(root, path, "x")).rejects.toThrow(`Can't write "${path}"`);
    }
    await expect(appendToNote(root, "secret.md", "x")).rejects.toThrow();
    expect(fs.text("/outside/secret.md")).toBe("secret");
    expect(fs.writes).toEqual([]);
    expect(fs.isDir("/outside/deeper")).toBe(false);
  });

  it("allows links that stay inside, and a root that is itself a link", async () => {
    fs.addDir(`${root}/Real`);
    fs.symlink(`${root}/Alias`, `${root}/Real`);
    await writeNote(root, "Alias/a.md", "A");
    expect(fs.text(`${root}/Real/a.md`)).toBe("A");
    fs.symlink("/home/user/Link", root);
    await writeNote("/home/user/Link", "b.md", "B");
    expect(fs.text(`${root}/b.md`)).toBe("B");
  });

  it("writes into a root that does not exist yet", async () => {
    await writeNote("/home/user/Fresh", "Profile/about.md", "hi");
    expect(fs.text("/home/user/Fresh/Profile/about.md")).toBe("hi");
  });

  it.each([
    ["abc\n\n", "abc\ndef"],
    ["\n\n\n", "\ndef"],
    ["", "def"],
  ])("appends def to %j giving %j", async (existing, expected) => {
    fs.addFile(`${root}/n.md`, existing);
    await appendToNote(root, "n.md", "def");
    expect(fs.text(`${root}/n.md`)).toBe(expected);
  });

  it("appends to a missing note by creating it, and never over an unreadable one", async () => {
    await appendToNote(root, "Memory/new/facts.md", "likes tea");
    expect(fs.text(`${root}/Memory/new/facts.md`)).toBe("likes tea");
    fs.addFile(`${root}/locked.md`, "keep");
    fs.unreadable.add(`${root}/locked.md`);
    await expect(appendToNote(root, "locked.md", "x")).rejects.toThrow(`Could not read ${root}/locked.md: Permission denied.`);
    expect(fs.text(`${root}/locked.md`)).toBe("keep");
  });

  it("serializes concurrent edits of one note so none is lost", async () => {
    fs.delay = () => new Promise((resolve) => setTimeout(resolve, 1));
    fs.addFile(`${root}/n.md`, "start");
    await Promise.all([
      appendToNote(root, "n.md", "one"),
      editNoteIn(root, "./n.md", (t) => `${t}\ntwo`),
      appendToNote(root, "./n.md", "three"),
      editNoteIn(`${root}/`, "n.md", (t) => `${t}\nfour`),
    ]);
    expect(fs.text(`${root}/n.md`)).toBe("start\none\ntwo\nthree\nfour");
  });

  it("keeps the queue going after a failed edit", async () => {
    fs.addFile(`${root}/n.md`, "a");
    const failing = editNoteIn(root, "n.md", () => {
      throw new Error("boom");
    });
    const next = appendToNote(root, "n.md", "b");
    await expect(failing).rejects.toThrow("boom");
    await next;
    expect(fs.text(`${root}/n.md`)).toBe("a\nb");
  });
});

describe("scanning", () => {
  beforeEach(() => {
    fs.addFile(`${root}/README.md`, "");
    fs.addFile(`${root}/readme.md`, "");
    fs.addFile(`${root}/Plan.MD`, "");
    fs.addFile(`${root}/top.md`, "");
    fs.addFile(`${root}/Journal/CLAUDE.md`, "");
    fs.addFile(`${root}/Journal/inbox.md`, "");
    fs.addFile(`${root}/.trash/old.md`, "");
    fs.addFile(`${root}/.git/HEAD.md`, "");
    fs.addFile(`${root}/.obsidian/x.md`, "");
    fs.addFile(`${root}/.claude/x.md`, "");
    fs.addFile(`${root}/node_modules/x.md`, "");
    fs.addFile(`${root}/Projects/site/plan.md`, "");
    fs.addFile(`${root}/Projects/notes.txt`, "");
  });

  it("lists notes depth first, leaving out skipped folders and files", async () => {
    // Names in code point order, as the folders list them: capitals before small letters.
    expect((await listNotebookFiles([root, "", null])).map((f) => f.path.slice(root.length + 1))).toEqual([
      ".trash/old.md",
      "Journal/inbox.md",
      "Projects/site/plan.md",
      "readme.md",
      "top.md",
    ]);
    expect((await scanNotes(`${root}/Projects`))[0]).toEqual({ path: `${root}/Projects/site/plan.md`, name: "plan.md" });
    expect(await listNotebookFiles(["", ""])).toEqual([]);
  });

  it("reports an unreadable folder and still returns the others", async () => {
    fs.unreadable.add(`${root}/Journal`);
    const errors: string[] = [];
    const notes = await scanNotes(root, errors);
    expect(errors).toEqual([`${root}/Journal: Could not read the folder ${root}/Journal: Permission denied.`]);
    expect(notes.map((n) => n.name)).toEqual(["old.md", "plan.md", "readme.md", "top.md"]);
  });

  it("never follows links to folders and lists only regular files", async () => {
    fs.symlink(`${root}/Journal/loop`, ".");
    fs.symlink(`${root}/Projects/back`, "..");
    fs.symlink(`${root}/linked.md`, `${root}/top.md`);
    // A named pipe looks like a note by its name; reading it would wait for ever.
    const listing = fs.readDir.bind(fs);
    fs.readDir = async (path) => {
      const entries = await listing(path);
      return path === root ? [...entries, { name: "x.md", isDirectory: false, isSymlink: false, isFile: false }] : entries;
    };
    const notes = (await scanNotes(root)).map((f) => f.path.slice(root.length + 1));
    expect(notes).toContain("linked.md");
    expect(notes).not.toContain("x.md");
    expect(notes.filter((n) => n.endsWith("inbox.md"))).toEqual(["Journal/inbox.md"]);
    expect(await listFolders(root)).toEqual([`${root}/Journal`, `${root}/Projects`, `${root}/Projects/site`]);
  });

  // Every walk of the notebook stops at the host scan's depth and says where, and lists the
  // rest: the host's scan (as the test file system answers it) and the page's own walks.
  it("a chain deeper than the scan's limit is named where it stops, and the rest is listed", async () => {
    let deep = `${root}/Deep`;
    const chain: string[] = [];
    // chain[k] lies k + 1 folders deep.
    for (let depth = 1; depth <= maxScanDepth + 2; depth++) {
      chain.push(deep);
      deep += "/d";
    }
    const deepest = chain[maxScanDepth - 1];
    const past = chain[maxScanDepth];
    fs.addFile(`${deepest}/n.md`, "the deepest listed\n");
    fs.addFile(`${past}/n.md`, "one past it\n");
    fs.addFile(`${chain[maxScanDepth + 1]}/n.md`, "at the end\n");
    const why = `Could not read the folder ${past}: it lies more than 256 folders deep, and nothing that deep is listed.`;
    const scan = await fs.scanFiles(root, [], ".md");
    expect(scan.errors).toEqual([{ path: past, error: why }]);
    expect(scan.files.map((f) => f.path)).toContain(`${deepest}/n.md`);
    expect(scan.files.map((f) => f.path)).toContain(`${root}/top.md`);
    expect(scan.files.some((f) => f.path.startsWith(`${past}/`))).toBe(false);
    const errors: string[] = [];
    const notes = (await scanNotes(root, errors)).map((n) => n.path);
    expect(errors).toEqual([`${past}: ${why}`]);
    expect(notes).toContain(`${deepest}/n.md`);
    expect(notes.some((n) => n.startsWith(`${past}/`))).toBe(false);
    const folders = await listFolders(root);
    expect(folders).toContain(deepest);
    expect(folders).not.toContain(past);
    expect(folders.filter((f) => !f.startsWith(`${root}/Deep`))).toEqual([`${root}/Journal`, `${root}/Projects`, `${root}/Projects/site`]);
  });

  it("lists folders pre-order without hidden or skipped ones", async () => {
    expect(await listFolders(root)).toEqual([`${root}/Journal`, `${root}/Projects`, `${root}/Projects/site`]);
    expect(await listFolders("/nowhere")).toEqual([]);
  });
});

describe("images", () => {
  it("reads images as data URLs with their media type", async () => {
    const bytes = new Uint8Array([0, 1, 2, 250, 251, 252, 253]);
    fs.addBytes("/p/photo.JPG", bytes);
    fs.addBytes("/p/pic.jpeg", bytes.slice(0, 2));
    fs.addBytes("/p/img.HEIC", bytes.slice(0, 3));
    const photo = await readImageFile("/p/photo.JPG");
    expect(photo).toEqual({
      mediaType: "image/jpeg",
      dataUrl: `data:image/jpeg;base64,${Buffer.from(bytes).toString("base64")}`,
    });
    expect((await readImageFile("/p/pic.jpeg")).dataUrl).toBe(`data:image/jpeg;base64,${Buffer.from([0, 1]).toString("base64")}`);
    expect((await loadDroppedImage("/p/img.HEIC"))?.mediaType).toBe("image/heic");
    expect(await loadDroppedImage("/p/scan.pdf")).toBeNull();
    expect(await loadDroppedImage("/p/missing.png")).toBeNull();
    await expect(readImageFile("/p/missing.png")).rejects.toThrow();
  });

  it("picks a folder or an avatar through the open dialog; a cancel gives null", async () => {
    const asked: unknown[] = [];
    let answer: unknown = "/home/user/Notes";
    setNotebookDialog(async (options) => {
      asked.push(options);
      return answer;
    });
    expect(await pickNotebookFolder()).toBe("/home/user/Notes");
    fs.addBytes("/p/me.png", new Uint8Array([1, 2, 3]));
    answer = "/p/me.png";
    expect(await pickAvatarImage()).toEqual({ mediaType: "image/png", dataUrl: "data:image/png;base64,AQID" });
    answer = null;
    expect(await pickNotebookFolder()).toBeNull();
    expect(await pickAvatarImage()).toBeNull();
    expect(asked.slice(0, 2)).toEqual([
      { title: "Select your notebook folder", directory: true },
      { title: "Choose an avatar image", filters: [{ name: "Image", extensions: ["png", "jpg", "jpeg", "webp", "gif"] }] },
    ]);
    setNotebookDialog(null);
  });

  it("places the default notebook under Documents", async () => {
    fs.home = "/home/ada/";
    expect(await defaultNotebookRoot()).toBe("/home/ada/Documents/Orbel");
  });
});
