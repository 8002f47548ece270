// @vitest-environment node
// Warm start benchmark, in process: a notebook of 10,000 generated notes (about 50 MB) in
// memory, its snapshot kept through the real cache code into files held as bytes, then a
// start on that kept snapshot with nothing changed against a first start without one,
// measured in the same run: the time until the index is whole, the refresh's steps, and the
// page turns taken on the way with the longest run of work between two of them.
//
//   npx vitest bench --run bench/notebook-warm.bench.ts
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, bench, describe } from "vitest";
import { setNotebookFs } from "../web/notebook/fs";
import { keptTextReadsPending } from "../web/notebook/keptText";
import { tasksOf } from "../web/notebook/ranked";
import { NotebookSnapshot, setSnapshotProbe, withTexts, type SnapshotPhase } from "../web/notebook/snapshot";
import type { SnapshotCacheIo } from "../web/notebook/snapshotCache";
import { setTurnHost } from "../web/notebook/slices";
import { loadCorpus } from "./corpusFs";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";

// ORBELIN_BENCH_NOTES sets a smaller notebook for a quick look (same bytes per note).
const noteCount = Number(process.env.ORBELIN_BENCH_NOTES ?? 10_000);

/** The kept files as the host holds them: bytes, read back as they were written. */
class BytesCacheIo implements SnapshotCacheIo {
  readonly files = new Map<string, Uint8Array<ArrayBuffer>>();
  /** Files written, counted. */
  writes = 0;
  async read(names: readonly string[]) {
    return names.map((n) => this.files.get(n) ?? null);
  }
  async write(name: string, text: string) {
    this.writes++;
    this.files.set(name, new TextEncoder().encode(text));
  }
  async remove(name: string) {
    this.files.delete(name);
  }
  async list() {
    return [...this.files.keys()];
  }
}

/** The page's turns as node gives them (no frames), counted, with the longest work between two. */
const turns = { count: 0, longest: 0, last: 0 };
function seeTurn(): void {
  const now = performance.now();
  turns.count++;
  turns.longest = Math.max(turns.longest, now - turns.last);
}
setTurnHost({
  now: () => performance.now(),
  message(callback) {
    seeTurn();
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      turns.last = performance.now();
      callback();
    };
    channel.port2.postMessage(null);
  },
  timeout(callback) {
    seeTurn();
    setTimeout(() => {
      turns.last = performance.now();
      callback();
    }, 0);
  },
  frame() {},
});

/**
 * A start: a refresh until the index is whole (the kept texts may still be coming in, as in
 * the program), with its steps' times from its beginning, the Today panel's tasks taken as
 * the program takes them (and the reads of a text not in they met), and the time until every
 * kept text is in.
 */
async function start(io: SnapshotCacheIo | null) {
  const phases: [SnapshotPhase, number][] = [];
  const snapshot = new NotebookSnapshot();
  if (io) snapshot.useCache(io);
  turns.count = 0;
  turns.longest = 0;
  const t0 = performance.now();
  turns.last = t0;
  setSnapshotProbe((phase) => phases.push([phase, Math.round(performance.now() - t0)]));
  const refreshed = snapshot.refresh("/n");
  await snapshot.currentTextsFacts("/n");
  const pending = keptTextReadsPending();
  const tasks = withTexts(snapshot, () => tasksOf(snapshot, "/n")).then(() => performance.now() - t0);
  await snapshot.currentFacts("/n");
  await snapshot.indexWhole();
  const ms = performance.now() - t0;
  const tasksMs = await tasks;
  const waits = keptTextReadsPending() - pending;
  await refreshed;
  const textsMs = performance.now() - t0;
  setSnapshotProbe(null);
  return { snapshot, ms, tasksMs, waits, textsMs, phases, turns: turns.count, longest: turns.longest };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const root = mkdtempSync(join(tmpdir(), "orbelin-warm-bench-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

describe("notebook warm start", () => {
  bench(
    "a start on the kept snapshot, nothing changed, against a first start (10,000 notes)",
    async () => {
      writeNotebookCorpus(root, noteCount);
      setNotebookFs(loadCorpus(root));
      const io = new BytesCacheIo();
      const colds: number[] = [];
      for (let round = 0; round < 3; round++) {
        const cold = await start(round === 0 ? io : null);
        colds.push(cold.ms);
        if (round === 0) await cold.snapshot.saveCache();
      }
      let bytes = 0;
      for (const b of io.files.values()) bytes += b.length;
      const warms: Awaited<ReturnType<typeof start>>[] = [];
      // Each run's save (which the program makes a few seconds after a start) is made once
      // the run is measured and before the next begins: no run's save overlaps another run.
      let savedWrites = 0;
      /** The longest run of a save's work between two turns of the page, per warm run. */
      const saveRuns: number[] = [];
      for (let round = 0; round < 5; round++) {
        const run = await start(io);
        warms.push(run);
        const before = io.writes;
        turns.longest = 0;
        turns.last = performance.now();
        await run.snapshot.saveCache();
        turns.longest = Math.max(turns.longest, performance.now() - turns.last);
        saveRuns.push(turns.longest);
        savedWrites = Math.max(savedWrites, io.writes - before);
      }
      const warm = warms.map((w) => w.ms);
      const mid = warms[warm.indexOf(median(warm))];
      const lines = [
        `notes: ${noteCount}; kept files: ${io.files.size}, ${(bytes / 1e6).toFixed(1)} MB`,
        `first start (no kept snapshot): index whole in ${median(colds).toFixed(0)} ms (median of ${colds.length})`,
        `warm start, nothing changed: index whole in ${median(warm).toFixed(0)} ms (median of ${warm.length}), ${((100 * median(warm)) / median(colds)).toFixed(1)}% of the first start's`,
        `  steps of the median run (ms from the refresh): ${JSON.stringify(mid.phases)}`,
        `  the Today panel's tasks at ${mid.tasksMs.toFixed(0)} ms (${mid.waits} reads of a kept text met before its file was in); every kept text in at ${mid.textsMs.toFixed(0)} ms`,
        `  turns taken: ${mid.turns}; longest run between two turns: ${mid.longest.toFixed(0)} ms`,
        `  files a warm run's save wrote, at most: ${savedWrites} (the manifest alone when nothing changed); ` +
          `the save's longest run between two turns: ${saveRuns.map((ms) => ms.toFixed(0)).join(", ")} ms`,
      ];
      console.log(`\n${lines.join("\n")}\n`);
      setNotebookFs(null);
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
