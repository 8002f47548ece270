// The terms of notes as the index reads them: the tokenizer (runs of ASCII letters, digits
// and inner hyphens of three or more, stop words left out, code blocks and frontmatter
// skipped), found in place in a note's text, and the term table that gives each term an id
// looked up from where it stands in a text.
import { frontmatterBody, frontmatterSpan, textStart } from "./grammar";

export const indexStopWords: ReadonlySet<string> = new Set(
  (
    "the and for are but not you all can had her was one our out day get has him his how new now old see two way " +
    "who did its let put say she too use with this that have from they will been when what your there which their " +
    "into than then some more also about would could should these those were just"
  ).split(" "),
);

/** The terms of an already lower-cased text, in order, repeats kept. */
export function indexTerms(text: string): string[] {
  const out: string[] = [];
  eachTerm(text, (term) => out.push(term));
  return out;
}

/** The note's body as the index reads it: no frontmatter, no code blocks, lower-cased. */
export function indexBodyText(text: string): string {
  return frontmatterBody(text)
    .replace(/```[\s\S]*?```/g, " ")
    .trim()
    .toLowerCase();
}

export function isTermChar(c: number): boolean {
  return (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 45;
}

/**
 * Calls `each` with every term of an already lower-cased text, in order, repeats kept: the
 * runs of ASCII letters, digits and hyphens, stripped of outer hyphens, of three or more
 * characters and not a stop word.
 */
export function eachTerm(text: string, each: (term: string) => void): void {
  eachTermRun(text, each);
}

/** As `eachTerm`, with where each term's run of term characters starts and ends in the text. */
export function eachTermRun(text: string, each: (term: string, runStart: number, runEnd: number) => void): void {
  const n = text.length;
  let i = 0;
  while (i < n) {
    while (i < n && !isTermChar(text.charCodeAt(i))) i++;
    const runStart = i;
    while (i < n && isTermChar(text.charCodeAt(i))) i++;
    const runEnd = i;
    if (runEnd - runStart < 3) continue;
    let start = runStart;
    let end = runEnd;
    while (start < end && text.charCodeAt(start) === 45) start++;
    while (end > start && text.charCodeAt(end - 1) === 45) end--;
    if (end - start < 3) continue;
    const term = text.slice(start, end);
    if (!indexStopWords.has(term)) each(term, runStart, runEnd);
  }
}

/** The code `toLowerCase` gives the character at `i` as far as the term rule can tell. */
export function lowerCodeAt(text: string, i: number): number {
  const c = text.charCodeAt(i);
  if (c < 128) return c >= 65 && c <= 90 ? c + 32 : c;
  if (c === 0x130) return 105; // "İ" lower-cases to "i" and a combining dot
  if (c === 0x212a) return 107; // the Kelvin sign lower-cases to "k"
  return c;
}

/** Where the body begins: after a leading frontmatter block and its closing line (after a byte-order mark without one). */
export function bodyStart(text: string): number {
  const span = frontmatterSpan(text);
  return span ? span.end : textStart(text);
}

export const fnvBasis = 0x811c9dc5;
export const fnvPrime = 0x01000193;

/** Per ASCII code: the lower-cased code when the character may stand in a term, else 0. */
export const termCodes = new Uint8Array(128);
for (let c = 0; c < 128; c++) {
  const lower = c >= 65 && c <= 90 ? c + 32 : c;
  termCodes[c] = isTermChar(lower) ? lower : 0;
}

/** The terms scanBody found: start, end and hash of each, three numbers a term. */
export let spans = new Uint32Array(3 * 4096);

/**
 * Finds the terms of a note's body in place, in order, repeats kept: the terms
 * `indexTerms(indexBodyText(text))` gives, without making the body. Leaves the start, end
 * and hash (as hashTerm gives it) of each in `spans`; returns how many there are.
 */
export function scanBody(text: string): number {
  let n = 0;
  let out = spans;
  let from = bodyStart(text);
  for (;;) {
    const open = text.indexOf("```", from);
    const close = open < 0 ? -1 : text.indexOf("```", open + 3);
    const to = close < 0 ? text.length : open;
    // The run being read: where its first character other than a hyphen stands (-1 before
    // one), and the end and hash of its part up to its last character other than a hyphen.
    let start = -1;
    let end = 0;
    let h = 0;
    let hEnd = 0;
    for (let i = from; i <= to; i++) {
      if (i < to) {
        const c = text.charCodeAt(i);
        const lower = c < 128 ? termCodes[c] : c === 0x130 ? 105 : c === 0x212a ? 107 : 0;
        if (lower === 45) {
          if (start >= 0) h = Math.imul(h ^ 45, fnvPrime);
          continue;
        }
        if (lower !== 0) {
          if (start < 0) {
            start = i;
            h = fnvBasis;
          }
          h = Math.imul(h ^ lower, fnvPrime);
          hEnd = h;
          end = i + 1;
          // The combining dot of a lower-cased "İ" ends the run.
          if (c !== 0x130) continue;
        }
      }
      if (start < 0) continue;
      if (end - start >= 3) {
        if (3 * n + 3 > out.length) {
          const grown = new Uint32Array(2 * out.length);
          grown.set(out);
          spans = out = grown;
        }
        out[3 * n] = start;
        out[3 * n + 1] = end;
        out[3 * n + 2] = hEnd;
        n++;
      }
      start = -1;
    }
    if (close < 0) return n;
    from = close + 3;
  }
}

/** The term ids `TermTable.scanIds` found. */
export let bodyIds = new Int32Array(4096);

export function hashTerm(text: string, start: number, end: number): number {
  let h = 0x811c9dc5;
  for (let i = start; i < end; i++) h = Math.imul(h ^ lowerCodeAt(text, i), 0x01000193);
  return h >>> 0;
}

export function lowerTerm(text: string, start: number, end: number): string {
  const codes: number[] = [];
  for (let i = start; i < end; i++) codes.push(lowerCodeAt(text, i));
  return String.fromCharCode(...codes);
}

/**
 * Terms to ids, looked up from where a term stands in a text (lower-cased on the way), so
 * that a note is indexed without cutting its terms out. Ids are handed out in the order
 * terms are added and never reused.
 */
export class TermTable {
  /** Per id: the term, undefined once removed. */
  readonly terms: (string | undefined)[] = [];
  private hashes: Uint32Array = new Uint32Array(256);
  /**
   * Open addressing, two numbers a slot so that a probe reads one place: the term's hash,
   * and its id + 1 (0 for a free slot, -1 for a removed one).
   */
  private slots: Int32Array = new Int32Array(1024);
  private filled = 0;
  /** The terms' characters one after the other (terms are ASCII), id `i`'s from `ends[i - 1]` to `ends[i]`. */
  private chars: Uint8Array = new Uint8Array(4096);
  private ends: Uint32Array = new Uint32Array(257);

  find(text: string, start: number, end: number, hash: number): number {
    const slots = this.slots;
    const mask = (slots.length >> 1) - 1;
    const h = hash | 0;
    const len = end - start;
    for (let at = h & mask; ; at = (at + 1) & mask) {
      const v = slots[2 * at + 1];
      if (v === 0) return -1;
      if (v < 0 || slots[2 * at] !== h) continue;
      const from = this.ends[v - 1];
      if (this.ends[v] - from !== len) continue;
      const chars = this.chars;
      let k = 0;
      for (; k < len; k++) {
        const c = chars[from + k];
        if (c !== text.charCodeAt(start + k) && c !== lowerCodeAt(text, start + k)) break;
      }
      if (k === len) return v - 1;
    }
  }

  /**
   * The ids of the terms of a note's body, in order, repeats kept, found in one pass over its
   * text (the terms `scanBody` finds, looked up as each ends): left in `bodyIds`, how many
   * returned. With `added`, a term the table lacks is added (and pushed to `added`) and stop
   * words are left out; without, such a term stands as -1. `from` is where the body begins.
   */
  scanIds(text: string, added: string[] | null, from = bodyStart(text)): number {
    let n = 0;
    let out = bodyIds;
    let slots = this.slots;
    let mask = (slots.length >> 1) - 1;
    let ends = this.ends;
    let chars = this.chars;
    // Held here, where each character's look-up reads it without going through the module.
    const codes = termCodes;
    for (;;) {
      const open = text.indexOf("```", from);
      const close = open < 0 ? -1 : text.indexOf("```", open + 3);
      const to = close < 0 ? text.length : open;
      let i = from;
      while (i < to) {
        // To the run's first character other than a hyphen.
        let c = 0;
        let lower = 0;
        for (; i < to; i++) {
          c = text.charCodeAt(i);
          lower = c < 128 ? codes[c] : c === 0x130 ? 105 : c === 0x212a ? 107 : 0;
          if (lower !== 0 && lower !== 45) break;
        }
        if (i >= to) break;
        // The run, its hash and end up to its last character other than a hyphen; the
        // combining dot of a lower-cased "İ" ends it.
        const start = i;
        let h = Math.imul(fnvBasis ^ lower, fnvPrime);
        let hEnd = h;
        let end = ++i;
        if (c !== 0x130) {
          // ASCII letters and digits, most of any run, with nothing else to watch for.
          for (; i < to; i++) {
            c = text.charCodeAt(i);
            if (c >= 128) break;
            lower = codes[c];
            if (lower <= 45) break; // not a term's character, or a hyphen
            h = Math.imul(h ^ lower, fnvPrime);
          }
          hEnd = h;
          end = i;
          // The rest, once a hyphen or a character beyond ASCII stopped that.
          for (; i < to; i++) {
            c = text.charCodeAt(i);
            lower = c < 128 ? codes[c] : c === 0x130 ? 105 : c === 0x212a ? 107 : 0;
            if (lower === 0) break;
            h = Math.imul(h ^ lower, fnvPrime);
            if (lower !== 45) {
              hEnd = h;
              end = i + 1;
              if (c === 0x130) {
                i++;
                break;
              }
            }
          }
        }
        const len = end - start;
        if (len < 3) continue;
        let id = -1;
        for (let at = hEnd & mask; ; at = (at + 1) & mask) {
          const v = slots[2 * at + 1];
          if (v === 0) break;
          if (v < 0 || slots[2 * at] !== hEnd) continue;
          const first = ends[v - 1];
          if (ends[v] - first !== len) continue;
          let k = 0;
          for (; k < len; k++) {
            // Most text stands in lower case already: the table's code is then the text's own.
            const d = text.charCodeAt(start + k);
            const e = chars[first + k];
            if (e !== d && e !== (d < 128 ? codes[d] : d === 0x130 ? 105 : d === 0x212a ? 107 : 0)) break;
          }
          if (k === len) {
            id = v - 1;
            break;
          }
        }
        if (id < 0 && added !== null) {
          if (stopTable.find(text, start, end, hEnd) >= 0) continue;
          const term = lowerTerm(text, start, end);
          id = this.add(term, hEnd >>> 0);
          added.push(term);
          slots = this.slots;
          mask = (slots.length >> 1) - 1;
          ends = this.ends;
          chars = this.chars;
        }
        if (n === out.length) {
          const grown = new Int32Array(2 * out.length);
          grown.set(out);
          bodyIds = out = grown;
        }
        out[n++] = id;
      }
      if (close < 0) return n;
      from = close + 3;
    }
  }

  /** The id of a lower-cased term, or -1. */
  get(term: string): number {
    return this.find(term, 0, term.length, hashTerm(term, 0, term.length));
  }

  add(term: string, hash: number): number {
    const id = this.terms.length;
    this.terms.push(term);
    if (id >= this.hashes.length) {
      const grown = new Uint32Array(Math.max(256, this.hashes.length * 2));
      grown.set(this.hashes);
      this.hashes = grown;
    }
    this.hashes[id] = hash;
    if (id + 2 > this.ends.length) {
      const grown = new Uint32Array(this.ends.length * 2);
      grown.set(this.ends);
      this.ends = grown;
    }
    const from = this.ends[id];
    if (from + term.length > this.chars.length) {
      const grown = new Uint8Array(Math.max(2 * this.chars.length, from + term.length));
      grown.set(this.chars);
      this.chars = grown;
    }
    for (let k = 0; k < term.length; k++) this.chars[from + k] = term.charCodeAt(k);
    this.ends[id + 1] = from + term.length;
    if (4 * (this.filled + 1) > this.slots.length) this.rehash();
    this.place(id);
    this.filled++;
    return id;
  }

  remove(id: number): void {
    const slots = this.slots;
    const mask = (slots.length >> 1) - 1;
    for (let at = this.hashes[id] & mask; ; at = (at + 1) & mask) {
      const v = slots[2 * at + 1];
      if (v === 0) return;
      if (v === id + 1) {
        slots[2 * at + 1] = -1;
        this.terms[id] = undefined;
        return;
      }
    }
  }

  /** The table's arrays and counts as a kept index holds them. */
  kept(): { terms: (string | null)[]; filled: number; hashes: Uint32Array; slots: Int32Array; chars: Uint8Array; ends: Uint32Array } {
    const n = this.terms.length;
    return {
      terms: this.terms.map((t) => t ?? null),
      filled: this.filled,
      hashes: this.hashes.slice(0, n),
      slots: this.slots.slice(),
      chars: this.chars.slice(0, this.ends[n]),
      ends: this.ends.slice(0, n + 1),
    };
  }

  /** A table over kept arrays (as `kept` gives them), used as they are; they are copied once one must grow. */
  static restored(terms: readonly (string | null)[], filled: number, hashes: Uint32Array, slots: Int32Array, chars: Uint8Array, ends: Uint32Array): TermTable {
    const table = new TermTable();
    for (const t of terms) table.terms.push(t ?? undefined);
    table.filled = filled;
    table.hashes = hashes;
    table.slots = slots;
    table.chars = chars;
    table.ends = ends;
    return table;
  }

  private place(id: number): void {
    const slots = this.slots;
    const mask = (slots.length >> 1) - 1;
    let at = this.hashes[id] & mask;
    while (slots[2 * at + 1] > 0) at = (at + 1) & mask;
    slots[2 * at] = this.hashes[id];
    slots[2 * at + 1] = id + 1;
  }

  private rehash(): void {
    let live = 0;
    for (const t of this.terms) if (t !== undefined) live++;
    let size = 512;
    while (size < 4 * (live + 1)) size *= 2;
    this.slots = new Int32Array(2 * size);
    this.filled = live;
    this.terms.forEach((t, id) => {
      if (t !== undefined) this.place(id);
    });
  }
}

export const stopTable = new TermTable();
for (const word of indexStopWords) stopTable.add(word, hashTerm(word, 0, word.length));

/** The terms of a note's body, in order, repeats kept, read from the note's whole text. */
export function bodyTerms(text: string): string[] {
  const out: string[] = [];
  const n = scanBody(text);
  for (let k = 0; k < 3 * n; k += 3) {
    const [start, end, hash] = [spans[k], spans[k + 1], spans[k + 2]];
    if (stopTable.find(text, start, end, hash) < 0) out.push(lowerTerm(text, start, end));
  }
  return out;
}

/** The link targets a note's text names, lower-cased and without ".md", in order, repeats kept. */
export function noteLinks(text: string): string[] {
  // What /\[\[([^\]|]+)(?:\|[^\]]+)?\]\]/g finds, its first group each: the target runs to
  // the first "]" or "|", an alias after "|" to the first "]", then "]]" must follow; where
  // that fails, the next "[[" from one character on is tried.
  const out: string[] = [];
  const n = text.length;
  let i = text.indexOf("[[");
  while (i >= 0) {
    let j = i + 2;
    while (j < n) {
      const c = text.charCodeAt(j);
      if (c === 93 || c === 124) break;
      j++;
    }
    let end = -1;
    if (j > i + 2 && j < n) {
      if (text.charCodeAt(j) === 124) {
        let k = j + 1;
        while (k < n && text.charCodeAt(k) !== 93) k++;
        if (k > j + 1 && text.charCodeAt(k + 1) === 93) end = k + 2;
      } else if (text.charCodeAt(j + 1) === 93) {
        end = j + 2;
      }
    }
    if (end < 0) {
      i = text.indexOf("[[", i + 1);
      continue;
    }
    const target = text.slice(i + 2, j).trim().toLowerCase();
    out.push(target.endsWith(".md") ? target.slice(0, -3) : target);
    i = text.indexOf("[[", end);
  }
  return out;
}

/** Whether a term is one a text could give: ASCII letters (lower case), digits and inner hyphens, three or more, no stop word. */
export function isIndexTerm(term: string): boolean {
  const len = term.length;
  if (len < 3 || term.charCodeAt(0) === 45 || term.charCodeAt(len - 1) === 45) return false;
  for (let i = 0; i < len; i++) {
    const c = term.charCodeAt(i);
    if (c >= 128 || termCodes[c] !== c) return false;
  }
  return !indexStopWords.has(term);
}
