// Notebook index benchmark: generates a notebook of 10,000 notes (about 50 MB) in a
// temporary folder and reports, measured in the same run: the index build against a plain
// full read of the same files (one after the other, and kept as the build keeps them; rounds
// of a read, a build and the build's own batch reads without the indexing, in an order
// reversed every other round so that the machine's load falls on all alike, with each round's
// ratio and their spread), a query
// against the build and against MiniSearch's query over the same corpus, the heap the index
// keeps against the corpus's size, its peak while it builds against the corpus and against
// the plain read's peak, and a warm restore of the index from its kept image (decoded and
// taken back until the index is whole, then the lookups it finishes behind the first screen)
// against a fresh build from the same texts in memory.
//
// Peaks are taken two ways, each the same way for the build and for the plain read. The live
// peak: the largest heap found right after a full collection, forced at the same steps of
// both (every fiftieth of the files read, every fiftieth of the notes indexed, then between
// the build's closing passes), and after every collection the engine ran on its own; what it
// counts is what the work holds at that moment, the texts included. The engine's peak, of a run
// left alone: the largest heap any collection found before it ran, which also counts the young
// generation's garbage not yet collected (up to about its size, whoever made it).
//
// The build reads through the file service's batch read, as in the program, where the host
// reads each batch in a thread of its own while the page goes on: here a worker thread reads a
// batch's files one after the other with the plain read's own call and answers the batch once
// all are read. The plain read reads on the benchmark's own thread, with nothing else to do.
//
//   npx vitest bench --run bench/notebook-index.bench.ts
import { mkdtempSync, rmSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { GCProfiler, getHeapStatistics, setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { Worker } from "node:worker_threads";
import MiniSearch from "minisearch";
import { afterAll, bench, describe } from "vitest";
import { readTextFiles, setNotebookFs, type NotebookFs } from "../web/notebook/fs";
import { isNoteFileName, listNotebookFiles, type NoteFile } from "../web/notebook/files";
import { decodeKeptIndex, encodeKeptIndex } from "../web/notebook/keptIndex";
import { buildBatchesAhead, buildBatchNotes, indexBodyText, NotebookIndex, type IndexSource } from "../web/notebook/notebookIndex";
import type { NotebookReadOutcome } from "../web/notebook/fsTypes";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";

// ORBELIN_BENCH_NOTES sets a smaller notebook for a quick look (same bytes per note).
const noteCount = Number(process.env.ORBELIN_BENCH_NOTES ?? 10_000);

// The batch reads' thread: each batch's files read one after the other, each batch answered
// once whole, the batches in the order asked.
const reader = new Worker(
  `const { parentPort } = require("node:worker_threads");
  const { readFile } = require("node:fs/promises");
  let turn = Promise.resolve();
  parentPort.on("message", ({ id, paths }) => {
    turn = turn.then(async () => {
      const out = [];
      for (const p of paths) {
        try {
          out.push({ text: await readFile(p, "utf8") });
        } catch (err) {
          out.push({ error: String(err && err.message ? err.message : err) });
        }
      }
      parentPort.postMessage({ id, out });
    });
  });`,
  { eval: true },
);
reader.unref();
const batchAnswers = new Map<number, (out: NotebookReadOutcome[]) => void>();
let batchId = 0;
reader.on("message", ({ id, out }: { id: number; out: NotebookReadOutcome[] }) => {
  batchAnswers.get(id)?.(out);
  batchAnswers.delete(id);
});
/** One batch read, as the host's: answered once every file of it is read. */
function readBatch(paths: readonly string[]): Promise<NotebookReadOutcome[]> {
  const id = batchId++;
  return new Promise((resolve) => {
    batchAnswers.set(id, resolve);
    reader.postMessage({ id, paths });
  });
}

const nodeFs: NotebookFs = {
  readTextFile: (p) => readFile(p, "utf8"),
  readTextFiles: readBatch,
  readFile: async (p) => new Uint8Array(await readFile(p)),
  writeTextFile: async () => {
    throw new Error("read-only in the benchmark");
  },
  mkdir: async () => {},
  readDir: async (p) => (await readdir(p, { withFileTypes: true })).map((e) => ({ name: e.name, isDirectory: e.isDirectory() })),
  exists: async () => true,
  remove: async () => {},
  rename: async () => {},
  canonicalize: async (p) => p,
  homeDir: async () => tmpdir(),
};

async function timed<T>(fn: () => Promise<T> | T): Promise<[number, T]> {
  const start = performance.now();
  const value = await fn();
  return [performance.now() - start, value];
}

/** Reads every note's text, one after the other, and keeps them (as the build does); `step` after each. */
async function plainRead(files: readonly NoteFile[], step?: () => void): Promise<string[]> {
  const texts: string[] = [];
  for (const file of files) {
    texts.push(await readFile(file.path, "utf8"));
    step?.();
  }
  return texts;
}

/** The build's batch reads alone: the same batches, as many asked for ahead, the texts kept. */
async function batchRead(files: readonly NoteFile[]): Promise<(string | null)[]> {
  const texts: (string | null)[] = [];
  const reads: Promise<(string | null)[]>[] = [];
  let asked = 0;
  const askMore = () => {
    for (; reads.length < buildBatchesAhead && asked < files.length; asked += buildBatchNotes) {
      reads.push(readTextFiles(files.slice(asked, asked + buildBatchNotes).map((f) => f.path)));
    }
  };
  askMore();
  while (reads.length > 0) {
    const batch = await reads.shift()!;
    askMore();
    for (const text of batch) texts.push(text);
  }
  return texts;
}

/**
 * `NotebookIndex.build` with `sample` called at the same steps of the read as the plain
 * read's (every fiftieth file read, here as the batches that hold them come in) and at every
 * fiftieth note indexed and each of the closing passes' steps.
 */
async function sampledBuild(index: NotebookIndex, files: readonly NoteFile[], sample: () => void): Promise<void> {
  const notes = files.filter((f) => isNoteFileName(f.name));
  const readStep = every(Math.ceil(notes.length / 50), sample);
  setNotebookFs({ ...nodeFs, readTextFiles: async (paths) => {
    const out = await readBatch(paths);
    for (let i = 0; i < out.length; i++) readStep();
    return out;
  } });
  const noteStep = every(Math.ceil(notes.length / 50), sample);
  let k = 0;
  await index.build(root, notes, { afterStep: () => (++k <= notes.length ? noteStep() : sample()) });
  setNotebookFs(nodeFs);
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

setFlagsFromString("--expose-gc");
const gc = runInNewContext("gc") as () => void;
// The JavaScript heap in use plus the memory held outside it (typed arrays' buffers).
const heap = () => {
  const h = getHeapStatistics();
  return h.used_heap_size + h.external_memory;
};
// The heap once collected: array buffers are freed a moment after the collection that drops them.
async function settledHeap(): Promise<number> {
  for (let i = 0; i < 3; i++) {
    gc();
    await new Promise((r) => setTimeout(r, 20));
  }
  return heap();
}
// The largest heap a collection found while `fn` ran: before each collection (the engine's
// peak) and after it (with `sample`, called at the work's steps, forcing full collections:
// the live peak).
async function peaksDuring(fn: (sample: () => void) => Promise<void>): Promise<{ engine: number; live: number }> {
  const profiler = new GCProfiler();
  let live = heap();
  profiler.start();
  await fn(() => {
    gc();
    live = Math.max(live, heap());
  });
  gc();
  live = Math.max(live, heap());
  let engine = live;
  for (const gcRun of profiler.stop()?.statistics ?? []) {
    const before = gcRun.beforeGC.heapStatistics;
    const after = gcRun.afterGC.heapStatistics;
    engine = Math.max(engine, before.usedHeapSize + before.externalMemory);
    live = Math.max(live, after.usedHeapSize + after.externalMemory);
  }
  return { engine, live };
}

/** Calls `sample` after every `every`-th call of `each`. */
function every(n: number, sample: () => void): () => void {
  let k = 0;
  return () => {
    if (++k % n === 0) sample();
  };
}

const root = mkdtempSync(join(tmpdir(), "orbelin-notebook-bench-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

const queries = [
  "garden plans for the week",
  "kalo",
  "what is on my plate today",
  "renmi torvel sapa",
  "the and of",
  "project review danpe",
];

describe("notebook index", () => {
  bench(
    "build, query and memory against a plain full read and MiniSearch (10,000 notes)",
    async () => {
      writeNotebookCorpus(root, noteCount);
      setNotebookFs(nodeFs);
      const files = await listNotebookFiles(root).then((all) => all.filter((f) => isNoteFileName(f.name)));
      let bytes = 0;
      for (const text of await plainRead(files)) bytes += text.length; // and the page cache warmed for both sides alike
      await batchRead(files); // the batch reads' thread warmed as the benchmark's own

      // Rounds of a read, a build and the build's batch reads alone, in reverse every other one.
      const reads: number[] = [];
      const builds: number[] = [];
      const batchReads: number[] = [];
      let index = new NotebookIndex();
      for (let round = 0; round < 10; round++) {
        for (const side of round % 2 === 0 ? ["read", "build", "batches"] : ["batches", "build", "read"]) {
          index = new NotebookIndex();
          await settledHeap();
          if (side === "read") reads.push((await timed(() => plainRead(files)))[0]);
          else if (side === "batches") batchReads.push((await timed(() => batchRead(files)))[0]);
          else builds.push((await timed(() => index.build(root, files)))[0]);
        }
      }

      // Heap: the index's retained size (texts included) and its peaks while it builds, and
      // the plain read's peaks (its texts kept) taken the same way, by rounds alike.
      index = new NotebookIndex();
      const readPeaks: { engine: number; live: number }[] = [];
      const peaks: { engine: number; live: number }[] = [];
      const retains: number[] = [];
      for (let round = 0; round < 3; round++) {
        const readBefore = await settledHeap();
        let texts: string[] = [];
        const read = await peaksDuring(async (sample) => void (texts = await plainRead(files, every(Math.ceil(files.length / 50), sample))));
        if (texts.length !== files.length) throw new Error("the plain read missed notes");
        texts = [];
        const readAloneBefore = await settledHeap();
        const readAlone = await peaksDuring(async () => void (texts = await plainRead(files)));
        texts = [];
        readPeaks.push({ engine: readAlone.engine - readAloneBefore, live: read.live - readBefore });
        index = new NotebookIndex();
        const before = await settledHeap();
        const fresh = new NotebookIndex();
        const built = await peaksDuring((sample) => sampledBuild(fresh, files, sample));
        retains.push((await settledHeap()) - before);
        if (fresh.size !== files.length) throw new Error("the build missed notes");
        index = new NotebookIndex();
        // The engine's peak of a build left alone (forced collections would hide its garbage).
        const beforeAlone = await settledHeap();
        const alone = new NotebookIndex();
        const engine = await peaksDuring(() => alone.build(root, files));
        peaks.push({ engine: engine.engine - beforeAlone, live: built.live - before });
        index = alone;
      }
      const livePeaks = peaks.map((p) => p.live);
      const liveReadPeaks = readPeaks.map((p) => p.live);
      const enginePeaks = peaks.map((p) => p.engine);
      const engineReadPeaks = readPeaks.map((p) => p.engine);
      const retained = median(retains);

      const contextTimes: number[] = [];
      const searchTimes: number[] = [];
      for (let round = 0; round < 7; round++) {
        for (const q of queries) {
          const [ms] = await timed(() =>
            index.assembleContextForQuery(q, { project: "home", mode: "all", boostTags: ["garden"] }),
          );
          contextTimes.push(ms);
          const [sms] = await timed(() => index.search(q, 10));
          searchTimes.push(sms);
        }
      }

      // The peer: MiniSearch over the same bodies and names.
      const mini = new MiniSearch({ fields: ["name", "body"], storeFields: [] });
      const docs = [];
      for (let i = 0; i < files.length; i++) {
        docs.push({ id: i, name: files[i].name, body: indexBodyText(await readFile(files[i].path, "utf8")) });
      }
      mini.addAll(docs);
      docs.length = 0;
      const miniTimes: number[] = [];
      for (let round = 0; round < 7; round++) {
        for (const q of queries) {
          const [ms] = await timed(() => mini.search(q, { prefix: true }).slice(0, 10));
          miniTimes.push(ms);
        }
      }

      // Warm restore: the index's kept image (as a start finds it) taken back, against a fresh
      // build of the same texts already in memory; both answer the same.
      const sources: IndexSource[] = [...index.entries.values()].map((e) => ({ path: e.path, name: e.path.slice(e.path.lastIndexOf("/") + 1), text: e.text }));
      const textOf = new Map(sources.map((n) => [n.path, n.text!]));
      const image = encodeKeptIndex(index.keptState(sources.map((n) => ({ path: n.path, size: n.text!.length, mtime: 0, text: n.text! })))!);
      const freshBuilds: number[] = [];
      const restores: number[] = [];
      const decodes: number[] = [];
      const lookups: number[] = [];
      let restored = new NotebookIndex();
      let rebuilt = new NotebookIndex();
      for (let round = 0; round < 5; round++) {
        rebuilt = new NotebookIndex();
        const [buildMs] = await timed(() => rebuilt.update(sources, null));
        freshBuilds.push(buildMs);
        const copy = image.slice();
        restored = new NotebookIndex();
        await settledHeap();
        const [restoreMs, decodeMs] = await timed(() => {
          const [ms, state] = [performance.now(), decodeKeptIndex(copy)!];
          const decoded = performance.now() - ms;
          restored.restoreKept(state, (f) => textOf.get(f.path));
          restored.update(sources, new Set());
          return decoded;
        });
        restores.push(restoreMs);
        decodes.push(decodeMs);
        // What is left for behind the first screen: the lookups its queries read.
        const [lookupsMs] = await timed(() => {
          for (const _ of restored.restoredLookupsSteps());
        });
        lookups.push(lookupsMs);
      }
      const same = queries.every((q) => JSON.stringify(restored.search(q, 20).map((r) => [r.entry.path, r.relevance])) === JSON.stringify(rebuilt.search(q, 20).map((r) => [r.entry.path, r.relevance])));
      rebuilt = restored = new NotebookIndex();

      const read = median(reads);
      const build = median(builds);
      const buildRatios = builds.map((b, i) => b / reads[i]);
      const batchRatios = batchReads.map((b, i) => b / reads[i]);
      const overBatches = builds.map((b, i) => b / batchReads[i]);
      const spread = (xs: number[], digits = 2) => `${Math.min(...xs).toFixed(digits)}–${Math.max(...xs).toFixed(digits)}`;
      const context = median(contextTimes);
      const search = median(searchTimes);
      const miniQuery = median(miniTimes);
      const mb = (n: number) => `${(n / 1048576).toFixed(1)} MB`;
      const verdict = (ok: boolean) => (ok ? "yes" : "NO");
      const ratios = (xs: number[], of: number[] | number) => xs.map((x, i) => x / (typeof of === "number" ? of : of[i]));
      const peakLine = (name: string, build: number[], read: number[]) => {
        const ofCorpus = ratios(build, bytes);
        const ofRead = ratios(build, read);
        return [
          `${name} peak while building: ${mb(median(build))} (rounds ${build.map(mb).join(", ")}); the plain read's: ${mb(median(read))} (${read.map(mb).join(", ")}); corpus ${mb(bytes)}`,
          `  ratio ${name} peak / corpus:           ${median(ofCorpus).toFixed(2)} (rounds ${spread(ofCorpus)}; at most 1.3: ${verdict(median(ofCorpus) <= 1.3)}); the plain read's own: ${median(ratios(read, bytes)).toFixed(2)}`,
          `  ratio ${name} peak / plain read's peak: ${median(ofRead).toFixed(2)} (rounds ${spread(ofRead)})`,
        ];
      };
      const lines = [
        `notes: ${index.size}, characters read: ${bytes.toLocaleString("en")}`,
        `plain full read (median of ${reads.length}): ${read.toFixed(1)} ms (rounds ${spread(reads, 0)})`,
        `index build (median of ${builds.length}):     ${build.toFixed(1)} ms (rounds ${spread(builds, 0)})`,
        `ratio build / plain read, per round: ${buildRatios.map((r) => r.toFixed(2)).join(", ")} (spread ${spread(buildRatios)})`,
        `ratio build / plain read:        ${median(buildRatios).toFixed(2)} (median; at most 1.2: ${verdict(median(buildRatios) <= 1.2)}); of the medians ${(build / read).toFixed(2)}`,
        `the build's batch reads alone (median of ${batchReads.length}): ${median(batchReads).toFixed(1)} ms (rounds ${spread(batchReads, 0)}); ratio to the plain read ${median(batchRatios).toFixed(2)} (rounds ${spread(batchRatios)}); ratio build / its reads alone ${median(overBatches).toFixed(2)} (rounds ${spread(overBatches)})`,
        `context query (median of ${contextTimes.length}): ${context.toFixed(3)} ms, slowest ${Math.max(...contextTimes).toFixed(3)} ms`,
        `search (median of ${searchTimes.length}):        ${search.toFixed(3)} ms, slowest ${Math.max(...searchTimes).toFixed(3)} ms`,
        `MiniSearch query (median of ${miniTimes.length}): ${miniQuery.toFixed(3)} ms`,
        `ratio context query / build:     ${((100 * context) / build).toFixed(3)}% (at most 0.1%: ${verdict(context / build <= 0.001)})`,
        `ratio context query / MiniSearch: ${(context / miniQuery).toFixed(2)} (at most 1: ${verdict(context <= miniQuery)})`,
        `ratio search / MiniSearch:        ${(search / miniQuery).toFixed(2)}`,
        `heap retained by the index: ${mb(retained)} (rounds ${retains.map(mb).join(", ")}); ratio retained heap / corpus: ${(retained / bytes).toFixed(2)}`,
        ...peakLine("live", livePeaks, liveReadPeaks),
        ...peakLine("engine's", enginePeaks, engineReadPeaks),
        `kept image: ${mb(image.length)}; warm restore until the index is whole (median of ${restores.length}): ${median(restores).toFixed(1)} ms (rounds ${spread(restores, 0)}; its checks and decoding ${median(decodes).toFixed(1)} ms), then its lookups finished behind the first screen: ${median(lookups).toFixed(1)} ms; fresh build from the texts in memory: ${median(freshBuilds).toFixed(1)} ms (rounds ${spread(freshBuilds, 0)})`,
        `ratio warm restore / fresh build: ${(median(restores) / median(freshBuilds)).toFixed(3)} (with its lookups ${((median(restores) + median(lookups)) / median(freshBuilds)).toFixed(3)}); the same answers: ${verdict(same)}`,
      ];
      console.log(`\n${lines.join("\n")}\n`);
      setNotebookFs(null);
      await reader.terminate();
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
