import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FileText } from "../host/fs";

const readTextFiles = vi.fn<(paths: readonly string[]) => Promise<FileText[]>>();
vi.mock("../host", () => ({ fs: { readTextFiles: (paths: readonly string[]) => readTextFiles(paths) } }));

const { hostNotebookFs } = await import("./hostAdapter");

// A host with a byte cap per answer, as the file service has: the first readable file of a
// batch is always read, and every path once the texts reach the cap comes back "again".
function cappedHost(files: Map<string, string>, cap: number) {
  const batches: string[][] = [];
  readTextFiles.mockImplementation(async (paths) => {
    batches.push([...paths]);
    let total = 0;
    let read = 0;
    let stopped = false;
    return paths.map((path): FileText => {
      const text = files.get(path);
      if (text === undefined) return { path, error: `Could not read ${path}: No such file or directory.` };
      if (stopped || (read > 0 && total + text.length > cap)) {
        stopped = true;
        return { path, error: "Not read in this batch; ask again.", again: true };
      }
      total += text.length;
      read += 1;
      return { path, text, size: text.length, mtime: 1 };
    });
  });
  return batches;
}

describe("hostNotebookFs.readTextFiles", () => {
  beforeEach(() => {
    readTextFiles.mockReset();
  });

  it("asks again for the paths a capped answer left out, until every path has its own answer in order", async () => {
    const files = new Map<string, string>();
    const paths: string[] = [];
    for (let i = 0; i < 900; i++) {
      const p = `/h/nb/${i}.md`;
      paths.push(p);
      if (i % 97 !== 5) files.set(p, `note ${i} `.repeat(i % 7 === 0 ? 40 : 1));
    }
    const batches = cappedHost(files, 2000);
    const out = await hostNotebookFs.readTextFiles!(paths);
    expect(out).toHaveLength(paths.length);
    paths.forEach((p, i) => {
      const text = files.get(p);
      expect(out[i]).toEqual(text === undefined ? { error: `Could not read ${p}: No such file or directory.` } : { text });
    });
    expect(batches.length).toBeGreaterThan(3);
    expect(Math.max(...batches.map((b) => b.length))).toBeLessThanOrEqual(400);
    // Each path is read once: a path comes back only while it was left out.
    const read = batches.flat().filter((p, i, all) => all.indexOf(p) === i);
    expect(read.sort()).toEqual([...paths].sort());
  });

  it("a single file above the cap is still read, alone in its batch", async () => {
    const files = new Map([
      ["/h/a.md", "a".repeat(50)],
      ["/h/big.md", "b".repeat(5000)],
      ["/h/c.md", "c"],
    ]);
    const batches = cappedHost(files, 100);
    const out = await hostNotebookFs.readTextFiles!(["/h/a.md", "/h/big.md", "/h/c.md"]);
    expect(out).toEqual([{ text: "a".repeat(50) }, { text: "b".repeat(5000) }, { text: "c" }]);
    expect(batches).toEqual([["/h/a.md", "/h/big.md", "/h/c.md"], ["/h/big.md", "/h/c.md"], ["/h/c.md"]]);
  });

  it("a host that reads nothing of a batch does not make it ask forever", async () => {
    readTextFiles.mockImplementation(async (paths) => paths.map((path) => ({ path, error: "Not read in this batch; ask again.", again: true })));
    const out = await hostNotebookFs.readTextFiles!(["/h/a.md", "/h/b.md"]);
    expect(out).toEqual([{ error: "Not read in this batch; ask again." }, { error: "Not read in this batch; ask again." }]);
    expect(readTextFiles).toHaveBeenCalledTimes(1);
  });
});
