// The notebook index as kept across runs: its term table, its posting lists and the facts of
// each note it holds, in one binary image, so that a start takes them back as typed-array
// views over the image's bytes instead of indexing every note again.
//
// Layout (little-endian): a header of four 32-bit words (the mark "ORBI", the layout's
// version, a checksum of every byte after the header, the byte length of the facts), the
// facts as UTF-8 JSON (the removed terms, the notes' paths, the strings their fields, tags and
// links name, the projects' manifest as read, the arrays' places), padded to eight bytes, then
// the arrays, each at an offset of a multiple of eight: the term table, the posting lists, and
// per note (in notebook order) its facts as columns, a field, tag or link by its number among
// the strings, and last, where the snapshot's cache keeps them there, the cache's own columns
// of the same notes (`KeptNoteColumns`, its strings in the facts). An image that fails any
// check is no image: the start then builds the index as it would without one.

import { packedListsFit } from "./postings";

/** Moves whenever the layout or what an image holds changes (an image of another version is not taken). */
export const keptIndexVersion = 4;

const mark = 0x4942524f; // "ORBI"
const headerBytes = 16;

/** What kinds of numbers an array holds, as the image names them. */
type ArrayKind = "u8" | "u16" | "u32" | "i32" | "f64";
export type KeptArray = Uint8Array | Uint16Array | Uint32Array | Int32Array | Float64Array;

/** A note as the image keeps it: where it lies, its id, and the stat of the text indexed. */
export interface KeptNoteFacts {
  path: string;
  id: number;
  size: number;
  mtime: number;
  ctime: number | null;
  ino: number | null;
}

/**
 * What the snapshot's cache keeps of each note beside the index, in the same order (so that a
 * start with the image has its notes without reading their lines): its root, which note file
 * (by its place among the cache's note files) and where in that file's texts its terms and
 * text lie, and its kept facts (`keptFacts.ts`). A root or follow-up field is a number among
 * `strings`.
 */
export interface KeptNoteColumns {
  strings: string[];
  roots: Uint32Array;
  files: Uint32Array;
  termsAt: Uint32Array;
  termBytes: Uint32Array;
  textBytes: Uint32Array;
  followupTypes: Uint32Array;
  cadences: Uint32Array;
  lastChecked: Uint32Array;
  /** 1 where an open task line of the note awaits an id. */
  awaits: Uint8Array;
}

/** The projects' manifest as the index read it. */
export interface KeptManifest {
  priority: string[];
  suppressed: string[];
  goal: string;
}

/** An index's whole state as kept: what `NotebookIndex.keptImage` gives and `restoreKept` takes. */
export interface KeptIndexState {
  /** Per term id: the term, or null for one removed. */
  terms: (string | null)[];
  nextDocId: number;
  /** The notes in notebook order. */
  notes: KeptNoteFacts[];
  /**
   * What indexing took from each note's text, per note in the same order: its word count,
   * its frontmatter fields, tags and link targets by their number in `strings` (a note's tags
   * from `tagStarts[k]` until `tagStarts[k + 1]` in `tagNames`, its links likewise).
   */
  strings: string[];
  wordCounts: Uint32Array;
  types: Uint32Array;
  statuses: Uint32Array;
  updateds: Uint32Array;
  projects: Uint32Array;
  tagStarts: Uint32Array;
  tagNames: Uint32Array;
  linkStarts: Uint32Array;
  linkNames: Uint32Array;
  manifest: KeptManifest;
  /** The term table's slots filled (its own count), and its arrays. */
  filled: number;
  hashes: Uint32Array;
  slots: Int32Array;
  chars: Uint8Array;
  ends: Uint32Array;
  /** The live term ids in the order of their terms. */
  sorted: Uint32Array;
  /**
   * The posting lists packed one after the other in term order, in the pool's byte form
   * (`postings.ts`): per term id where its list starts, the bytes it fills, how many notes it
   * holds and the last of them.
   */
  postings: Uint8Array;
  starts: Uint32Array;
  sizes: Uint32Array;
  lengths: Uint32Array;
  lasts: Uint32Array;
  /** The cache's own columns of the notes, where the image was kept with them. */
  kept?: KeptNoteColumns;
}

const kindOf = (a: KeptArray): ArrayKind =>
  a instanceof Uint8Array ? "u8" : a instanceof Uint16Array ? "u16" : a instanceof Int32Array ? "i32" : a instanceof Float64Array ? "f64" : "u32";

const widthOf = (kind: ArrayKind): number => (kind === "u8" ? 1 : kind === "u16" ? 2 : kind === "f64" ? 8 : 4);

function viewOf(kind: ArrayKind, buffer: ArrayBuffer, offset: number, length: number): KeptArray {
  switch (kind) {
    case "u8":
      return new Uint8Array(buffer, offset, length);
    case "u16":
      return new Uint16Array(buffer, offset, length);
    case "i32":
      return new Int32Array(buffer, offset, length);
    case "f64":
      return new Float64Array(buffer, offset, length);
    default:
      return new Uint32Array(buffer, offset, length);
  }
}

/** How many numbers one step of the checks reads. */
const numbersPerStep = 1 << 18;

/** A 32-bit checksum of `bytes` from `from` on (a multiple of four from the buffer's start), word by word. */
export function keptChecksum(bytes: Uint8Array, from: number): number {
  const steps = checksumSteps(bytes, from);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

// The loops of the checks stand in small plain functions of their own, not in the steps'
// generators: a start runs each once, and run once so they were measured to take less.

function checksumOfWords(view: Uint32Array, h: number, at: number, end: number): number {
  for (let i = at; i < end; i++) h = Math.imul(h ^ view[i], 0x01000193) ^ (h >>> 15);
  return h;
}

function* checksumSteps(bytes: Uint8Array, from: number): Generator<void, number, void> {
  const words = (bytes.length - from) >> 2;
  const view = new Uint32Array(bytes.buffer, bytes.byteOffset + from, words);
  let h = 0x811c9dc5;
  for (let at = 0; at < words; at += numbersPerStep) {
    h = checksumOfWords(view, h, at, Math.min(words, at + numbersPerStep));
    yield;
  }
  for (let i = from + 4 * words; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  return h >>> 0;
}

const stateArrays = ["hashes", "slots", "chars", "ends", "sorted", "postings", "starts", "sizes", "lengths", "lasts"] as const;
const factArrays = ["wordCounts", "types", "statuses", "updateds", "projects", "tagStarts", "tagNames", "linkStarts", "linkNames"] as const;
/** The notes' ids and stats, kept as columns and told as `notes`. */
const statArrays = ["ids", "noteSizes", "mtimes", "ctimes", "inos"] as const;
const arrayNames = [...stateArrays, ...factArrays, ...statArrays] as const;
/** The cache's columns of the notes, after the rest when the image holds them. */
const keptArrays = ["roots", "files", "termsAt", "termBytes", "textBytes", "followupTypes", "cadences", "lastChecked", "awaits"] as const;
type KeptArrayName = (typeof keptArrays)[number];
type ArrayName = (typeof arrayNames)[number];
type StateArrayName = (typeof stateArrays)[number] | (typeof factArrays)[number];

/** The notes' ids and stats as columns (a null change time or inode kept as NaN). */
function statColumns(notes: readonly KeptNoteFacts[]): Record<(typeof statArrays)[number], KeptArray> {
  const n = notes.length;
  const c = { ids: new Uint32Array(n), noteSizes: new Float64Array(n), mtimes: new Float64Array(n), ctimes: new Float64Array(n), inos: new Float64Array(n) };
  notes.forEach((note, k) => {
    c.ids[k] = note.id;
    c.noteSizes[k] = note.size;
    c.mtimes[k] = note.mtime;
    c.ctimes[k] = note.ctime ?? NaN;
    c.inos[k] = note.ino ?? NaN;
  });
  return c;
}

const pad8 = (n: number): number => (n + 7) & ~7;

/** The image of an index's state. */
export function encodeKeptIndex(state: KeptIndexState): Uint8Array<ArrayBuffer> {
  const places: [ArrayKind, number, number][] = [];
  const stats = statColumns(state.notes);
  const kept = state.kept;
  const names: readonly (ArrayName | KeptArrayName)[] = kept ? [...arrayNames, ...keptArrays] : arrayNames;
  const arrayOf = (name: ArrayName | KeptArrayName): KeptArray =>
    name in stats ? stats[name as keyof typeof stats] : kept && name in kept ? kept[name as KeptArrayName] : state[name as StateArrayName];
  let at = 0;
  for (const name of names) {
    const a = arrayOf(name);
    places.push([kindOf(a), at, a.length]);
    at = pad8(at + a.byteLength);
  }
  const facts = new TextEncoder().encode(
    JSON.stringify({
      // The terms themselves stand in the table's characters; only the removed ones are named.
      termCount: state.terms.length,
      removed: state.terms.flatMap((t, id) => (t === null ? [id] : [])),
      nextDocId: state.nextDocId,
      filled: state.filled,
      paths: state.notes.map((n) => n.path),
      strings: state.strings,
      manifest: [state.manifest.priority, state.manifest.suppressed, state.manifest.goal],
      arrays: places,
      ...(kept ? { keptStrings: kept.strings } : {}),
    }),
  );
  const arraysAt = pad8(headerBytes + facts.length);
  const bytes = new Uint8Array(arraysAt + at);
  bytes.set(facts, headerBytes);
  names.forEach((name, k) => {
    const a = arrayOf(name);
    bytes.set(new Uint8Array(a.buffer, a.byteOffset, a.byteLength), arraysAt + places[k][1]);
  });
  const header = new Uint32Array(bytes.buffer, 0, 4);
  header[0] = mark;
  header[1] = keptIndexVersion;
  header[3] = facts.length;
  header[2] = keptChecksum(bytes, headerBytes);
  return bytes;
}

const isStrings = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === "string");
const isCount = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;


/**
 * The state an image holds, its arrays views over the image's bytes (which it then owns); null
 * for bytes that are no whole image of this version, or whose parts do not fit together.
 */
export function decodeKeptIndex(bytes: Uint8Array<ArrayBuffer>): KeptIndexState | null {
  const steps = decodeKeptIndexSteps(bytes);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/** The same as `decodeKeptIndex`, as steps that each read a bounded part of the image. */
export function* decodeKeptIndexSteps(bytes: Uint8Array<ArrayBuffer>): Generator<void, KeptIndexState | null, void> {
  try {
    if (bytes.byteOffset % 8 !== 0 || bytes.length < headerBytes) return null;
    const header = new Uint32Array(bytes.buffer, bytes.byteOffset, 4);
    if (header[0] !== mark || header[1] !== keptIndexVersion) return null;
    const factsLength = header[3];
    if (headerBytes + factsLength > bytes.length || (yield* checksumSteps(bytes, headerBytes)) !== header[2]) return null;
    const v: unknown = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes.subarray(headerBytes, headerBytes + factsLength)));
    if (!v || typeof v !== "object") return null;
    const f = v as Record<string, unknown>;
    if (!isCount(f.termCount) || !Array.isArray(f.removed) || !f.removed.every((id) => isCount(id) && id < (f.termCount as number))) return null;
    if (!isCount(f.nextDocId) || !isCount(f.filled) || !isStrings(f.paths) || !isStrings(f.strings) || !Array.isArray(f.arrays)) return null;
    if (!Array.isArray(f.manifest) || f.manifest.length !== 3) return null;
    const [priority, suppressed, goal] = f.manifest as unknown[];
    if (!isStrings(priority) || !isStrings(suppressed) || typeof goal !== "string") return null;
    // The cache's columns of the notes come after the rest, with their strings, or not at all.
    const withKept = f.keptStrings !== undefined;
    if (withKept && !isStrings(f.keptStrings)) return null;
    const names: readonly (ArrayName | KeptArrayName)[] = withKept ? [...arrayNames, ...keptArrays] : arrayNames;
    if (f.arrays.length !== names.length) return null;
    const arraysAt = bytes.byteOffset + pad8(headerBytes + factsLength);
    const arrays = {} as Record<ArrayName | KeptArrayName, KeptArray>;
    for (let k = 0; k < names.length; k++) {
      const place: unknown = f.arrays[k];
      if (!Array.isArray(place) || place.length !== 3) return null;
      const [kind, offset, length] = place as unknown[];
      if (kind !== "u8" && kind !== "u16" && kind !== "u32" && kind !== "i32" && kind !== "f64") return null;
      if (!isCount(offset) || !isCount(length) || offset % 8 !== 0) return null;
      if (arraysAt + offset + length * widthOf(kind) > bytes.byteOffset + bytes.length) return null;
      arrays[names[k]] = viewOf(kind, bytes.buffer, arraysAt + offset, length);
    }
    // Each term from the table's characters (ASCII, checked below), one slice of them all.
    const termCount = f.termCount;
    const ends = arrays.ends;
    const chars = arrays.chars;
    if (!(ends instanceof Uint32Array) || !(chars instanceof Uint8Array) || ends.length !== termCount + 1 || ends[termCount] > chars.length) return null;
    yield;
    const terms = termsOf(chars, ends, f.removed as number[]);
    if (!terms) return null;
    yield;
    const paths = f.paths;
    const noteCount = paths.length;
    const { ids, noteSizes, mtimes, ctimes, inos } = arrays;
    for (const c of [ids, noteSizes, mtimes, ctimes, inos]) if (c.length !== noteCount) return null;
    if (!(ids instanceof Uint32Array)) return null;
    for (const c of [noteSizes, mtimes, ctimes, inos]) if (!(c instanceof Float64Array)) return null;
    const notes = notesOf(paths, ids, noteSizes as Float64Array, mtimes as Float64Array, ctimes as Float64Array, inos as Float64Array, f.nextDocId);
    if (!notes) return null;
    const state: KeptIndexState = {
      terms,
      nextDocId: f.nextDocId,
      notes,
      strings: f.strings,
      wordCounts: arrays.wordCounts as Uint32Array,
      types: arrays.types as Uint32Array,
      statuses: arrays.statuses as Uint32Array,
      updateds: arrays.updateds as Uint32Array,
      projects: arrays.projects as Uint32Array,
      tagStarts: arrays.tagStarts as Uint32Array,
      tagNames: arrays.tagNames as Uint32Array,
      linkStarts: arrays.linkStarts as Uint32Array,
      linkNames: arrays.linkNames as Uint32Array,
      manifest: { priority, suppressed, goal },
      filled: f.filled,
      hashes: arrays.hashes as Uint32Array,
      slots: arrays.slots as Int32Array,
      chars: arrays.chars as Uint8Array,
      ends: arrays.ends as Uint32Array,
      sorted: arrays.sorted as Uint32Array,
      postings: arrays.postings as Uint8Array,
      starts: arrays.starts as Uint32Array,
      sizes: arrays.sizes as Uint32Array,
      lengths: arrays.lengths as Uint32Array,
      lasts: arrays.lasts as Uint32Array,
    };
    if (withKept) {
      const kept = { strings: f.keptStrings as string[] } as KeptNoteColumns;
      for (const name of keptArrays) {
        const a = arrays[name];
        if (!(name === "awaits" ? a instanceof Uint8Array : a instanceof Uint32Array) || a.length !== noteCount) return null;
        (kept as unknown as Record<KeptArrayName, KeptArray>)[name] = a;
      }
      // Every root and follow-up field one of the strings, every mark 0 or 1.
      const count = kept.strings.length;
      for (const c of [kept.roots, kept.followupTypes, kept.cadences, kept.lastChecked]) if (!allBelow(c, count)) return null;
      if (!allBelow(kept.awaits, 2)) return null;
      state.kept = kept;
    }
    return (yield* fits(state)) ? state : null;
  } catch {
    return null;
  }
}

/** Each term from the table's characters (ASCII, one slice of them all), null for one removed; null where they are no such terms. */
function termsOf(chars: Uint8Array, ends: Uint32Array, removedIds: number[]): (string | null)[] | null {
  const termCount = ends.length - 1;
  const end = ends[termCount];
  for (let i = 0; i < end; i++) if (chars[i] >= 128) return null;
  const all = new TextDecoder("latin1").decode(chars.subarray(0, end));
  const removed = new Set(removedIds);
  const terms: (string | null)[] = new Array<string | null>(termCount);
  for (let t = 0; t < termCount; t++) {
    if (ends[t + 1] < ends[t]) return null;
    terms[t] = removed.has(t) ? null : all.slice(ends[t], ends[t + 1]);
  }
  return terms;
}

/** The notes from their columns, null where a size is no count, a time none, or an id past the ids given. */
function notesOf(
  paths: string[],
  ids: Uint32Array,
  sizes: Float64Array,
  mtimes: Float64Array,
  ctimes: Float64Array,
  inos: Float64Array,
  nextDocId: number,
): KeptNoteFacts[] | null {
  const notes: KeptNoteFacts[] = new Array<KeptNoteFacts>(paths.length);
  for (let k = 0; k < paths.length; k++) {
    const size = sizes[k];
    const ctime = ctimes[k];
    const ino = inos[k];
    if (!isCount(size) || Number.isNaN(mtimes[k]) || ids[k] >= nextDocId) return null;
    notes[k] = { path: paths[k], id: ids[k], size, mtime: mtimes[k], ctime: Number.isNaN(ctime) ? null : ctime, ino: Number.isNaN(ino) ? null : ino };
  }
  return notes;
}

function allBelow(c: Uint32Array | Uint8Array, bound: number): boolean {
  for (let k = 0; k < c.length; k++) if (c[k] >= bound) return false;
  return true;
}

/** Whether the parts of a state fit together: every number names something the state holds. */
function* fits(s: KeptIndexState): Generator<void, boolean, void> {
  if (!tableFits(s)) return false;
  yield;
  const holes = factsFit(s);
  if (!holes) return false;
  // Every list reads whole, as many notes as it tells, each a note the state holds (ascending
  // by their form), the last the one it names.
  const n = s.terms.length;
  for (let t = 0; t < n; ) {
    t = packedListsFit(s.postings, s.starts, s.sizes, s.lengths, s.lasts, holes, t, numbersPerStep);
    if (t < 0) return false;
    if (t < n) yield;
  }
  return true;
}

/** Whether the term table, the term order and the lists' places fit the terms. */
function tableFits(s: KeptIndexState): boolean {
  const n = s.terms.length;
  if (!(s.hashes instanceof Uint32Array) || !(s.slots instanceof Int32Array) || !(s.chars instanceof Uint8Array)) return false;
  if (!(s.ends instanceof Uint32Array) || !(s.sorted instanceof Uint32Array) || !(s.postings instanceof Uint8Array)) return false;
  for (const a of [s.starts, s.sizes, s.lengths, s.lasts]) if (!(a instanceof Uint32Array) || a.length !== n) return false;
  if (s.hashes.length !== n || s.ends.length !== n + 1) return false;
  const slotCount = s.slots.length >> 1;
  if (slotCount < 1 || (slotCount & (slotCount - 1)) !== 0 || 4 * s.filled > s.slots.length || s.filled < n - s.terms.filter((t) => t === null).length) return false;
  if (s.ends[0] !== 0 || s.ends[n] > s.chars.length) return false;
  // The lists packed one after the other in term order, filling the pool exactly.
  let packed = 0;
  for (let t = 0; t < n; t++) {
    if (s.ends[t + 1] < s.ends[t]) return false;
    const term = s.terms[t];
    if (term !== null && term.length !== s.ends[t + 1] - s.ends[t]) return false;
    if (s.starts[t] !== packed) return false;
    packed += s.sizes[t];
    if (term === null && s.lengths[t] !== 0) return false;
    if ((s.lengths[t] === 0) !== (s.sizes[t] === 0)) return false;
  }
  if (packed !== s.postings.length) return false;
  for (let k = 0; k < s.slots.length; k += 2) {
    const v = s.slots[k + 1];
    if (v > n || (v > 0 && s.terms[v - 1] === null)) return false;
  }
  for (const id of s.sorted) if (id >= n || s.terms[id] === null) return false;
  return true;
}

/**
 * Whether the notes' facts fit the strings and each other, and their ids and paths are each
 * one note's: then per id the least id from it on that is no note, else null.
 */
function factsFit(s: KeptIndexState): Uint32Array | null {
  // Per note a word count and four fields, its tags and links runs of the strings' numbers.
  const notes = s.notes.length;
  for (const name of factArrays) if (!(s[name] instanceof Uint32Array)) return null;
  for (const c of [s.wordCounts, s.types, s.statuses, s.updateds, s.projects]) if (c.length !== notes) return null;
  const strings = s.strings.length;
  for (const c of [s.types, s.statuses, s.updateds, s.projects, s.tagNames, s.linkNames]) if (!allBelow(c, strings)) return null;
  for (const [starts, names] of [[s.tagStarts, s.tagNames], [s.linkStarts, s.linkNames]]) {
    if (starts.length !== notes + 1 || starts[0] !== 0 || starts[notes] !== names.length) return null;
    for (let k = 0; k < notes; k++) if (starts[k + 1] < starts[k]) return null;
  }
  const isNote = new Uint8Array(s.nextDocId);
  const paths = new Set<string>();
  for (const note of s.notes) {
    if (isNote[note.id] || paths.has(note.path)) return null;
    isNote[note.id] = 1;
    paths.add(note.path);
  }
  // Per id the least id from it on that is no note.
  const holes = new Uint32Array(s.nextDocId);
  for (let d = s.nextDocId - 1, hole = s.nextDocId; d >= 0; d--) holes[d] = hole = isNote[d] === 1 ? hole : d;
  return holes;
}
