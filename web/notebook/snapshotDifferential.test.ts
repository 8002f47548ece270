// The notebook snapshot and its index under seeded random histories, against a snapshot
// built afresh over the same files: outside edits (same-size ones among them), our own
// writes, removals and renames (outside and ours), clock moves, roots that cannot be scanned
// for a while, and refreshes of one or both roots that overlap one another and the edits. At each check point, once the clock
// has moved past the timestamp granularity and refreshes covering both roots have run
// (one of both roots overtaken by one of a single root), every text, score, order and
// answer must be the fresh build's, ties included. At a start, the kept texts come in late
// (a texts file now and then lost or damaged), the first screen's lists are taken before they
// are in, and our own writes may come meanwhile.
process.env.TZ = "UTC";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { isNoteFileName, writeNote } from "./files";
import { notebookFs, setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { notesRestoredKept, type FocusRequest, type NotebookIndex } from "./notebookIndex";
import { rankedNotesOf, tasksOf } from "./ranked";
import { NotebookSnapshot, notebookSnapshot, resetNotebookSnapshot, setSnapshotCacheIo, timestampGranularityMs, withTexts } from "./snapshot";
import { setSnapshotCacheChunkChars, snapshotCacheManifest } from "./snapshotCache";
import { setTurnHost } from "./slices";
import { MemoryCacheIo } from "./testing/memoryCacheIo";
import { bytesDigest } from "./noteExpect";
import { generateNotebook, seededRandom } from "./testing/generatedNotebook";

const roots = ["/n", "/ext"];
const seedCount = Number(process.env.ORBELIN_DIFFERENTIAL_SEEDS ?? 10);
// ORBELIN_DIFFERENTIAL_FROM starts the seeds further on (to look at one seed, or a range).
const firstSeed = Number(process.env.ORBELIN_DIFFERENTIAL_FROM ?? 1);
const seeds = Array.from({ length: seedCount }, (_, i) => firstSeed + i);
// By default also seeds 96-100 run on their own, which met a change held back while the index
// was indexing whose entry's old text lay in a texts file found lost.
const seedRuns = process.env.ORBELIN_DIFFERENTIAL_SEEDS || process.env.ORBELIN_DIFFERENTIAL_FROM ? [seeds] : [seeds, [96, 97, 98, 99, 100]];
const queries = ["garden", "gard", "kalo", "ka", "garden plan", "review launch", "note-1", "work", "plan", ""];
const focus: FocusRequest = { project: "home", mode: "personal", boostTags: ["garden"] };
const swaps: readonly (readonly [string, string])[] = [
  ["garden", "gardel"],
  ["plan", "plot"],
  ["review", "reveal"],
  ["kalo", "kalm"],
  ["budget", "budgie"],
  ["sleep", "sheep"],
];

afterEach(() => {
  setTurnHost(null);
  setSnapshotCacheChunkChars(null);
  vi.useRealTimers();
  setNotebookFs(null);
  setSnapshotCacheIo(undefined);
  resetNotebookSnapshot();
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  // Several note files (and texts files) even for these small notebooks.
  setSnapshotCacheChunkChars(3000);
});

function answers(snapshot: NotebookSnapshot) {
  const index: NotebookIndex = snapshot.index;
  const strip = (rs: ReturnType<NotebookIndex["search"]>) => rs.map((r) => [r.entry.path, r.relevance, r.snippet]);
  const paths = (es: readonly { path: string }[]) => es.map((e) => e.path);
  return {
    notes: snapshot.notes.map((n) => [n.path, n.text]),
    errors: snapshot.errorsOf(roots),
    search: queries.map((q) => [strip(index.search(q, 3)), strip(index.search(q, 40))]),
    context: queries.map((q) => [index.assembleContextForQuery(q), index.assembleContextForQuery(q, focus)]),
    top: strip(index.topByScore(30)),
    byProject: ["home", "work", "garden"].map((p) => paths(index.byProject(p, 30))),
    byTag: ["work", "garden"].map((t) => paths(index.byTag(t, 30))),
    related: snapshot.notes.filter((_, i) => i % 7 === 0).map((n) => paths(index.related(n.path, 10))),
    tags: index.allTags(),
    projects: index.allProjects(),
    ranked: rankedNotesOf(snapshot, roots).map((n) => [n.path, n.score]),
    tasks: tasksOf(snapshot, roots, { includeDone: true }).map((t) => [t.path, t.text, t.score]),
  };
}

/** The cache's files, each texts file's read answered some turns late (`late`). */
class LateCacheIo extends MemoryCacheIo {
  late = false;
  constructor(private readonly rand: () => number) {
    super();
  }

  /** The texts files the manifest names. */
  textsFiles(): string[] {
    return this.named().filter((f) => f.texts).map((f) => f.file);
  }

  /** The note files the manifest names. */
  noteFiles(): string[] {
    return this.named().filter((f) => f.note).map((f) => f.file);
  }

  /** Every file the manifest names, with its digest and length. */
  named(): { file: string; digest: string; bytes: number; note?: boolean; texts?: boolean }[] {
    const text = this.files.get(snapshotCacheManifest);
    if (!text) return [];
    type Entry = { file: string; digest: string; bytes: number };
    const m = JSON.parse(text) as { chunks: (Entry & { texts: Entry })[]; first?: Entry; image?: { parts: Entry[] } };
    return [
      ...m.chunks.flatMap((c) => [{ ...c, note: true }, { ...c.texts, texts: true }]),
      ...(m.first ? [m.first] : []),
      ...(m.image?.parts ?? []),
    ];
  }

  override async read(names: readonly string[]): Promise<(Uint8Array<ArrayBuffer> | null)[]> {
    if (this.late && names.some((n) => this.textsFiles().includes(n))) {
      for (let i = Math.floor(this.rand() * 12); i > 0; i--) await new Promise((r) => setTimeout(r, 0));
    }
    return super.read(names);
  }
}

/** How often the histories met what the kept texts' late arrival adds. */
const seen = { listsBeforeTexts: 0, writesBeforeTexts: 0, textsLost: 0, noteFilesLost: 0, saves: 0 };

async function run(seed: number): Promise<void> {
  const rand = seededRandom(seed);
  const coarse = seed % 2 === 0;
  // The page's clock as the work's slices read it, each look a seeded step on: slices end
  // after a few steps or many, so that the seeds try the interleavings a busy machine makes.
  const steps = seededRandom(seed * 7 + 3);
  let now = 0;
  setTurnHost({
    now: () => (now += steps() * steps() * 12),
    message: (go) => void setTimeout(go, 0),
    timeout: (go) => void setTimeout(go, 0),
    frame: (go) => void setTimeout(go, 0),
  });
  vi.setSystemTime(new Date("2026-03-10T09:00:00.300Z"));
  const fs = new MemoryFs();
  // Half the runs keep times in whole two seconds with change times no finer (FAT).
  if (coarse) fs.timeTick = timestampGranularityMs;
  for (const [root, count] of [["/n", 30], ["/ext", 8]] as const) {
    for (const [rel, text] of Object.entries(generateNotebook(count, "2026-03-10", seed * 10 + count).files)) fs.addFile(`${root}/${rel}`, text);
  }
  // Interleaves the refreshes with the edits at every call of the file service.
  fs.delay = async () => {
    for (let i = Math.floor(rand() * 4); i > 0; i--) await Promise.resolve();
  };
  setNotebookFs(fs);
  // The program is closed and started again now and then, on the snapshot it kept.
  const cacheIo = new LateCacheIo(rand);
  setSnapshotCacheIo(cacheIo);
  let snapshot = notebookSnapshot();
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(rand() * xs.length)];
  const notePaths = () =>
    fs.filePaths().filter((p) => roots.some((r) => p.startsWith(`${r}/`)) && isNoteFileName(p.slice(p.lastIndexOf("/") + 1)) && !/\/(\.|node_modules\/)/.test(p));
  const clock = (ms: number) => vi.setSystemTime(new Date(Date.now() + ms));

  const edits: (() => Promise<unknown>)[] = [
    // An outside edit of the same size, in place.
    async () => {
      const path = pick(notePaths());
      const text = fs.text(path)!;
      const swap = swaps.find(([a, b]) => text.includes(a) || text.includes(b));
      if (swap) fs.addFile(path, text.includes(swap[0]) ? text.replace(swap[0], swap[1]) : text.replace(swap[1], swap[0]));
    },
    // An outside edit that adds a line, or a new note.
    async () => fs.addFile(pick(notePaths()), `${fs.text(pick(notePaths())) ?? ""}\n- [ ] gardening ${Math.floor(rand() * 100)}\n`),
    async () => fs.addFile(`${pick(roots)}/${pick(["Journal", "Projects", "Memory"])}/new-${Math.floor(rand() * 20)}.md`, `# plans ${Math.floor(rand() * 9)}\nkalos garden\n`),
    // Our own writes, through the notebook.
    async () => {
      const path = pick(notePaths());
      const root = roots.find((r) => path.startsWith(`${r}/`))!;
      await writeNote(root, path.slice(root.length + 1), `${fs.text(path) ?? ""}\nour line about the garden plan ${Math.floor(rand() * 50)}\n`);
    },
    async () => writeNote(pick(roots), `Journal/ours-${Math.floor(rand() * 10)}.md`, `---\ntype: journal\nupdated: 2026-03-0${1 + Math.floor(rand() * 9)}\n---\nreview gardens\n`),
    // Removals and renames, by someone else and by us.
    async () => {
      const path = pick(notePaths());
      if (rand() < 0.5) await fs.remove(path);
      else await notebookFs().remove(path);
    },
    async () => {
      const from = pick(notePaths());
      const to = `${from.slice(0, from.lastIndexOf("/"))}/${rand() < 0.3 ? "a" : "z"}-moved-${Math.floor(rand() * 10)}.md`;
      if (fs.text(to) !== undefined) return;
      if (rand() < 0.5) await fs.rename(from, to);
      else await notebookFs().rename(from, to);
    },
  ];
  const closedEdits: (() => Promise<unknown>)[] = [
    edits[0],
    edits[1],
    edits[2],
    async () => fs.remove(pick(notePaths())),
    async () => {
      const from = pick(notePaths());
      const to = `${from.slice(0, from.lastIndexOf("/"))}/${rand() < 0.3 ? "a" : "z"}-closed-${Math.floor(rand() * 10)}.md`;
      if (fs.text(to) === undefined) await fs.rename(from, to);
    },
  ];
  const refreshes = [() => snapshot.refresh(roots), () => snapshot.refresh("/n"), () => snapshot.refresh("/ext"), () => snapshot.current(roots)];

  await snapshot.refresh(roots);
  for (let step = 0; step < 30; step++) {
    // Clock moves: on a coarse clock only forward (a clock set back there can repeat a
    // time the snapshot has settled on, which no stat can tell); elsewhere both ways, and
    // sometimes by a day, which moves recency.
    const r = rand();
    if (r < 0.1) clock(86_400_000);
    else if (r < 0.2 && !coarse) clock(-1500);
    else clock(Math.floor(rand() * 1500));
    const pending: Promise<unknown>[] = [];
    if (rand() < 0.15) {
      if (rand() < 0.8) {
        await snapshot.saveCache();
        // A save keeps no file it has not checked or written: every file its manifest names
        // is there, with the digest and length it names.
        seen.saves++;
        for (const f of cacheIo.named()) {
          const bytes = new TextEncoder().encode(cacheIo.files.get(f.file) ?? "");
          expect([cacheIo.files.has(f.file), bytes.length, await bytesDigest(bytes)], `seed ${seed}, step ${step}, ${f.file}`).toEqual([true, f.bytes, f.digest]);
        }
      }
      resetNotebookSnapshot();
      // While the program is closed (for longer than a coarse clock's tick), other programs
      // change, add, delete and rename notes.
      clock(timestampGranularityMs + 1);
      for (let k = Math.floor(rand() * 4); k > 0; k--) await pick(closedEdits)();
      // A texts file lost or damaged while closed: found so only once it comes in.
      // (The manifest may still name a file lost at an earlier start and not written since.)
      // One of the files named lost or damaged (a letter changed).
      const spoilOne = (names: string[]): void => {
        const name = pick(names);
        if (rand() < 0.5) cacheIo.files.delete(name);
        else cacheIo.files.set(name, cacheIo.files.get(name)!.replace(/[a-z]/, (c) => (c === "q" ? "r" : "q")));
      };
      const texts = cacheIo.textsFiles().filter((name) => cacheIo.files.has(name));
      if (texts.length > 0 && rand() < 0.3) {
        seen.textsLost++;
        spoilOne(texts);
      }
      // A note file lost or damaged while closed: a start with the index's image reads none
      // before its first screen (it is found so behind it, and written anew by the next save).
      const noteFiles = cacheIo.noteFiles().filter((name) => cacheIo.files.has(name));
      if (noteFiles.length > 0 && rand() < 0.2) {
        seen.noteFilesLost++;
        spoilOne(noteFiles);
      }
      cacheIo.late = rand() < 0.7;
      snapshot = notebookSnapshot();
      // The start's own refresh lists both roots first, as the first one above did (the
      // order roots are first met in is the notes' order).
      const starting = snapshot.refresh(roots);
      const fresh = new NotebookSnapshot();
      await fresh.refresh(roots);
      let wrote = false;
      if (rand() < 0.6) {
        // The first screen's lists, before the kept texts are in.
        await snapshot.currentFacts(roots);
        if (snapshot.keptTextsPending) seen.listsBeforeTexts++;
        const first = await withTexts(snapshot, () => ({
          ranked: rankedNotesOf(snapshot, roots).map((n) => [n.path, n.score]),
          tasks: tasksOf(snapshot, roots, { includeDone: true }).map((t) => [t.path, t.text, t.score]),
        }));
        const { ranked, tasks } = answers(fresh);
        expect(first, `seed ${seed}, step ${step}, the first screen`).toEqual({ ranked, tasks });
        // Our own write while the kept texts are still coming in.
        if (rand() < 0.5) {
          if (snapshot.keptTextsPending) seen.writesBeforeTexts++;
          await pick([edits[3], edits[4]])();
          wrote = true;
        }
      }
      await starting;
      if (wrote) {
        await snapshot.refresh(roots);
        const after = new NotebookSnapshot();
        await after.refresh(roots);
        expect(answers(snapshot), `seed ${seed}, step ${step}, after a start and a write`).toEqual(answers(after));
      } else {
        expect(answers(snapshot), `seed ${seed}, step ${step}, after a start`).toEqual(answers(fresh));
      }
    }
    for (let k = 1 + Math.floor(rand() * 3); k > 0; k--) {
      if (rand() < 0.5) pending.push(pick(refreshes)());
      else await pick(edits)();
    }
    await Promise.all(pending);
    // A root that cannot be scanned at all: its notes stay exactly as they were, with the
    // failure as its one scan error, whichever refresh meets it.
    if (rand() < 0.25) {
      const root = pick(roots);
      const before = snapshot.listed(root).map((n) => [n.path, n.text]);
      fs.unreadable.add(root);
      await pick([() => snapshot.refresh(roots), () => snapshot.refresh(root), () => snapshot.current(roots)])();
      expect(snapshot.listed(root).map((n) => [n.path, n.text]), `seed ${seed}, step ${step}`).toEqual(before);
      expect(snapshot.errorsOf(root)).toEqual([`${root}: Could not read the folder ${root}: Permission denied.`]);
      fs.unreadable.delete(root);
    }
    if (step % 5 === 4) {
      // Past the granularity, a refresh of both roots overtaken by a newer one of either:
      // between them they have brought every root up to date.
      clock(timestampGranularityMs + 1);
      const both = snapshot.refresh(roots);
      await Promise.resolve();
      await snapshot.refresh(pick(roots));
      await both;
      const fresh = new NotebookSnapshot();
      await fresh.refresh(roots);
      expect(answers(snapshot), `seed ${seed}, step ${step}`).toEqual(answers(fresh));
    }
  }
}

it.each(seedRuns)("answers as a snapshot built afresh over the same files after random histories (seeds from %i)", async (...group: number[]) => {
  for (const key of Object.keys(seen) as (keyof typeof seen)[]) seen[key] = 0;
  const restored = notesRestoredKept();
  for (const seed of group) await run(seed);
  if (process.env.ORBELIN_DIFFERENTIAL_SEEDS) console.log(`kept texts: ${JSON.stringify(seen)} over ${seedCount} seeds`);
  // (What the histories met is counted over runs of several seeds: one seed alone, to look at
  // it, need not meet each.)
  if (group.length === 1) return;
  expect(seen.listsBeforeTexts).toBeGreaterThan(0);
  expect(seen.writesBeforeTexts).toBeGreaterThan(0);
  expect(seen.textsLost).toBeGreaterThan(0);
  expect(seen.noteFilesLost).toBeGreaterThan(0);
  // The starts took their index back from the kept state (and patched in what changed while closed).
  expect(notesRestoredKept() - restored).toBeGreaterThan(0);
});
