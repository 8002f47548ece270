// What the daily setup takes from a note's text, kept beside the text across runs: its
// follow-up fields and whether a task line of it waits for an id. Each is a function of the
// text alone, taken from the very text kept, so a start that finds a note unchanged knows
// them without decoding the text. A note made anew from another text has none (its text is
// then looked at).
import { frontmatterSpan, taskIdOf, textLinesOf, withoutCr } from "./grammar";

/** A note's kept facts. */
export interface NoteFacts {
  /** Its frontmatter's follow-up fields, as `parseFollowupFrontmatter` gives them. */
  followup: { type: string; cadence: string; lastChecked: string };
  /** Whether an open task line of its Markdown text has no id yet (`awaitsTaskId`). */
  awaitsId: boolean;
}

/** The follow-up fields of a note's frontmatter (the last of each key; the type lower-cased). */
export function parseFollowupFrontmatter(text: string): { type: string; cadence: string; lastChecked: string } {
  const out = { type: "", cadence: "", lastChecked: "" };
  const span = frontmatterSpan(text);
  if (!span) return out;
  for (const line of span.lines) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim().toLowerCase();
    const value = line.slice(colon + 1).trim();
    if (key === "type") out.type = value.toLowerCase();
    else if (key === "cadence") out.cadence = value;
    else if (key === "last-checked") out.lastChecked = value;
  }
  return out;
}

const openTaskLine = /^\s*-\s+\[[ ~]\]\s+\S/;

/** Whether the line (without its "\r") is an open task line without an id. */
export function needsTaskId(line: string): boolean {
  return openTaskLine.test(line) && taskIdOf(line) === undefined;
}

/** Whether an open task line of the text's Markdown text (not in code or frontmatter) has no id. */
export function awaitsTaskId(text: string): boolean {
  const lines = text.split("\n");
  const isText = textLinesOf(text, lines);
  return lines.some((raw, i) => needsTaskId(withoutCr(raw)) && isText(i));
}

/** The facts of a text, taken from it. */
export function factsOfText(text: string): NoteFacts {
  return { followup: parseFollowupFrontmatter(text), awaitsId: awaitsTaskId(text) };
}

/** Per note object: the facts of its text, where they were kept with it. */
const kept = new WeakMap<object, NoteFacts>();

/** Lets the note stand for its facts (taken from the text it holds, which never changes in place). */
export function setKeptFacts(note: object, facts: NoteFacts): void {
  kept.set(note, facts);
}

/** Where the facts of notes kept another way are told from (the snapshot's cache sets it), undefined for a note it keeps none of. */
let keptSource: ((note: object) => NoteFacts | undefined) | null = null;

/** Sets where the facts of notes kept another way are told from. */
export function setKeptFactsSource(source: ((note: object) => NoteFacts | undefined) | null): void {
  keptSource = source;
}

/** The facts kept with the note, when they were. */
export function keptFactsOf(note: object): NoteFacts | undefined {
  return kept.get(note) ?? keptSource?.(note);
}
