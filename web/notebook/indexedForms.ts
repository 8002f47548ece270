// What indexing a note takes from its text alone (its kept form), as the snapshot kept
// across runs writes it beside the note and the index takes it back: frontmatter fields,
// link targets and its distinct terms with their counts, by name or by number.
import { parseFrontmatter } from "./grammar";
import type { IndexEntryMeta } from "./indexEntry";
import { sameText, type TextHolder } from "./keptText";
import { bodyIds, noteLinks, TermTable } from "./termTable";

/**
 * What indexing a note takes from its text alone: its frontmatter fields, the link targets
 * it names, and its body's distinct terms in the order they first stand in it, each with
 * its count ("term", or "term:count" for one that stands more than once; one space between
 * terms). Kept with the note across runs, so that a start indexes an unchanged note without
 * going through its text again; it stands for that one text only.
 */
export interface IndexedForm {
  /** The text it was taken from. */
  text: string;
  meta: IndexEntryMeta;
  outlinks: string[];
  /** The terms as above ("" for a form whose terms are numbered). */
  terms: string;
  /** Or the terms by their numbers in a kept file's terms, as `numberedTerms` writes them, in that file's bytes. */
  numbered?: NumberedTerms;
}

/** A form's terms by number: `bytes` from `start` to `end` (see `numberedTerms`), numbers into `dict`. */
export interface NumberedTerms {
  dict: KeptTerms;
  bytes: Uint8Array;
  start: number;
  end: number;
}

/**
 * Writes terms by number and count (a pair each, in the order they first stand in the
 * note) as a kept file holds them: per term the number n, or 2n + 1 followed by the count
 * less two for a term that stands more than once; each value in base 32, most significant
 * digit first, no leading zero, a digit that more follow as "0" to "O" (48 + d), the last as
 * "P" to "o" (80 + d). No separators: 2 to 3 characters a term in most notes.
 */
export function numberedTerms(pairs: readonly number[]): string {
  let out = "";
  const put = (v: number): void => {
    let digits = String.fromCharCode(80 + (v % 32));
    for (v = Math.floor(v / 32); v > 0; v = Math.floor(v / 32)) digits = String.fromCharCode(48 + (v % 32)) + digits;
    out += digits;
  };
  for (let k = 0; k < pairs.length; k += 2) {
    const count = pairs[k + 1];
    if (count > 1) {
      put(2 * pairs[k] + 1);
      put(count - 2);
    } else {
      put(2 * pairs[k]);
    }
  }
  return out;
}

/** The highest count a kept form may give a term (a count that takes more digits is no count a text gives). */
export const maxKeptCount = 2 ** 30;

/**
 * The terms that kept forms name by number (those of one kept file): each one a text could
 * give, none twice (the one making it checks). Holds, per index that takes it in, each
 * number's term id. Given as a function, the terms are made only when first asked for (a
 * start whose index comes back whole takes few notes from their forms, often none).
 */
export class KeptTerms {
  /** The index's term table the ids below are of, and its removals then. */
  table: unknown = null;
  generation = -1;
  stamp = 0;
  private given: readonly string[] | null;
  private make: (() => readonly string[]) | null;
  private idsOf: Int32Array | null = null;
  private seenOf: Uint32Array | null = null;
  constructor(terms: readonly string[] | (() => readonly string[])) {
    this.given = typeof terms === "function" ? null : terms;
    this.make = typeof terms === "function" ? terms : null;
  }

  get terms(): readonly string[] {
    if (this.given === null) {
      this.given = this.make!();
      this.make = null;
    }
    return this.given;
  }

  get ids(): Int32Array {
    return (this.idsOf ??= new Int32Array(this.terms.length));
  }

  /** Per number: the note that named it last (a note naming one twice is passed over). */
  get seen(): Uint32Array {
    return (this.seenOf ??= new Uint32Array(this.terms.length));
  }
}

/** Moves whenever what `indexedFormOf` takes from a text changes (a form kept by another version is not taken). */
export const indexedFormVersion = 1;

/** Per note (a snapshot's note object): the form taken from its text, where one is known. */
export const formOfNote = new WeakMap<object, IndexedForm>();

/** Lets the index take the note in from the form rather than its text (while the note's text is the form's), once. */
export function setIndexedForm(note: object, form: IndexedForm): void {
  formOfNote.set(note, form);
}

export function forgetIndexedForm(note: object): void {
  formOfNote.delete(note);
}

/** The form known for the note, when it was taken from this very text. */
export function indexedFormFor(note: object, text: string | TextHolder): IndexedForm | undefined {
  const form = formOfNote.get(note);
  if (form === undefined) return undefined;
  return (typeof text === "string" ? form.text === text : sameText(form, text)) ? form : undefined;
}

export let textsTaken = 0;

/** Counts a note the index took in from its text. */
export function tookText(): void {
  textsTaken++;
}

/** How many notes the index has taken in from their text rather than a kept form (tests count the work a start does). */
export function notesTakenFromText(): number {
  return textsTaken;
}

/** Terms met by indexedFormOf, to count a note's terms without cutting each one out. */
export let formTable = new TermTable();
export let formCounts = new Uint32Array(1024);
const formAdded: string[] = [];

/** The form of a note's text, as the index would take it in. */
export function indexedFormOf(text: string): IndexedForm {
  const fm = parseFrontmatter(text);
  const meta: IndexEntryMeta = { type: fm.type, status: fm.status, updated: fm.updated, project: fm.project, tags: fm.tags.slice() };
  if (formTable.terms.length > 1 << 19) formTable = new TermTable();
  const table = formTable;
  const distinct: number[] = [];
  formAdded.length = 0;
  const n = table.scanIds(text, formAdded);
  if (table.terms.length > formCounts.length) {
    const grown = new Uint32Array(Math.max(table.terms.length, 2 * formCounts.length));
    grown.set(formCounts);
    formCounts = grown;
  }
  for (let k = 0; k < n; k++) {
    const termId = bodyIds[k];
    if (formCounts[termId]++ === 0) distinct.push(termId);
  }
  formAdded.length = 0;
  const parts: string[] = [];
  for (const termId of distinct) {
    const count = formCounts[termId];
    formCounts[termId] = 0;
    parts.push(count > 1 ? `${table.terms[termId]}:${count}` : table.terms[termId]!);
  }
  return { text, meta, outlinks: noteLinks(text), terms: parts.join(" ") };
}
