// @vitest-environment node
// A warm check-off's bridge calls at 10,000 notes: the Today panel's check-off by path and the
// chat's check-off by text on a warm snapshot, each counted as the host would see them (one
// call per file-service call; a batch read as the batches the host adapter sends), beside a
// plain read-and-write check-off made by hand over the same service in the same run.
//
//   npx vitest bench --run bench/checkoff-calls.bench.ts
//   ORBELIN_CHECKOFF_CALLS_BEFORE=<git revision> adds that revision's check-offs (its
//   web/notebook/files.ts and taskEdits.ts, taken from git into a folder of their own).
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, bench, describe } from "vitest";
import { notebookFs, setNotebookFs, type NotebookFs } from "../web/notebook/fs";
import { MemoryFs } from "../web/notebook/memoryFs";
import { freshSnapshot, resetNotebookSnapshot } from "../web/notebook/snapshot";
import * as taskEdits from "../web/notebook/taskEdits";
import { loadCorpus } from "./corpusFs";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";

const noteCount = Number(process.env.ORBELIN_BENCH_NOTES ?? 10_000);
const before = process.env.ORBELIN_CHECKOFF_CALLS_BEFORE;
/** Paths per batch read, as the host adapter sends them. */
const batchPaths = 400;

/** The file service with every call counted by name, as the host gets them. */
function counting(fs: MemoryFs): { fs: NotebookFs; calls: Map<string, number> } {
  const calls = new Map<string, number>();
  const proxy = new Proxy(fs, {
    get(target, key) {
      const value: unknown = Reflect.get(target, key, target);
      if (typeof value !== "function" || typeof key !== "string") return value;
      return (...args: unknown[]) => {
        const n = key === "readTextFiles" ? Math.ceil((args[0] as unknown[]).length / batchPaths) : 1;
        calls.set(key, (calls.get(key) ?? 0) + n);
        return (value as (...a: unknown[]) => unknown).apply(target, args);
      };
    },
  });
  return { fs: proxy as unknown as NotebookFs, calls };
}

type Edits = Pick<typeof taskEdits, "markTaskDoneAtPath" | "markTaskDoneAnywhere">;

/** The check-offs of an older revision, from git, beside the current modules they import. */
async function editsOf(revision: string): Promise<{ edits: Edits; dir: string }> {
  const dir = join(process.cwd(), "web", "notebook", `.before-${revision.replace(/[^\w-]/g, "_")}`);
  mkdirSync(dir, { recursive: true });
  for (const name of ["files.ts", "taskEdits.ts"]) {
    const text = execFileSync("git", ["show", `${revision}:web/notebook/${name}`], { encoding: "utf8" });
    // Its own two modules from this folder, every other one the current one beside it.
    writeFileSync(join(dir, name), text.replace(/from "\.\/(?!files"|taskEdits")/g, 'from "../'));
  }
  return { edits: (await import(/* @vite-ignore */ join(dir, "taskEdits.ts"))) as Edits, dir };
}

/** The calls of one step, by name, and their sum. */
async function callsOf(calls: Map<string, number>, step: () => Promise<unknown>): Promise<{ total: number; byName: string }> {
  calls.clear();
  await step();
  const total = [...calls.values()].reduce((a, b) => a + b, 0);
  return { total, byName: [...calls].map(([k, v]) => `${k} ${v}`).join(", ") };
}

const corpus = mkdtempSync(join(tmpdir(), "orbelin-checkoff-calls-"));
afterAll(() => rmSync(corpus, { recursive: true, force: true }));

describe("a warm check-off's bridge calls", () => {
  bench(
    `check-off by path and by text on a warm snapshot against a plain read and write (${noteCount.toLocaleString("en")} notes)`,
    async () => {
      writeNotebookCorpus(corpus, noteCount);
      const rows: string[] = [`notes: ${noteCount}`];
      const runs: [string, Edits][] = [["now", taskEdits]];
      const older = before ? await editsOf(before) : null;
      if (older) runs.push([before!, older.edits]);
      for (const [label, edits] of runs) {
        const memory = loadCorpus(corpus);
        const { fs, calls } = counting(memory);
        resetNotebookSnapshot();
        setNotebookFs(fs);
        const snapshot = await freshSnapshot("/n");
        await snapshot.indexWhole();
        // Three notes with an open task, each checked off once by each way.
        const open = snapshot
          .listed("/n")
          .filter((n) => n.text !== null && /^- \[ \] \S/m.test(n.text))
          .slice(0, 3);
        const taskOf = (text: string) => /^- \[ \] (.+)$/m.exec(text)![1];
        const plain = await callsOf(calls, async () => {
          const path = open[0].path;
          const text = await notebookFs().readTextFile(path);
          await notebookFs().writeTextFile(path, text.replace(/^- \[ \] /m, "- [x] "));
        });
        // The plain edit above is an outside change to the snapshot: it is seen again first.
        await freshSnapshot("/n");
        const byPath = await callsOf(calls, () => edits.markTaskDoneAtPath(open[1].path, taskOf(open[1].text!)));
        await freshSnapshot("/n");
        const byText = await callsOf(calls, () => edits.markTaskDoneAnywhere(["/n"], taskOf(open[2].text!)));
        rows.push(
          `${label}: a plain read and write: ${plain.total} calls (${plain.byName})`,
          `${label}: check-off by path (Today panel): ${byPath.total} calls (${byPath.byName}); ${byPath.total - plain.total >= 0 ? "+" : ""}${byPath.total - plain.total} against the plain one`,
          `${label}: check-off by text on the warm snapshot: ${byText.total} calls (${byText.byName}); ${byText.total - plain.total >= 0 ? "+" : ""}${byText.total - plain.total} against the plain one`,
        );
        setNotebookFs(null);
        resetNotebookSnapshot();
      }
      if (older) rmSync(older.dir, { recursive: true, force: true });
      console.log(`\n${rows.join("\n")}\n`);
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
