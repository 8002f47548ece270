import { describe, expect, it, vi } from "vitest";
import { fileRecordStore, planRecordNotes, type PlanRecord } from "./planRecord";

const record = (lines: string[]): PlanRecord => ({ lines, from: 5, shape: ["---", "a", "b", "---", "", ...lines] });

/**
 * The record file as the host keeps it: each whole write makes a new version, and a write
 * that expects another version than the one there is refused with the host's text.
 */
function fileStore(initial?: string) {
  const file = "/home/me/.local/share/orbelin/daily-plan-lines.json";
  const files = new Map<string, string>(initial === undefined ? [] : [[file, initial]]);
  const versions = new Map<string, number>();
  let clock = 0;
  const stat = (f: string) => ({ size: files.get(f)!.length, mtime: versions.get(f) ?? 0, ctime: (versions.get(f) ?? 0) + 0.5 });
  const changedText = (f: string) => `Could not write ${f}: it changed on disk since it was read.`;
  /** Called between a read and the write that follows it: another writer may save the file there. */
  const between = { hook: null as (() => void) | null };
  const save = (f: string, text: string) => {
    files.set(f, text);
    versions.set(f, ++clock);
  };
  const store = fileRecordStore({
    file: async () => file,
    readText: async (f) => {
      if (!files.has(f)) throw new Error(`no such file: ${f}`);
      const read = { text: files.get(f)!, expect: stat(f) };
      between.hook?.();
      return read;
    },
    writePrivateText: async (f, text, expect) => {
      const now = files.has(f) ? stat(f) : null;
      const same = expect === "absent" ? now === null : now !== null && "mtime" in expect && now.mtime === expect.mtime && now.size === expect.size;
      if (!same) throw new Error(changedText(f));
      save(f, text);
    },
    changed: (err, f) => err instanceof Error && err.message === changedText(f),
  });
  return { store, files, file, save, between };
}

describe("the record of the plan's own lines", () => {
  it("reads nothing from a missing or damaged file, and writes a whole one again", async () => {
    // The last: an older version's entry, the lines without their place.
    for (const initial of [undefined, "", "{not json", '{"notes": {"/n/a.md": {"lines": [1, 2]}}}', '{"notes": {"/n/a.md": {"lines": ["a"], "at": 1}}}']) {
      const { store, files, file } = fileStore(initial);
      expect(await store.read("/n/a.md")).toBeNull();
      await store.write("/n/a.md", record(["", "# Daily Plan — Monday"]));
      expect(await store.read("/n/a.md")).toEqual(record(["", "# Daily Plan — Monday"]));
      expect(Object.keys(JSON.parse(files.get(file)!).notes)).toEqual(["/n/a.md"]);
    }
  });

  it("keeps each line's end where it has one that fits, and passes over one that doesn't", async () => {
    const { store, files, file } = fileStore();
    const withEnds = { ...record(["a"]), ends: "nnnnrn" };
    await store.write("/n/a.md", withEnds);
    expect(await store.read("/n/a.md")).toEqual(withEnds);
    const stored = JSON.parse(files.get(file)!);
    stored.notes["/n/a.md"].ends = "nnx";
    files.set(file, JSON.stringify(stored));
    expect(await store.read("/n/a.md")).toEqual(record(["a"]));
  });

  it("keeps the newest notes only, and writes made at once all land", async () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 1_000 });
    const { store, files, file } = fileStore();
    await Promise.all(
      Array.from({ length: planRecordNotes + 5 }, (_, i) => {
        vi.setSystemTime(1_000 + i);
        return store.write(`/n/${i}.md`, record([`line ${i}`]));
      }),
    );
    vi.useRealTimers();
    const kept = Object.keys(JSON.parse(files.get(file)!).notes);
    expect(kept).toHaveLength(planRecordNotes);
    expect(await store.read("/n/0.md")).toBeNull();
    expect(await store.read(`/n/${planRecordNotes + 4}.md`)).toEqual(record([`line ${planRecordNotes + 4}`]));
  });

  it("sets its entry on the file as it is when another write landed between its read and its write", async () => {
    const { store, files, file, save, between } = fileStore();
    await store.write("/n/a.md", record(["a"]));
    let saves = 0;
    between.hook = () => {
      // Another writer of the record (a second window of the program) saves it once, after this read.
      if (saves++ > 0) return;
      const other = JSON.parse(files.get(file)!);
      other.notes["/n/b.md"] = { ...record(["b"]), at: 0 };
      save(file, JSON.stringify(other));
    };
    await store.write("/n/c.md", record(["c"]));
    between.hook = null;
    expect(Object.keys(JSON.parse(files.get(file)!).notes).sort()).toEqual(["/n/a.md", "/n/b.md", "/n/c.md"]);
    // A file that keeps changing fails the write in the end.
    between.hook = () => save(file, files.get(file)!);
    await expect(store.write("/n/d.md", record(["d"]))).rejects.toThrow("it changed on disk since it was read");
  });
});
