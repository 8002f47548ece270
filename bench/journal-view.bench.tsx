// @vitest-environment jsdom
// Journal view benchmark: the seeded 10,000-note notebook (`bench/notebookCorpus.mjs`) held
// by the test file system, the snapshot warm, the workspace drawn in jsdom. Measured in the
// same run: a plain full read of the notebook from disk (the baseline), the Journal view's
// first draw until its rows show with the rows drawn a chunk at a time, the same draw with
// every row drawn (no IntersectionObserver, as the view drew before), and a saved journal
// entry until its row shows; each with the rows it drew.
//
//   npx vitest bench --run bench/journal-view.bench.tsx
//   ORBELIN_BENCH_NOTES=2000 for a quick look.
import { mkdtempSync, rmSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, bench, describe } from "vitest";
import { setNotebookFs } from "../web/notebook/fs";
import { listJournalNotes, refreshedSnapshot } from "../web/notebook/journal";
import { MemoryFs } from "../web/notebook/memoryFs";
import { toDateKey } from "../web/notebook/dates";
import { defaultSettings } from "../web/settings/settings";
import type { WorkspaceMode } from "../web/screens/screenProps";
import { NotebookWorkspace } from "../web/screens/workspace/NotebookWorkspace";
import { treeWork } from "../web/screens/workspace/WorkspaceTree";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";

const noteCount = Number(process.env.ORBELIN_BENCH_NOTES ?? 10_000);
const home = "/nb";
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** An observer whose targets never come near the view: the first draw is all that is drawn. */
class StillObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

async function plainRead(dir: string): Promise<number> {
  let chars = 0;
  const walk = async (folder: string): Promise<void> => {
    for (const entry of await readdir(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) await walk(path);
      else if (entry.name.endsWith(".md")) chars += (await readFile(path, "utf8")).length;
    }
  };
  await walk(dir);
  return chars;
}

async function timed(fn: () => Promise<unknown>): Promise<number> {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

async function until(ready: () => boolean): Promise<void> {
  for (let i = 0; i < 10_000 && !ready(); i++) await act(async () => {});
  if (!ready()) throw new Error("the workspace never got there");
}

const rowsShow = () => document.querySelectorAll(".ws-note-open").length > 0 && !document.body.textContent?.includes("Reading your notes…");

function mount(mode: WorkspaceMode = { kind: "browse", note: null }) {
  let version = 1;
  const view = () => (
    <NotebookWorkspace
      settings={{ ...defaultSettings, orbelHome: home }}
      notebookVersion={version}
      mode={mode}
      onModeChange={(m) => {
        mode = m;
        result.rerender(view());
      }}
      onLeave={() => {}}
      onNotebookWrite={() => {
        version++;
        result.rerender(view());
      }}
    />
  );
  const result = render(view());
  return result;
}

/** The first draw of the Journal view until its rows show: the time and the rows drawn. */
async function firstDraw(): Promise<{ ms: number; rows: number }> {
  treeWork.rowsDrawn = 0;
  const ms = await timed(async () => {
    mount();
    await until(rowsShow);
  });
  const rows = treeWork.rowsDrawn;
  cleanup();
  return { ms, rows };
}

const dir = mkdtempSync(join(tmpdir(), "orbelin-journal-bench-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

describe("Journal view", () => {
  bench(
    `first draw and a saved entry against a plain full read (${noteCount.toLocaleString("en")} notes)`,
    async () => {
      const rels: string[] = writeNotebookCorpus(dir, noteCount);
      const fs = new MemoryFs();
      for (const rel of rels) fs.addFile(`${home}/${rel}`, await readFile(join(dir, rel), "utf8"));
      setNotebookFs(fs);
      await plainRead(dir); // warm the page cache

      const reads: number[] = [];
      let chars = 0;
      for (let round = 0; round < 3; round++) reads.push(await timed(async () => (chars = await plainRead(dir))));

      await refreshedSnapshot(home);
      const firstListing = await timed(() => listJournalNotes(home));
      const journalNotes = (await listJournalNotes(home)).length;

      const drawRounds = async (n: number) => {
        const out = [];
        for (let i = 0; i < n; i++) out.push(await firstDraw());
        return out;
      };
      const everyRow = await drawRounds(3);
      globalThis.IntersectionObserver = StillObserver as unknown as typeof IntersectionObserver;
      const windowed = await drawRounds(3);

      // A saved entry: from the click until its row shows in the list.
      mount();
      await until(rowsShow);
      fireEvent.click(screen.getAllByRole("button", { name: "New note" })[0]);
      fireEvent.change(screen.getByRole("textbox", { name: "Note title" }), { target: { value: "Harbour walk" } });
      fireEvent.change(screen.getByRole("textbox", { name: "Note" }), { target: { value: "We walked the length of the pier at dusk." } });
      const entry = `${home}/Journal/${toDateKey()}-harbour-walk.md`;
      // Found before the clock starts: a query by role walks the whole document.
      const save = document.querySelector(".journal-composer-save") as HTMLElement;
      treeWork.rowsDrawn = 0;
      const saveMs = await timed(async () => {
        fireEvent.click(save);
        await until(() => fs.text(entry) !== undefined && document.querySelector(`[data-path="${entry}"]`) !== null);
      });
      const saveRows = treeWork.rowsDrawn;
      cleanup();
      delete (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver;
      setNotebookFs(null);

      const read = median(reads);
      const drawn = median(windowed.map((d) => d.ms));
      const all = median(everyRow.map((d) => d.ms));
      const lines = [
        `notes: ${noteCount}, journal notes listed: ${journalNotes}, characters read: ${chars.toLocaleString("en")}`,
        `plain full read (median of 3):                 ${read.toFixed(1)} ms`,
        `first listing on the warm snapshot:            ${firstListing.toFixed(1)} ms`,
        `first draw, a chunk at a time (median of 3):   ${drawn.toFixed(1)} ms, ${windowed[0].rows} rows drawn`,
        `first draw, every row (median of 3):           ${all.toFixed(1)} ms, ${everyRow[0].rows} rows drawn`,
        `saved entry until its row shows:               ${saveMs.toFixed(1)} ms, ${saveRows} rows drawn`,
        `ratio first draw / plain read:  ${(drawn / read).toFixed(3)} (every row: ${(all / read).toFixed(3)})`,
        `ratio saved entry / plain read: ${(saveMs / read).toFixed(3)}`,
      ];
      console.log(`\n${lines.join("\n")}\n`);
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
