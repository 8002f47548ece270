// The notebook snapshot: every note of the roots with its size, modification time and
// text, kept across passes. A refresh scans the roots (one call per root) and re-reads, in
// one batch, only the notes whose size or modification time changed or that a write of
// ours touched since; the search index follows the snapshot's changes. A note we write
// ourselves is taken in with the text written and the stat the write left (no read); a
// refresh that started before that write keeps it. Of two refreshes that overlap, the one
// started last wins for each root both cover, whichever ends last.
import { isNoteFileName, rootList, scanNotes, skippedFolders, type Roots } from "./files";
import {
  compareCodePoints,
  errorText,
  notebookFs,
  notebookFsInstalled,
  onNotebookWrite,
  readTextFiles,
  type NotebookFileStat,
  type NotebookFs,
  type NotebookWrite,
} from "./fs";
import { parseFrontmatter, type NoteMeta } from "./grammar";
import { forgetIndexedForm, NotebookIndex, projectManifestName } from "./notebookIndex";
import { hostInDesktopShell } from "./hostAdapter";
import type { KeptIndexState } from "./keptIndex";
import { keptFactsOf, setKeptFacts } from "./keptFacts";
import { hasText, keptTextFileOf, KeptTextPending, keptTextReadsPending, takeMetFiles, textIfIn, withTextOf, type KeptTextFile } from "./keptText";
import type { CachedNote, KeptTextsLoad, SnapshotCacheIo } from "./snapshotCache";
import { longSliceBudgetMs, ownTurn, pageTurn, runInSlices, sliceBudgetMs } from "./slices";

export interface SnapshotNote {
  path: string;
  name: string;
  /** The root the note was found under. */
  root: string;
  size: number;
  mtime: number;
  /** The change time and inode number, where the file service tells them. */
  ctime?: number;
  ino?: number;
  /** For a note that is a symbolic link: the resolved path of the file it leads to. */
  target?: string;
  /** Null when the note was listed but could not be read. */
  text: string | null;
}

/**
 * How far apart two moments may lie and still share one modification time on some file
 * systems (FAT and exFAT keep two seconds): a note whose time lies this close to the scan
 * that saw it may change again without its stat showing it.
 */
export const timestampGranularityMs = 2000;

/**
 * Whether a modification time can come from such a clock: whole multiples of 10 ms (exFAT's
 * step; FAT's two seconds and the whole seconds of older file systems are multiples too).
 * A time with finer parts comes from a file system that would have shown the change.
 */
export function coarseTime(mtime: number): boolean {
  return Number.isInteger(mtime) && mtime % 10 === 0;
}

/**
 * Whether a note's stat can prove it unchanged since the kept snapshot took it: not where its
 * change time does not move on its own. On FAT and exFAT the change time is the modification
 * time (both coarse, equal to the tick), so a same-size edit whose time is kept (a restore,
 * `touch -r`, a copy tool that keeps times) leaves the whole stat as it was; there the kept
 * text stands only once the note is read again. A fine clock's change time moves with every
 * change, and a service that tells no change time is taken at its word.
 */
export function statProvesKeptText(f: { mtime: number; ctime?: number }): boolean {
  if (f.ctime === undefined) return true;
  return !(coarseTime(f.mtime) && coarseTime(f.ctime) && Math.abs(f.ctime - f.mtime) < timestampGranularityMs);
}

/** True when two stats of a file tell no change: size and time, and the change time and inode where both tell them. */
function sameStat(a: { size: number; mtime: number; ctime?: number; ino?: number }, b: { size: number; mtime: number; ctime?: number; ino?: number }): boolean {
  return (
    a.size === b.size &&
    a.mtime === b.mtime &&
    (a.ctime === undefined || b.ctime === undefined || a.ctime === b.ctime) &&
    (a.ino === undefined || b.ino === undefined || a.ino === b.ino)
  );
}

function statOf(f: NotebookFileStat | NotebookWrite): { ctime?: number; ino?: number; target?: string } {
  const out: { ctime?: number; ino?: number; target?: string } = {};
  if (f.ctime !== undefined) out.ctime = f.ctime;
  if (f.ino !== undefined) out.ino = f.ino;
  if ("target" in f && f.target !== undefined) out.target = f.target;
  return out;
}

/**
 * Whether a kept note holds exactly the fields a note made from the listed file would (so it
 * can be that note): its name, size and times, change time and inode as the listing tells
 * them, and no link target.
 */
function standsAsListed(seed: CachedNote, f: NotebookFileStat): boolean {
  return (
    seed.name === f.name && seed.size === f.size && seed.mtime === f.mtime && seed.ctime === f.ctime && seed.ino === f.ino &&
    f.target === undefined && !("target" in seed)
  );
}

/** What one refresh changed, by path. */
export interface SnapshotChanges {
  added: string[];
  changed: string[];
  removed: string[];
}

const metaCache = new WeakMap<SnapshotNote, NoteMeta>();

/**
 * The kept snapshot's fields of a note taken from the index's image, and whether it holds
 * them (set once its code is loaded): such a note's fields are told from there when first
 * asked for, not kept by note.
 */
let keptRowMeta: { of(note: object): NoteMeta | undefined; held(note: object): boolean } | null = null;

/**
 * The steps of a refresh, as a probe sees them: started, the kept snapshot's files fetched
 * and the kept snapshot loaded (a run's first), roots listed, notes read, snapshot changed,
 * index updated.
 */
export type SnapshotPhase = "refresh" | "fetched" | "kept" | "listed" | "read" | "applied" | "indexed";

let probe: ((phase: SnapshotPhase) => void) | null = null;

let readProbe: ((paths: readonly string[]) => void) | null = null;

/** Watches the notes every snapshot asks to read (the benchmarks that drive the real program); null stops it. */
export function setSnapshotReadProbe(watch: ((paths: readonly string[]) => void) | null): void {
  readProbe = watch;
}

/** Watches every snapshot's refreshes (the benchmarks that drive the real program); null stops it. */
export function setSnapshotProbe(watch: ((phase: SnapshotPhase) => void) | null): void {
  probe = watch;
}

/**
 * What a refresh that takes the index back from its kept state gives it: the state, the kept
 * notes by path (their texts), and the notes it read anew.
 */
interface KeptRestore {
  state: KeptIndexState;
  texts: Map<string, CachedNote | undefined>;
  read: ReadonlyMap<string, unknown>;
}

/** Steps that parse the frontmatter of the notes named in `changed` (null: every note not yet parsed), one note a step. */
function* metaSteps(notes: readonly SnapshotNote[], changed: { has(path: string): boolean } | null): Generator<void, void, void> {
  for (const note of notes) {
    if ((changed !== null && !changed.has(note.path)) || metaCache.has(note) || !hasText(note) || keptRowMeta?.held(note)) continue;
    snapshotMeta(note as SnapshotNote & { text: string });
    yield;
  }
}

/** The note's frontmatter fields, parsed once per read of the note. */
export function snapshotMeta(note: SnapshotNote & { text: string }): NoteMeta {
  let meta = metaCache.get(note) ?? keptRowMeta?.of(note);
  if (!meta) {
    meta = parseFrontmatter(note.text);
    metaCache.set(note, meta);
  }
  return meta;
}

/** A folder the scan could not read, and why (the service's sentence). */
export interface UnreadableFolder {
  path: string;
  error: string;
}

interface RootListing {
  root: string;
  files: NotebookFileStat[];
  errors: UnreadableFolder[];
  /** The root itself could not be scanned: its notes stay as the last scan found them. */
  failed?: boolean;
  /** The page's clock as the scan was asked for. */
  scannedAt: number;
}

async function listRoot(root: string): Promise<RootListing> {
  const scannedAt = Date.now();
  const fs = notebookFs();
  const files: NotebookFileStat[] = [];
  const errors: UnreadableFolder[] = [];
  if (fs.scanFiles) {
    try {
      const scan = await fs.scanFiles(root, skippedFolders, ".md");
      for (const e of scan.errors) errors.push({ path: e.path, error: e.error });
      for (const f of scan.files) if (isNoteFileName(f.name)) files.push(f);
    } catch (err) {
      errors.push({ path: root, error: errorText(err) });
      return { root, files, errors, scannedAt, failed: true };
    }
  } else {
    // A service without scans: every note counts as changed.
    const failures: string[] = [];
    for (const f of await scanNotes(root, failures)) files.push({ ...f, size: -1, mtime: -1 });
    // Each failure reads "<folder>: <why>", the folder being one the walk went into.
    for (const failure of failures) {
      const cut = failure.indexOf(": Could not ");
      errors.push(cut < 0 ? { path: root, error: failure } : { path: failure.slice(0, cut), error: failure.slice(cut + 2) });
    }
    if (failures.some((e) => e.startsWith(`${root}: `))) return { root, files: [], errors, scannedAt, failed: true };
  }
  return { root, files, errors, scannedAt };
}

/** Compares two paths as a scan lists them: folder by folder, names in code point order. */
function scanOrder(a: string, b: string): number {
  const as = a.split("/");
  const bs = b.split("/");
  for (let i = 0; i < Math.min(as.length, bs.length); i++) {
    if (as[i] === bs[i]) continue;
    // A folder's notes come where its name sorts among its siblings.
    return compareCodePoints(as[i], bs[i]);
  }
  return as.length - bs.length;
}


/** Whether every kept note lies under one of the roots. */
function allUnder(seeds: ReadonlyMap<string, CachedNote>, roots: ReadonlySet<string>): boolean {
  for (const seed of seeds.values()) if (!roots.has(seed.root)) return false;
  return true;
}

/** Puts a note new to a root's list where the root's scan will list it. */
function placeInScanOrder(notes: SnapshotNote[], note: SnapshotNote): void {
  const at = notes.findIndex((n) => scanOrder(note.path, n.path) < 0);
  notes.splice(at < 0 ? notes.length : at, 0, note);
}

export class NotebookSnapshot {
  readonly index = new NotebookIndex();
  /** Per root, in the order roots were first met: its notes in scan order and its scan errors. */
  private perRoot = new Map<string, { notes: SnapshotNote[]; errors: UnreadableFolder[] }>();
  private byPath = new Map<string, SnapshotNote>();
  private started = 0;
  /** Per root: the start count of the refresh whose listing of it was applied last. */
  private appliedOf = new Map<string, number>();
  /** Paths our own writes touched, with a count that tells touches apart. */
  private touched = new Map<string, number>();
  private touches = 0;
  /**
   * Notes whose modification time lay within the timestamp granularity of the scan that saw
   * them (or of our write): the next refresh reads them whatever their stat says.
   */
  private unsettled = new Set<string>();
  /** Notes taken in from our own writes, with the count of writes when each was taken. */
  private written = new Map<string, number>();
  private writes = 0;
  private inFlight: {
    roots: string[];
    touches: number;
    done: Promise<SnapshotChanges | null>;
    /** Resolves once the refresh has applied the notes' texts (before its index update), or has ended. */
    applied: Promise<void>;
    justStarted: boolean;
  } | null = null;
  /**
   * Reads in flight, by path, with the stat and the touch they were issued for: a refresh
   * that needs the same state of a note joins the read instead of issuing another.
   */
  private reading = new Map<string, { stat: NotebookFileStat; touch: number | undefined; text: Promise<string | null> }>();
  private textsChanged = 0;
  /** The notes this snapshot has asked the file service to read, in all. */
  notesRead = 0;
  /** The kept snapshot of an earlier run, if it is used: its notes, until a refresh lists them. */
  private cacheChoice: SnapshotCacheIo | ((kept: CacheModule) => SnapshotCacheIo | null) | null = null;
  private cacheIo: SnapshotCacheIo | null = null;
  private cache: CacheModule | null = null;
  private seeds: Promise<Map<string, CachedNote> | null> | null = null;
  private seeded: Map<string, CachedNote> | null = null;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private saving: Promise<void> | null = null;
  private unsaved = false;
  /** An index update running in slices, and whether changes came while it ran. */
  private indexing: Promise<void> | null = null;
  private heldBack: Set<string> | null = null;
  /**
   * The kept texts' files of the start, brought in after its first refresh; and once they
   * are all in (those of a lost file read anew from the notes themselves), `textsIn`.
   */
  private keptLoad: KeptTextsLoad | null = null;
  /** The notes a restore of the kept index took back, whose kept forms it lets go of after the first screen. */
  private heldForms: SnapshotNote[] = [];
  private textsIn: Promise<void> | null = null;
  /** The index update that takes in the notes of lost kept texts, read anew. */
  private rebuilding: Promise<void> | null = null;
  /** The index holds a note whose kept text was lost: its next update rebuilds it whole. */
  private rebuild = false;

  /**
   * Keeps the snapshot across runs in the cache's files: the first refresh takes the notes
   * whose stat has not changed from there instead of reading them, and the snapshot is
   * written there once its changes have settled.
   */
  useCache(io: SnapshotCacheIo | ((kept: CacheModule) => SnapshotCacheIo | null) | null): void {
    this.cacheChoice = io;
  }

  /** Writes the snapshot to its cache now (after a refresh or write in flight), if it has changed since the last write. */
  async saveCache(): Promise<void> {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
    while (this.saving) await this.saving;
    const io = this.cacheIo;
    const kept = this.cache;
    if (!io || !kept || !this.unsaved) return;
    // What is written is every text: the kept ones in first.
    await this.keptTextsIn();
    while (this.inFlight || this.indexing) {
      await this.inFlight?.done.catch(() => undefined);
      await this.indexing;
    }
    // Notes our own writes touched without telling their stat are read first, so that the
    // next start need not read them.
    if (this.touched.size > 0 && this.perRoot.size > 0) {
      await this.refresh([...this.perRoot.keys()]).catch(() => null);
      while (this.indexing) await this.indexing;
    }
    this.unsaved = false;
    // Only what the next start may trust: notes read or written whole and settled.
    const notes: CachedNote[] = [];
    for (const entry of this.perRoot.values()) {
      for (const n of entry.notes) {
        if (!hasText(n) || n.size < 0 || this.touched.has(n.path) || this.unsettled.has(n.path) || this.byPath.get(n.path) !== n) continue;
        notes.push(n as CachedNote);
      }
    }
    // The index as it stands, when it holds exactly those notes (taken now: the save goes on in turns).
    const index = this.index.keptState(notes);
    const metaOf = (n: CachedNote) => snapshotMeta(n as SnapshotNote & { text: string });
    const run = kept.saveSnapshotCache(io, [...this.perRoot.keys()], notes, index, metaOf).catch(() => {
      this.unsaved = true;
    });
    this.saving = run;
    await run;
    this.saving = null;
  }

  /** True when no change of the snapshot waits to be written to its cache (or none is kept). */
  get cacheSettled(): boolean {
    return this.cacheIo === null || (!this.unsaved && this.saveTimer === null && this.saving === null);
  }

  /**
   * Stops writing the cache later (a snapshot no longer shared, its file service replaced):
   * its pending write would put an earlier notebook's state where the new snapshot keeps its own.
   */
  retire(): void {
    this.retired = true;
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  private retired = false;

  /** Writes the cache once the snapshot has not changed for a while. */
  private changedSinceSave(): void {
    if (!this.cacheIo || this.retired) return;
    this.unsaved = true;
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      if (this.inFlight || this.indexing || this.saving) this.changedSinceSave();
      else void this.saveCache();
    }, cacheSettleMs);
  }

  /**
   * The cached note for a file listed under the root, when its stat is the one cached and can
   * prove the text unchanged (`statProvesKeptText`); with `unproven`, also one whose stat cannot.
   */
  private seedFor(root: string, f: NotebookFileStat, unproven = false): CachedNote | undefined {
    const seed = this.seeded?.get(f.path);
    return seed && seed.root === root && f.size >= 0 && sameStat(seed, f) && (unproven || statProvesKeptText(f)) ? seed : undefined;
  }

  /** Marks a path as written by us: the next refresh reads it whatever its stat says. */
  touch(path: string): void {
    this.touched.set(path, ++this.touches);
  }

  /**
   * Takes in a note we have just written whole, with the size and modification time the
   * write left it with: the index follows at once, and a refresh reads the note again only
   * when its stat has changed since. A path that is no note of a root refreshed before is
   * only marked as touched.
   */
  wrote(path: string, written: NotebookWrite): void {
    const root = this.rootOf(path);
    const name = path.slice(path.lastIndexOf("/") + 1);
    if (root === null || !isNoteFileName(name)) {
      this.touch(path);
      return;
    }
    const entry = this.perRoot.get(root)!;
    const known = this.byPath.get(path);
    const note: SnapshotNote = { path, name, root, size: written.size, mtime: written.mtime, ...statOf(written), text: written.text };
    // A write through a link leaves the link where it was.
    if (known?.target !== undefined) note.target = known.target;
    const orderBefore = this.notes.map((n) => n.path);
    const at = known ? entry.notes.indexOf(known) : -1;
    if (at >= 0) entry.notes[at] = note;
    else placeInScanOrder(entry.notes, note);
    this.byPath.set(path, note);
    this.written.set(path, ++this.writes);
    this.touched.delete(path);
    if (coarseTime(written.mtime) && written.mtime > Date.now() - timestampGranularityMs) this.unsettled.add(path);
    else this.unsettled.delete(path);
    if ((known ? textIfIn(known) : undefined) !== note.text || at < 0) {
      void this.reindex(new Set([path]), false, orderBefore);
      probe?.("indexed");
    }
    this.changedSinceSave();
  }

  /** The refreshed root a path lies under as one of its notes would be listed, or null. */
  private rootOf(path: string): string | null {
    let best: string | null = null;
    for (const root of this.perRoot.keys()) {
      if (root.endsWith("/") || !path.startsWith(`${root}/`) || (best !== null && best.length >= root.length)) continue;
      const folders = path.slice(root.length + 1).split("/").slice(0, -1);
      if (folders.some((f) => f === "" || f === "." || f === ".." || skippedFolders.includes(f))) continue;
      best = root;
    }
    return best;
  }

  /** Every note of every root, root by root in scan order. */
  get notes(): SnapshotNote[] {
    return [...this.perRoot.values()].flatMap((r) => r.notes);
  }

  /** How many notes the snapshot lists, over every root. */
  get noteCount(): number {
    let n = 0;
    for (const r of this.perRoot.values()) n += r.notes.length;
    return n;
  }

  /**
   * Brings the notes of the roots to the notebook on disk (other roots' notes stay as they
   * are). Resolves with what changed, or null when refreshes started later have already
   * been applied for every one of the roots (this one then changes nothing); a root that
   * only some later refresh covered keeps that refresh's answer, the others take this one's.
   */
  refresh(roots: Roots): Promise<SnapshotChanges | null> {
    // A refresh started earlier in the same run of the page's code has not had its listing
    // answered yet, so it sees every change made before this call: one scan serves both
    // (a change makes the root and the open screens refresh together).
    const list = rootList(roots);
    if (this.inFlight?.justStarted && this.joinable(list)) return this.withKeptTexts(this.inFlight.done);
    // Callers that only need the notebook as it is now join it (see `current`).
    let textsIn = () => {};
    let failed = (_err: unknown) => {};
    const applied = new Promise<void>((resolve, reject) => {
      textsIn = resolve;
      failed = reject;
    });
    applied.catch(() => undefined);
    const done = this.read(roots, textsIn);
    done.then(textsIn, failed);
    const entry = { roots: list, touches: this.touches, done, applied, justStarted: true };
    this.inFlight = entry;
    queueMicrotask(() => (entry.justStarted = false));
    const clear = () => {
      if (this.inFlight === entry) this.inFlight = null;
    };
    done.then(clear, clear);
    return this.withKeptTexts(done);
  }

  /** The promise, resolved once the kept texts are in as well (at once when none are awaited). */
  private withKeptTexts<T>(p: Promise<T>): Promise<T> {
    return p.then((v) => (this.textsIn || this.rebuilding ? this.keptTextsIn().then(() => v) : v));
  }

  /**
   * Resolves once every kept text of the start has come in (the notes of a kept file found
   * lost or damaged read anew from the notebook, and the index rebuilt over them).
   */
  async keptTextsIn(): Promise<void> {
    if (this.textsIn) await this.textsIn;
    if (this.rebuilding) await this.rebuilding;
  }

  /** True while some kept text of the start has not come in. */
  get keptTextsPending(): boolean {
    return this.textsIn !== null;
  }

  /**
   * Resolves once the given notes' texts can be read: their kept files are asked for ahead
   * of the rest; where one was lost, once its notes are read anew (the snapshot then holds
   * other note objects for them: look them up again).
   */
  async textsFor(notes: Iterable<object>, files: Iterable<KeptTextFile> = []): Promise<void> {
    const waits = new Set(files);
    for (const note of notes) {
      const file = keptTextFileOf(note);
      if (file) waits.add(file);
    }
    if (waits.size === 0) return;
    for (const file of waits) file.hurry();
    await Promise.all([...waits].map((f) => f.arrived));
    if ([...waits].some((f) => f.lost)) {
      this.keptLoad?.start();
      await this.keptTextsIn();
    }
  }

  /** Once every kept texts file has arrived or been lost: the notes of those lost read anew and the index rebuilt over them. */
  private async settleTexts(load: KeptTextsLoad): Promise<void> {
    await load.done;
    if (this.seeded) for (const [p, seed] of this.seeded) if (keptTextFileOf(seed)) this.seeded.delete(p);
    const lost = this.notes.filter((n) => keptTextFileOf(n) !== null);
    if (lost.length > 0) {
      this.notesRead += lost.length;
      readProbe?.(lost.map((n) => n.path));
      const texts = await readTextFiles(lost.map((n) => n.path));
      const orderBefore = this.notes.map((n) => n.path);
      const changed = new Set<string>();
      lost.forEach((n, i) => {
        const entry = this.perRoot.get(n.root);
        const at = entry ? entry.notes.indexOf(n) : -1;
        if (this.byPath.get(n.path) !== n || at < 0) return;
        const fresh: SnapshotNote = { path: n.path, name: n.name, root: n.root, size: n.size, mtime: n.mtime, text: texts[i] };
        if (n.ctime !== undefined) fresh.ctime = n.ctime;
        if (n.ino !== undefined) fresh.ino = n.ino;
        if (n.target !== undefined) fresh.target = n.target;
        entry!.notes[at] = fresh;
        this.byPath.set(n.path, fresh);
        // Its stat was taken before this read: the next refresh reads it once more.
        this.touch(n.path);
        changed.add(n.path);
      });
      this.rebuild = true;
      this.keptLoad = null;
      const rebuilding = this.reindex(changed, true, orderBefore)?.catch(() => undefined) ?? null;
      this.rebuilding = rebuilding;
      void rebuilding?.finally(() => {
        if (this.rebuilding === rebuilding) this.rebuilding = null;
      });
      this.changedSinceSave();
    }
    this.textsIn = null;
    this.keptLoad = null;
  }

  private async read(roots: Roots, textsIn: () => void): Promise<SnapshotChanges | null> {
    const list = rootList(roots);
    const gen = ++this.started;
    probe?.("refresh");
    const touchedAtStart = new Map(this.touched);
    const unsettledAtStart = new Set(this.unsettled);
    const writesAtStart = this.writes;
    // A note we wrote after this refresh started is newer than anything it saw.
    const newerWrite = (path: string) => (this.written.get(path) ?? 0) > writesAtStart;
    // The kept snapshot is read while the roots are listed.
    const choice = this.cacheChoice;
    /** The files of the roots listed so far (while the kept snapshot comes in), each with the root it is listed under. */
    const listedSoFar = new Map<string, { root: string; f: NotebookFileStat }>();
    const rootsListed = new Set<string>();
    const manifestEnd = `/${projectManifestName}`;
    // The kept notes whose old text the first refresh will wait for, as far as the roots listed
    // so far tell (the rest are found below): the projects' manifest's, and those changed or
    // gone since (their texts' files are asked for as soon as the notes are in).
    const neededEarly = (note: CachedNote): boolean => {
      if (note.path.endsWith(manifestEnd)) return true;
      if (!rootsListed.has(note.root)) return false;
      const f = listedSoFar.get(note.path)?.f;
      return !f || f.size < 0 || !sameStat(note, f) || !statProvesKeptText(f);
    };
    if (choice && !this.seeds) {
      this.seeds = loadCacheModule()
        .then(async (kept) => {
          this.cache = kept;
          keptRowMeta ??= { of: kept.keptRowMetaOf, held: kept.keptRowMetaHeld };
          this.cacheIo = typeof choice === "function" ? choice(kept) : choice;
          const seeds = this.cacheIo ? await kept.loadSnapshotCache(this.cacheIo, () => probe?.("fetched"), neededEarly) : null;
          probe?.("kept");
          return (this.seeded = seeds);
        })
        .catch(() => null);
    }
    const listings: RootListing[] = [];
    for (const root of list) {
      const listing = await listRoot(root);
      listings.push(listing);
      if (!listing.failed) {
        for (const f of listing.files) listedSoFar.set(f.path, { root, f });
        rootsListed.add(root);
      }
    }
    if (this.seeds) await this.seeds;
    if (this.seeded && this.cache && !this.keptLoad && !this.textsIn) {
      const load = this.cache.keptTextsOf(this.seeded);
      // A texts file asked for as its notes came in (one this refresh waits for, as far as the
      // listing told) and found lost already drops the kept snapshot, as one lost below does.
      if (load?.files.some((f) => f.lost)) this.seeded = null;
      else if (load && !load.files.every((f) => f.settled)) {
        this.keptLoad = load;
        this.textsIn = this.settleTexts(load);
      }
    }
    // The texts the first refresh needs before its index is whole: those of the notes the kept
    // index holds that are not taken back as they were (its lists drop them by their text) and
    // the projects' manifest; without a kept index, every text. One lost drops the kept snapshot.
    if (this.seeded && this.keptLoad && this.index.size === 0 && !this.indexing) {
      const waits = new Set<KeptTextFile>();
      const add = (seed: CachedNote | undefined) => {
        const file = seed ? keptTextFileOf(seed) : null;
        if (file) waits.add(file);
      };
      const keptIndex = this.cache?.keptIndexOf(this.seeded);
      if (keptIndex) {
        for (const facts of keptIndex.notes) {
          const seed = this.seeded.get(facts.path);
          const at = listedSoFar.get(facts.path);
          const taken = seed && at && !this.byPath.has(facts.path) && this.seedFor(at.root, at.f) === seed && !touchedAtStart.has(facts.path) && !unsettledAtStart.has(facts.path);
          if (!taken || facts.path.endsWith(manifestEnd)) add(seed);
        }
      } else {
        for (const seed of this.seeded.values()) add(seed);
      }
      for (const file of waits) file.hurry();
      await Promise.all([...waits].map((f) => f.arrived));
      if ([...waits].some((f) => f.lost)) this.seeded = null;
    }
    probe?.("listed");
    /** The notes left unread for their kept text. */
    const leftToSeeds: { root: string; f: NotebookFileStat }[] = [];
    const toRead = listings.flatMap((l) =>
      l.files.filter((f) => {
        // A note we wrote after this refresh started keeps our write (see below): the listing
        // may have seen it before the write, and reading it would only be thrown away.
        if (newerWrite(f.path) && this.byPath.has(f.path)) return false;
        const ours = this.byPath.get(f.path);
        const known = ours ?? this.seedFor(l.root, f);
        const unread = !(
          !known ||
          !hasText(known) ||
          f.size < 0 ||
          !sameStat(known, f) ||
          touchedAtStart.has(f.path) ||
          unsettledAtStart.has(f.path)
        );
        if (unread && !ours) leftToSeeds.push({ root: l.root, f });
        return !unread;
      }),
    );
    const texts = await Promise.all(this.readShared(toRead, touchedAtStart, unsettledAtStart));
    const read = new Map<string, string | null>();
    toRead.forEach((f, i) => read.set(f.path, texts[i]));
    // The kept snapshot lets go of the notes whose texts file was found lost once its texts are
    // in, which may come while this refresh reads: those it left unread are read now, as the rest.
    for (;;) {
      const missed = leftToSeeds.filter(({ root, f }) => !read.has(f.path) && !this.seedFor(root, f)).map(({ f }) => f);
      if (missed.length === 0) break;
      const more = await Promise.all(this.readShared(missed, touchedAtStart, unsettledAtStart));
      missed.forEach((f, i) => read.set(f.path, more[i]));
    }
    probe?.("read");
    // A root that a refresh started later has brought up to date keeps that refresh's
    // answer; this one applies the roots it is still the newest for.
    const current = listings.filter((l) => (this.appliedOf.get(l.root) ?? 0) < gen);
    if (current.length === 0) return null;
    const overtaken = new Set<string>();
    for (const l of listings) {
      if (current.includes(l)) continue;
      for (const f of l.files) overtaken.add(f.path);
      for (const n of this.perRoot.get(l.root)?.notes ?? []) overtaken.add(n.path);
    }

    const changes: SnapshotChanges = { added: [], changed: [], removed: [] };
    const changed = new Set<string>();
    const orderBefore = this.notes.map((n) => n.path);
    let stale = false;
    /** The notes taken from the kept snapshot. */
    let kept = 0;
    // The index kept with the snapshot is taken back once, by the first refresh that meets an empty index.
    const keptIndex = this.seeded && this.cache && this.index.size === 0 && !this.indexing ? this.cache.keptIndexOf(this.seeded) : undefined;
    // Every kept note under a root this refresh applies (a start's first, on the roots kept):
    // the kept snapshot is taken whole, and its map of notes serves the restore as it is.
    const seedRoots = new Set(current.map((l) => l.root));
    const seedsAll = this.seeded !== null && allUnder(this.seeded, seedRoots) ? this.seeded : null;
    const keptTexts = keptIndex ? (seedsAll ?? new Map(keptIndex.notes.map((f): [string, CachedNote | undefined] => [f.path, this.seeded!.get(f.path)]))) : null;
    for (const listing of current) {
      const before = this.perRoot.get(listing.root)?.notes ?? [];
      if (listing.failed) {
        // A root that could not be scanned at all is no empty root: its notes stay as they
        // were (read again once a scan sees them) and the failure is its scan error.
        this.perRoot.set(listing.root, { notes: before, errors: listing.errors });
        for (const note of before) overtaken.add(note.path);
        continue;
      }
      const notes: SnapshotNote[] = [];
      const seen = new Set<string>();
      for (const f of listing.files) {
        if (seen.has(f.path)) continue;
        seen.add(f.path);
        const known = this.byPath.get(f.path);
        let note: SnapshotNote;
        let seed: CachedNote | undefined;
        if (known && newerWrite(f.path)) {
          note = known;
        } else if (!known && !read.has(f.path) && (seed = this.seedFor(listing.root, f))) {
          // Unchanged since the earlier run kept it: taken as a read would have taken it.
          // Its text stays as the kept file's bytes until something reads it. A kept note of
          // the very fields the listing gives is the note itself (its kept form, facts and
          // line stay with it); one that differs (a link's target, a stat field the kept note
          // lacks) is made anew with them.
          // Its frontmatter fields as the cache kept them (taken from this very text): told
          // when first asked for where the note itself is one of the image's.
          let meta: NoteMeta | undefined;
          if (standsAsListed(seed, f)) {
            note = seed as SnapshotNote;
            if (!this.cache?.keptRowMetaHeld(seed)) meta = this.cache?.keptMetaOf(seed);
          } else {
            meta = this.cache?.keptMetaOf(seed);
            note = withTextOf({ path: f.path, name: f.name, root: listing.root, size: f.size, mtime: f.mtime, ...statOf(f) }, seed);
            const facts = keptFactsOf(seed);
            if (facts) setKeptFacts(note, facts);
            if (sameStat(note, seed) && note.ctime === seed.ctime && note.ino === seed.ino) this.cache?.sameLineAs(note, seed);
          }
          if (meta) metaCache.set(note, meta);
          kept++;
          changes.added.push(f.path);
          changed.add(f.path);
        } else if (read.has(f.path)) {
          const text = read.get(f.path) ?? null;
          note = known && textIfIn(known) === text && sameStat(known, f)
            ? known
            : { path: f.path, name: f.name, root: listing.root, size: f.size, mtime: f.mtime, ...statOf(f), text };
          // Read again because its stat could not prove the kept text: still that text, its kept form serves.
          if (!known && text !== null && (seed = this.seedFor(listing.root, f, true)) && textIfIn(seed) === text) {
            const meta = this.cache?.keptMetaOf(seed);
            if (note.ctime === seed.ctime && note.ino === seed.ino) this.cache?.sameLineAs(note, seed);
            if (meta) metaCache.set(note, meta);
          }
          const knownText = known ? textIfIn(known) : undefined;
          if (!known) changes.added.push(f.path);
          else if (knownText !== text) changes.changed.push(f.path);
          if (!known || knownText !== text) changed.add(f.path);
        } else if (known && sameStat(known, f)) {
          note = known;
        } else {
          // A refresh applied meanwhile saw another state of this note: read it next time.
          note = known ?? { path: f.path, name: f.name, root: listing.root, size: f.size, mtime: f.mtime, ...statOf(f), text: null };
          this.touch(f.path);
        }
        // A time this close to the scan may hide a change made after it within the same tick.
        if (!newerWrite(f.path)) {
          if (f.mtime >= 0 && coarseTime(f.mtime) && f.mtime > listing.scannedAt - timestampGranularityMs) this.unsettled.add(f.path);
          // Read by this refresh, after the tick was over: settled.
          else if (unsettledAtStart.has(f.path)) this.unsettled.delete(f.path);
        }
        notes.push(note);
        if (this.byPath.get(f.path) !== note) stale = true;
        this.byPath.set(f.path, note);
      }
      for (const note of before) {
        if (seen.has(note.path)) continue;
        if (this.byPath.get(note.path) === note && newerWrite(note.path)) {
          placeInScanOrder(notes, note);
          continue;
        }
        changes.removed.push(note.path);
        stale = true;
        if (this.byPath.get(note.path) === note) {
          this.byPath.delete(note.path);
          this.unsettled.delete(note.path);
        }
      }
      this.perRoot.set(listing.root, { notes, errors: listing.errors });
      if (this.seeded && !seedsAll) for (const f of listing.files) this.seeded.delete(f.path);
    }
    if (seedsAll) this.seeded = null;
    else if (this.seeded) {
      for (const [p, seed] of this.seeded) if (seedRoots.has(seed.root)) this.seeded.delete(p);
      if (this.seeded.size === 0) this.seeded = null;
    }

    for (const listing of current) this.appliedOf.set(listing.root, gen);
    for (const [path, count] of touchedAtStart) {
      if (this.touched.get(path) === count && !overtaken.has(path)) this.touched.delete(path);
    }
    for (const [path, count] of this.written) if (count <= writesAtStart && !overtaken.has(path)) this.written.delete(path);
    probe?.("applied");
    textsIn();
    // Notes taken in from their kept forms cost little each: the index takes them in long slices.
    const budget = kept > changed.size / 2 ? longSliceBudgetMs : sliceBudgetMs;
    let restore: KeptRestore | null = null;
    if (keptIndex && keptTexts && this.index.size === 0 && !this.indexing) {
      this.cache?.forgetKeptIndex(this.seeded ?? new Map());
      restore = { state: keptIndex, texts: keptTexts, read };
    }
    const indexing = this.reindex(changed, changes.removed.length > 0 || restore !== null, orderBefore, budget, restore);
    if (stale) this.changedSinceSave();
    if (indexing) await indexing;
    probe?.("indexed");
    // The first screen is whole: the kept texts come in now, behind it.
    this.keptLoad?.start();
    return changes;
  }

  /**
   * The texts of the files, joining the reads in flight for the same state of a file (a note
   * whose stat cannot tell is read anew) and reading the rest in one batch.
   */
  private readShared(
    files: readonly NotebookFileStat[],
    touches: ReadonlyMap<string, number>,
    unsettled: ReadonlySet<string>,
  ): Promise<string | null>[] {
    const joined = files.map((f) => {
      const flight = this.reading.get(f.path);
      const same =
        flight && !unsettled.has(f.path) && f.size >= 0 && sameStat(flight.stat, f) && flight.touch === touches.get(f.path);
      return same ? flight.text : null;
    });
    const fresh = files.filter((_, i) => joined[i] === null);
    if (fresh.length === 0) return joined as Promise<string | null>[];
    this.notesRead += fresh.length;
    readProbe?.(fresh.map((f) => f.path));
    const batch = readTextFiles(fresh.map((f) => f.path));
    const own = fresh.map((f, i) => {
      const text = batch.then((texts) => texts[i]);
      const entry = { stat: f, touch: touches.get(f.path), text };
      this.reading.set(f.path, entry);
      const clear = () => {
        if (this.reading.get(f.path) === entry) this.reading.delete(f.path);
      };
      text.then(clear, clear);
      return text;
    });
    let next = 0;
    return joined.map((j) => j ?? own[next++]);
  }

  /** Drops the notes of every root not in `roots` (a notebook no longer configured). */
  forgetOtherRoots(roots: Roots): void {
    const keep = new Set(rootList(roots));
    const orderBefore = this.notes.map((n) => n.path);
    let dropped = false;
    for (const [root, entry] of [...this.perRoot]) {
      if (keep.has(root)) continue;
      this.perRoot.delete(root);
      for (const note of entry.notes) if (this.byPath.get(note.path) === note) this.byPath.delete(note.path);
      dropped = true;
    }
    if (dropped) {
      void this.reindex(new Set(), true, orderBefore);
      this.changedSinceSave();
    }
  }

  /**
   * Brings the index to the notes. Many notes to index are indexed in slices that leave the
   * page its input and frames (the promise tells when the index is whole again); changes
   * that come meanwhile are held back and applied once the slices are done.
   */
  private reindex(
    changed: ReadonlySet<string>,
    removed: boolean,
    orderBefore: readonly string[],
    budgetMs = sliceBudgetMs,
    restore: KeptRestore | null = null,
  ): Promise<void> | null {
    let notes = this.notes;
    const sameOrder = notes.length === orderBefore.length && notes.every((n, i) => orderBefore[i] === n.path);
    if (changed.size === 0 && !removed && sameOrder && !this.rebuild) return this.indexing;
    this.textsChanged++;
    if (this.indexing) {
      for (const p of changed) this.heldBack!.add(p);
      this.heldBack!.add("");
      return this.indexing;
    }
    // An update that drops or replaces an entry reads its old text: one whose kept text is
    // not in waits for its file (and one lost, for the index rebuilt whole over its note read anew).
    const waits = restore ? [] : this.entryTextsAwaited(notes, changed, removed);
    if (changed.size < indexInSlicesFrom && !restore && waits.length === 0 && !this.rebuild) {
      this.formsInOnly(changed);
      this.index.update(notes, changed);
      return null;
    }
    this.heldBack = new Set();
    const run = async () => {
      // The refresh that asks for this has run its own pass over the notes in this turn.
      await pageTurn();
      let full = false;
      if (waits.length > 0) {
        await this.entryTextsIn(waits);
        notes = this.notes;
      }
      if (this.rebuild) {
        this.rebuild = false;
        full = true;
      }
      // (A restore lets go of the forms of the notes it does not take back itself.)
      if (!restore) this.formsInOnly(full ? null : changed);
      try {
        await runInSlices(restore ? this.restoreSteps(notes, changed, restore) : this.index.updateSteps(notes, full ? null : changed), budgetMs);
      } catch {
        this.index.update(this.notes, null);
      }
      // The frontmatter of the notes just read, which the ranked views and the daily setup
      // ask for next, is parsed here in slices rather than by their first pass in one go.
      await runInSlices(metaSteps(notes, restore ? restore.read : changed), budgetMs);
      while (this.heldBack!.size > 0 || this.rebuild) {
        // The changes held back read their entries' old texts too: one not in is waited for,
        // and one lost waits for its note read anew (the index then rebuilt whole).
        const waiting = this.rebuild ? [] : this.entryTextsAwaited(this.notes, this.heldBack!, true);
        if (waiting.length > 0) {
          await this.entryTextsIn(waiting);
          continue;
        }
        const held = this.heldBack!;
        this.heldBack = new Set();
        held.delete("");
        const whole = this.rebuild;
        this.rebuild = false;
        this.formsInOnly(whole ? null : held);
        try {
          this.index.update(this.notes, whole ? null : held);
        } catch {
          this.index.update(this.notes, null);
        }
      }
      // An index taken back from its kept state finishes the lookups its queries read behind
      // the first screen (or at once, should a query or an update come first).
      if (restore) {
        const held = this.heldForms;
        this.heldForms = [];
        void pageTurn().then(() => {
          for (const note of held) forgetIndexedForm(note);
          return runInSlices(this.index.restoredLookupsSteps(), budgetMs);
        });
      }
    };
    const done = run().finally(() => {
      this.indexing = null;
      this.heldBack = null;
    });
    this.indexing = done;
    return done;
  }

  /** Lets go of the kept forms of the notes (every note for null) whose terms are not in yet: those are taken from their texts. */
  private formsInOnly(changed: ReadonlySet<string> | null): void {
    const cache = this.cache;
    if (!cache) return;
    if (changed === null) for (const note of this.notes) cache.forgetFormNotIn(note);
    else for (const p of changed) {
      const note = this.byPath.get(p);
      if (note) cache.forgetFormNotIn(note);
    }
  }

  /**
   * The kept files whose texts an index update over `changed` (and, with `removed`, the notes
   * no longer listed) would read before they are in: the old texts of the entries it drops or
   * replaces, those of kept notes it takes in, and the projects' manifest's.
   */
  /** Waits for the kept files of entries' old texts; for one lost, until its notes are read anew. */
  private async entryTextsIn(files: readonly KeptTextFile[]): Promise<void> {
    for (const file of files) file.hurry();
    await Promise.all(files.map((f) => f.arrived));
    if (files.some((f) => f.lost)) {
      // Their notes are read anew once every kept file has come in (not this update's own end).
      this.keptLoad?.start();
      if (this.textsIn) await this.textsIn;
    }
  }

  private entryTextsAwaited(notes: readonly SnapshotNote[], changed: ReadonlySet<string>, removed: boolean): KeptTextFile[] {
    // (Once every kept file is in, the notes of those lost are read anew and the index rebuilt.)
    if (!this.textsIn || !this.keptLoad) return [];
    const files = new Set<KeptTextFile>();
    const add = (file: KeptTextFile | null) => {
      if (file) files.add(file);
    };
    const entries = this.index.entries;
    for (const p of changed) {
      add(entries.get(p)?.textPending ?? null);
      // A kept note taken in now (one of a root not refreshed before) is indexed from its kept text and terms.
      const note = this.byPath.get(p);
      if (note) add(keptTextFileOf(note));
    }
    if (removed) {
      const listed = new Set(notes.map((n) => n.path));
      for (const entry of entries.values()) if (!listed.has(entry.path)) add(entry.textPending);
    }
    for (const note of notes) if (note.name === projectManifestName) add(keptTextFileOf(note));
    return [...files];
  }

  /**
   * The index taken back from the state kept with the snapshot, then brought to the notes:
   * only those it does not hold with their present text are indexed (all of them, when the
   * state cannot be taken back).
   */
  private *restoreSteps(
    notes: readonly SnapshotNote[],
    changed: ReadonlySet<string>,
    restore: KeptRestore,
  ): Generator<void, void, void> {
    if (!(yield* this.index.restoreKeptSteps(restore.state, (f) => restore.texts.get(f.path)))) {
      this.formsInOnly(null);
      yield* this.index.updateSteps(notes, null);
      return;
    }
    const rest = this.notHeld(notes, changed);
    this.formsInOnly(rest);
    yield* this.index.updateSteps(notes, rest);
  }

  /** The notes of `changed` the index does not hold with their present text (the forms of those it holds let go behind the first screen). */
  private notHeld(notes: readonly SnapshotNote[], changed: ReadonlySet<string>): Set<string> {
    const entries = this.index.entries;
    const rest = new Set<string>();
    let listed = 0;
    for (const note of notes) {
      if (!changed.has(note.path)) continue;
      listed++;
      const entry = entries.get(note.path);
      if (entry && entry.sameTextAs(note)) this.heldForms.push(note);
      else rest.add(note.path);
    }
    if (listed < changed.size) {
      const paths = new Set(notes.map((n) => n.path));
      for (const p of changed) if (!paths.has(p)) rest.add(p);
    }
    return rest;
  }

  /**
   * A count that moves whenever a note's text, a note listed or the notes' order changes:
   * views made from the texts of the notes may be kept for as long as it stays.
   */
  get textVersion(): number {
    return this.textsChanged;
  }

  /**
   * A refresh for callers that only need the notebook as it is now: joins the refresh last
   * started, while it is in flight, for the same roots (or more) unless a write of ours came
   * after it started.
   */
  current(roots: Roots): Promise<SnapshotChanges | null> {
    if (this.inFlight && this.joinable(rootList(roots))) return this.withKeptTexts(this.inFlight.done);
    return this.refresh(roots);
  }

  /**
   * Like `current`, for callers that read the notes' texts only under `withTexts` (the first
   * screen's lists): resolves without waiting for the kept texts to come in.
   */
  currentFacts(roots: Roots): Promise<SnapshotChanges | null> {
    if (!(this.inFlight && this.joinable(rootList(roots)))) this.refresh(roots).catch(() => undefined);
    return this.inFlight!.done;
  }

  /** Like `currentTexts`, without waiting for the kept texts (for passes run under `withTexts`). */
  currentTextsFacts(roots: Roots): Promise<void> {
    if (!(this.inFlight && this.joinable(rootList(roots)))) this.refresh(roots).catch(() => undefined);
    return this.inFlight!.applied;
  }

  /**
   * Like `current`, for callers that only need the notes' texts as they are now: resolves
   * once the refresh has applied them, without waiting for the index to take them in.
   */
  currentTexts(roots: Roots): Promise<void> {
    if (!(this.inFlight && this.joinable(rootList(roots)))) this.refresh(roots).catch(() => undefined);
    return this.withKeptTexts(this.inFlight!.applied);
  }

  /** True when the refresh in flight covers every one of the roots and no write of ours came after it started. */
  private joinable(roots: readonly string[]): boolean {
    const flight = this.inFlight;
    return flight !== null && flight.touches === this.touches && roots.every((r) => flight.roots.includes(r));
  }

  /** Resolves once no index update runs in slices (at once when none does). */
  async indexWhole(): Promise<void> {
    while (this.indexing) await this.indexing;
  }

  /** True while no refresh runs and the index is whole. */
  get settled(): boolean {
    return this.inFlight === null && this.indexing === null;
  }

  /** True once a refresh has listed the root. */
  knows(root: string): boolean {
    return this.perRoot.has(root);
  }

  /**
   * True when the note's modification time lay within a coarse clock's tick of the scan that
   * saw it (or of our write): a same-size change since may not show in its stat.
   */
  unsettledNote(path: string): boolean {
    return this.unsettled.has(path);
  }

  /** The note at a path, as of the last refresh that won. */
  note(path: string): SnapshotNote | undefined {
    return this.byPath.get(path);
  }

  /** The readable notes of the given roots, root by root in scan order. */
  readable(roots: Roots): (SnapshotNote & { text: string })[] {
    return rootList(roots).flatMap((root) =>
      (this.perRoot.get(root)?.notes ?? []).filter((n): n is SnapshotNote & { text: string } => hasText(n)),
    );
  }

  /** Every note listed under the roots (readable or not), root by root in scan order. */
  listed(roots: Roots): SnapshotNote[] {
    return rootList(roots).flatMap((root) => this.perRoot.get(root)?.notes ?? []);
  }

  /** The folders of the roots that could not be read in their last refresh. */
  errorsOf(roots: Roots): string[] {
    return this.unreadableOf(roots).map((e) => `${e.path}: ${e.error}`);
  }

  /** The same, each folder once, with the service's sentence of why. */
  unreadableOf(roots: Roots): UnreadableFolder[] {
    const seen = new Set<string>();
    return rootList(roots)
      .flatMap((root) => this.perRoot.get(root)?.errors ?? [])
      .filter((e) => !seen.has(e.path) && seen.add(e.path) !== undefined);
  }
}

let installedCacheIo: SnapshotCacheIo | null | undefined;

/**
 * Installs the files the shared snapshot is kept in (tests); null keeps none, undefined goes
 * back to the default: the application-data folder inside the desktop shell, on its file
 * service, and none elsewhere.
 */
export function setSnapshotCacheIo(io: SnapshotCacheIo | null | undefined): void {
  installedCacheIo = io;
}

type CacheModule = typeof import("./snapshotCache");
let cacheModule: Promise<CacheModule> | null = null;
/** The kept snapshot's code, fetched with the first refresh that uses it (not with the page). */
const loadCacheModule = (): Promise<CacheModule> => (cacheModule ??= import("./snapshotCache"));

/** How long the snapshot stays unchanged before it is written to its cache. */
const cacheSettleMs = 3000;
/** From this many notes to index at once, the index is brought up in slices. */
const indexInSlicesFrom = 400;

let shared: NotebookSnapshot | null = null;
let sharedFs: NotebookFs | null = null;
let unsubscribe: (() => void) | null = null;

/**
 * The snapshot the notebook model shares; writes through the file service mark their
 * paths. Another file service installed starts a new one.
 */
export function notebookSnapshot(): NotebookSnapshot {
  const fs = notebookFs();
  if (!shared || sharedFs !== fs) {
    resetNotebookSnapshot();
    const snapshot = new NotebookSnapshot();
    if (installedCacheIo !== undefined) snapshot.useCache(installedCacheIo);
    else if (!notebookFsInstalled() && hostInDesktopShell()) snapshot.useCache((kept) => kept.hostSnapshotCacheIo);
    shared = snapshot;
    sharedFs = fs;
    unsubscribe = onNotebookWrite((path, written) => (written ? snapshot.wrote(path, written) : snapshot.touch(path)));
  }
  return shared;
}

/** Forgets the shared snapshot (tests, and a change of file service). */
export function resetNotebookSnapshot(): void {
  shared?.retire();
  unsubscribe?.();
  unsubscribe = null;
  shared = null;
  sharedFs = null;
}

/**
 * From this many notes, each caller of `freshSnapshot` and `freshTexts` goes on in a turn of
 * the page's timers of its own (`ownTurn`): the many surfaces that wait for one refresh each
 * make a pass over every note, and those passes run back to back otherwise.
 */
export const ownTurnFrom = 2000;

/**
 * Between two passes over every note that one surface makes in a row, a timer turn of the
 * page's own for a big notebook (as `freshSnapshot` and `freshTexts` give one before the
 * first): the frames and input due meanwhile come between them.
 */
export async function turnBetweenPasses(snapshot: NotebookSnapshot): Promise<void> {
  if (snapshot.noteCount >= ownTurnFrom) await ownTurn();
}

/**
 * The shared snapshot with the notes' texts brought up to date for the roots, for views made
 * from the texts alone (tasks, ranked notes): the index may still be taking them in.
 */
export async function freshTexts(roots: Roots): Promise<NotebookSnapshot> {
  const snapshot = notebookSnapshot();
  await snapshot.currentTexts(roots);
  return withMetaTakenIn(snapshot);
}

// The frontmatter the views score by, in slices rather than in their first pass.
async function withMetaTakenIn(snapshot: NotebookSnapshot): Promise<NotebookSnapshot> {
  if (snapshot.noteCount >= ownTurnFrom) {
    await ownTurn();
    await runInSlices(metaSteps(snapshot.notes, null));
  }
  return snapshot;
}

/**
 * Like `freshTexts`, for the first screen's lists: resolves before the kept texts of the
 * start have come in; what reads a note's text runs under `withTexts`.
 */
export async function freshFacts(roots: Roots): Promise<NotebookSnapshot> {
  const snapshot = notebookSnapshot();
  await snapshot.currentTextsFacts(roots);
  return withMetaTakenIn(snapshot);
}

/**
 * Runs a pass over the snapshot that may read notes' texts (a pure one: it may run more than
 * once) and answers what it gives once it met no kept text that was not in: a pass that met
 * one (whether or not it let the read's error through) is run again once those files are
 * in. Once every kept text is in, one run answers.
 */
export async function withTexts<T>(snapshot: NotebookSnapshot, pass: () => T): Promise<T> {
  for (;;) {
    const before = keptTextReadsPending();
    takeMetFiles();
    let value: T | undefined;
    let failure: unknown = null;
    let failed = false;
    try {
      value = pass();
    } catch (err) {
      failure = err;
      failed = true;
    }
    if (keptTextReadsPending() === before) {
      if (failed) throw failure;
      return value as T;
    }
    const files = takeMetFiles();
    // Nothing more will come in: a text still not told is a fault, not a wait.
    if (!snapshot.keptTextsPending && files.every((f) => f.settled)) throw failed ? failure : new KeptTextPending(files[0]);
    if (files.length > 0) await snapshot.textsFor([], files);
    else await snapshot.keptTextsIn();
  }
}

/** The shared snapshot brought up to date for the roots. */
export async function freshSnapshot(roots: Roots): Promise<NotebookSnapshot> {
  const snapshot = notebookSnapshot();
  await snapshot.current(roots);
  if (snapshot.noteCount >= ownTurnFrom) {
    await ownTurn();
    // A later refresh may have begun an index update in slices meanwhile.
    await snapshot.indexWhole();
  }
  return snapshot;
}
