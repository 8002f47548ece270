import { describe, expect, it } from "vitest";
import refusalTable from "../../tests/shared/fileServiceRefusals.json";
import { NoteChangedError } from "./fsTypes";
import { MemoryFs } from "./memoryFs";
import { textDigest } from "./noteExpect";

describe("the test file system lists as the desktop's does", () => {
  it("lists names in code point order, says which entries are links, and scans links to files but not to folders", async () => {
    const fs = new MemoryFs();
    for (const name of ["b.md", "a.md", "Z.md", "\u{1f600}.md", "\uff5e.md", "é.md"]) fs.addFile(`/n/${name}`, name);
    fs.addFile("/elsewhere/shared.md", "shared note");
    fs.addFile("/n/Sub/inner.md", "inner");
    fs.symlink("/n/linked.md", "/elsewhere/shared.md");
    fs.symlink("/n/Loop", "/n");
    fs.symlink("/n/AliasOfSub", "/n/Sub");
    const entries = await fs.readDir("/n");
    // UTF-8 bytes sort by code point: U+FF5E before U+1F600, though UTF-16 units sort the other way.
    expect(entries.map((e) => e.name)).toEqual(["AliasOfSub", "Loop", "Sub", "Z.md", "a.md", "b.md", "linked.md", "é.md", "\uff5e.md", "\u{1f600}.md"]);
    expect(entries.find((e) => e.name === "linked.md")).toEqual({ name: "linked.md", isDirectory: false, isSymlink: true, isFile: true });
    expect(entries.find((e) => e.name === "Loop")).toEqual({ name: "Loop", isDirectory: true, isSymlink: true, isFile: false });

    const scan = await fs.scanFiles("/n", [], ".md");
    expect(scan.files.map((f) => f.path)).toEqual([
      "/n/Sub/inner.md",
      "/n/Z.md",
      "/n/a.md",
      "/n/b.md",
      "/n/linked.md",
      "/n/é.md",
      "/n/\uff5e.md",
      "/n/\u{1f600}.md",
    ]);
    // A linked note carries its target's stat.
    const linked = scan.files.find((f) => f.name === "linked.md")!;
    expect({ size: linked.size, mtime: linked.mtime, ctime: linked.ctime, ino: linked.ino }).toEqual(fs.statOf("/elsewhere/shared.md"));
  });

  it("keeps the inode of a file written in place and gives a whole-file write of ours a new one", async () => {
    const fs = new MemoryFs({ "/n/a.md": "one" });
    const first = fs.statOf("/n/a.md")!;
    fs.addFile("/n/a.md", "two");
    const inPlace = fs.statOf("/n/a.md")!;
    expect(inPlace.ino).toBe(first.ino);
    expect(inPlace.ctime).toBeGreaterThan(first.ctime!);
    const ours = await fs.writeTextFile("/n/a.md", "six", inPlace);
    expect(ours.ino).not.toBe(first.ino);
    expect(ours).toEqual(fs.statOf("/n/a.md"));
    // A refused write: same size and time, another inode or change time.
    await expect(fs.writeTextFile("/n/a.md", "ten", { ...ours, ino: first.ino })).rejects.toThrow("changed on disk");
    await expect(fs.writeTextFile("/n/a.md", "ten", { ...ours, ctime: ours.ctime! - 1 })).rejects.toThrow("changed on disk");
    await expect(fs.writeTextFile("/n/a.md", "ten", { size: ours.size, mtime: ours.mtime })).resolves.toBeTruthy();
  });
});

describe("the test file system writes only over what was read, as the desktop's does", () => {
  it("answers a read with the stat of the file read, which every kind of save moves on", async () => {
    const fs = new MemoryFs({ "/n/a.md": "one" });
    const read = await fs.readTextFileStat("/n/a.md");
    expect(read).toEqual({ text: "one", stat: fs.statOf("/n/a.md") });
    fs.addFile("/n/a.md", "two");
    const inPlace = fs.statOf("/n/a.md")!;
    expect([inPlace.ino, inPlace.ctime! > read.stat!.ctime!]).toEqual([read.stat!.ino, true]);
    fs.saveByRename("/n/a.md", "six");
    const renamed = fs.statOf("/n/a.md")!;
    expect(renamed.ino).not.toBe(inPlace.ino);
    const moved = fs.statOf("/n/a.md")!;
    await fs.rename("/n/a.md", "/n/b.md");
    // A rename moves the change time only.
    expect(fs.statOf("/n/b.md")).toEqual({ ...moved, ctime: fs.statOf("/n/b.md")!.ctime });
    expect(fs.statOf("/n/b.md")!.ctime).toBeGreaterThan(moved.ctime!);
  });

  it("refuses a write or rename whose note is not what it expects, changing nothing, with the desktop's text", async () => {
    const cases: [what: string, arrange: (fs: MemoryFs) => Promise<unknown>, call: (fs: MemoryFs, seen: Awaited<ReturnType<MemoryFs["readTextFileStat"]>>) => Promise<unknown>, refused: boolean][] = [
      ["the stat read", async () => undefined, (fs, seen) => fs.writeTextFile("/n/a.md", "new", seen.stat!), false],
      ["the stat read, after an edit in place", async (fs) => fs.addFile("/n/a.md", "two"), (fs, seen) => fs.writeTextFile("/n/a.md", "new", seen.stat!), true],
      ["the stat read, after a save by rename", async (fs) => fs.saveByRename("/n/a.md", "one"), (fs, seen) => fs.writeTextFile("/n/a.md", "new", seen.stat!), true],
      ["the digest read, after a save of the same bytes", async (fs) => fs.saveByRename("/n/a.md", "one"), async (fs, seen) => fs.writeTextFile("/n/a.md", "new", { sha256: await textDigest(seen.text) }), false],
      ["the digest read, after a same-size edit", async (fs) => fs.addFile("/n/a.md", "two"), async (fs, seen) => fs.writeTextFile("/n/a.md", "new", { sha256: await textDigest(seen.text) }), true],
      ["nothing there, over a note", async () => undefined, (fs) => fs.writeTextFile("/n/a.md", "new", "absent"), true],
      ["nothing there, over a link to nothing", async (fs) => fs.symlink("/n/c.md", "/n/gone.md"), (fs) => fs.writeTextFile("/n/c.md", "new", "absent"), true],
      ["nothing there, at a free name", async () => undefined, (fs) => fs.writeTextFile("/n/c.md", "new", "absent"), false],
      ["a rename of the note read", async () => undefined, (fs, seen) => fs.rename("/n/a.md", "/n/c.md", seen.stat!), false],
      ["a rename of a note saved since", async (fs) => fs.saveByRename("/n/a.md", "one"), (fs, seen) => fs.rename("/n/a.md", "/n/c.md", seen.stat!), true],
      ["a rename onto a note", async () => undefined, (fs, seen) => fs.rename("/n/a.md", "/n/b.md", seen.stat!), true],
    ];
    for (const [what, arrange, call, refused] of cases) {
      const fs = new MemoryFs({ "/n/a.md": "one", "/n/b.md": "bee" });
      const seen = await fs.readTextFileStat("/n/a.md");
      await arrange(fs);
      const before = { a: [fs.text("/n/a.md"), fs.statOf("/n/a.md")], b: fs.text("/n/b.md"), c: fs.text("/n/c.md"), links: fs.linkTargets() };
      const err = await call(fs, seen).then(
        () => null,
        (e: unknown) => e,
      );
      expect(err instanceof NoteChangedError, what).toBe(refused);
      if (!refused) continue;
      expect((err as Error).message, what).toMatch(/^Could not (write|rename) \/n\/[ac]\.md: it changed on disk since it was read\.$/);
      expect({ a: [fs.text("/n/a.md"), fs.statOf("/n/a.md")], b: fs.text("/n/b.md"), c: fs.text("/n/c.md"), links: fs.linkTargets() }, what).toEqual(before);
    }
  });

  it("lets a test save a note at any call, before the call looks at it", async () => {
    const fs = new MemoryFs({ "/n/a.md": "one" });
    const seen = await fs.readTextFileStat("/n/a.md");
    fs.beforeCall = (call, path) => {
      if (call === "write" && path === "/n/a.md") fs.saveByRename(path, "theirs");
    };
    await expect(fs.writeTextFile("/n/a.md", "ours", seen.stat!)).rejects.toBeInstanceOf(NoteChangedError);
    expect(fs.text("/n/a.md")).toBe("theirs");
    expect(fs.refusedAsChanged).toEqual(["/n/a.md"]);
  });
});

// ---- the desktop's refusals -------------------------------------------------------------

interface RefusalRow {
  what: string;
  call: string;
  args: Record<string, unknown>;
  error?: string;
  value?: unknown;
  after?: Record<string, string | null>;
  entries?: ({ text: string } | { error: string })[];
  scan?: { files: string[]; targets: Record<string, string>; errors: { path: string; error: string }[] };
}

interface RefusalTable {
  tree: {
    files: Record<string, string>;
    bytes: Record<string, string>;
    folders: string[];
    links: Record<string, string>;
    modes: Record<string, string>;
  };
  rows: RefusalRow[];
}

const homeDir = "/home/user";
const outDir = "/out";
const place = (text: string) => text.replaceAll("$HOME", homeDir).replaceAll("$OUT", outDir);
const placeAll = <T>(value: T): T => JSON.parse(place(JSON.stringify(value))) as T;
const table = placeAll(refusalTable as RefusalTable);

function tableFs(): MemoryFs {
  const fs = new MemoryFs();
  fs.home = homeDir;
  const { files, bytes, folders, links, modes } = table.tree;
  for (const [path, text] of Object.entries(files)) fs.addFile(path, text);
  for (const [path, hex] of Object.entries(bytes)) fs.addBytes(path, new Uint8Array(hex.split(" ").map((h) => parseInt(h, 16))));
  for (const path of folders) fs.addDir(path);
  for (const [path, target] of Object.entries(links)) fs.symlink(path, target);
  // Without read permission (or, for a folder, without the right to enter it) nothing in it
  // can be listed or read; without write permission a file is not replaced.
  for (const [path, mode] of Object.entries(modes)) (mode === "444" ? fs.unwritable : fs.unreadable).add(path);
  return fs;
}

/** Every entry as a scan of the tree sees it: a file's text, a link's target, "<folder>". */
function treeOf(fs: MemoryFs): Record<string, string> {
  const out: Record<string, string> = {};
  for (const path of fs.filePaths()) out[path] = fs.text(path)!;
  for (const path of fs.dirPaths()) out[path] = "<folder>";
  for (const [path, target] of Object.entries(fs.linkTargets())) out[path] = `-> ${target}`;
  return out;
}

async function callOn(fs: MemoryFs, call: string, a: Record<string, unknown>): Promise<unknown> {
  const s = (k: string) => a[k] as string;
  switch (call) {
    case "read_text_file": return fs.readTextFile(s("path"));
    case "read_text_files": return fs.readTextFiles(a.paths as string[]);
    case "write_text_file": return fs.writeTextFile(s("path"), s("contents"));
    case "mkdir": return fs.mkdir(s("path"));
    case "read_dir": return fs.readDir(s("path"));
    case "exists": return fs.exists(s("path"));
    case "remove": return fs.remove(s("path"));
    case "rename": return fs.rename(s("oldPath"), s("newPath"));
    case "copy_file": return fs.copyFile(s("fromPath"), s("toPath"));
    case "scan_files": return fs.scanFiles(s("path"), a.skip as string[], s("suffix"));
    default: throw new Error(`no such call in the table: ${call}`);
  }
}

describe("the test file system refuses what the desktop's service refuses, with its texts", () => {
  it.each(table.rows.map((row) => [row.what, row] as const))("%s", async (_what, row) => {
    const fs = tableFs();
    const before = treeOf(fs);
    const outcome = await callOn(fs, row.call, row.args).then(
      (value) => ({ ok: true as const, value }),
      (err: unknown) => ({ ok: false as const, error: err instanceof Error ? err.message : String(err) }),
    );
    if (row.error !== undefined) {
      expect(outcome).toEqual({ ok: false, error: row.error });
      expect(treeOf(fs)).toEqual(before);
      return;
    }
    expect(outcome.ok ? null : outcome.error).toBeNull();
    const value = outcome.ok ? outcome.value : undefined;
    if ("value" in row) expect(value).toEqual(row.value);
    if (row.entries) expect(value).toEqual(row.entries);
    if (row.scan) {
      const scan = value as Awaited<ReturnType<MemoryFs["scanFiles"]>>;
      expect(scan.files.map((f) => f.path)).toEqual(row.scan.files);
      expect(Object.fromEntries(scan.files.filter((f) => f.target !== undefined).map((f) => [f.path, f.target]))).toEqual(row.scan.targets);
      expect(scan.errors).toEqual(row.scan.errors);
    }
    const now = treeOf(fs);
    for (const [path, want] of Object.entries(row.after ?? {})) {
      expect(now[path] ?? null, path).toBe(want);
    }
  });
});
