process.env.TZ = "UTC";
// A seeded race: another editor saves notes (a temporary renamed over the note) at random
// moments, outside the page's write queues, while the page's writers edit the same notes.
// What may never happen: a save of the other editor replaced by a write of ours that was not
// made on it. So at the end every such save's text is still the note's, or the write that
// replaced it carried the proof of having read it (the file service took it only while the
// note was still that save), and its own line is still in the note (each writer makes its
// change on what it read and keeps the other lines), but where a whole note is replaced.
//   ORBELIN_RACE_SEEDS=5000 npx vitest run web/notebook/writeRace.test.ts
import { afterEach, describe, expect, it, vi } from "vitest";
import { writeDailyPlanNote, type DailyPlanSource } from "./dailyPlan";
import { appendToNote, editNoteIn, writeNote } from "./files";
import { checkInFollowup } from "./followups";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { resetNotebookSnapshot } from "./snapshot";
import {
  applyTaskCategories,
  backfillTaskIds,
  captureInboxTask,
  markTaskDoneAnywhere,
  markTaskDoneAtPath,
  reconcileInbox,
  reopenTaskAtPath,
} from "./taskEdits";
import { seededRandom } from "./testing/seededRandom.mjs";

const seeds = Number(process.env.ORBELIN_RACE_SEEDS ?? 150);
const firstSeed = Number(process.env.ORBELIN_RACE_FIRST_SEED ?? 1);

const root = "/n";
const notes = {
  inbox: `${root}/Journal/inbox.md`,
  work: `${root}/Projects/work.md`,
  followup: `${root}/Journal/call-mum.md`,
  day: `${root}/Journal/daily/2026-12-14.md`,
  memory: `${root}/Memory/notes.md`,
};
/** Notes a writer replaces whole: the other editor's lines need not stay in them. */
const replacedWhole = new Set([notes.memory]);

const start: Record<string, string> = {
  [notes.inbox]: "# Inbox\n\n- [ ] seed task ^t-seed01\n- [x] Paid rent ✅ 2026-12-13 ^t-rent01\n",
  [notes.work]: "# Work\n\n- [ ] Call the bank\n- [x] Old done ✅ 2026-12-10\n- [ ] Tag me ^t-tagme1\n",
  [notes.followup]: "---\ntype: followup\ncadence: w\nlast-checked: 2026-12-01\n---\n\n# Call mum\n",
  [notes.day]: "---\ntype: daily\n---\n\n# My day\n",
  [notes.memory]: "# Notes\n",
};

const plan = (n: number): DailyPlanSource => ({
  date: "Monday, December 14",
  onYourPlate: `${n} open tasks. Picked 1 to focus on.`,
  classify: {
    items: [
      {
        task: { text: `Water the plants ${n}`, status: "open", source: "work", path: notes.work, project: "", docType: "tracker", updated: "", score: 50 },
        project: "general",
        bucket: "quick-win",
        minutes: 15,
        flags: [],
      },
    ],
  },
  calendar: { todayLines: [] },
  doctor: { signals: [] },
});

type Rand = () => number;
const pick = <T,>(rand: Rand, all: readonly T[]): T => all[Math.floor(rand() * all.length)];

/** The page's writers, each with what it is given drawn from the seed. */
const writers: ((rand: Rand, n: number) => Promise<unknown>)[] = [
  (rand, n) => appendToNote(root, pick(rand, ["Projects/work.md", "Journal/inbox.md", "Journal/daily/2026-12-14.md"]), `- [ ] appended ${n} end`),
  (_rand, n) => captureInboxTask(root, `Captured ${n}`),
  () => markTaskDoneAtPath(notes.work, "Call the bank"),
  () => reopenTaskAtPath(notes.work, "Call the bank"),
  () => markTaskDoneAnywhere([root], "Call the bank"),
  (rand) => applyTaskCategories(root, [{ id: pick(rand, ["t-tagme1", "t-seed01"]), category: pick(rand, ["errands", "work"]) }]),
  () => backfillTaskIds(root),
  () => checkInFollowup([root], "Journal/call-mum.md"),
  (_rand, n) => writeDailyPlanNote(root, plan(n), "2026-12-14"),
  () => reconcileInbox(root, "2026-12-14"),
  (_rand, n) => writeNote(root, "Memory/notes.md", `# Notes\n\nversion ${n}\n`),
  (_rand, n) => editNoteIn(root, "Journal/daily/2026-12-14.md", (text) => (text === null ? null : `${text.trimEnd()}\n- [ ] edited ${n} end\n`)),
];

interface Counts {
  seeds: number;
  writes: number;
  outsideSaves: number;
  refused: number;
  madeOnOutsideSave: number;
  failedKeptChanging: number;
}

/** One history; answers what broke the property (nothing, when it held). */
async function runSeed(seed: number, counts: Counts): Promise<string[]> {
  const rand = seededRandom(seed);
  const fs = new MemoryFs(start);
  resetNotebookSnapshot();
  setNotebookFs(fs);
  const broken: string[] = [];
  // Which save the text at each path now is: the other editor's (its number) or ours (null).
  const origin = new Map<string, number | null>();
  const saves: { k: number; path: string; text: string }[] = [];
  const saveChance = 0.1 + rand() * 0.3;
  fs.beforeCall = () => {
    if (rand() >= saveChance) return;
    const path = pick(rand, Object.values(notes));
    const k = saves.length + 1;
    const text = `${(fs.text(path) ?? "").trimEnd()}\n- [ ] outside ${k} end\n`;
    fs.saveByRename(path, text);
    saves.push({ k, path, text });
    origin.set(path, k);
  };
  fs.onReplace = (path, _displaced, expect) => {
    counts.writes++;
    const k = origin.get(path);
    if (typeof k === "number") {
      // A write of ours over the other editor's save: only on the proof it was made on it.
      if (expect === undefined) broken.push(`seed ${seed}: a write of ${path} replaced outside save ${k}, unread`);
      else counts.madeOnOutsideSave++;
    }
    origin.set(path, null);
  };
  const ops = 4 + Math.floor(rand() * 10);
  const runs: Promise<unknown>[] = [];
  for (let n = 1; n <= ops; n++) {
    const writer = pick(rand, writers);
    const stagger = Math.floor(rand() * 12);
    runs.push(
      (async () => {
        for (let i = 0; i < stagger; i++) await Promise.resolve();
        await writer(rand, n);
      })().catch((err: unknown) => {
        const text = err instanceof Error ? err.message : String(err);
        if (text.includes("kept changing on disk")) counts.failedKeptChanging++;
        // Other failures (no task to check off, one already done) are the writers' own answers.
      }),
    );
  }
  await Promise.all(runs);
  fs.beforeCall = null;
  fs.onReplace = null;
  for (const save of saves) {
    const now = fs.text(save.path) ?? "";
    if (now === save.text || replacedWhole.has(save.path)) continue;
    if (!now.includes(`- [ ] outside ${save.k} end`)) broken.push(`seed ${seed}: outside save ${save.k} of ${save.path} is lost:\n${now}`);
  }
  counts.seeds++;
  counts.outsideSaves += saves.length;
  counts.refused += fs.refusedAsChanged.length;
  return broken;
}

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
  resetNotebookSnapshot();
});

describe("writers racing another editor's saves", () => {
  it("never replace a save they did not read, nor lose its lines", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-12-14T10:00:00Z"));
    const counts: Counts = { seeds: 0, writes: 0, outsideSaves: 0, refused: 0, madeOnOutsideSave: 0, failedKeptChanging: 0 };
    const broken: string[] = [];
    for (let seed = firstSeed; seed < firstSeed + seeds && broken.length < 5; seed++) broken.push(...(await runSeed(seed, counts)));
    if (process.env.ORBELIN_RACE_SEEDS) console.log("write race:", JSON.stringify(counts));
    expect(broken).toEqual([]);
    // The histories did race: saves landed inside writers' windows and were edited again.
    expect(counts.refused).toBeGreaterThan(0);
    expect(counts.madeOnOutsideSave).toBeGreaterThan(0);
  });
});
