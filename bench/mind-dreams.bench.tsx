// The Mind view and the Dream Cache at 10,000 notes: the seeded notebook of
// bench/notebookCorpus.mjs (with two dreams), written to a temporary folder and held in the
// test file system with its snapshot warm. Measured in the same run, against a plain full
// read of the same files from disk:
//   - the Mind view opened until its cards show, drawing them a chunk at a time (as where the
//     page can tell what is near the view; here nothing scrolls), and the same view drawing
//     every card (as where it cannot);
//   - the dream log on the warm snapshot, first and kept, against parsing every note for it
//     (as it was made before), and with the warm refresh listDreams waits for;
//   - one warm refresh of the snapshot (the scan and its compare), which each of them waits for.
//
//   npx vitest bench --run bench/mind-dreams.bench.tsx
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { cleanup, render } from "@testing-library/react";
import { afterAll, bench, describe } from "vitest";
import { dreamsFromNotes, dreamsOfSnapshot, listDreams } from "../web/notebook/dreams";
import { setNotebookFs } from "../web/notebook/fs";
import { MemoryFs } from "../web/notebook/memoryFs";
import { notebookSnapshot, resetNotebookSnapshot } from "../web/notebook/snapshot";
import { MindView } from "../web/screens/mind/MindView";
import { defaultSettings } from "../web/settings/settings";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";

// ORBELIN_BENCH_NOTES sets a smaller notebook for a quick look (same bytes per note).
const noteCount = Number(process.env.ORBELIN_BENCH_NOTES ?? 10_000);
const home = "/home/user/Documents/Orbel";
const disk = mkdtempSync(join(tmpdir(), "orbelin-mind-bench-"));
afterAll(() => rmSync(disk, { recursive: true, force: true }));

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed<T>(fn: () => Promise<T> | T): Promise<[number, T]> {
  const start = performance.now();
  const value = await fn();
  return [performance.now() - start, value];
}

/** An IntersectionObserver for a page where nothing scrolls: no end of a list comes near. */
class StillObserver {
  observe() {}
  disconnect() {}
}

/** Opens the Mind view and waits until its cards show and the loading line is gone; answers the cards drawn. */
async function openMind(): Promise<number> {
  const settings = { ...defaultSettings, onboardingComplete: true, orbelHome: home };
  const { container } = render(<MindView settings={settings} notebookVersion={0} focusSignal={null} onClose={() => undefined} />);
  const ready = () => !!container.querySelector(".mind-section .mind-card-name") && !container.textContent!.includes("Reading what Orbel knows");
  while (!ready()) await new Promise((resolve) => setTimeout(resolve, 0));
  const cards = container.querySelectorAll(".mind-card").length;
  cleanup();
  return cards;
}

async function openMindTimes(rounds: number): Promise<{ ms: number; cards: number }> {
  await openMind(); // the first run of the code
  const times: number[] = [];
  let cards = 0;
  for (let i = 0; i < rounds; i++) {
    const [ms, drawn] = await timed(openMind);
    times.push(ms);
    cards = drawn;
  }
  return { ms: median(times), cards };
}

describe("Mind view and Dream Cache", () => {
  bench(
    "first draw and dream lookup against a plain full read (10,000 notes)",
    async () => {
      const written = writeNotebookCorpus(disk, noteCount);
      const dreams: Record<string, string> = {
        "Journal/dreams/2026-01-04-dream.md": "---\ntype: dream\nupdated: 2026-01-04\ntags: [pier, water]\n---\n# The flooded pier\n\nThe water rose.\n",
        "Journal/dreams/2026-02-11-dream.md": "---\ntype: dream\nupdated: 2026-02-11\ntags: [pier, water]\n---\n# Pier at night\n\nThe water rose.\n",
      };
      const fs = new MemoryFs();
      for (const rel of written) fs.addFile(`${home}/${rel}`, readFileSync(join(disk, rel), "utf8"));
      for (const [rel, text] of Object.entries(dreams)) fs.addFile(`${home}/${rel}`, text);

      const plainRead = async () => {
        let chars = 0;
        for (const rel of written) chars += (await readFile(join(disk, rel), "utf8")).length;
        return chars;
      };
      await plainRead(); // the page cache, warm for every round alike
      const reads: number[] = [];
      for (let i = 0; i < 3; i++) reads.push((await timed(plainRead))[0]);
      const plain = median(reads);

      setNotebookFs(fs);
      resetNotebookSnapshot();
      const snapshot = notebookSnapshot();
      const [coldMs] = await timed(() => snapshot.refresh(home));
      const refreshes: number[] = [];
      for (let i = 0; i < 3; i++) refreshes.push((await timed(() => snapshot.refresh(home)))[0]);
      const refresh = median(refreshes);

      (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = StillObserver;
      const chunked = await openMindTimes(3);
      delete (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver;
      const whole = await openMindTimes(1);

      // The lookup alone, on the snapshot as it stands (listDreams adds a warm refresh).
      const [firstDreamMs, log] = await timed(() => dreamsOfSnapshot(snapshot, home));
      const dreamTimes: number[] = [];
      for (let i = 0; i < 5; i++) dreamTimes.push((await timed(() => dreamsOfSnapshot(snapshot, home)))[0]);
      const everyNote = () => dreamsFromNotes(home, snapshot.readable(home).map((n) => ({ path: n.path, content: n.text })));
      const parseTimes: number[] = [];
      for (let i = 0; i < 5; i++) parseTimes.push((await timed(everyNote))[0]);
      const [listMs, listed] = await timed(() => listDreams(home));
      const pct = (ms: number) => `${((100 * ms) / plain).toFixed(2)}% of the plain read`;
      const lines = [
        `notes: ${snapshot.readable(home).length}, dreams: ${log.length}`,
        `plain full read from disk (median of 3): ${plain.toFixed(1)} ms`,
        `snapshot: cold refresh ${coldMs.toFixed(1)} ms, warm refresh (scan and compare, median of 3) ${refresh.toFixed(1)} ms`,
        `Mind view, cards a chunk at a time (median of 3): ${chunked.ms.toFixed(1)} ms = ${pct(chunked.ms)}, ${chunked.cards} cards drawn`,
        `Mind view, every card drawn:                    ${whole.ms.toFixed(1)} ms = ${pct(whole.ms)}, ${whole.cards} cards drawn`,
        `dream log, first on the warm snapshot: ${firstDreamMs.toFixed(2)} ms = ${pct(firstDreamMs)}; kept (median of 5): ${median(dreamTimes).toFixed(3)} ms`,
        `dream log parsing every note, as before (median of 5): ${median(parseTimes).toFixed(2)} ms = ${pct(median(parseTimes))}`,
        `listDreams with its warm refresh: ${listMs.toFixed(1)} ms = ${pct(listMs)}`,
        `same log: ${JSON.stringify(log) === JSON.stringify(everyNote()) && JSON.stringify(listed) === JSON.stringify(log) ? "yes" : "NO"}`,
      ];
      console.log(`\n${lines.join("\n")}\n`);
      setNotebookFs(null);
      resetNotebookSnapshot();
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
