import { describe, expect, it, vi } from "vitest";
import { fileRecordStore, planRecordNotes, type PlanRecord } from "./planRecord";

const record = (lines: string[]): PlanRecord => ({ lines, from: 5, shape: ["---", "a", "b", "---", "", ...lines] });

function fileStore(initial?: string) {
  const file = "/home/me/.local/share/orbelin/daily-plan-lines.json";
  const files = new Map<string, string>(initial === undefined ? [] : [[file, initial]]);
  const store = fileRecordStore({
    file: async () => file,
    readText: async (f) => {
      if (!files.has(f)) throw new Error(`no such file: ${f}`);
      return files.get(f)!;
    },
    writePrivateText: async (f, text) => {
      files.set(f, text);
    },
  });
  return { store, files, file };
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
});
