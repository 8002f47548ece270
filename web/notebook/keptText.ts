// Texts kept as bytes until something asks for them. A note taken from the kept snapshot
// holds its text as the bytes of its kept file; its `text` is decoded the first time it is
// read (and is then an ordinary string). Notes, index entries and forms made from such a
// note share its bytes, so a start that only needs what is kept beside the texts (stats,
// frontmatter fields, the index's own image) decodes none of them.

/** Anything that holds a note's text under `text`. */
export interface TextHolder {
  readonly text: string | null;
}

/** While a holder's text is not decoded: the holder its bytes belong to, and their length. */
const undecoded = new WeakMap<object, { origin: object; bytes: number; length: () => number }>();

let decodedCount = 0;

/** How many kept texts have been decoded so far (tests count what a start decodes). */
export function keptTextsDecoded(): number {
  return decodedCount;
}

function settle(holder: object, text: string): void {
  Object.defineProperty(holder, "text", { value: text, writable: true, enumerable: true, configurable: true });
  undecoded.delete(holder);
}

/** Defines `text` on the holder as an own property whose value `decode` gives on first read. */
function defineLazy(holder: object, decode: () => string, origin: object, bytes: number, length: () => number): void {
  Object.defineProperty(holder, "text", {
    enumerable: true,
    configurable: true,
    get(): string {
      const text = decode();
      settle(holder, text);
      return text;
    },
    set(value: string | null) {
      Object.defineProperty(holder, "text", { value, writable: true, enumerable: true, configurable: true });
      undecoded.delete(holder);
    },
  });
  undecoded.set(holder, { origin, bytes, length });
}

/**
 * Gives the holder the text of `bytes[start, end)`, decoded by `decoder` when first read.
 * The bytes must be ones this run has proved are what it wrote (a digest checked) before the
 * text is read.
 */
export function keepTextAsBytes(holder: object, bytes: Uint8Array, start: number, end: number, decoder: TextDecoder): void {
  defineLazy(
    holder,
    () => {
      decodedCount++;
      return decoder.decode(bytes.subarray(start, end));
    },
    holder,
    end - start,
    () => utf16Length(bytes, start, end),
  );
}

/** The length in code units of the text that well-formed UTF-8 bytes hold (each byte but a continuation one starts a character; one of four bytes takes two units). */
function utf16Length(bytes: Uint8Array, start: number, end: number): number {
  let n = 0;
  for (let i = start; i < end; i++) {
    const b = bytes[i];
    if ((b & 0xc0) !== 0x80) n += b >= 0xf0 ? 2 : 1;
  }
  return n;
}

/** Makes `holder.text` the text of `source`, without decoding it when it is still kept as bytes. */
export function shareText(holder: object, source: TextHolder): void {
  const kept = undecoded.get(source);
  if (kept === undefined) {
    Object.defineProperty(holder, "text", { value: source.text, writable: true, enumerable: true, configurable: true });
    return;
  }
  defineLazy(holder, () => source.text as string, kept.origin, kept.bytes, kept.length);
}

/** Whether the holder has a text (true without decoding one kept as bytes). */
export function hasText(holder: TextHolder): boolean {
  return undecoded.has(holder) || holder.text !== null;
}

/** Whether the two hold the same text: known without decoding when both share the same kept bytes. */
export function sameText(a: TextHolder, b: TextHolder): boolean {
  if (a === b) return true;
  const ka = undecoded.get(a);
  if (ka !== undefined && ka.origin === undecoded.get(b)?.origin) return true;
  return a.text === b.text;
}

/**
 * The text's length in code units, or, while it is kept as bytes, the length of those bytes
 * (which the text's is close to): for estimates of work only.
 */
export function textLengthOf(holder: TextHolder): number {
  return undecoded.get(holder)?.bytes ?? holder.text?.length ?? 0;
}

/** The text's length in code units, exactly (counted over the bytes of a text kept as bytes, without decoding it). */
export function exactTextLength(holder: TextHolder): number {
  return undecoded.get(holder)?.length() ?? holder.text?.length ?? 0;
}
