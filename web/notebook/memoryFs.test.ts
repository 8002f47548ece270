import { describe, expect, it } from "vitest";
import { MemoryFs } from "./memoryFs";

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
