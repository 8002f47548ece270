// The search dialog's own word search over the notebook folder: a note becomes a SearchDoc,
// a query ranks the notes by where all its words occur and picks up to three highlighted
// lines of each. Kept apart from the notebook index that feeds the chat. The notes come
// from the notebook snapshot; a note's document is made once per state of the note, and
// only when a query's words all occur in its text or file name.
import { extractTasks, openTasksOnly, parseFrontmatter, stripFrontmatter, type Task } from "../../notebook/grammar";
import {
  classifyNoteKind,
  loadNotebookFiles,
  noteStoreMode,
  refreshedSnapshot,
  toJournalNote,
  type JournalNote,
} from "../../notebook/journal";
import type { SnapshotNote } from "../../notebook/snapshot";

export type SearchSurface = "journal" | "tasks" | "mind" | "today" | "week";

export interface SearchDoc {
  /** Full path. */
  path: string;
  title: string;
  /** Folders between the notebook folder and the file, "" at the top. */
  folder: string;
  updated: string;
  surface: SearchSurface;
  titleText: string;
  lines: string[];
  headings: string[];
  /** Open and in-progress tasks, in file order. */
  tasks: SearchTask[];
  /** The journal note, for journal notes only. */
  note: SearchNote | null;
}

// The note and task records as plain object types, so that a hit also fits the root's
// loose records of notes and tasks.
export type SearchNote = Pick<JournalNote, keyof JournalNote>;
export type SearchTask = Pick<Task, keyof Task>;

export interface Snippet {
  text: string;
  /** [start, end) pairs, ascending, neither overlapping nor touching. */
  ranges: [number, number][];
}

export interface SearchHit {
  doc: SearchDoc;
  rank: 1 | 2 | 3;
  snippets: Snippet[];
  task: SearchTask | null;
}

export const searchSurfaceLabels: Readonly<Record<SearchSurface, string>> = {
  journal: "Journal",
  tasks: "Tasks",
  mind: "Mind",
  today: "Today",
  week: "Week",
};

export const minQueryLength = 2;
export const maxSnippets = 3;
export const snippetWidth = 180;
export const snippetLead = 45;
export const maxSearchHits = 40;

const headingLine = /^#{1,6}\s/;

function splitLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

/** The documents made so far (tests count them to check that a query builds only its candidates'). */
export const searchDocWork = { built: 0 };

export function toSearchDoc(fullPath: string, relativePath: string, text: string): SearchDoc | null {
  searchDocWork.built++;
  const surface = classifyNoteKind(relativePath, text);
  if (surface === "app") return null;
  const segments = relativePath.split("/").filter((s) => s !== "");
  const fileName = segments[segments.length - 1] ?? "";
  const baseName = fileName.replace(/\.md$/, "");
  const meta = parseFrontmatter(text);
  const note = surface === "journal" ? toJournalNote(fullPath, relativePath, text) : null;
  const title = note ? note.title : baseName;
  const lines = splitLines(note ? note.body : stripFrontmatter(text));
  return {
    path: fullPath,
    title,
    folder: segments.slice(0, -1).join("/"),
    updated: meta.updated,
    surface,
    titleText: [title, baseName, ...meta.tags].join(" "),
    lines,
    headings: lines.filter((line) => headingLine.test(line)),
    tasks: openTasksOnly(extractTasks(text, meta, fileName, fullPath)),
    note,
  };
}

/** The documents of the notes below the root; notes elsewhere are skipped. */
export function buildSearchDocs(root: string, notes: readonly { path: string; content: string }[]): SearchDoc[] {
  const docs: SearchDoc[] = [];
  for (const source of searchSourcesOf(root, notes)) {
    const doc = source.doc();
    if (doc) docs.push(doc);
  }
  return docs;
}

/**
 * Lower case as the search compares, with the final sigma taken as the other one. Lower
 * casing maps each character alone but for the capital sigma, whose small form depends on
 * its neighbours, so with both sigmas folded together the folding of a piece of a text is a
 * piece of the folding of the whole.
 */
export function foldCase(text: string): string {
  return sigmaAsOne(text.toLowerCase());
}

function sigmaAsOne(lower: string): string {
  return lower.includes("ς") ? lower.replaceAll("ς", "σ") : lower;
}

/**
 * A note as the search holds it: its text, and its document made the first time a query
 * could match it, with the folded text and file name the candidate test looks in.
 */
export class SearchSource {
  private made: { doc: SearchDoc | null } | null = null;
  private folded: { text: string; fileName: string } | null = null;

  constructor(
    readonly path: string,
    readonly relativePath: string,
    readonly text: string,
  ) {}

  doc(): SearchDoc | null {
    if (!this.made) {
      this.made = { doc: toSearchDoc(this.path, this.relativePath, this.text) };
    }
    return this.made.doc;
  }

  /**
   * Whether the note's document could hold every (folded) term: what a document is
   * searched in (its title, file name, tags, headings and lines) is made of pieces of the
   * note's text and file name joined by white space, which no term holds, so a term the
   * document holds is in one of the two. A note that passes may still not match.
   */
  couldMatch(terms: readonly string[]): boolean {
    if (this.made && this.made.doc === null) return false;
    for (const term of terms) {
      if (this.text.includes(term)) continue;
      if (!this.folded) {
        const fileName = this.relativePath.split("/").filter((s) => s !== "").pop() ?? "";
        const text = foldCase(this.text);
        // A text already in lower case is kept once.
        this.folded = { text: text === this.text ? this.text : text, fileName: foldCase(fileName) };
      }
      if (!this.folded.text.includes(term) && !this.folded.fileName.includes(term)) return false;
    }
    return true;
  }
}

function searchSourcesOf(root: string, notes: readonly { path: string; content: string }[]): SearchSource[] {
  const prefix = `${root.replace(/\/+$/, "")}/`;
  return notes
    .filter((note) => note.path.startsWith(prefix))
    .map((note) => new SearchSource(note.path, note.path.slice(prefix.length), note.content));
}

let cache: { key: string; sources: SearchSource[] } | null = null;

/**
 * The search's record of each state of a note the snapshot holds, with the root prefix it
 * was made for: a note the snapshot replaces (changed, or written by us) gets a new one
 * (and a new document when a query needs it), the others keep theirs.
 */
let sourcesOfNotes = new WeakMap<SnapshotNote, { prefix: string; source: SearchSource | null }>();

/** Forgets the cached documents (tests). */
export function clearSearchDocCache(): void {
  cache = null;
  sourcesOfNotes = new WeakMap();
}

function cleanRoot(root: string): string {
  const r = root.replace(/\/+$/, "");
  return r === "" && root.startsWith("/") ? "/" : r;
}

/** The snapshot's notes under the root, a record made only for notes new to it. */
async function snapshotSources(root: string): Promise<SearchSource[]> {
  const clean = cleanRoot(root);
  const prefix = `${root.replace(/\/+$/, "")}/`;
  const snapshot = await refreshedSnapshot(clean);
  const sources: SearchSource[] = [];
  for (const note of snapshot.readable(clean)) {
    let made = sourcesOfNotes.get(note);
    if (!made || made.prefix !== prefix) {
      made = {
        prefix,
        source: note.path.startsWith(prefix) ? new SearchSource(note.path, note.path.slice(prefix.length), note.text) : null,
      };
      sourcesOfNotes.set(note, made);
    }
    if (made.source) sources.push(made.source);
  }
  return sources;
}

/**
 * The notes of the root at this notebook version, taken once per version from the notebook
 * snapshot (which reads only the notes changed since its last refresh). Their documents
 * are made as queries need them (`searchSources`).
 */
export async function loadSearchSources(root: string, notebookVersion: number): Promise<SearchSource[]> {
  if (!root) return [];
  const key = `${root}#${notebookVersion}`;
  if (cache && cache.key === key) return cache.sources;
  const sources = noteStoreMode() === "browser" ? searchSourcesOf(root, await loadNotebookFiles(root)) : await snapshotSources(root);
  cache = { key, sources };
  return sources;
}

/**
 * The hits of the query among the notes: what `searchNotebook` answers over the documents
 * of them all, with documents made only for the notes whose text or file name holds every
 * term.
 */
export function searchSources(sources: readonly SearchSource[], query: string, limit: number = maxSearchHits): SearchHit[] {
  const steps = searchSteps(sources, query, limit);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/**
 * The same search as `searchSources`, as steps: each looks at one source and yields the best
 * hits found so far, in the order the dialog shows them (at most `limit`); the last answers
 * the hits. The best are kept as they are found, so no step, the last included, ranks more
 * than one hit among them.
 */
export function* searchSteps(
  sources: readonly SearchSource[],
  query: string,
  limit: number = maxSearchHits,
): Generator<readonly SearchHit[], SearchHit[], void> {
  const terms = searchTerms(query);
  if (terms.length === 0) return [];
  const folded = terms.map(sigmaAsOne);
  // A limit that is no count of hits (no limit at all, say) keeps every hit, ranked at the end.
  const bounded = Number.isInteger(limit) && limit >= 0;
  const hits: SearchHit[] = [];
  for (const source of sources) {
    if (source.couldMatch(folded)) {
      const doc = source.doc();
      const hit = doc ? hitOf(doc, terms) : null;
      if (hit) {
        if (bounded) keepBest(hits, hit, limit);
        else hits.push(hit);
      }
    }
    yield hits;
  }
  return bounded ? hits : rankedHits(hits, limit);
}

/**
 * Puts the hit among the best so far (ranked, at most `limit`): after every hit it ties
 * with, as the stable sort of every hit places it, so the list stays that sort's first hits.
 */
function keepBest(best: SearchHit[], hit: SearchHit, limit: number): void {
  if (best.length === limit && (limit === 0 || compareHits(hit, best[limit - 1]) >= 0)) return;
  let low = 0;
  let high = best.length;
  while (low < high) {
    const mid = (low + high) >>> 1;
    if (compareHits(hit, best[mid]) < 0) high = mid;
    else low = mid + 1;
  }
  best.splice(low, 0, hit);
  if (best.length > limit) best.pop();
}

/** The best of some hits, in the order the dialog shows them. */
export function rankedHits(hits: readonly SearchHit[], limit: number = maxSearchHits): SearchHit[] {
  return [...hits].sort(compareHits).slice(0, limit);
}

/** The query's terms: trimmed, lower case, split at white space; none below two characters. */
export function searchTerms(query: string): string[] {
  const trimmed = query.trim();
  if (trimmed.length < minQueryLength) return [];
  return trimmed.toLowerCase().split(/\s+/);
}

function holdsAll(text: string, terms: readonly string[]): boolean {
  const lower = text.toLowerCase();
  return terms.every((term) => lower.includes(term));
}

function holdsAny(text: string, terms: readonly string[]): boolean {
  const lower = text.toLowerCase();
  return terms.some((term) => lower.includes(term));
}

/** 3: the title text holds every term; 2: one heading does; 1: the lines do; else 0. */
export function rankSearchDoc(doc: SearchDoc, terms: readonly string[]): 0 | 1 | 2 | 3 {
  if (terms.length === 0) return 0;
  if (holdsAll(doc.titleText, terms)) return 3;
  if (doc.headings.some((heading) => holdsAll(heading, terms))) return 2;
  if (holdsAll(doc.lines.join("\n"), terms)) return 1;
  return 0;
}

/** Every occurrence of every term, sorted, overlapping and touching ones merged. */
export function matchRanges(text: string, terms: readonly string[]): [number, number][] {
  const lower = text.toLowerCase();
  const found: [number, number][] = [];
  for (const term of terms) {
    if (term === "") continue;
    for (let at = lower.indexOf(term); at >= 0; at = lower.indexOf(term, at + term.length)) {
      found.push([at, at + term.length]);
    }
  }
  found.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged: [number, number][] = [];
  for (const [start, end] of found) {
    const last = merged[merged.length - 1];
    if (last && start <= last[1]) last[1] = Math.max(last[1], end);
    else merged.push([start, end]);
  }
  return merged;
}

/** A line as a snippet: whole up to 180 characters, else a window around its first match. */
export function makeSnippet(line: string, terms: readonly string[]): Snippet {
  const ranges = matchRanges(line, terms);
  if (line.length <= snippetWidth) return { text: line, ranges };
  const first = ranges.length > 0 ? ranges[0][0] : 0;
  const start = Math.max(0, first - snippetLead);
  const end = Math.min(line.length, start + snippetWidth);
  const text = `${start > 0 ? "…" : ""}${line.slice(start, end)}${end < line.length ? "…" : ""}`;
  return { text, ranges: matchRanges(text, terms) };
}

const collator = new Intl.Collator();

/** The comparisons of two hits made so far (tests count them to check that each step ranks little). */
export const searchRankWork = { compared: 0 };

function compareHits(a: SearchHit, b: SearchHit): number {
  searchRankWork.compared++;
  if (a.rank !== b.rank) return b.rank - a.rank;
  const ua = a.doc.updated;
  const ub = b.doc.updated;
  if (ua !== ub) {
    if (!ua) return 1;
    if (!ub) return -1;
    return ua < ub ? 1 : -1;
  }
  return collator.compare(a.doc.title, b.doc.title);
}

export function searchNotebook(docs: readonly SearchDoc[], query: string, limit: number = maxSearchHits): SearchHit[] {
  const terms = searchTerms(query);
  if (terms.length === 0) return [];
  const hits: SearchHit[] = [];
  for (const doc of docs) {
    const hit = hitOf(doc, terms);
    if (hit) hits.push(hit);
  }
  hits.sort(compareHits);
  return hits.slice(0, limit);
}

function hitOf(doc: SearchDoc, terms: readonly string[]): SearchHit | null {
  const rank = rankSearchDoc(doc, terms);
  if (rank === 0) return null;
  let lines = doc.lines.filter((line) => holdsAny(line, terms));
  if (lines.length === 0) {
    const plain = doc.lines.find((line) => !headingLine.test(line));
    lines = plain === undefined ? [] : [plain];
  }
  return {
    doc,
    rank,
    snippets: lines.slice(0, maxSnippets).map((line) => makeSnippet(line, terms)),
    task: doc.tasks.find((task) => holdsAll(task.text, terms)) ?? null,
  };
}
