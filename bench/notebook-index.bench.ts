// Notebook index benchmark: generates a notebook of 10,000 notes (about 50 MB) in a
// temporary folder and reports, measured in the same run: the index build against a plain
// full read of the same files (read the same way, one after the other, and kept as the
// build keeps them; each round a read and a build, their ratio per round), a query against
// the build and against MiniSearch's query over the same corpus, the heap the index takes
// against the corpus's size and the peak while it builds against the peak of the plain read
// (both taken the same way: the largest heap any collection found, which holds what the
// young generation had not yet collected), and a warm restore of the index from its kept
// image (decoded and taken back until the index is whole, then the lookups it finishes behind
// the first screen) against a fresh build from the same texts in memory.
//
//   npx vitest bench --run bench/notebook-index.bench.ts
import { mkdtempSync, rmSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { GCProfiler, getHeapStatistics, setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import MiniSearch from "minisearch";
import { afterAll, bench, describe } from "vitest";
import { setNotebookFs, type NotebookFs } from "../web/notebook/fs";
import { isNoteFileName, listNotebookFiles, type NoteFile } from "../web/notebook/files";
import { decodeKeptIndex, encodeKeptIndex } from "../web/notebook/keptIndex";
import { indexBodyText, NotebookIndex, type IndexSource } from "../web/notebook/notebookIndex";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";

// ORBELIN_BENCH_NOTES sets a smaller notebook for a quick look (same bytes per note).
const noteCount = Number(process.env.ORBELIN_BENCH_NOTES ?? 10_000);

const nodeFs: NotebookFs = {
  readTextFile: (p) => readFile(p, "utf8"),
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

/** Reads every note's text, one after the other, and keeps them (as the build does). */
async function plainRead(files: readonly NoteFile[]): Promise<string[]> {
  const texts: string[] = [];
  for (const file of files) texts.push(await readFile(file.path, "utf8"));
  return texts;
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
// The largest heap a collection found while `fn` ran (the build itself never yields to a sampler).
async function peakHeapDuring(fn: () => Promise<void>): Promise<number> {
  const profiler = new GCProfiler();
  profiler.start();
  let peak = heap();
  const sampler = setInterval(() => (peak = Math.max(peak, heap())), 1);
  await fn();
  clearInterval(sampler);
  peak = Math.max(peak, heap());
  for (const gcRun of profiler.stop()?.statistics ?? []) {
    const h = gcRun.beforeGC.heapStatistics;
    peak = Math.max(peak, h.usedHeapSize + h.externalMemory);
  }
  return peak;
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

      const reads: number[] = [];
      const builds: number[] = [];
      let index = new NotebookIndex();
      for (let round = 0; round < 5; round++) {
        index = new NotebookIndex();
        await settledHeap();
        const [readMs] = await timed(() => plainRead(files));
        reads.push(readMs);
        await settledHeap();
        const [buildMs] = await timed(() => index.build(root, files));
        builds.push(buildMs);
      }

      // Heap: the index's retained size (texts included) and the peak while it builds, and
      // the plain read's peak (its texts kept) taken the same way.
      index = new NotebookIndex();
      const readPeaks: number[] = [];
      const peaks: number[] = [];
      const retains: number[] = [];
      for (let round = 0; round < 3; round++) {
        const readBefore = await settledHeap();
        let texts: string[] = [];
        readPeaks.push((await peakHeapDuring(async () => void (texts = await plainRead(files)))) - readBefore);
        texts = [];
        void texts;
        index = new NotebookIndex();
        const before = await settledHeap();
        const fresh = new NotebookIndex();
        peaks.push((await peakHeapDuring(() => fresh.build(root, files))) - before);
        retains.push((await settledHeap()) - before);
        index = fresh;
      }
      const peak = median(peaks);
      const readPeak = median(readPeaks);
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
      const spread = (xs: number[]) => `${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)}`;
      const context = median(contextTimes);
      const search = median(searchTimes);
      const miniQuery = median(miniTimes);
      const mb = (n: number) => `${(n / 1048576).toFixed(1)} MB`;
      const verdict = (ok: boolean) => (ok ? "yes" : "NO");
      const lines = [
        `notes: ${index.size}, characters read: ${bytes.toLocaleString("en")}`,
        `plain full read (median of ${reads.length}): ${read.toFixed(1)} ms`,
        `index build (median of ${builds.length}):     ${build.toFixed(1)} ms`,
        `context query (median of ${contextTimes.length}): ${context.toFixed(3)} ms, slowest ${Math.max(...contextTimes).toFixed(3)} ms`,
        `search (median of ${searchTimes.length}):        ${search.toFixed(3)} ms, slowest ${Math.max(...searchTimes).toFixed(3)} ms`,
        `MiniSearch query (median of ${miniTimes.length}): ${miniQuery.toFixed(3)} ms`,
        `heap retained by the index: ${mb(retained)}, peak while building: ${mb(peak)} (of ${peaks.length}: ${peaks.map(mb).join(", ")}), peak of the plain read: ${mb(readPeak)} (${readPeaks.map(mb).join(", ")}), corpus: ${mb(bytes)}`,
        `ratio build / plain read, per round: ${buildRatios.map((r) => r.toFixed(2)).join(", ")} (spread ${spread(buildRatios)})`,
        `ratio build / plain read:        ${median(buildRatios).toFixed(2)} (median; at most 1.2: ${verdict(median(buildRatios) <= 1.2)})`,
        `ratio context query / build:     ${((100 * context) / build).toFixed(3)}% (at most 0.1%: ${verdict(context / build <= 0.001)})`,
        `ratio context query / MiniSearch: ${(context / miniQuery).toFixed(2)} (at most 1: ${verdict(context <= miniQuery)})`,
        `ratio search / MiniSearch:        ${(search / miniQuery).toFixed(2)}`,
        `ratio peak heap / plain read's peak: ${(peak / readPeak).toFixed(2)} (at most 1.3: ${verdict(peak <= 1.3 * readPeak)})`,
        `ratio peak heap / corpus:        ${(peak / bytes).toFixed(2)} (the plain read's own: ${(readPeak / bytes).toFixed(2)})`,
        `ratio retained heap / corpus:    ${(retained / bytes).toFixed(2)}`,
        `kept image: ${mb(image.length)}; warm restore until the index is whole (median of ${restores.length}): ${median(restores).toFixed(1)} ms (its checks and decoding ${median(decodes).toFixed(1)} ms; of ${restores.map((r) => r.toFixed(0)).join(", ")}), then its lookups finished behind the first screen: ${median(lookups).toFixed(1)} ms; fresh build from the texts in memory: ${median(freshBuilds).toFixed(1)} ms`,
        `ratio warm restore / fresh build: ${(median(restores) / median(freshBuilds)).toFixed(3)} (with its lookups ${((median(restores) + median(lookups)) / median(freshBuilds)).toFixed(3)}); the same answers: ${verdict(same)}`,
      ];
      console.log(`\n${lines.join("\n")}\n`);
      setNotebookFs(null);
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
