// Search dialog benchmark: generates the 10,000-note notebook (about 50 MB) in a temporary
// folder, one note holding a rare word as the live benchmark's does, and reports, measured
// in the same run: a plain full read of the notes and a plain pass over their texts (split
// into lines), the dialog's first search over notes whose documents are not made yet, later
// searches (the first time each, and again once their documents are made), and the documents
// made for all notes before a search (as the dialog did before it made them for the
// candidates only). The later searches run in the order listed, so a query finds the
// documents the ones before it made.
//
//   npx vitest bench --run bench/search-docs.bench.ts
import { mkdtempSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, bench, describe } from "vitest";
import { buildSearchDocs, searchDocWork, searchNotebook, SearchSource, searchSources } from "../web/screens/search/notebookSearch";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";

// ORBELIN_BENCH_NOTES sets a smaller notebook for a quick look (same bytes per note).
const noteCount = Number(process.env.ORBELIN_BENCH_NOTES ?? 10_000);

const root = mkdtempSync(join(tmpdir(), "orbelin-search-bench-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

function timed<T>(fn: () => T): [number, T] {
  const start = performance.now();
  const value = fn();
  return [performance.now() - start, value];
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const rare = "zephyrine";
const laterQueries = ["zephyrine", "kalo", "garden plan", "renmi torvel", "Saren", "xyzzyq"];

describe("search dialog", () => {
  bench(
    "first search against a plain full read and the full document build (10,000 notes)",
    async () => {
      const rels = writeNotebookCorpus(root, noteCount);
      const paths = rels.map((rel) => join(root, rel));
      const plainRead = async () => {
        const texts: string[] = [];
        for (const path of paths) texts.push(await readFile(path, "utf8"));
        return texts;
      };
      await plainRead(); // warm the page cache

      const reads: number[] = [];
      const firsts: number[] = [];
      const fulls: number[] = [];
      let built = 0;
      let texts: string[] = [];
      const passes: number[] = [];
      const laterFirst: number[] = [];
      const laterAgain: number[] = [];
      const laterBuilt: number[] = [];
      const laterHits: number[] = [];
      for (let round = 0; round < 3; round++) {
        const start = performance.now();
        texts = await plainRead();
        reads.push(performance.now() - start);
        // The rare word in one note's body, as the live benchmark writes it.
        const at = Math.min(7, texts.length - 1);
        texts[at] = `${texts[at]}\nOn the way back: ${rare} at dusk.\n`;
        const notes = paths.map((path, i) => ({ path, content: texts[i] }));
        passes.push(timed(() => texts.reduce((n, t) => n + t.split("\n").length, 0))[0]);

        const sources = notes.map((n) => new SearchSource(n.path, n.path.slice(root.length + 1), n.content));
        searchDocWork.built = 0;
        const [firstMs, hits] = timed(() => searchSources(sources, rare));
        firsts.push(firstMs);
        built = searchDocWork.built;
        for (const q of laterQueries) {
          searchDocWork.built = 0;
          const [ms, found] = timed(() => searchSources(sources, q, Infinity));
          laterFirst.push(ms);
          laterBuilt.push(searchDocWork.built);
          laterHits.push(found.length);
          laterAgain.push(timed(() => searchSources(sources, q))[0]);
        }

        const [fullMs, fullHits] = timed(() => searchNotebook(buildSearchDocs(root, notes), rare));
        fulls.push(fullMs);
        if (hits.length !== 1 || JSON.stringify(hits) !== JSON.stringify(fullHits)) throw new Error("the searches disagree");
      }

      const read = median(reads);
      const first = median(firsts);
      const full = median(fulls);
      const characters = texts.reduce((n, t) => n + t.length, 0);
      const lines = [
        `notes: ${paths.length}, characters read: ${characters.toLocaleString("en")}`,
        `plain full read (median of 3):                  ${read.toFixed(1)} ms`,
        `plain pass over the texts (median of 3):        ${median(passes).toFixed(1)} ms`,
        `first search "${rare}" (median of 3):        ${first.toFixed(1)} ms, documents made: ${built}`,
        `every document, then the search (median of 3):  ${full.toFixed(1)} ms`,
        ...laterQueries.map((q, i) => {
          const at = (round: number) => round * laterQueries.length + i;
          const firstTimes = [0, 1, 2].map((r) => laterFirst[at(r)]);
          const again = [0, 1, 2].map((r) => laterAgain[at(r)]);
          return `  then "${q}": first ${median(firstTimes).toFixed(1)} ms (hits: ${laterHits[at(0)]}, documents made: ${laterBuilt[at(0)]}), again ${median(again).toFixed(2)} ms`;
        }),
        `ratio first search / plain read:      ${(first / read).toFixed(3)} (at most 0.1: ${first / read <= 0.1 ? "yes" : "NO"})`,
        `ratio first search / plain pass:      ${(first / median(passes)).toFixed(2)}`,
        `ratio first search / every document:  ${(first / full).toFixed(3)}`,
      ];
      console.log(`\n${lines.join("\n")}\n`);
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
