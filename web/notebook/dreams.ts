// Dream notes and the Dream Cache: every note typed "dream" is one entry of the dream
// log; motifs that recur across dreams reach the companion in a "## Dream Cache" block
// when the user's message speaks of a dream.
import { parseFrontmatter, stripFrontmatter } from "./grammar";
import { occursAsPhrase } from "./phrases";
import { freshSnapshot, snapshotMeta, type NotebookSnapshot, type SnapshotNote } from "./snapshot";

export interface DreamEntry {
  /** Relative to the notebook root, "/" separators. */
  relativePath: string;
  /** "YYYY-MM-DD", or empty when undated. */
  date: string;
  title: string;
  /** Lower-cased tags without "dream"/"dreams", each once. */
  motifs: string[];
}

export interface DreamMotif {
  motif: string;
  /** Newest first, each once. */
  dreams: DreamEntry[];
}

/** A note of the notebook with its text. */
export interface StoredNote {
  /** Full path. */
  path: string;
  content: string;
}

export const maxDreamsListed = 8;

export const dreamPhrases: readonly string[] = [
  "had a dream",
  "i dreamed",
  "i dreamt",
  "dreamed about",
  "dreamt about",
  "a dream about",
  "in the dream",
  "in my dream",
  "in this dream",
  "recurring dream",
  "weird dream",
  "bad dream",
  "nightmare",
  "dream i had",
  "keep dreaming about",
  "what does it mean when i dream",
];

const dateKeyPattern = /^\d{4}-\d{2}-\d{2}$/;
const fileDatePattern = /^(\d{4}-\d{2}-\d{2})[-_]?/;
const headingPattern = /^\s*#{1,6}\s+(.+)$/;

function baseName(relativePath: string): string {
  const name = relativePath.slice(relativePath.lastIndexOf("/") + 1);
  return name.endsWith(".md") ? name.slice(0, -".md".length) : name;
}

function titleOf(text: string, stem: string): string {
  for (const raw of stripFrontmatter(text).split("\n")) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const m = headingPattern.exec(line);
    if (!m) continue;
    const heading = m[1].trim();
    if (heading !== "") return heading;
    break;
  }
  return stem.replace(fileDatePattern, "").replace(/-/g, " ");
}

/** The dream entry of a note, or undefined when its `type` is not exactly "dream". */
export function parseDreamEntry(relativePath: string, text: string): DreamEntry | undefined {
  const meta = parseFrontmatter(text);
  if (meta.type !== "dream") return undefined;
  const stem = baseName(relativePath);
  const date = dateKeyPattern.test(meta.updated) ? meta.updated : (fileDatePattern.exec(stem)?.[1] ?? "");
  const motifs: string[] = [];
  for (const tag of meta.tags) {
    const motif = tag.trim().toLowerCase();
    if (motif === "" || motif === "dream" || motif === "dreams" || motifs.includes(motif)) continue;
    motifs.push(motif);
  }
  return { relativePath, date, title: titleOf(text, stem), motifs };
}

/** Newest first; undated after every dated dream; equal dates by path. */
export function sortDreamsNewestFirst(dreams: readonly DreamEntry[]): DreamEntry[] {
  return [...dreams].sort((a, b) => {
    if (a.date !== b.date) {
      if (a.date === "") return 1;
      if (b.date === "") return -1;
      return a.date < b.date ? 1 : -1;
    }
    return a.relativePath.localeCompare(b.relativePath);
  });
}

/** The dream entries of the notes under the root, newest first. */
export function dreamsFromNotes(root: string, notes: readonly StoredNote[]): DreamEntry[] {
  const prefix = `${root.replace(/\/+$/, "")}/`;
  const dreams: DreamEntry[] = [];
  for (const note of notes) {
    if (!note.path.startsWith(prefix)) continue;
    const entry = parseDreamEntry(note.path.slice(prefix.length), note.content);
    if (entry) dreams.push(entry);
  }
  return sortDreamsNewestFirst(dreams);
}

/** Every note under the root with its text; unreadable notes are left out. */
export type NotebookNoteLoader = (root: string) => Promise<StoredNote[]>;

/** The dream entry of each state of a note the snapshot holds, with the root prefix it was made for. */
const entryOfNote = new WeakMap<SnapshotNote, { prefix: string; entry: DreamEntry | undefined }>();

/**
 * Per snapshot and root: its dream log as of a text version of the snapshot. While no note's
 * text changes the log is the one kept; after a change the notes are walked again, and only
 * those in a state not seen before are looked at.
 */
const logOf = new WeakMap<NotebookSnapshot, Map<string, { version: number; dreams: DreamEntry[] }>>();

/**
 * Whether the note's frontmatter says `type: dream`: the search index parsed it when it took
 * the note in, so the note's own text is parsed only when the index holds another state of it.
 */
function typedDream(snapshot: NotebookSnapshot, note: SnapshotNote & { text: string }): boolean {
  const indexed = snapshot.index.entries.get(note.path);
  return (indexed && indexed.text === note.text ? indexed.meta.type : snapshotMeta(note).type) === "dream";
}

/** The dream log of the root from the snapshot's notes, newest first. */
export function dreamsOfSnapshot(snapshot: NotebookSnapshot, root: string): DreamEntry[] {
  let perRoot = logOf.get(snapshot);
  if (!perRoot) logOf.set(snapshot, (perRoot = new Map()));
  const kept = perRoot.get(root);
  if (kept && kept.version === snapshot.textVersion) return [...kept.dreams];
  const prefix = `${root.replace(/\/+$/, "")}/`;
  const dreams: DreamEntry[] = [];
  for (const note of snapshot.readable(root)) {
    let made = entryOfNote.get(note);
    if (!made || made.prefix !== prefix) {
      const entry =
        note.path.startsWith(prefix) && typedDream(snapshot, note) ? parseDreamEntry(note.path.slice(prefix.length), note.text) : undefined;
      made = { prefix, entry };
      entryOfNote.set(note, made);
    }
    if (made.entry) dreams.push(made.entry);
  }
  const sorted = sortDreamsNewestFirst(dreams);
  perRoot.set(root, { version: snapshot.textVersion, dreams: sorted });
  return [...sorted];
}

/** The dream log of a notebook root, newest first: from the notebook snapshot, or from the notes a loader gives. */
export async function listDreams(root: string, loadNotes?: NotebookNoteLoader): Promise<DreamEntry[]> {
  if (!root) return [];
  if (loadNotes) return dreamsFromNotes(root, await loadNotes(root));
  return dreamsOfSnapshot(await freshSnapshot(root), root);
}

/** The motifs carried by at least `minDreams` dreams, most-repeated first. */
export function dreamMotifs(dreams: readonly DreamEntry[], minDreams = 2): DreamMotif[] {
  const byMotif = new Map<string, DreamEntry[]>();
  for (const dream of sortDreamsNewestFirst(dreams)) {
    for (const motif of dream.motifs) {
      const list = byMotif.get(motif) ?? [];
      if (!list.includes(dream)) list.push(dream);
      byMotif.set(motif, list);
    }
  }
  const motifs = [...byMotif]
    .filter(([, list]) => list.length >= minDreams)
    .map(([motif, list]) => ({ motif, dreams: list }));
  return motifs.sort((a, b) => {
    if (a.dreams.length !== b.dreams.length) return b.dreams.length - a.dreams.length;
    const newestA = a.dreams[0].date;
    const newestB = b.dreams[0].date;
    if (newestA !== newestB) return newestA < newestB ? 1 : -1;
    return a.motif.localeCompare(b.motif);
  });
}

/** `2025-06-01 "Deer in the house"`. */
export function dreamLabel(dream: DreamEntry): string {
  return `${dream.date || "undated"} "${dream.title}"`;
}

const noMotifLine =
  "No motif has repeated yet — every tag on file so far appears in a single dream. Say there's no through-line yet rather than manufacturing one.";

const closingParagraph =
  "Naming a real through-line is the most useful thing you can do with this, and the one thing a stateless chat can't: say it in the dreamer's own images and cite the dates (\"this is the third dream since June where a small child is the one who needs protecting\"). Use only the motifs listed above; never invent a pattern that isn't there, and never call something recurring when it appears in one dream. Offer a pattern as an observation to hand back, never as a diagnosis. When you need the dream itself, use read_note with a path listed above.";

/** The "## Dream Cache" block, or an empty text when there are no dreams. */
export function formatDreamCache(dreams: readonly DreamEntry[]): string {
  if (dreams.length === 0) return "";
  const sorted = sortDreamsNewestFirst(dreams);
  const dates = sorted.map((d) => d.date).filter((d) => d !== "");
  const span = dates.length >= 2 ? `, ${dates[dates.length - 1]} through ${dates[0]}` : "";
  const count = sorted.length;
  const lines = [
    "## Dream Cache",
    "",
    `The dreamer's own dream log: ${count} dream${count === 1 ? "" : "s"} on file${span}. This is the record a chat window doesn't have.`,
    "",
  ];
  const motifs = dreamMotifs(sorted, 2);
  if (motifs.length > 0) {
    lines.push("Motifs that recur across two or more dreams, most-repeated first:");
    for (const { motif, dreams: carriers } of motifs) {
      lines.push(`- ${motif} — ${carriers.length} dreams: ${carriers.map(dreamLabel).join("; ")}`);
    }
  } else {
    lines.push(noMotifLine);
  }
  lines.push("", "Dreams on file, newest first:");
  for (const dream of sorted.slice(0, maxDreamsListed)) {
    const motifText = dream.motifs.length > 0 ? ` — ${dream.motifs.join(", ")}` : "";
    lines.push(`- ${dreamLabel(dream)} [${dream.relativePath}]${motifText}`);
  }
  if (count > maxDreamsListed) lines.push(`- …and ${count - maxDreamsListed} older.`);
  lines.push("", closingParagraph);
  return lines.join("\n");
}

/** Whether the message reports a dream (one of the dream phrases, whole words). */
export function mentionsDream(message: string): boolean {
  return dreamPhrases.some((phrase) => occursAsPhrase(message, phrase));
}
