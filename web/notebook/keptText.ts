// Texts kept as bytes until something asks for them. A note taken from the kept snapshot
// holds its text as the bytes of its kept file; its `text` is decoded the first time it is
// read (and is then an ordinary string). Notes, index entries and forms made from such a
// note share its bytes, so a start that only needs what is kept beside the texts (stats,
// frontmatter fields, the index's own image) decodes none of them.

/** Anything that holds a note's text under `text`. */
export interface TextHolder {
  readonly text: string | null;
}

let decodedCount = 0;

/** How many kept texts have been decoded so far (tests count what a start decodes). */
export function keptTextsDecoded(): number {
  return decodedCount;
}

/** A text's bytes in its kept file, decoded once, when first asked for. */
class KeptBytes {
  private decoded: string | null = null;
  constructor(
    private readonly bytes: Uint8Array,
    private readonly start: number,
    private readonly end: number,
    private readonly decoder: TextDecoder,
  ) {}

  get byteLength(): number {
    return this.end - this.start;
  }

  text(): string {
    if (this.decoded === null) {
      decodedCount++;
      this.decoded = this.decoder.decode(this.bytes.subarray(this.start, this.end));
    }
    return this.decoded;
  }

  /** The decoded text's length in code units, counted over the bytes (well-formed UTF-8: each byte but a continuation one starts a character; one of four bytes takes two units). */
  codeUnits(): number {
    if (this.decoded !== null) return this.decoded.length;
    let n = 0;
    const bytes = this.bytes;
    for (let i = this.start; i < this.end; i++) {
      const b = bytes[i];
      if ((b & 0xc0) !== 0x80) n += b >= 0xf0 ? 2 : 1;
    }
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

/** The fields given, with a `text` that the bytes `bytes[start, end)` give (`decoder` decodes them when first read). The bytes must be ones this run has proved are what it wrote (a digest checked) before the text is read. */
export function withKeptText<T extends object>(fields: T, bytes: Uint8Array, start: number, end: number, decoder: TextDecoder): T & { text: string } {
  return Object.assign(new KeptTextHolder(new KeptBytes(bytes, start, end, decoder)), fields) as unknown as T & { text: string };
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
