// The notebook snapshot kept across runs, in the application-data folder: each note's stat
// and text as the snapshot last held them, so that a start reads again only the notes whose
// stat differs. A manifest ("notebook-cache.json") names the version, the roots and the note
// files ("notebook-cache-<digest>.jsonl"), each with the SHA-256 digest and length of its
// bytes; every file is written whole (a temporary file renamed over it), owner read and write
// only, and the manifest last. A cache that is damaged, edited, of another version or that
// any check fails is ignored as a whole: the start then reads every note.
//
// A note file holds on its first line the terms its notes' index forms name by number (a
// JSON string, one space between terms), then per note a line of JSON with its stat, the
// byte lengths of its terms and its text, and the rest of its index form. The terms (as
// `numberedTerms` writes them) and texts of a note file's notes are in a texts file of their
// own beside it, in the same order, each note's terms, text and a line end. The index's image
// holds the notes as well (where each one's terms and text lie, its root and facts, beside the
// index's own columns): a start with it needs only the image and the first texts for its
// first screen, and brings the texts files in after it, each note file beside its texts file,
// checked there (`KeptTextFile`; a read of a text whose file is not in waits for it); a start
// without the image takes its notes from the note files' lines and waits for every texts
// file before it indexes. A small file of first texts (the texts of the notes best scored when the cache
// was written, which the first screen's lists look into) comes with the note files. The
// digest is taken over the raw bytes by the page's native digest (while the notes are taken
// in, and checked before any is trusted), and each text is decoded on its own from its
// bytes: a note's text then comes out as a read of that note alone would give it (a text in
// one byte per character stays so, however the rest of its file is written), and the index
// built from it costs what one built from fresh reads does. The terms are read by the index
// from the file's bytes as they are.
import { fs, path, readKeptFile, toBase64 } from "../host";
import type { IndexedForm } from "./indexedForms";
import { decodeKeptIndexSteps, encodeKeptIndex, type KeptIndexState, type KeptNoteColumns } from "./keptIndex";
import { factsOfText, keptFactsOf, setKeptFacts, setKeptFactsSource, type NoteFacts } from "./keptFacts";
import { noteFileScore, parseFrontmatter, type NoteMeta } from "./grammar";
import { bytesOfKeptFile, exactTextLength, keptAtOf, KeptTextFile, keptNote, keptPlaceOf, textLengthOf, withTextOf } from "./keptText";
import { bytesDigest } from "./noteExpect";
import { forgetIndexedForm, indexedFormFor, indexedFormOf, indexedFormVersion, isIndexTerm, KeptTerms, numberedTerms, setIndexedForm } from "./notebookIndex";
import type { NumberedTerms } from "./indexedForms";
import { longSliceBudgetMs, pageTurn, sliceClock } from "./slices";
import { dropKeptAhead, rememberKeptAhead, takeKeptAhead } from "./keptAhead";

export const snapshotCacheVersion = 8;
export const snapshotCacheManifest = "notebook-cache.json";
const notesPrefix = "notebook-cache-";
const notesSuffix = ".jsonl";
/**
 * Text per note file, about: a change of one note rewrites one such file, and each file
 * comes to the page in one message of the host's (a megabyte keeps the host's part of it
 * short enough that the window goes on drawing between two).
 */
const defaultChunkChars = 1024 * 1024;
let chunkChars = defaultChunkChars;

/** Sets the text per note file (tests, to see several files on a small notebook); null goes back to the default. */
export function setSnapshotCacheChunkChars(chars: number | null): void {
  chunkChars = chars ?? defaultChunkChars;
}

/** The files of the cache, by name, in one folder. */
export interface SnapshotCacheIo {
  /** The bytes of the named files, null for one that is missing or unreadable. */
  read(names: readonly string[]): Promise<(Uint8Array<ArrayBuffer> | null)[]>;
  /** Writes a whole file atomically (as UTF-8), owner read and write only. */
  write(name: string, text: string): Promise<void>;
  remove(name: string): Promise<void>;
  /** The names of the files in the folder. */
  list(): Promise<string[]>;
  /** Told when a load of the cache has ended (what it read ahead for the load is let go). */
  loadEnded?(): void;
  /** Told, once a save has written the manifest, the files a start reads before its first screen. */
  firstFilesAre?(names: readonly string[]): void;
}

/** A note as the cache keeps it. */
export interface CachedNote {
  path: string;
  /** Its file's name (the last part of its path), as the snapshot's notes hold it. */
  name?: string;
  root: string;
  size: number;
  mtime: number;
  ctime?: number;
  ino?: number;
  text: string;
}

/** A file the manifest names, with the SHA-256 digest and length of its bytes. */
interface FileEntry {
  file: string;
  digest: string;
  bytes: number;
}

interface Manifest {
  version: number;
  /** The version of the notes' index forms. */
  index: number;
  roots: string[];
  /** The note files, each with the texts file of its notes. */
  chunks: (FileEntry & { count: number; texts: FileEntry })[];
  /** The first texts: per note a line of JSON (its path and its text's length in bytes), its text and a line end. */
  first?: FileEntry & { count: number };
  /**
   * The index's kept state, when one was kept: the image's length, and the files that hold it
   * in order, each a part of it (one JSON string of the part's base64, and a line end).
   */
  image?: { bytes: number; parts: { file: string; digest: string; bytes: number }[] };
}

/** Per map of cached notes: the index state kept with them, when one was. */
const keptIndexOfNotes = new WeakMap<object, KeptIndexState>();

/**
 * The texts files of a load of the cache: brought in (a few at a time) once `start` is
 * called, a file asked for by a read ahead of the rest (`KeptTextFile.hurry`); `done`
 * resolves once every one has arrived or been lost.
 */
export interface KeptTextsLoad {
  readonly files: readonly KeptTextFile[];
  start(): void;
  readonly done: Promise<void>;
}

const textsOfNotes = new WeakMap<object, KeptTextsLoad>();

/** The texts files the cached notes' texts lie in (absent for notes with every text in). */
export function keptTextsOf(notes: Map<string, CachedNote>): KeptTextsLoad | undefined {
  return textsOfNotes.get(notes);
}

/** Lets go of the index state kept with the cached notes (it is taken back once). */
export function forgetKeptIndex(notes: Map<string, CachedNote>): void {
  keptIndexOfNotes.delete(notes);
}

/** The index state kept with the cached notes (its notes' texts among them, by path and stat). */
export function keptIndexOf(notes: Map<string, CachedNote>): KeptIndexState | undefined {
  return keptIndexOfNotes.get(notes);
}

/**
 * The image's bytes per file (a multiple of three, so that each part's base64 stands alone):
 * each comes to the page in one message of the host's, small enough that the window goes on
 * drawing between two.
 */
const defaultImagePartBytes = 3 * 256 * 1024;
let imagePartBytes = defaultImagePartBytes;

/** Sets the image's bytes per file (tests, to see several on a small notebook; a multiple of three); null goes back to the default. */
export function setKeptImagePartBytes(bytes: number | null): void {
  imagePartBytes = bytes ?? defaultImagePartBytes;
}

/** A part of the image as the file that keeps it holds it: one JSON string of its base64, and a line end. */
function imagePartText(part: Uint8Array): string {
  return `"${toBase64(part)}"\n`;
}

/**
 * The largest image kept (in bytes): a start holds it whole while it checks it, beside the
 * notes' files; past it, a start takes the notes in from their kept forms instead.
 */
const defaultMaxImageBytes = 48 * 1024 * 1024;
let maxImageBytes = defaultMaxImageBytes;

/** Sets the largest image file kept (tests); null goes back to the default. */
export function setKeptImageBytes(bytes: number | null): void {
  maxImageBytes = bytes ?? defaultMaxImageBytes;
}

/** Base64 characters one step of an image's decoding takes (a multiple of four). */
const base64PerStep = 1 << 20;

/** Per byte: its value as a base64 digit, or 255 for a byte that is none. */
const base64Values = (() => {
  const values = new Uint8Array(256).fill(255);
  const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < 64; i++) values[digits.charCodeAt(i)] = i;
  return values;
})();

/**
 * Decodes base64 digits given as their ASCII bytes (a multiple of four, the last four maybe
 * padded with "=") into `out` from `at` on; the bytes written, or -1 where they are no such
 * digits or do not fit. Straight from the bytes: no string of them is made, and no array of
 * the bytes decoded beside `out` (in the web view as fast as its own decoder, which would
 * need both).
 */
export function base64Into(codes: Uint8Array, out: Uint8Array, at: number): number {
  const n = codes.length;
  if (n % 4 !== 0) return -1;
  if (n === 0) return 0;
  const v = base64Values;
  const pad = codes[n - 1] === 61 ? (codes[n - 2] === 61 ? 2 : 1) : 0;
  const whole = pad === 0 ? n : n - 4;
  const written = (n / 4) * 3 - pad;
  if (at < 0 || at + written > out.length) return -1;
  let o = at;
  // A byte that is no digit has its value's two high bits set, and they stay in `bad`.
  let bad = 0;
  for (let i = 0; i < whole; i += 4) {
    const a = v[codes[i]];
    const b = v[codes[i + 1]];
    const c = v[codes[i + 2]];
    const d = v[codes[i + 3]];
    bad |= a | b | c | d;
    const w = (a << 18) | (b << 12) | (c << 6) | d;
    out[o] = w >> 16;
    out[o + 1] = w >> 8;
    out[o + 2] = w;
    o += 3;
  }
  if (pad > 0) {
    const a = v[codes[whole]];
    const b = v[codes[whole + 1]];
    const c = pad === 1 ? v[codes[whole + 2]] : 0;
    bad |= a | b | c;
    out[o++] = (a << 2) | (b >> 4);
    if (pad === 1) out[o++] = (b << 4) | (c >> 2);
  }
  return (bad & 0xc0) !== 0 ? -1 : o - at;
}

/**
 * Decodes a part's file into `out` from `offset` on, a piece a step; false when the file is
 * not of that shape or does not fill exactly `length` bytes.
 */
function* imagePartInto(bytes: Uint8Array, out: Uint8Array, offset: number, length: number): Generator<void, boolean, void> {
  const n = bytes.length;
  if (n < 3 || bytes[0] !== 34 || bytes[n - 2] !== 34 || bytes[n - 1] !== 10) return false;
  const codes = bytes.subarray(1, n - 2);
  if (codes.length % 4 !== 0 || offset + length > out.length) return false;
  const into = out.subarray(0, offset + length);
  let at = offset;
  for (let k = 0; k < codes.length; k += base64PerStep) {
    const written = base64Into(codes.subarray(k, k + base64PerStep), into, at);
    if (written < 0) return false;
    at += written;
    yield;
  }
  return at === offset + length;
}

/**
 * Runs steps in long slices with page turns between; answers what they return (null once
 * `abandoned` says so). Work taken in pieces (each part of the image as it comes) shares one
 * `slice`: a piece that comes in at once (its file in already) goes on the slice the one
 * before began.
 */
async function inSlices<T>(steps: Generator<void, T, void>, abandoned: () => boolean = () => false, slice = sliceClock(longSliceBudgetMs)): Promise<T | null> {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
    if (slice.due()) {
      await pageTurn();
      if (abandoned()) return null;
      slice.restart();
    }
  }
}

type ChunkEntry = Manifest["chunks"][number];
/** A file of the cache this run has checked or written: a note file (with its texts file), a part of the image or the first texts. */
type TrustedEntry = FileEntry & { count?: number; texts?: FileEntry };

/** Per set of cache files: the files this run has checked or written itself (a file is never trusted by its name alone). */
const trusted = new WeakMap<SnapshotCacheIo, Map<string, TrustedEntry>>();

/**
 * A note's line in a note file: the file, and where its terms and text lie in that file's
 * texts; for a note taken from the index's image, its row there (its fields and facts told
 * from the image's columns).
 */
interface NoteLine {
  file: string;
  termsAt: number;
  termBytes: number;
  textBytes: number;
  rows?: KeptRows;
  row?: number;
}

/**
 * The columns of an image the notes taken from it tell their frontmatter fields and facts
 * from, copied out of the image's bytes (so that the notes do not hold the whole image).
 */
class KeptRows {
  readonly strings: readonly string[];
  readonly types: Uint32Array;
  readonly statuses: Uint32Array;
  readonly updateds: Uint32Array;
  readonly projects: Uint32Array;
  readonly tagStarts: Uint32Array;
  readonly tagNames: Uint32Array;
  readonly keptStrings: readonly string[];
  readonly followupTypes: Uint32Array;
  readonly cadences: Uint32Array;
  readonly lastChecked: Uint32Array;
  readonly awaits: Uint8Array;
  /** Per row its note file (by its place among `fileNames`) and where its terms and text lie in that file's texts. */
  private readonly fileNames: readonly string[];
  private readonly files: Uint32Array;
  private readonly termsAt: Uint32Array;
  private readonly termBytes: Uint32Array;
  private readonly textBytes: Uint32Array;
  /** Each row's fields once told (`metaOnce`). */
  private readonly metas: (NoteMeta | undefined)[];
  constructor(s: KeptIndexState, c: KeptNoteColumns, fileNames: readonly string[]) {
    this.strings = s.strings;
    this.types = s.types.slice();
    this.statuses = s.statuses.slice();
    this.updateds = s.updateds.slice();
    this.projects = s.projects.slice();
    this.tagStarts = s.tagStarts.slice();
    this.tagNames = s.tagNames.slice();
    this.keptStrings = c.strings;
    this.followupTypes = c.followupTypes.slice();
    this.cadences = c.cadences.slice();
    this.lastChecked = c.lastChecked.slice();
    this.awaits = c.awaits.slice();
    this.fileNames = fileNames;
    this.files = c.files.slice();
    this.termsAt = c.termsAt.slice();
    this.termBytes = c.termBytes.slice();
    this.textBytes = c.textBytes.slice();
    this.metas = new Array<NoteMeta | undefined>(s.notes.length).fill(undefined);
  }

  /** The line of the row's note as it was loaded. */
  line(k: number): NoteLine {
    return { file: this.fileNames[this.files[k]], termsAt: this.termsAt[k], termBytes: this.termBytes[k], textBytes: this.textBytes[k], rows: this, row: k };
  }

  /** The row's fields, told once and then the same object (as a note's parsed fields are). */
  metaOnce(k: number): NoteMeta {
    return (this.metas[k] ??= this.meta(k));
  }

  meta(k: number): NoteMeta {
    const s = this.strings;
    const tags: string[] = [];
    for (let t = this.tagStarts[k]; t < this.tagStarts[k + 1]; t++) tags.push(s[this.tagNames[t]]);
    return { type: s[this.types[k]], status: s[this.statuses[k]], updated: s[this.updateds[k]], project: s[this.projects[k]], tags };
  }

  facts(k: number): NoteFacts {
    const s = this.keptStrings;
    return { followup: { type: s[this.followupTypes[k]], cadence: s[this.cadences[k]], lastChecked: s[this.lastChecked[k]] }, awaitsId: this.awaits[k] === 1 };
  }
}

/**
 * The note file a note (one of the same fields) was last loaded from or written to, with where
 * its texts lie there; a note taken from the image and not written since keeps its row itself
 * (`keptPlaceOf`), and its line is told from there (`lineOf`).
 */
const lineOfNote = new WeakMap<object, NoteLine>();

/** The note's line: the one kept for it, else the one of its row in the image it was taken from. */
function lineOf(note: object): NoteLine | undefined {
  const line = lineOfNote.get(note);
  if (line !== undefined) return line;
  const rows = keptPlaceOf(note);
  return rows instanceof KeptRows ? rows.line(keptAtOf(note)) : undefined;
}

/**
 * What `tell` gives of the image's row a note's fields and facts are told from (the row kept
 * with its line, else the one it was taken from), or undefined for a note of no such row.
 */
function atRow<T>(note: object, tell: (rows: KeptRows, row: number) => T): T | undefined {
  const line = lineOfNote.get(note);
  if (line !== undefined) return line.rows ? tell(line.rows, line.row!) : undefined;
  const rows = keptPlaceOf(note);
  return rows instanceof KeptRows ? tell(rows, keptAtOf(note)) : undefined;
}

const rowMeta = (rows: KeptRows, row: number): NoteMeta => rows.meta(row);
const rowMetaOnce = (rows: KeptRows, row: number): NoteMeta => rows.metaOnce(row);
const rowFacts = (rows: KeptRows, row: number): NoteFacts => rows.facts(row);
const aRow = (): true => true;

/** The frontmatter fields of the note's text as the cache kept them (the image's, or its kept form's), when it did: an object of the caller's own. */
export function keptMetaOf(note: object): NoteMeta | undefined {
  const fromRow = atRow(note, rowMeta);
  if (fromRow) return fromRow;
  const meta = indexedFormFor(note, note as CachedNote)?.meta;
  return meta && { ...meta, tags: meta.tags.slice() };
}

/**
 * The frontmatter fields of a note taken from the index's image, told from its row there
 * when first asked for (the same object at each ask); undefined for any other note. A start
 * takes in every note without making their fields, nor keeping them by note.
 */
export function keptRowMetaOf(note: object): NoteMeta | undefined {
  return atRow(note, rowMetaOnce);
}

/** Whether the note's frontmatter fields are told from its row in the index's image (`keptRowMetaOf`). */
export function keptRowMetaHeld(note: object): boolean {
  return atRow(note, aRow) === true;
}

// The facts of a note taken from the image are told from its row there.
setKeptFactsSource((note) => atRow(note, rowFacts));

/** The first texts' file a note's text was last loaded from or written to, in the place it had there. */
const firstOfNote = new WeakMap<object, { file: string; at: number }>();

/** Lets a note made from a cached one stand for it (the same fields, so the same line). */
export function sameLineAs(note: object, cached: CachedNote): void {
  const line = lineOf(cached);
  if (line !== undefined) lineOfNote.set(note, line);
  const first = firstOfNote.get(cached);
  if (first !== undefined) firstOfNote.set(note, first);
  const form = indexedFormFor(cached, cached);
  if (form !== undefined) {
    setIndexedForm(note, form);
    forgetIndexedForm(cached);
  }
}

const utf8 = new TextEncoder();

/** The length of the text in UTF-8, as TextEncoder writes it (a lone surrogate as U+FFFD). */
function utf8Length(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 2;
      i++;
    } else n += 2;
  }
  return n;
}

/**
 * The note's line in its file (stat, lengths, the index form's fields), and its terms by
 * their numbers in the file's terms (the file's first line), which `terms` gathers, for its
 * texts file.
 */
function recordOf(note: CachedNote, terms: Map<string, number>): { record: string; numbered: string; textBytes: number; facts: NoteFacts } {
  const known = indexedFormFor(note, note.text);
  const form = known && !known.numbered ? known : indexedFormOf(note.text);
  const pairs: number[] = [];
  const named = form.terms === "" ? [] : form.terms.split(" ");
  for (const part of named) {
    const colon = part.indexOf(":");
    const term = colon < 0 ? part : part.slice(0, colon);
    let n = terms.get(term);
    if (n === undefined) terms.set(term, (n = terms.size));
    pairs.push(n, colon < 0 ? 1 : Number(part.slice(colon + 1)));
  }
  const numbered = numberedTerms(pairs);
  const { type, status, updated, project, tags } = form.meta;
  const facts = keptFactsOf(note) ?? factsOfText(note.text);
  const { followup } = facts;
  const textBytes = utf8Length(note.text);
  const line = JSON.stringify([
    note.path, note.root, note.size, note.mtime, note.ctime ?? null, note.ino ?? null,
    numbered.length, textBytes, type, status, updated, project, tags, form.outlinks,
    [followup.type, followup.cadence, followup.lastChecked, facts.awaitsId],
  ]);
  return { record: `${line}\n`, numbered, textBytes, facts };
}

/**
 * A note file's terms, from its first line: each one a text could give, and none twice. They
 * are told only once a kept form of the file is taken (a start whose index comes back whole
 * takes few, often none): a line not of that shape then tells no terms, so that every form of
 * the file is passed over for its note's text (as any form its text could not give is), and
 * `failed` is called (the file is no longer trusted, and the next save writes it anew).
 */
function termsOf(line: Uint8Array, failed: () => void): KeptTerms {
  const told = (): readonly string[] | null => {
    const v: unknown = JSON.parse(lineDecoder.decode(line));
    if (typeof v !== "string") return null;
    const terms = v === "" ? [] : v.split(" ");
    const seen = new Set<string>();
    for (const term of terms) {
      if (!isIndexTerm(term) || seen.has(term)) return null;
      seen.add(term);
    }
    return terms;
  };
  return new KeptTerms(() => {
    let terms: readonly string[] | null = null;
    try {
      terms = told();
    } catch {
      // (Not JSON, or not UTF-8.)
    }
    if (terms === null) failed();
    return terms ?? [];
  });
}

const isStrings = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === "string");

function bucketOf(path: string, buckets: number): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < path.length; i++) h = Math.imul(h ^ path.charCodeAt(i), 0x01000193);
  return (h >>> 0) & (buckets - 1);
}

/**
 * Lets go of the note's kept form when its terms are in a texts file not in yet (a note whose
 * text came with the first texts): the index then takes the note from its text, as a build would.
 */
export function forgetFormNotIn(note: object): void {
  try {
    const form = indexedFormFor(note, note as CachedNote);
    if (form?.numbered instanceof TermsInFile && form.numbered.file.bytes === null) forgetIndexedForm(note);
  } catch {
    // A form whose own text cannot be told yet serves no one.
    forgetIndexedForm(note);
  }
}

/** A kept form's terms in its texts file: read (by the index) only once the file is in. */
class TermsInFile implements NumberedTerms {
  constructor(
    readonly dict: KeptTerms,
    readonly file: KeptTextFile,
    readonly start: number,
    readonly end: number,
  ) {}

  get bytes(): Uint8Array {
    return bytesOfKeptFile(this.file);
  }
}

/** A note's line in its file, from `from` to `end`; null when it is not of that shape. */
function noteAt(
  bytes: Uint8Array,
  from: number,
  end: number,
  roots: ReadonlySet<string>,
  dict: KeptTerms,
  texts: { file: KeptTextFile; name: string; at: number },
): { note: CachedNote; next: number } | null {
  const v: unknown = JSON.parse(lineDecoder.decode(bytes.subarray(from, end)));
  if (!Array.isArray(v) || v.length !== 15) return null;
  const [p, root, size, mtime, ctime, ino, termBytes, textBytes, type, status, updated, project, tags, outlinks, facts] = v as unknown[];
  if (typeof p !== "string" || typeof root !== "string") return null;
  if (!roots.has(root) || !p.startsWith(`${root}/`)) return null;
  if (typeof size !== "number" || size < 0 || typeof mtime !== "number" || !Number.isFinite(mtime)) return null;
  if ((ctime !== null && typeof ctime !== "number") || (ino !== null && typeof ino !== "number")) return null;
  if (!Number.isSafeInteger(termBytes) || !Number.isSafeInteger(textBytes) || (termBytes as number) < 0 || (textBytes as number) < 0) return null;
  if (typeof type !== "string" || typeof status !== "string" || typeof updated !== "string" || typeof project !== "string") return null;
  if (!isStrings(tags) || !isStrings(outlinks)) return null;
  if (!Array.isArray(facts) || facts.length !== 4 || !isStrings(facts.slice(0, 3)) || typeof facts[3] !== "boolean") return null;
  // The terms and the text stay as their bytes until they are read, in its texts file (whose
  // bytes are set only once its digest is checked; `withFirstText` moves a text the first
  // texts hold there).
  const termsAt = texts.at;
  const textAt = termsAt + (termBytes as number);
  texts.at = textAt + (textBytes as number) + 1;
  // The fields in the order a snapshot's note holds them, so that the note can stand as one.
  const note: CachedNote = keptNote(p, nameOf(p), root, size, mtime, texts.file, textAt, textAt + (textBytes as number), textDecoder);
  if (typeof ctime === "number") note.ctime = ctime;
  if (typeof ino === "number") note.ino = ino;
  const numbered = new TermsInFile(dict, texts.file, termsAt, textAt);
  const form = withTextOf({ meta: { type, status, updated, project, tags }, outlinks, terms: "", numbered }, note);
  setIndexedForm(note, form as IndexedForm);
  setKeptFacts(note, { followup: { type: facts[0] as string, cadence: facts[1] as string, lastChecked: facts[2] as string }, awaitsId: facts[3] as boolean });
  lineOfNote.set(note, { file: texts.name, termsAt, termBytes: termBytes as number, textBytes: textBytes as number });
  return { note, next: end + 1 };
}

/**
 * The note with its text in the first texts, where they hold one of its length: a note of the
 * same fields, kept form and facts (the form's terms still in the texts file).
 */
function withFirstText(note: CachedNote, place: { file: KeptTextFile; start: number; end: number }): CachedNote {
  if (place.end - place.start !== textLengthOf(note)) return note;
  const moved: CachedNote = keptNote(note.path, note.name!, note.root, note.size, note.mtime, place.file, place.start, place.end, textDecoder);
  if (note.ctime !== undefined) moved.ctime = note.ctime;
  if (note.ino !== undefined) moved.ino = note.ino;
  const form = indexedFormFor(note, note);
  if (form !== undefined) {
    const { meta, outlinks, terms, numbered } = form;
    setIndexedForm(moved, withTextOf({ meta, outlinks, terms, numbered }, moved) as IndexedForm);
    forgetIndexedForm(note);
  }
  const facts = keptFactsOf(note);
  if (facts !== undefined) setKeptFacts(moved, facts);
  const line = lineOf(note);
  if (line !== undefined) lineOfNote.set(moved, line);
  return moved;
}

/** Each line (a note's, the terms') and each text decoded on its own, strictly; a text keeps a leading byte-order mark. */
const lineDecoder = new TextDecoder("utf-8", { fatal: true });
const textDecoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

const digestPattern = /^[0-9a-f]{64}$/;

function parseManifest(text: string): Manifest | null {
  const v: unknown = JSON.parse(text);
  if (!v || typeof v !== "object") return null;
  const m = v as Partial<Manifest>;
  if (m.version !== snapshotCacheVersion || m.index !== indexedFormVersion || !Array.isArray(m.roots) || !Array.isArray(m.chunks)) return null;
  if (!m.roots.every((r) => typeof r === "string")) return null;
  // Each file named once.
  const files = new Set<string>();
  const isFile = (f: Partial<FileEntry> | undefined): boolean => {
    if (!f || typeof f.file !== "string" || typeof f.digest !== "string" || !Number.isSafeInteger(f.bytes)) return false;
    if (!digestPattern.test(f.digest) || f.file !== fileFor(f.digest) || files.has(f.file)) return false;
    files.add(f.file);
    return true;
  };
  for (const c of m.chunks) {
    if (!c || typeof c.count !== "number" || !isFile(c) || !isFile(c.texts)) return null;
  }
  if (m.first !== undefined && (!isFile(m.first) || !Number.isSafeInteger(m.first.count))) return null;
  const image = m.image;
  if (image !== undefined) {
    if (!image || !Number.isSafeInteger(image.bytes) || image.bytes < 0 || !Array.isArray(image.parts)) return null;
    for (const part of image.parts) if (!isFile(part)) return null;
    if (image.parts.length !== Math.ceil(image.bytes / imagePartBytes)) return null;
  }
  return m as Manifest;
}

/**
 * How many of the start's files (the note files, and apart from them the image's parts) are
 * asked for at a time: enough that the host reads and encodes the next ones while the page
 * takes in those before (each answer costs a round of both processes' main threads, about
 * 5 ms for a note file asked alone), few enough that its answers leave the window time to draw.
 */
const filesInFlight = 16;
/** How many texts files a read waits for are asked for at a time (each about a megabyte). */
const textsInFlight = 16;
/** How many texts files are asked for at a time behind the first screen, none of them waited for. */
const textsInFlightBehind = 2;

const fileFor = (digest: string): string => `${notesPrefix}${digest.slice(0, 16)}${notesSuffix}`;

/** The first texts' file: each note's text by path, where it lies in the file; null when it is not of that shape. */
function firstTextsOf(bytes: Uint8Array, file: KeptTextFile, count: number): Map<string, { file: KeptTextFile; start: number; end: number }> | null {
  const out = new Map<string, { file: KeptTextFile; start: number; end: number }>();
  for (let from = 0; from < bytes.length; ) {
    const end = bytes.indexOf(10, from);
    if (end < 0) return null;
    const v: unknown = JSON.parse(lineDecoder.decode(bytes.subarray(from, end)));
    if (!Array.isArray(v) || v.length !== 2 || typeof v[0] !== "string" || !Number.isSafeInteger(v[1]) || v[1] < 0 || out.has(v[0])) return null;
    const start = end + 1;
    const textEnd = start + (v[1] as number);
    if (textEnd >= bytes.length || bytes[textEnd] !== 10) return null;
    out.set(v[0], { file, start, end: textEnd });
    from = textEnd + 1;
  }
  return out.size === count ? out : null;
}

/**
 * The cache's notes as the image holds them (beside the index, in its notes' order): each
 * one's stat from the index's columns, its root, texts and facts from the cache's own, its
 * frontmatter fields from the index's; null when any does not fit the manifest (a root it
 * does not name, a file it does not have, texts that do not fill their file exactly, one note
 * after another, as many as it tells).
 */
function* notesOfImage(
  state: KeptIndexState,
  c: KeptNoteColumns,
  manifest: Manifest,
  roots: ReadonlySet<string>,
  textFiles: readonly KeptTextFile[],
  needed: ((note: CachedNote) => boolean) | undefined,
): Generator<void, Map<string, CachedNote> | null, void> {
  const n = state.notes.length;
  const chunks = manifest.chunks;
  // Per note file, its notes by where their texts start: each one's texts begin where the
  // one before ends, the first at 0, the last ending with the file. (The notes mostly come in
  // that order already: one pass; else they are sorted first.)
  const counts = new Uint32Array(chunks.length);
  const ends = new Float64Array(chunks.length);
  const tiles = (order: Iterable<number>): boolean => {
    counts.fill(0);
    ends.fill(0);
    for (const k of order) {
      const f = c.files[k];
      if (f >= chunks.length || c.termsAt[k] !== ends[f]) return false;
      ends[f] += c.termBytes[k] + c.textBytes[k] + 1;
      counts[f]++;
    }
    for (let f = 0; f < chunks.length; f++) if (counts[f] !== chunks[f].count || ends[f] !== chunks[f].texts.bytes) return false;
    return true;
  };
  const inOrder = new Uint32Array(n);
  for (let k = 0; k < n; k++) inOrder[k] = k;
  if (!tiles(inOrder)) {
    yield;
    if (c.files.some((f) => f >= chunks.length)) return null;
    const sorted = inOrder.sort((a, b) => c.files[a] - c.files[b] || c.termsAt[a] - c.termsAt[b]);
    if (!tiles(sorted)) return null;
  }
  yield;
  const rows = new KeptRows(state, c, chunks.map((chunk) => chunk.file));
  const out = new Map<string, CachedNote>();
  for (let k = 0; k < n; k++) {
    const facts = state.notes[k];
    const path = facts.path;
    const root = c.strings[c.roots[k]];
    if (!roots.has(root) || !path.startsWith(`${root}/`)) return null;
    const f = c.files[k];
    const textAt = c.termsAt[k] + c.termBytes[k];
    // Its line, fields and facts told from its row when asked for.
    const note: CachedNote = keptNote(path, nameOf(path), root, facts.size, facts.mtime, textFiles[f], textAt, textAt + c.textBytes[k], textDecoder, rows, k);
    if (facts.ctime !== null) note.ctime = facts.ctime;
    if (facts.ino !== null) note.ino = facts.ino;
    out.set(path, note);
    if (needed?.(note)) textFiles[f].hurry();
    if ((k & 1023) === 1023) yield;
  }
  return out;
}

/**
 * The index's image from its parts' files (`part` answers each once its digest and length are
 * checked, null for one that fails), then its state; null when any of it fails. Stops,
 * answering null, once `abandoned` says the load it is part of has failed.
 */
async function takeImage(
  entry: NonNullable<Manifest["image"]>,
  part: (k: number) => Promise<Uint8Array<ArrayBuffer> | null>,
  abandoned: () => boolean,
  slice: { due(): boolean; restart(): void },
): Promise<KeptIndexState | null> {
  const image = new Uint8Array(entry.bytes);
  for (let k = 0; k < entry.parts.length; k++) {
    const bytes = await part(k);
    if (abandoned() || !bytes) return null;
    const length = Math.min(imagePartBytes, entry.bytes - k * imagePartBytes);
    if (!(await inSlices(imagePartInto(bytes, image, k * imagePartBytes, length), abandoned, slice))) return null;
  }
  return abandoned() ? null : inSlices(decodeKeptIndexSteps(image), abandoned, slice);
}

/**
 * The cache's notes by path, or null when there is none or any part of it fails a check.
 * `fetched` is called once every note file's bytes are in. The notes' texts lie in files
 * not yet asked for (`keptTextsOf`): a read of one before its file is in throws; the files
 * of the notes `needed` names are asked for as soon as those notes are taken in.
 */
export async function loadSnapshotCache(io: SnapshotCacheIo, fetched?: () => void, needed?: (note: CachedNote) => boolean): Promise<Map<string, CachedNote> | null> {
  const load = { failed: false };
  try {
    const out = await loadCache(io, fetched, needed, load);
    // (What still runs beside it stops.)
    if (!out) load.failed = true;
    return out;
  } finally {
    io.loadEnded?.();
  }
}

async function loadCache(
  io: SnapshotCacheIo,
  fetched: (() => void) | undefined,
  needed: ((note: CachedNote) => boolean) | undefined,
  load: { failed: boolean },
): Promise<Map<string, CachedNote> | null> {
  trusted.delete(io);
  try {
    const [manifestBytes] = await io.read([snapshotCacheManifest]);
    if (!manifestBytes) return null;
    const manifest = parseManifest(new TextDecoder("utf-8", { fatal: true }).decode(manifestBytes));
    if (!manifest) return null;
    const roots = new Set(manifest.roots);
    // The first texts, asked for before the rest.
    const firstEntry = manifest.first;
    const firstAsked = firstEntry ? io.read([firstEntry.file]).then(([bytes]) => bytes ?? null) : null;
    firstAsked?.catch(() => undefined);
    // The index's image, its parts asked for first, a few at a time, and taken in as they come
    // while the notes' files arrive (its checks fill the page's waits for them).
    const imageEntry = manifest.image;
    const partsAsked: (Promise<Uint8Array<ArrayBuffer> | null> | undefined)[] = [];
    const askPart = (k: number): void => {
      if (!imageEntry || k >= imageEntry.parts.length || partsAsked[k]) return;
      const entry = imageEntry.parts[k];
      const file = io.read([entry.file]).then(([bytes]) => bytes ?? null);
      // Its digest taken as it comes, beside the page's own work; the part is no more than
      // its bytes until it is checked.
      const checked = file.then(async (bytes) => (bytes && bytes.length === entry.bytes && (await bytesDigest(bytes)) === entry.digest ? bytes : null));
      checked.catch(() => undefined);
      partsAsked[k] = checked;
      void file.then(() => askPart(k + filesInFlight), () => undefined);
    };
    for (let k = 0; k < filesInFlight; k++) askPart(k);
    // One slice over the image's parts, its checks and its notes taken in: parts already in
    // come one after another without a turn of their own.
    const slice = sliceClock(longSliceBudgetMs);
    const imageTaken = imageEntry ? takeImage(imageEntry, (k) => (askPart(k), partsAsked[k]!), () => load.failed, slice) : Promise.resolve(undefined);
    imageTaken.catch(() => undefined);
    // The files asked for a few at a time, in order, each one's digest taken as it comes (the
    // page's digest runs beside its own work) while the notes of those before are taken in;
    // none is trusted before its digest is checked.
    const asked: (Promise<Uint8Array<ArrayBuffer> | null> | undefined)[] = [];
    const digests: (Promise<string | null> | undefined)[] = [];
    const ask = (k: number): void => {
      if (k >= manifest.chunks.length || asked[k]) return;
      const file = io.read([manifest.chunks[k].file]).then(([bytes]) => bytes ?? null);
      const digest = file.then((bytes) => (bytes && bytes.length === manifest.chunks[k].bytes ? bytesDigest(bytes) : null));
      file.catch(() => undefined);
      digest.catch(() => undefined);
      asked[k] = file;
      digests[k] = digest;
      // The next one once this one is in.
      void file.then(() => ask(k + filesInFlight), () => undefined);
    };
    // With the image, the note files are not read before the first screen: the image holds
    // their notes as well, and they are checked as the texts come in behind it.
    if (!imageEntry) for (let k = 0; k < filesInFlight; k++) ask(k);
    if (fetched && imageEntry) {
      const waitParts = async () => {
        for (let k = 0; k < imageEntry.parts.length; k++) await partsAsked[k];
      };
      void waitParts().then(fetched, () => undefined);
    } else if (fetched) {
      const last = manifest.chunks.length - 1;
      // Files are asked for in order: once the last one is in, all are.
      const waitLast = async () => {
        for (let k = 0; k <= last; k++) await asked[k];
      };
      void waitLast().then(fetched, () => undefined);
    }
    // The first texts checked as they come (the notes are taken in meanwhile, and their texts
    // moved there after).
    const firstTaken = firstEntry && firstAsked
      ? firstAsked.then(async (bytes) =>
          bytes && bytes.length === firstEntry.bytes && (await bytesDigest(bytes)) === firstEntry.digest ? firstTextsOf(bytes, new KeptTextFile(bytes), firstEntry.count) : null,
        )
      : Promise.resolve(new Map<string, { file: KeptTextFile; start: number; end: number }>());
    firstTaken.catch(() => undefined);
    const textFiles = manifest.chunks.map(() => new KeptTextFile());
    const own = new Map<string, TrustedEntry>([
      ...(imageEntry ? [] : manifest.chunks.map((c): [string, TrustedEntry] => [c.file, c])),
      ...(imageEntry?.parts ?? []).map((p): [string, TrustedEntry] => [p.file, p]),
      ...(firstEntry ? [[firstEntry.file, firstEntry] as [string, TrustedEntry]] : []),
    ]);
    const texts = textsLoad(io, manifest.chunks, textFiles, own, imageEntry !== undefined);
    let out = new Map<string, CachedNote>();
    let state: KeptIndexState | null = null;
    if (imageEntry) {
      state = await imageTaken ?? null;
      const notes = state?.kept ? await inSlices(notesOfImage(state, state.kept, manifest, roots, textFiles, needed), () => load.failed, slice) : null;
      if (!notes) return null;
      out = notes;
    }
    // Each note's step is small: long slices, few turns.
    for (let k = 0; !imageEntry && k < manifest.chunks.length; k++) {
      const chunk = manifest.chunks[k];
      ask(k);
      const bytes = await asked[k];
      if (!bytes || bytes.length !== chunk.bytes) return null;
      // (A file already in gives no turn: the slice goes on over it.)
      let end = bytes.indexOf(10);
      if (end < 0) return null;
      // The file's first line: its terms (a copy of its own, so as not to hold the whole file).
      const dict = termsOf(bytes.slice(0, end), () => trusted.get(io)?.delete(chunk.file));
      let count = 0;
      const at = { file: textFiles[k], name: chunk.file, at: 0 };
      for (let from = end + 1; from < bytes.length; ) {
        end = bytes.indexOf(10, from);
        if (end < 0) return null;
        const line = noteAt(bytes, from, end, roots, dict, at);
        if (!line || out.has(line.note.path)) return null;
        out.set(line.note.path, line.note);
        if (needed?.(line.note)) textFiles[k].hurry();
        count++;
        from = line.next;
        if (slice.due()) {
          await pageTurn();
          slice.restart();
        }
      }
      // Its texts file holds each note's terms, its text and a line end.
      if (count !== chunk.count || at.at !== chunk.texts.bytes || (await digests[k]) !== chunk.digest) return null;
    }
    const first = await firstTaken;
    if (!first) return null;
    let firstAt = 0;
    for (const [p, place] of first) {
      const note = out.get(p);
      if (note && firstEntry) {
        const moved = withFirstText(note, place);
        out.set(p, moved);
        firstOfNote.set(moved, { file: firstEntry.file, at: firstAt });
      }
      firstAt++;
    }
    if (state) keptIndexOfNotes.set(out, state);
    textsOfNotes.set(out, texts);
    // The refresh goes on with the notes at once (no turn of its own before): a turn here.
    await pageTurn();
    trusted.set(io, own);
    return out;
  } catch {
    return null;
  }
}

/**
 * Brings in the texts files, a few at a time once started, each checked against its digest
 * before its texts are told; a note file whose texts file is lost is no longer trusted (the
 * next save writes it anew). With `noteFiles`, each note file (not read at the start) is
 * brought in beside its texts and trusted only once its digest is checked.
 */
function textsLoad(io: SnapshotCacheIo, chunks: Manifest["chunks"], files: KeptTextFile[], own: Map<string, TrustedEntry>, noteFiles: boolean): KeptTextsLoad {
  let started = false;
  let next = 0;
  let inFlight = 0;
  const asked = new Set<number>();
  /** Files asked for ahead of the rest, in the order they were. */
  const hurried: number[] = [];
  const fetch = (k: number): void => {
    asked.add(k);
    inFlight++;
    const chunk = chunks[k];
    const entry = chunk.texts;
    void io
      .read(noteFiles ? [entry.file, chunk.file] : [entry.file])
      .then(async ([bytes, lines]) => {
        const [textsIn, linesIn] = await Promise.all([
          bytes && bytes.length === entry.bytes && bytesDigest(bytes).then((d) => d === entry.digest),
          noteFiles && lines && lines.length === chunk.bytes && bytesDigest(lines).then((d) => d === chunk.digest),
        ]);
        // The note file trusted before its texts are told in (a save waits for those).
        if (textsIn && linesIn) own.set(chunk.file, chunk);
        if (textsIn) files[k].arrive(bytes!);
        else files[k].lose();
      })
      .catch(() => files[k].lose())
      .finally(() => {
        inFlight--;
        if (files[k].lost) own.delete(chunks[k].file);
        pump();
      });
  };
  // Those asked for by a read `textsInFlight` at a time, the rest two at a time behind the
  // first screen's own work.
  const pump = (): void => {
    while (inFlight < textsInFlight) {
      let k = hurried.shift();
      if (k === undefined) {
        while (started && next < files.length && asked.has(next)) next++;
        if (!started || next >= files.length || inFlight >= textsInFlightBehind) return;
        k = next++;
      }
      if (!asked.has(k)) fetch(k);
    }
  };
  files.forEach((file, k) => {
    file.hurry = () => {
      if (asked.has(k) || hurried.includes(k)) return;
      hurried.push(k);
      pump();
    };
  });
  return {
    files,
    start() {
      started = true;
      pump();
    },
    done: Promise.all(files.map((f) => f.arrived)).then(() => undefined),
  };
}

/**
 * The first texts kept, in bytes, about: those of the notes best scored as the cache is
 * written (the first screen's lists look into the best notes' texts before the texts files
 * come in).
 */
const defaultFirstTextsBytes = 512 * 1024;
let firstTextsBytes = defaultFirstTextsBytes;

/** Sets the bytes of first texts kept (tests); null goes back to the default. */
export function setFirstTextsBytes(bytes: number | null): void {
  firstTextsBytes = bytes ?? defaultFirstTextsBytes;
}

/**
 * Writes the notes as the cache (note files and their texts files first, each only when no
 * file of the same content is known to be there, then the first texts, the image and the
 * manifest), and removes the files the manifest no longer names.
 */
export async function saveSnapshotCache(
  io: SnapshotCacheIo,
  roots: readonly string[],
  notes: readonly CachedNote[],
  index: KeptIndexState | null = null,
  metaOf: (note: CachedNote) => NoteMeta = (note) => parseFrontmatter(note.text),
): Promise<void> {
  const slice = sliceClock();
  let total = 0;
  for (const note of notes) {
    total += exactTextLength(note);
    if (slice.due()) {
      await pageTurn();
      slice.restart();
    }
  }
  let buckets = 1;
  while (buckets * chunkChars < total) buckets *= 2;
  const groups: CachedNote[][] = Array.from({ length: buckets }, () => []);
  for (const note of notes) groups[bucketOf(note.path, buckets)].push(note);
  const present = new Set(await io.list().catch(() => [] as string[]));
  let own = trusted.get(io);
  if (!own) trusted.set(io, (own = new Map()));
  const manifest: Manifest = { version: snapshotCacheVersion, index: indexedFormVersion, roots: [...roots], chunks: [] };
  const scored: { note: CachedNote; score: number }[] = [];
  const now = new Date();
  /** The facts of the notes whose lines this save writes, as it took them. */
  const factsOf = new Map<CachedNote, NoteFacts>();
  /** Writes the file unless this run knows it is there as it is. */
  const put = async (text: string, extra: { count?: number; texts?: FileEntry } = {}): Promise<FileEntry> => {
    const bytes = utf8.encode(text);
    const digest = await bytesDigest(bytes);
    const entry = { file: fileFor(digest), digest, bytes: bytes.length };
    const same = own.get(entry.file);
    if (!present.has(entry.file) || !same || same.digest !== digest || same.bytes !== entry.bytes || same.count !== extra.count || same.texts?.digest !== extra.texts?.digest) {
      await io.write(entry.file, text);
      own.set(entry.file, { ...entry, ...extra });
    }
    return entry;
  };
  for (const group of groups) {
    if (group.length === 0) continue;
    // The same notes as a file this run has checked or written, still there with its texts: kept as it is.
    const file = lineOf(group[0])?.file;
    const known = file === undefined ? undefined : own.get(file);
    if (
      known?.texts && known.count === group.length && present.has(known.file) && present.has(known.texts.file) &&
      group.every((n) => lineOf(n)?.file === known.file)
    ) {
      manifest.chunks.push({ file: known.file, digest: known.digest, bytes: known.bytes, count: group.length, texts: known.texts });
      continue;
    }
    const terms = new Map<string, number>();
    const lines: string[] = [""];
    const texts: string[] = [];
    const places: Omit<NoteLine, "file">[] = [];
    let textsAt = 0;
    for (const note of group) {
      const { record, numbered, textBytes, facts } = recordOf(note, terms);
      lines.push(record);
      texts.push(numbered, note.text, "\n");
      // (The terms' code is ASCII: its length is its bytes.)
      places.push({ termsAt: textsAt, termBytes: numbered.length, textBytes });
      textsAt += numbered.length + textBytes + 1;
      factsOf.set(note, facts);
      if (slice.due()) {
        await pageTurn();
        slice.restart();
      }
    }
    lines[0] = `${JSON.stringify([...terms.keys()].join(" "))}\n`;
    const textsEntry = await put(texts.join(""));
    const entry = await put(lines.join(""), { count: group.length, texts: textsEntry });
    manifest.chunks.push({ ...entry, count: group.length, texts: textsEntry });
    // A note taken from the image keeps its row there, which tells its fields and facts.
    group.forEach((note, k) => {
      const was = lineOf(note);
      lineOfNote.set(note, was?.rows ? { file: entry.file, ...places[k], rows: was.rows, row: was.row } : { file: entry.file, ...places[k] });
    });
    await pageTurn();
    slice.restart();
  }
  // The first texts: the best scored notes' as far as they go, ties in the notes' order (the
  // order the lists that look into them take them in).
  if (firstTextsBytes > 0) for (const note of notes) scored.push({ note, score: noteFileScore(metaOf(note), nameOf(note.path), now) });
  if (scored.length > 0) {
    scored.sort((a, b) => b.score - a.score);
    const chosen: CachedNote[] = [];
    let bytes = 0;
    for (const { note, score } of scored) {
      if (score < 0 || bytes >= firstTextsBytes) break;
      chosen.push(note);
      bytes += exactTextLength(note) + note.path.length + 16;
    }
    // The same notes, in the same places, as a first texts' file this run has checked or written: kept as it is.
    const was = chosen.length > 0 ? firstOfNote.get(chosen[0]) : undefined;
    const known = was ? own.get(was.file) : undefined;
    if (known && known.count === chosen.length && present.has(known.file) && chosen.every((n, at) => firstOfNote.get(n)?.file === known.file && firstOfNote.get(n)?.at === at)) {
      manifest.first = { file: known.file, digest: known.digest, bytes: known.bytes, count: chosen.length };
    } else if (chosen.length > 0) {
      const parts: string[] = [];
      for (const note of chosen) parts.push(`${JSON.stringify([note.path, utf8Length(note.text)])}\n`, note.text, "\n");
      const entry = await put(parts.join(""), { count: chosen.length });
      manifest.first = { ...entry, count: chosen.length };
      chosen.forEach((note, at) => firstOfNote.set(note, { file: entry.file, at }));
    }
  }
  // The image holds, beside the index, the notes as the note files do (a start with it reads
  // none of them before its first screen); one that cannot say where every note lies is not kept.
  const columns = index ? noteColumns(index, notes, manifest, factsOf) : null;
  if (columns) await pageTurn();
  const image = index && columns ? encodeKeptIndex({ ...index, kept: columns }) : null;
  if (image !== null && image.length <= maxImageBytes) {
    const parts: FileEntry[] = [];
    for (let at = 0; at < image.length; at += imagePartBytes) {
      parts.push(await put(imagePartText(image.subarray(at, at + imagePartBytes))));
      await pageTurn();
    }
    manifest.image = { bytes: image.length, parts };
  }
  await io.write(snapshotCacheManifest, JSON.stringify(manifest));
  io.firstFilesAre?.([snapshotCacheManifest, ...(manifest.first ? [manifest.first.file] : []), ...(manifest.image?.parts ?? []).map((p) => p.file)]);
  const kept = new Set<string>();
  for (const c of manifest.chunks) kept.add(c.file).add(c.texts.file);
  if (manifest.first) kept.add(manifest.first.file);
  for (const part of manifest.image?.parts ?? []) kept.add(part.file);
  for (const name of present) {
    if (name.startsWith(notesPrefix) && name.endsWith(notesSuffix) && !kept.has(name)) await io.remove(name).catch(() => undefined);
  }
}

const nameOf = (path: string): string => path.slice(path.lastIndexOf("/") + 1);

/**
 * The notes' columns the image keeps beside the index, in its notes' order: each one's root,
 * its note file (by its place in the manifest) and where its texts lie there, and its facts;
 * null when a note the index holds has no line in the manifest's files.
 */
function noteColumns(index: KeptIndexState, notes: readonly CachedNote[], manifest: Manifest, factsOf: ReadonlyMap<CachedNote, NoteFacts>): KeptNoteColumns | null {
  const n = index.notes.length;
  const chunkOf = new Map(manifest.chunks.map((c, k) => [c.file, k]));
  const byPath = new Map(notes.map((note) => [note.path, note]));
  const strings: string[] = [];
  const numbers = new Map<string, number>();
  const numberOf = (value: string): number => {
    let k = numbers.get(value);
    if (k === undefined) {
      numbers.set(value, (k = strings.length));
      strings.push(value);
    }
    return k;
  };
  const c: KeptNoteColumns = {
    strings,
    roots: new Uint32Array(n),
    files: new Uint32Array(n),
    termsAt: new Uint32Array(n),
    termBytes: new Uint32Array(n),
    textBytes: new Uint32Array(n),
    followupTypes: new Uint32Array(n),
    cadences: new Uint32Array(n),
    lastChecked: new Uint32Array(n),
    awaits: new Uint8Array(n),
  };
  for (let k = 0; k < n; k++) {
    const note = byPath.get(index.notes[k].path);
    const line = note && lineOf(note);
    const file = line && chunkOf.get(line.file);
    if (!note || !line || file === undefined) return null;
    const facts = factsOf.get(note) ?? keptFactsOf(note) ?? factsOfText(note.text);
    c.roots[k] = numberOf(note.root);
    c.files[k] = file;
    c.termsAt[k] = line.termsAt;
    c.termBytes[k] = line.termBytes;
    c.textBytes[k] = line.textBytes;
    c.followupTypes[k] = numberOf(facts.followup.type);
    c.cadences[k] = numberOf(facts.followup.cadence);
    c.lastChecked[k] = numberOf(facts.followup.lastChecked);
    c.awaits[k] = facts.awaitsId ? 1 : 0;
  }
  return c;
}

/** Owner read and write only: the cache holds the notes' texts. */
const privateFileMode = 0o600;

/** The cache in the application-data folder: written through the host's file service, read back whole through its handler of kept files. */
export const hostSnapshotCacheIo: SnapshotCacheIo = {
  async read(names) {
    // The files the page's first script asked for at its start are taken from there.
    return Promise.all(names.map((name) => takeKeptAhead(name) ?? readKeptFile(name)));
  },
  async write(name, text) {
    dropKeptAhead();
    const dir = (await path.appDataDir()).replace(/\/+$/, "");
    await fs.mkdir(dir, { recursive: true }).catch(() => undefined);
    await fs.writeTextFile(`${dir}/${name}`, text, { mode: privateFileMode });
  },
  async remove(name) {
    dropKeptAhead();
    const dir = (await path.appDataDir()).replace(/\/+$/, "");
    await fs.remove(`${dir}/${name}`);
  },
  loadEnded: dropKeptAhead,
  // The next start asks for them at once.
  firstFilesAre: rememberKeptAhead,
  async list() {
    const dir = (await path.appDataDir()).replace(/\/+$/, "");
    return (await fs.readDir(dir)).filter((e) => e.isFile).map((e) => e.name);
  },
};
