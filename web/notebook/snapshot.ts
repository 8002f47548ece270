// The notebook snapshot: every note of the roots with its size, modification time and
// text, kept across passes. A refresh scans the roots (one call per root) and re-reads, in
// one batch, only the notes whose size or modification time changed or that a write of
// ours touched since; the search index follows the snapshot's changes. Of two refreshes
// that overlap, the one started last wins, whichever ends last.
import { isNoteFileName, rootList, scanNotes, skippedFolders, type Roots } from "./files";
import { errorText, notebookFs, onNotebookWrite, readTextFiles, type NotebookFileStat, type NotebookFs } from "./fs";
import { parseFrontmatter, type NoteMeta } from "./grammar";
import { NotebookIndex } from "./notebookIndex";

export interface SnapshotNote {
  path: string;
  name: string;
  /** The root the note was found under. */
  root: string;
  size: number;
  mtime: number;
  /** Null when the note was listed but could not be read. */
  text: string | null;
}

/** What one refresh changed, by path. */
export interface SnapshotChanges {
  added: string[];
  changed: string[];
  removed: string[];
}

const metaCache = new WeakMap<SnapshotNote, NoteMeta>();

/** The note's frontmatter fields, parsed once per read of the note. */
export function snapshotMeta(note: SnapshotNote & { text: string }): NoteMeta {
  let meta = metaCache.get(note);
  if (!meta) {
    meta = parseFrontmatter(note.text);
    metaCache.set(note, meta);
  }
  return meta;
}

interface RootListing {
  root: string;
  files: NotebookFileStat[];
  errors: string[];
}

async function listRoot(root: string): Promise<RootListing> {
  const fs = notebookFs();
  const files: NotebookFileStat[] = [];
  const errors: string[] = [];
  if (fs.scanFiles) {
    try {
      const scan = await fs.scanFiles(root, skippedFolders, ".md");
      for (const e of scan.errors) errors.push(`${e.path}: ${e.error}`);
      for (const f of scan.files) if (isNoteFileName(f.name)) files.push(f);
    } catch (err) {
      errors.push(`${root}: ${errorText(err)}`);
    }
  } else {
    // A service without scans: every note counts as changed.
    for (const f of await scanNotes(root, errors)) files.push({ ...f, size: -1, mtime: -1 });
  }
  return { root, files, errors };
}

export class NotebookSnapshot {
  readonly index = new NotebookIndex();
  /** Per root, in the order roots were first met: its notes in scan order and its scan errors. */
  private perRoot = new Map<string, { notes: SnapshotNote[]; errors: string[] }>();
  private byPath = new Map<string, SnapshotNote>();
  private started = 0;
  private applied = 0;
  /** Paths our own writes touched, with a count that tells touches apart. */
  private touched = new Map<string, number>();
  private touches = 0;
  private inFlight: { roots: string; touches: number; done: Promise<SnapshotChanges | null> } | null = null;

  /** Marks a path as written by us: the next refresh reads it whatever its stat says. */
  touch(path: string): void {
    this.touched.set(path, ++this.touches);
  }

  /** Every note of every root, root by root in scan order. */
  get notes(): SnapshotNote[] {
    return [...this.perRoot.values()].flatMap((r) => r.notes);
  }

  /**
   * Brings the notes of the roots to the notebook on disk (other roots' notes stay as they
   * are). Resolves with what changed, or null when a refresh started later has already been
   * applied (this one then changes nothing).
   */
  refresh(roots: Roots): Promise<SnapshotChanges | null> {
    // Callers that only need the notebook as it is now join it (see `current`).
    const done = this.read(roots);
    const entry = { roots: rootList(roots).join("\n"), touches: this.touches, done };
    this.inFlight = entry;
    const clear = () => {
      if (this.inFlight === entry) this.inFlight = null;
    };
    done.then(clear, clear);
    return done;
  }

  private async read(roots: Roots): Promise<SnapshotChanges | null> {
    const list = rootList(roots);
    const gen = ++this.started;
    const touchedAtStart = new Map(this.touched);
    const listings: RootListing[] = [];
    for (const root of list) listings.push(await listRoot(root));
    const toRead = listings.flatMap((l) =>
      l.files.filter((f) => {
        const known = this.byPath.get(f.path);
        return (
          !known ||
          known.text === null ||
          f.size < 0 ||
          known.size !== f.size ||
          known.mtime !== f.mtime ||
          touchedAtStart.has(f.path)
        );
      }),
    );
    const texts = await readTextFiles(toRead.map((f) => f.path));
    if (gen < this.applied) return null;

    const read = new Map<string, string | null>();
    toRead.forEach((f, i) => read.set(f.path, texts[i]));
    const changes: SnapshotChanges = { added: [], changed: [], removed: [] };
    const changed = new Set<string>();
    const orderBefore = this.notes.map((n) => n.path);
    for (const listing of listings) {
      const before = this.perRoot.get(listing.root)?.notes ?? [];
      const notes: SnapshotNote[] = [];
      const seen = new Set<string>();
      for (const f of listing.files) {
        if (seen.has(f.path)) continue;
        seen.add(f.path);
        const known = this.byPath.get(f.path);
        let note: SnapshotNote;
        if (read.has(f.path)) {
          const text = read.get(f.path) ?? null;
          note = known && known.text === text && known.size === f.size && known.mtime === f.mtime
            ? known
            : { path: f.path, name: f.name, root: listing.root, size: f.size, mtime: f.mtime, text };
          if (!known) changes.added.push(f.path);
          else if (known.text !== text) changes.changed.push(f.path);
          if (!known || known.text !== text) changed.add(f.path);
        } else if (known && known.size === f.size && known.mtime === f.mtime) {
          note = known;
        } else {
          // A refresh applied meanwhile saw another state of this note: read it next time.
          note = known ?? { path: f.path, name: f.name, root: listing.root, size: f.size, mtime: f.mtime, text: null };
          this.touch(f.path);
        }
        notes.push(note);
        this.byPath.set(f.path, note);
      }
      for (const note of before) {
        if (seen.has(note.path)) continue;
        changes.removed.push(note.path);
        if (this.byPath.get(note.path) === note) this.byPath.delete(note.path);
      }
      this.perRoot.set(listing.root, { notes, errors: listing.errors });
    }

    this.applied = gen;
    for (const [path, count] of touchedAtStart) if (this.touched.get(path) === count) this.touched.delete(path);
    this.reindex(changed, changes.removed.length > 0, orderBefore);
    return changes;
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
    if (dropped) this.reindex(new Set(), true, orderBefore);
  }

  private reindex(changed: ReadonlySet<string>, removed: boolean, orderBefore: readonly string[]): void {
    const notes = this.notes;
    const sameOrder = notes.length === orderBefore.length && notes.every((n, i) => orderBefore[i] === n.path);
    if (changed.size === 0 && !removed && sameOrder) return;
    this.index.update(
      notes.map((n) => ({ path: n.path, name: n.name, text: n.text })),
      changed,
    );
  }

  /**
   * A refresh for callers that only need the notebook as it is now: joins the refresh last
   * started, while it is in flight, for the same roots unless a write of ours came after it started.
   */
  current(roots: Roots): Promise<SnapshotChanges | null> {
    const key = rootList(roots).join("\n");
    const flight = this.inFlight;
    if (flight && flight.roots === key && flight.touches === this.touches) return flight.done;
    return this.refresh(roots);
  }

  /** The note at a path, as of the last refresh that won. */
  note(path: string): SnapshotNote | undefined {
    return this.byPath.get(path);
  }

  /** The readable notes of the given roots, root by root in scan order. */
  readable(roots: Roots): (SnapshotNote & { text: string })[] {
    return rootList(roots).flatMap((root) =>
      (this.perRoot.get(root)?.notes ?? []).filter((n): n is SnapshotNote & { text: string } => n.text !== null),
    );
  }

  /** Every note listed under the roots (readable or not), root by root in scan order. */
  listed(roots: Roots): SnapshotNote[] {
    return rootList(roots).flatMap((root) => this.perRoot.get(root)?.notes ?? []);
  }

  /** The folders of the roots that could not be read in their last refresh. */
  errorsOf(roots: Roots): string[] {
    return rootList(roots).flatMap((root) => this.perRoot.get(root)?.errors ?? []);
  }
}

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
    shared = snapshot;
    sharedFs = fs;
    unsubscribe = onNotebookWrite((path) => snapshot.touch(path));
  }
  return shared;
}

/** Forgets the shared snapshot (tests, and a change of file service). */
export function resetNotebookSnapshot(): void {
  unsubscribe?.();
  unsubscribe = null;
  shared = null;
  sharedFs = null;
}

/** The shared snapshot brought up to date for the roots. */
export async function freshSnapshot(roots: Roots): Promise<NotebookSnapshot> {
  const snapshot = notebookSnapshot();
  await snapshot.current(roots);
  return snapshot;
}
