// Journal entries written in the journal composer: a draft from pasted or typed text
// (title, suggested tags, body), the note's frontmatter and text, a file name that never
// clashes with an existing note, and saving it into Journal/.
import { toDateKey } from "./dates";
import { classifyNoteKind, storeNewNote, toJournalNote, type JournalNote, type NoteKind } from "./journal";

export interface JournalDraft {
  title: string;
  tags: string[];
  body: string;
}

export interface SavedJournalEntry {
  /** Full path of the written note. */
  path: string;
  /** Its path relative to the root. */
  rel: string;
  content: string;
  /** The journal note of the text, or null when it is not of kind "journal". */
  note: JournalNote | null;
}

export const tagStopWords: ReadonlySet<string> = new Set(
  (
    "about after again against another because been before being between both came come could does doing done " +
    "down during each either else even ever every from front have here into just like make many more most much " +
    "must need next note notes once only other over same should since some still such take than that their them " +
    "then there these they thing things this those through time under until very were what when where which " +
    "while will with would your"
  ).split(" "),
);

export const journalKindHints = {
  title: "This won't show up in Journal.",
  body: "It's only headings and checkboxes, so Orbel files it as a task list rather than a note — search will still find the lines, but the Journal list won't hold it. Add a sentence of plain text saying what this is and it becomes a note.",
} as const;

const headingMarker = /^\s*#{1,6}\s+/;
const wordPattern = /[\p{L}\p{N}][\p{L}\p{N}'-]*/gu;
const digitsOnly = /^\p{N}+$/u;

/** A line that can stand as a title: 1 to 80 characters, not ending like a sentence. */
export function isTitleLine(line: string): boolean {
  const t = line.trim();
  return t.length >= 1 && t.length <= 80 && !/[.,;:!?]$/.test(t);
}

/** At most n characters, cut at the last space when it lies past the middle; no ellipsis. */
export function truncateAtWord(text: string, n: number): string {
  if (text.length <= n) return text;
  let cut = text.slice(0, n);
  const space = cut.lastIndexOf(" ");
  if (space > n / 2) cut = cut.slice(0, space);
  return cut.trim();
}

export function parseJournalDraft(text: string): JournalDraft {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const first = lines.findIndex((l) => l.trim() !== "");
  if (first < 0) return { title: "", tags: [], body: "" };
  const line = lines[first];
  const rest = () =>
    lines
      .slice(first + 1)
      .join("\n")
      .trim();
  let title: string;
  let body: string;
  if (headingMarker.test(line)) {
    title = line.replace(headingMarker, "").trim();
    body = rest();
  } else if (isTitleLine(line)) {
    title = line
      .trim()
      .replace(/^[*_`>\-\s]+/, "")
      .replace(/[*_`\s]+$/, "");
    body = rest();
  } else {
    title = truncateAtWord(line.trim(), 60);
    body = lines.slice(first).join("\n").trim();
  }
  return { title, tags: suggestTags(title, body), body };
}

/**
 * The draft the composer makes from its fields: the title trimmed; the comma-separated
 * tag line split, each tag trimmed with inner white space turned into "-", empty ones
 * dropped; the body as typed.
 */
export function composeJournalDraft(title: string, tagLine: string, body: string): JournalDraft {
  const tags = tagLine
    .split(",")
    .map((t) => t.trim().replace(/\s+/g, "-"))
    .filter((t) => t !== "");
  return { title: title.trim(), tags, body };
}

/** Up to `max` tags drawn from the title and the headings, ranked by how often they occur. */
export function suggestTags(title: string, body: string, max = 3): string[] {
  const sources = [title];
  for (const line of body.split("\n")) if (headingMarker.test(line)) sources.push(line.replace(headingMarker, ""));
  const candidates: string[] = [];
  for (const source of sources) {
    for (const word of source.toLowerCase().match(wordPattern) ?? []) {
      if (word.length < 4 || tagStopWords.has(word) || digitsOnly.test(word) || candidates.includes(word)) continue;
      candidates.push(word);
    }
  }
  if (candidates.length === 0) return [];
  const counts = new Map(candidates.map((c) => [c, 0]));
  for (const word of `${title}\n${body}`.toLowerCase().match(wordPattern) ?? []) {
    const n = counts.get(word);
    if (n !== undefined) counts.set(word, n + 1);
  }
  return [...candidates]
    .sort((a, b) => (counts.get(b) ?? 0) - (counts.get(a) ?? 0) || a.localeCompare(b))
    .slice(0, max);
}

export function formatJournalNote(draft: JournalDraft, date: string): string {
  const lines = ["---", "type: journal", `updated: ${date}`];
  if (draft.tags.length > 0) lines.push(`tags: [${draft.tags.join(", ")}]`);
  lines.push("---");
  const title = draft.title.trim();
  if (title !== "") lines.push("", `# ${title}`);
  const body = draft.body.trim();
  if (body !== "") lines.push("", body);
  return `${lines.join("\n")}\n`;
}

export function journalSlug(title: string): string {
  const slug = title
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 48)
    .replace(/-+$/, "");
  return slug === "" ? "note" : slug;
}

/** "Journal/<date>-<slug>.md", or with "-2", "-3" … before ".md" while the path is taken. */
export function journalEntryPath(draft: JournalDraft, date: string, taken: ReadonlySet<string>): string {
  const base = `Journal/${date}-${journalSlug(draft.title)}`;
  let candidate = `${base}.md`;
  for (let n = 2; taken.has(candidate); n++) candidate = `${base}-${n}.md`;
  return candidate;
}

export function journalDraftKind(draft: JournalDraft, date: string): NoteKind {
  return classifyNoteKind(journalEntryPath(draft, date, new Set()), formatJournalNote(draft, date));
}

/**
 * Saves a draft as a new journal note dated by the moment's calendar day, under the first
 * of its names that is free. The write itself finds a name taken (it never replaces a
 * note), so nothing of the notebook is listed first: a taken name costs one look at that
 * path, and the save moves on to the next.
 */
export async function saveJournalEntry(root: string, draft: JournalDraft, moment: Date = new Date()): Promise<SavedJournalEntry> {
  const date = toDateKey(moment);
  const content = formatJournalNote(draft, date);
  const taken = new Set<string>();
  for (;;) {
    const rel = journalEntryPath(draft, date, taken);
    const path = await storeNewNote(root, rel, content);
    if (path !== null) return { path, rel, content, note: toJournalNote(path, rel, content) };
    taken.add(rel);
  }
}
