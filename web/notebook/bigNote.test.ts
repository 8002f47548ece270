// A note too large for one batch answer of the host is still a note: the page reads it on its
// own, so search and the task lists find it. The host double answers batch reads as the
// desktop's file service does (its cap on the text one answer carries, counted as sent).
process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileText } from "../host/fs";
import { MemoryFs } from "./memoryFs";

let notebook: MemoryFs;
const singleReads: string[] = [];
const batchCap = 16 * 1024 * 1024;

// The batch read of the file service: a text whose escaped form alone passes the cap is
// refused as too large to send at once; once the texts would pass it, the rest come "again".
async function hostBatch(paths: readonly string[]): Promise<FileText[]> {
  let total = 0;
  let full = false;
  const out: FileText[] = [];
  for (const path of paths) {
    if (full) {
      out.push({ path, error: "Not read in this batch; ask again.", again: true });
      continue;
    }
    let text: string;
    try {
      text = await notebook.readTextFile(path);
    } catch (err) {
      out.push({ path, error: (err as Error).message });
      continue;
    }
    const sent = JSON.stringify(text).length - 2;
    if (sent > batchCap) {
      out.push({ path, error: `Could not read ${path}: its text takes ${sent} bytes to send, more than the limit of ${batchCap} bytes for one answer.`, tooLarge: true });
    } else if (total + sent > batchCap) {
      full = true;
      out.push({ path, error: "Not read in this batch; ask again.", again: true });
    } else {
      total += sent;
      out.push({ path, text, size: text.length, mtime: 1 });
    }
  }
  return out;
}

vi.mock("../host", async (importOriginal) => {
  const host = await importOriginal<typeof import("../host")>();
  return {
    ...host,
    fs: {
      ...host.fs,
      readTextFiles: (paths: readonly string[]) => hostBatch(paths),
      readTextFile: (path: string) => {
        singleReads.push(path);
        return notebook.readTextFile(path);
      },
    },
  };
});

const { hostNotebookFs } = await import("./hostAdapter");
const { setNotebookFs } = await import("./fs");
const { loadTasks } = await import("./ranked");
const { freshSnapshot, resetNotebookSnapshot } = await import("./snapshot");

const root = "/home/user/nb";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-01-10T12:00:00Z"));
  singleReads.length = 0;
  const filler = "A long day of notes about nothing in particular.\n".repeat(Math.ceil(20_000_000 / 49));
  notebook = new MemoryFs({
    [`${root}/Journal/small.md`]: "# Small\n- [ ] Water the palms\n",
    [`${root}/Archive/huge.md`]: `# Huge\n- [ ] Book the zanzibar ferry\n${filler}`,
  });
  notebook.home = "/home/user";
  // The notebook's reads in the desktop shell: scans and the rest from the notebook, batch
  // reads through the host's.
  const fs = Object.create(notebook) as MemoryFs;
  fs.readTextFiles = hostNotebookFs.readTextFiles!;
  setNotebookFs(fs);
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
  resetNotebookSnapshot();
});

describe("a note too large for one batch answer", () => {
  it("a 20 MB note is found by search and in the task lists", async () => {
    const snapshot = await freshSnapshot(root);
    expect(snapshot.index.search("zanzibar").map((r) => r.entry.path)).toEqual([`${root}/Archive/huge.md`]);
    expect((await loadTasks(root)).tasks.map((t) => t.text).sort()).toEqual(["Book the zanzibar ferry", "Water the palms"]);
    expect(singleReads).toEqual([`${root}/Archive/huge.md`]);
  }, 60_000);
});
