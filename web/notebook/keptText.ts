// Texts kept as bytes until something asks for them. A note taken from the kept snapshot
// holds its text as the bytes of its kept file; its `text` is decoded the first time it is
// read (and is then an ordinary string). Notes, index entries and forms made from such a
// note share its bytes, so a start that only needs what is kept beside the texts (stats,
// frontmatter fields, the index's own image) decodes none of them.
//
// The kept texts' files come in after the start's first screen: until a note's file has
// arrived (and its digest is checked) its text cannot be told, and a read of it throws
// `KeptTextPending` rather than answer a wrong or empty text. Code that may meet such a note
// waits for its file first (`keptTextFileOf`, the snapshot's `textsFor` and `keptTextsIn`).

/** Anything that holds a note's text under `text`. */
export interface TextHolder {
  readonly text: string | null;
}

let decodedCount = 0;

/** How many kept texts have been decoded so far (tests count what a start decodes). */
export function keptTextsDecoded(): number {
  return decodedCount;
}

let pendingReads = 0;
/** The files that reads met not in, since the last `takeMetFiles`. */
const metFiles = new Set<KeptTextFile>();

/** The files reads of kept texts met not in since this was last asked (and forgets them). */
export function takeMetFiles(): KeptTextFile[] {
  const out = [...metFiles];
  metFiles.clear();
  return out;
}

/** How many reads of a kept text have met its file not yet in (tests, and callers that retry a pass once the files are in). */
export function keptTextReadsPending(): number {
  return pendingReads;
}

/**
 * A file of kept texts, whose bytes may come in after the notes that point into it were
 * taken (a start brings them in the background). `arrived` resolves once its bytes are in and
 * proved, or it is found lost (missing, damaged): its notes' texts must then be read anew.
 */
export class KeptTextFile {
  #bytes: Uint8Array | null;
  #lost = false;
  #settle: () => void = () => {};
  readonly arrived: Promise<void>;
  /** Asks for the file ahead of the others (set by whoever brings it in). */
  hurry: () => void = () => {};

  constructor(bytes: Uint8Array | null = null) {
    this.#bytes = bytes;
    this.arrived = bytes === null ? new Promise<void>((resolve) => (this.#settle = resolve)) : Promise.resolve();
  }

  /** The file's bytes, once in and proved to be the ones written. */
  get bytes(): Uint8Array | null {
    return this.#bytes;
  }

  get lost(): boolean {
    return this.#lost;
  }

  get settled(): boolean {
    return this.#bytes !== null || this.#lost;
  }

  /** Its bytes are in, proved (a digest checked). */
  arrive(bytes: Uint8Array): void {
    if (this.settled) return;
    this.#bytes = bytes;
    this.#settle();
  }

  /** It will not come: missing or failing its checks. */
  lose(): void {
    if (this.settled) return;
    this.#lost = true;
    this.#settle();
  }
}

/** The file's bytes, once in: a read before throws (and is counted) as a read of one of its texts does. */
export function bytesOfKeptFile(file: KeptTextFile): Uint8Array {
  const bytes = file.bytes;
  if (bytes === null) {
    pendingReads++;
    metFiles.add(file);
    throw new KeptTextPending(file);
  }
  return bytes;
}

/** A read of a kept text whose file has not come in (or was lost): no text can be told yet. */
export class KeptTextPending extends Error {
  constructor(readonly file: KeptTextFile) {
    super("the note's kept text has not come in yet");
    this.name = "KeptTextPending";
  }
}

/** A text's bytes in its kept file, decoded once, when first asked for. */
class KeptBytes {
  private decoded: string | null = null;
  /** The text's length in code units once counted (the bytes never change). */
  private units = -1;
  constructor(
    readonly file: KeptTextFile,
    private readonly start: number,
    private readonly end: number,
    private readonly decoder: TextDecoder,
  ) {}

  get byteLength(): number {
    return this.end - this.start;
  }

  /** Whether the text can be told now (its file is in). */
  get ready(): boolean {
    return this.decoded !== null || this.file.bytes !== null;
  }

  text(): string {
    if (this.decoded === null) {
      const bytes = this.file.bytes;
      if (bytes === null) {
        pendingReads++;
        metFiles.add(this.file);
        throw new KeptTextPending(this.file);
      }
      decodedCount++;
      this.decoded = this.decoder.decode(bytes.subarray(this.start, this.end));
    }
    return this.decoded;
  }

  /** The decoded text's length in code units, counted over the bytes (well-formed UTF-8: each byte but a continuation one starts a character; one of four bytes takes two units). */
  codeUnits(): number {
    if (this.decoded !== null) return this.decoded.length;
    if (this.units >= 0) return this.units;
    let n = 0;
    const bytes = this.file.bytes;
    if (bytes === null) {
      pendingReads++;
      metFiles.add(this.file);
      throw new KeptTextPending(this.file);
    }
    for (let i = this.start; i < this.end; i++) {
      const b = bytes[i];
      if ((b & 0xc0) !== 0x80) n += b >= 0xf0 ? 2 : 1;
    }
    this.units = n;
    return n;
  }
}

/**
 * An object whose `text` is kept as bytes until first read (a property of its class, so
 * that every such object keeps one shape); the rest of its fields are its own.
 */
class KeptTextHolder {
  #kept: KeptBytes | null;
  #text: string | null = null;

  constructor(kept: KeptBytes) {
    this.#kept = kept;
  }

  get text(): string | null {
    const kept = this.#kept;
    if (kept !== null) {
      this.#text = kept.text();
      this.#kept = null;
    }
    return this.#text;
  }

  set text(value: string | null) {
    this.#text = value;
    this.#kept = null;
  }

  /** The bytes the holder's text still stands as, if it does. */
  static keptOf(holder: object): KeptBytes | null {
    return holder instanceof KeptTextHolder ? holder.#kept : null;
  }
}

/**
 * A holder made with a place of its maker's (`keptNote`): an object and a number that stay
 * with this very holder (not with others made over the same bytes), however its text is read.
 */
class PlacedTextHolder extends KeptTextHolder {
  #place: object;
  #at: number;

  constructor(kept: KeptBytes, place: object, at: number) {
    super(kept);
    this.#place = place;
    this.#at = at;
  }

  static placeOf(holder: object): object | null {
    return holder instanceof PlacedTextHolder ? holder.#place : null;
  }

  static atOf(holder: object): number {
    return holder instanceof PlacedTextHolder ? holder.#at : -1;
  }
}

/** The place its maker gave the holder (`keptNote`), or null. */
export function keptPlaceOf(holder: object): object | null {
  return PlacedTextHolder.placeOf(holder);
}

/** The number its maker gave the holder with its place, or -1. */
export function keptAtOf(holder: object): number {
  return PlacedTextHolder.atOf(holder);
}

/** The fields a snapshot's note holds first, in its order. */
export interface KeptNoteFields {
  path: string;
  name: string;
  root: string;
  size: number;
  mtime: number;
}

/**
 * A note of those fields with a `text` that the bytes `[start, end)` of the file give
 * (`decoder` decodes them when first read). The file's bytes are set only once this run has
 * proved they are what it wrote (a digest checked); until then a read of the text throws.
 * The fields are set on the note itself, no object of them made first (a start makes a note
 * for every note kept). With `place`, the note keeps it and `at` (`keptPlaceOf`,
 * `keptAtOf`): what its maker would otherwise keep for it by note.
 */
export function keptNote(
  path: string,
  name: string,
  root: string,
  size: number,
  mtime: number,
  file: KeptTextFile,
  start: number,
  end: number,
  decoder: TextDecoder,
  place: object | null = null,
  at = -1,
): KeptNoteFields & { text: string } {
  const kept = new KeptBytes(file, start, end, decoder);
  const note = (place === null ? new KeptTextHolder(kept) : new PlacedTextHolder(kept, place, at)) as unknown as KeptNoteFields & { text: string };
  note.path = path;
  note.name = name;
  note.root = root;
  note.size = size;
  note.mtime = mtime;
  return note;
}

/** The kept file the holder's text waits for, while it does (not in yet, or lost); null once it can be told. */
export function keptTextFileOf(holder: object): KeptTextFile | null {
  const kept = KeptTextHolder.keptOf(holder);
  return kept === null || kept.ready ? null : kept.file;
}

/** The holder's text when it can be told now; undefined while its kept file is not in. */
export function textIfIn(holder: TextHolder): string | null | undefined {
  return keptTextFileOf(holder) === null ? holder.text : undefined;
}

/** The fields given, with the text of `source` (not decoded while it is kept as bytes). */
export function withTextOf<T extends object>(fields: T, source: TextHolder): T & { text: string | null } {
  const kept = KeptTextHolder.keptOf(source);
  if (kept === null) return Object.assign(fields, { text: source.text });
  return Object.assign(new KeptTextHolder(kept), fields) as unknown as T & { text: string | null };
}

/** Whether the holder has a text (true without decoding one kept as bytes). */
export function hasText(holder: TextHolder): boolean {
  return KeptTextHolder.keptOf(holder) !== null || holder.text !== null;
}

/** Whether the two hold the same text: known without decoding when both stand for the same kept bytes. */
export function sameText(a: TextHolder, b: TextHolder): boolean {
  if (a === b) return true;
  const kept = KeptTextHolder.keptOf(a);
  if (kept !== null && kept === KeptTextHolder.keptOf(b)) return true;
  return a.text === b.text;
}

/**
 * The text's length in code units, or, while it is kept as bytes, the length of those bytes
 * (which the text's is close to): for estimates of work only.
 */
export function textLengthOf(holder: TextHolder): number {
  return KeptTextHolder.keptOf(holder)?.byteLength ?? holder.text?.length ?? 0;
}

/** The text's length in code units, exactly (counted over the bytes of a text kept as bytes, without decoding it). */
export function exactTextLength(holder: TextHolder): number {
  return KeptTextHolder.keptOf(holder)?.codeUnits() ?? holder.text?.length ?? 0;
}
