import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FileText } from "../host/fs";

const readTextFiles = vi.fn<(paths: readonly string[]) => Promise<FileText[]>>();
const readTextFile = vi.fn<(path: string) => Promise<string>>();
/** The host's write and rename: each rejects with the text it is given (a plain string, as the bridge does). */
const hostRefusal = { text: null as string | null };
const refuseOrAnswer = async () => {
  if (hostRefusal.text !== null) throw hostRefusal.text;
  return { size: 1, mtime: 2, ctime: 2.5, ino: 3 };
};
vi.mock("../host", async () => {
  const real = await vi.importActual<typeof import("../host/fs")>("../host/fs");
  return {
    fs: {
      readTextFiles: (paths: readonly string[]) => readTextFiles(paths),
      readTextFile: (path: string) => readTextFile(path),
      replaceTextFile: refuseOrAnswer,
      rename: refuseOrAnswer,
      changedOnDiskText: real.changedOnDiskText,
      renameChangedText: real.renameChangedText,
    },
  };
});

const { hostNotebookFs } = await import("./hostAdapter");
const { seededRandom } = await import("./testing/seededRandom.mjs");

// A host's answer with a byte cap, as the file service gives it: a text that alone passes
// the cap is refused as too large to send at once, and every path once the texts would pass
// it comes back "again".
function cappedAnswer(files: Map<string, string>, cap: number, paths: readonly string[], onRead?: (path: string) => void): FileText[] {
  let total = 0;
  let stopped = false;
  return paths.map((path): FileText => {
    const text = files.get(path);
    if (stopped) return { path, error: "Not read in this batch; ask again.", again: true };
    if (text === undefined) return { path, error: `Could not read ${path}: No such file or directory.` };
    if (text.length > cap) return { path, error: tooLargeText(path, text.length, cap), tooLarge: true };
    if (total + text.length > cap) {
      stopped = true;
      return { path, error: "Not read in this batch; ask again.", again: true };
    }
    total += text.length;
    onRead?.(path);
    return { path, text, size: text.length, mtime: 1 };
  });
}

function tooLargeText(path: string, size: number, cap: number): string {
  return `Could not read ${path}: its text takes ${size} bytes to send, more than the limit of ${cap} bytes for one answer.`;
}

function cappedHost(files: Map<string, string>, cap: number) {
  const batches: string[][] = [];
  readTextFiles.mockImplementation(async (paths) => {
    batches.push([...paths]);
    return cappedAnswer(files, cap, paths);
  });
  return batches;
}

describe("hostNotebookFs.readTextFiles", () => {
  beforeEach(() => {
    readTextFiles.mockReset();
    readTextFile.mockReset();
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

  // What may never happen, over random notebooks, caps and answer orders: a path answered
  // other than the host answered it, a path read twice or never, more than two batches at
  // the host at once, or none asked for while the host reads one and more are left.
  it("every path gets the host's own answer, read once, with the next batch asked for while one is read", async () => {
    for (let seed = 1; seed <= 60; seed++) {
      readTextFiles.mockReset();
      const random = seededRandom(seed);
      const count = Math.floor(random() * 1500);
      const files = new Map<string, string>();
      const paths = Array.from({ length: count }, (_, i) => {
        const p = `/h/nb/${i}.md`;
        if (random() > 0.03) files.set(p, "x".repeat(1 + Math.floor(random() * 60)));
        return p;
      });
      const cap = 200 + Math.floor(random() * 8000);
      const waiting: (() => void)[] = [];
      const reads = new Map<string, number>();
      let open = 0;
      let most = 0;
      let overlapped = false;
      readTextFiles.mockImplementation(
        (batch) =>
          new Promise<FileText[]>((resolve) => {
            open += 1;
            most = Math.max(most, open);
            if (open > 1) overlapped = true;
            waiting.push(() => {
              open -= 1;
              resolve(cappedAnswer(files, cap, batch, (path) => reads.set(path, (reads.get(path) ?? 0) + 1)));
            });
          }),
      );
      const reading = hostNotebookFs.readTextFiles!(paths);
      let out: Awaited<typeof reading> | undefined;
      void reading.then((o) => (out = o));
      for (let turn = 0; out === undefined && turn < 10_000; turn++) {
        await new Promise((r) => setTimeout(r, 0));
        // The host answers in any order.
        if (waiting.length > 0) waiting.splice(Math.floor(random() * waiting.length), 1)[0]();
      }
      expect(out, `seed ${seed}`).toEqual(
        paths.map((p) => (files.has(p) ? { text: files.get(p) } : { error: `Could not read ${p}: No such file or directory.` })),
      );
      expect([...reads.values()].every((n) => n === 1), `seed ${seed}`).toBe(true);
      expect(reads.size, `seed ${seed}`).toBe(files.size);
      expect(most, `seed ${seed}`).toBeLessThanOrEqual(2);
      if (count > 400) expect(overlapped, `seed ${seed}`).toBe(true);
    }
  });

  it("a failed batch fails the read, and the batch still in flight leaves no stray failure", async () => {
    let calls = 0;
    readTextFiles.mockImplementation(async () => {
      calls += 1;
      throw new Error(`the bridge went away (${calls})`);
    });
    const stray = vi.fn();
    process.on("unhandledRejection", stray);
    await expect(hostNotebookFs.readTextFiles!(Array.from({ length: 900 }, (_, i) => `/h/${i}.md`))).rejects.toThrow("the bridge went away");
    await new Promise((r) => setTimeout(r, 10));
    process.off("unhandledRejection", stray);
    expect(stray).not.toHaveBeenCalled();
  });

  it("a note too large for any batch is read on its own; one the single read refuses keeps that read's error", async () => {
    const files = new Map([
      ["/h/a.md", "a".repeat(50)],
      ["/h/big.md", "b".repeat(5000)],
      ["/h/c.md", "c".repeat(60)],
      ["/h/huge.md", "h".repeat(9000)],
    ]);
    const batches = cappedHost(files, 100);
    readTextFile.mockImplementation(async (path) => {
      if (path === "/h/huge.md") throw new Error(`Could not read ${path}: the file is 9,000 bytes, more than the limit of 8,000 bytes.`);
      return files.get(path)!;
    });
    const out = await hostNotebookFs.readTextFiles!(["/h/a.md", "/h/big.md", "/h/c.md", "/h/huge.md"]);
    expect(out).toEqual([
      { text: "a".repeat(50) },
      { text: "b".repeat(5000) },
      { text: "c".repeat(60) },
      { error: "Could not read /h/huge.md: the file is 9,000 bytes, more than the limit of 8,000 bytes." },
    ]);
    expect(batches).toEqual([["/h/a.md", "/h/big.md", "/h/c.md", "/h/huge.md"], ["/h/c.md", "/h/huge.md"]]);
    expect(readTextFile.mock.calls).toEqual([["/h/big.md"], ["/h/huge.md"]]);
  });

  it("a host that reads nothing of a batch does not make it ask forever", async () => {
    readTextFiles.mockImplementation(async (paths) => paths.map((path) => ({ path, error: "Not read in this batch; ask again.", again: true })));
    const out = await hostNotebookFs.readTextFiles!(["/h/a.md", "/h/b.md"]);
    expect(out).toEqual([{ error: "Not read in this batch; ask again." }, { error: "Not read in this batch; ask again." }]);
    expect(readTextFiles).toHaveBeenCalledTimes(1);
  });
});

describe("hostNotebookFs writes", () => {
  it("tells the host's refusal of a changed note apart from every other failure", async () => {
    const { NoteChangedError } = await import("./fsTypes");
    const cases: [call: () => Promise<unknown>, refusal: string, changed: boolean][] = [
      [() => hostNotebookFs.writeTextFile("/h/n.md", "x", "absent"), "Could not write /h/n.md: it changed on disk since it was read.", true],
      [() => hostNotebookFs.writeTextFile("/h/n.md", "x", { sha256: "0".repeat(64) }), "Could not write /h/n.md: Permission denied.", false],
      // Another note's refusal is not this one's.
      [() => hostNotebookFs.writeTextFile("/h/n.md", "x", { size: 1, mtime: 2 }), "Could not write /h/m.md: it changed on disk since it was read.", false],
      [() => hostNotebookFs.rename("/h/a.md", "/h/b.md", { size: 1, mtime: 2 }), "Could not rename /h/a.md: it changed on disk since it was read.", true],
      [() => hostNotebookFs.rename("/h/a.md", "/h/b.md"), "Could not rename /h/a.md: No such file or directory.", false],
    ];
    for (const [call, refusal, changed] of cases) {
      hostRefusal.text = refusal;
      const err = await call().then(
        () => null,
        (e: unknown) => e,
      );
      expect(err instanceof NoteChangedError, refusal).toBe(changed);
      expect(err instanceof Error ? err.message : err).toBe(refusal);
      if (changed) expect((err as InstanceType<typeof NoteChangedError>).path).toBe(refusal.includes("rename") ? "/h/a.md" : "/h/n.md");
    }
    hostRefusal.text = null;
    expect(await hostNotebookFs.writeTextFile("/h/n.md", "x", "absent")).toEqual({ size: 1, mtime: 2, ctime: 2.5, ino: 3 });
  });
});
