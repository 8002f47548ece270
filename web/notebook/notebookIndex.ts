// The in-memory search index over every note of the notebook, and the notebook context
// of a chat turn assembled from it. Terms are kept once, in posting lists shared by all
// notes (compact note ids with the term's count); an entry keeps its note's metadata and
// the note's text, from which its body is derived when a result needs it. `update` takes
// the notebook's notes and re-indexes only the ones that changed; every query answers
// from memory and works out snippets and the phrase check only for what it may return.
// Its parts: the tokenizer and term table (`termTable.ts`), a note's kept form
// (`indexedForms.ts`), its entries (`indexEntry.ts`), ranking and the orders of its lists
// (`ranking.ts`), the posting lists (`postings.ts`), its image kept across runs
// (`keptIndex.ts`) and the entries and lookups taken back from that image (`keptEntries.ts`).
import { planDayKey } from "./dates";
import { readTextFiles } from "./fs";
import { isNoteFileName, type NoteFile } from "./files";
import { frontmatterFields, frontmatterSpan, textStart, updatedMoment } from "./grammar";
import { IndexEntry, type IndexEntryMeta } from "./indexEntry";
import { KeptEntries } from "./keptEntries";
import { forgetIndexedForm, indexedFormFor, maxKeptCount, tookText, type NumberedTerms } from "./indexedForms";
import type { KeptIndexState, KeptManifest, KeptNoteFacts } from "./keptIndex";
import { hasText, type TextHolder } from "./keptText";
import { PostingPool, type PostingView } from "./postings";
import {
  addToGroups,
  byScore,
  compareCodePoints,
  groupsOf,
  inFirstNoteOrder,
  lowerBound,
  placeByScore,
  regroupEntry,
  relevanceOf,
  scoreAt,
  scoreSpan,
  snippetOf,
  topIds,
} from "./ranking";
import { NoteGroups, NoteLinks, NoteNames } from "./noteGroups";
import { bodyIds, fnvBasis, fnvPrime, hashTerm, indexStopWords, eachTermRun, indexTerms, noteLinks, scanBody, spans, stopTable, termCodes, TermTable } from "./termTable";

// The index's parts, by the names they were always reached by.
export { IndexEntry, type IndexEntryMeta } from "./indexEntry";
export {
  forgetIndexedForm,
  indexedFormFor,
  indexedFormOf,
  indexedFormVersion,
  KeptTerms,
  notesTakenFromText,
  numberedTerms,
  setIndexedForm,
  type IndexedForm,
  type NumberedTerms,
} from "./indexedForms";
export { bodyTerms, indexBodyText, indexStopWords, indexTerms, isIndexTerm } from "./termTable";

export interface SearchResult {
  entry: IndexEntry;
  relevance: number;
  snippet: string;
}

export interface ContextFile {
  slug: string;
  chars: number;
  type: string;
  project: string;
  updated: string;
}

export interface NotebookContext {
  text: string;
  files: ContextFile[];
}

export interface FocusRequest {
  project: string;
  mode: "work" | "personal" | "all";
  boostTags: string[];
  reason?: string;
  suppressProjects?: string[];
}

/** The most notes changed or added that an update patches into the lookups in place. */
const maxInPlace = 64;

/** Notes per batch read of a build, and the batches asked for ahead of the one being indexed. */
export const buildBatchNotes = 400;
export const buildBatchesAhead = 2;

/** How many notes one step of an update's closing passes (order, lookups, query arrays) takes. */
export const notesPerStep = 500;

const priorityHeading = /^##\s+Active.*High Priority/i;
const backgroundHeading = /^##\s+Active.*Background/i;
const deprioritizeHeading = /^##\s+Deprioritize/i;
const focusHeading = /^##\s+Focus/i;
const manifestEntry = /^-\s+([a-z0-9_\-]+)/i;
export const projectManifestName = "orbel-projects.md";

/** What the projects' manifest says: the priority and deprioritised projects, and the focus goal. */
function manifestOf(text: string | null): KeptManifest {
  const manifest: KeptManifest = { priority: [], suppressed: [], goal: "" };
  if (text === null) return manifest;
  const priority = new Set<string>();
  const suppressed = new Set<string>();
  let section: "none" | "priority" | "background" | "deprioritised" | "focus" = "none";
  for (const raw of text.split("\n")) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    if (priorityHeading.test(line)) section = "priority";
    else if (backgroundHeading.test(line)) section = "background";
    else if (deprioritizeHeading.test(line)) section = "deprioritised";
    else if (focusHeading.test(line)) section = "focus";
    else if (line.startsWith("##")) section = "none";
    else if (section === "focus" && line.trim() !== "" && !line.startsWith("-")) manifest.goal = line.trim();
    else {
      const m = manifestEntry.exec(line);
      if (!m) continue;
      const name = m[1].toLowerCase();
      if (section === "priority") priority.add(name);
      else if (section === "deprioritised") suppressed.add(name);
    }
  }
  manifest.priority = [...priority];
  manifest.suppressed = [...suppressed];
  return manifest;
}


/** A note as a kept index names it: its text and that text's stat. */
export interface KeptNoteSource {
  path: string;
  size: number;
  mtime: number;
  ctime?: number;
  ino?: number;
  text: string;
}

/** One note's text as the index takes it in: null for a note that could not be read. */
export interface IndexSource {
  path: string;
  name: string;
  text: string | null;
}

/**
 * The texts of a full update that are still being read while it runs, as its reader tells
 * them: the first `settled` notes have their text in place (null for one that could not be
 * read), holding `chars` characters in all. The update indexes the notes in notebook order as
 * their texts come; at a note not settled yet it sets `waiting` and yields, to be taken on
 * once more have come (it clears `waiting` on going on).
 */
export interface ArrivingTexts {
  settled: number;
  chars: number;
  waiting: boolean;
}

/** Where a query's term stands in the query: what stands on each side of it there. */
interface QueryRun {
  term: string;
  /** Something that is not a term character stands before it, and after it. */
  closedBefore: boolean;
  closedAfter: boolean;
}

/** The terms of an already lower-cased query with what stands around them. */
function queryRuns(q: string): QueryRun[] {
  const runs: QueryRun[] = [];
  eachTermRun(q, (term, runStart, runEnd) => runs.push({ term, closedBefore: runStart > 0, closedAfter: runEnd < q.length }));
  return runs;
}

const stopWordPrefixes = new Set<string>();
for (const word of indexStopWords) for (let k = 3; k < word.length; k++) stopWordPrefixes.add(word.slice(0, k));

/** Keys looked up by a substring: every key joined into one text searched with indexOf. */
class SubstringLookup {
  private readonly joined: string;
  /** Where each key starts in `joined`, and one past the end of the last. */
  private readonly starts: Uint32Array;
  /** The keys themselves, kept only when one holds a line break (then each is searched alone). */
  private readonly keys: readonly string[] | null;
  constructor(keys: readonly string[]) {
    const starts = new Uint32Array(keys.length + 1);
    let offset = 0;
    let withNewline = false;
    for (let k = 0; k < keys.length; k++) {
      starts[k] = offset;
      offset += keys[k].length + 1;
      if (keys[k].includes("\n")) withNewline = true;
    }
    starts[keys.length] = offset;
    this.starts = starts;
    this.joined = keys.join("\n");
    this.keys = withNewline ? keys : null;
  }

  /** Calls `each` with the place of every key that contains `q` (not empty), in key order. */
  eachContaining(q: string, each: (at: number) => void): void {
    if (this.keys !== null || q.includes("\n")) {
      const keys = this.keys ?? this.joined.split("\n");
      keys.forEach((key, at) => {
        if (key.includes(q)) each(at);
      });
      return;
    }
    const starts = this.starts;
    let from = 0;
    for (;;) {
      const found = this.joined.indexOf(q, from);
      if (found < 0) return;
      let lo = 0;
      let hi = starts.length - 2;
      while (lo < hi) {
        const mid = (lo + hi + 1) >>> 1;
        if (starts[mid] <= found) lo = mid;
        else hi = mid - 1;
      }
      each(lo);
      from = starts[lo + 1];
    }
  }
}

const phaseStride = 2 ** 22;

/** A note's key in the lookups by project (none without a project), and its keys in those by tag. */
const projectKeys = (entry: IndexEntry): string | null => (entry.meta.project ? entry.projectLower : null);
const tagKeys = (entry: IndexEntry): readonly string[] => entry.tagsLower;

let keptRestored = 0;

/** How many notes indexes have taken back whole from a kept state (tests count the work a start does). */
export function notesRestoredKept(): number {
  return keptRestored;
}

export class NotebookIndex {
  /** The entries by path, in notebook order. */
  entries = new Map<string, IndexEntry>();
  totalDocs = 0;
  priorityProjects = new Set<string>();
  suppressedProjects = new Set<string>();
  focusGoal = "";

  private byId: (IndexEntry | undefined)[] = [];
  /**
   * Per note id, for the query being answered: the query that last took the note as a
   * candidate and the list that did, the query that last scored it and its score, its
   * relevance, and which of name, project and tag hold the term being scored.
   */
  private seen = new Uint32Array(0);
  private phaseOf = new Uint32Array(0);
  private scored = new Uint32Array(0);
  private base = new Float64Array(0);
  private rel = new Float64Array(0);
  private hits = new Uint8Array(0);
  private marks = new Uint32Array(0);
  private stamp = 0;
  private markStamp = 0;
  /** Per note id: its place in notebook order, its relevance before terms count, and whether it is archived. */
  private rankOf = new Uint32Array(0);
  private staticOf = new Float64Array(0);
  private archivedOf = new Uint8Array(0);
  private nextDocId = 0;
  /** Term to term id; ids are handed out in the order terms are first met, and never order an answer. */
  private termIds = new TermTable();
  /** Moves whenever a term leaves the table (a kept file's numbers are then looked up again). */
  private termGeneration = 0;
  /** A note's kept term numbers and counts, while they are checked. */
  private numbered = new Int32Array(2048);
  private numberedWords = 0;
  /** Per term id: the notes holding the term, with its count in each. */
  private postings = new PostingPool();
  /** Per term id: its count in the note being indexed (zero between notes). */
  private noteCounts = new Uint32Array(1024);
  /** The characters of the notes an update keeps and will index, and of those it has indexed so far. */
  private plan = { kept: 0, total: 0, done: 0 };
  /**
   * The distinct term ids of the note being indexed: the first `distinctCount` (the array
   * is kept at its largest length, so that no note's pass makes it anew).
   */
  private distinct: number[] = [];
  private distinctCount = 0;
  /** Per note id: whether the note is being dropped from the lists (zero between updates). */
  private goneMarks = new Uint8Array(0);
  /** Term ids whose posting list ran empty during the current update. */
  private emptied: number[] = [];
  /** Every term, sorted, for prefix lookups. */
  private sortedTerms: string[] = [];
  private newTerms: string[] = [];
  private ordered: IndexEntry[] = [];
  private byScoreOrder: IndexEntry[] = [];
  private projectMap = new Map<string, IndexEntry[]>();
  private tagMap = new Map<string, IndexEntry[]>();
  /** The link targets and slugs the notes name, each kept once; the notes by the link targets they name, and by slug. */
  private linkNames = new NoteNames();
  private noteLinks = new NoteLinks(this.linkNames);
  private backlinkMap = new NoteGroups(this.linkNames);
  /** The values of the notes' frontmatter fields, each kept once. */
  private fieldNames = new NoteNames();
  /** Whether `linkNames` may hold targets no note names any more (a note was dropped since it was made). */
  private linksStale = false;
  private slugMap = new NoteGroups(this.linkNames);
  /** The slugs (in notebook order), projects and tags, for substring lookups. */
  private slugLookup = new SubstringLookup([]);
  private projectLookup = new SubstringLookup([]);
  private tagLookup = new SubstringLookup([]);
  private projectLists: IndexEntry[][] = [];
  private tagLists: IndexEntry[][] = [];
  /** The project lists ordered by score. */
  private projectByScore = new Map<string, IndexEntry[]>();
  /** What is left to make of the lookups of an index taken back from a kept state. */
  private lookupSteps: Generator<void, void, void> | null = null;
  /** The moments between which every score stays as computed (from inclusive, until exclusive). */
  private scoresFrom = -Infinity;
  private scoresUntil = Infinity;

  get size(): number {
    return this.entries.size;
  }

  /**
   * The index's state to keep across runs, for exactly the notes given (every note it holds,
   * each with the text it was indexed from and that text's stat); null when the index holds
   * other notes or other texts than those, or an update is under way.
   */
  keptState(notes: readonly KeptNoteSource[]): KeptIndexState | null {
    const ordered = this.ordered;
    if (notes.length !== this.entries.size || ordered.length !== notes.length || this.newTerms.length > 0 || this.emptied.length > 0) return null;
    const byPath = new Map<string, KeptNoteSource>();
    for (const note of notes) byPath.set(note.path, note);
    // Each field value, tag and link target once, by number.
    const strings: string[] = [];
    const numbers = new Map<string, number>();
    const numberOf = (value: string): number => {
      let k = numbers.get(value);
      if (k === undefined) {
        k = strings.length;
        numbers.set(value, k);
        strings.push(value);
      }
      return k;
    };
    const count = ordered.length;
    const facts: KeptNoteFacts[] = [];
    const wordCounts = new Uint32Array(count);
    const types = new Uint32Array(count);
    const statuses = new Uint32Array(count);
    const updateds = new Uint32Array(count);
    const projects = new Uint32Array(count);
    const tagStarts = new Uint32Array(count + 1);
    const linkStarts = new Uint32Array(count + 1);
    const tagNames: number[] = [];
    const linkNames: number[] = [];
    for (let k = 0; k < count; k++) {
      const entry = ordered[k];
      const note = byPath.get(entry.path);
      if (!note || entry.rank !== k || this.entries.get(entry.path) !== entry || !entry.sameTextAs(note) || entry.wordCount < 0) return null;
      facts.push({ path: entry.path, id: entry.id, size: note.size, mtime: note.mtime, ctime: note.ctime ?? null, ino: note.ino ?? null });
      const { type, status, updated, project, tags } = entry.meta;
      wordCounts[k] = entry.wordCount;
      types[k] = numberOf(type);
      statuses[k] = numberOf(status);
      updateds[k] = numberOf(updated);
      projects[k] = numberOf(project);
      for (const tag of tags) tagNames.push(numberOf(tag));
      for (const link of entry.outlinks) linkNames.push(numberOf(link));
      tagStarts[k + 1] = tagNames.length;
      linkStarts[k + 1] = linkNames.length;
    }
    const table = this.termIds.kept();
    const sorted = new Uint32Array(this.sortedTerms.length);
    for (let k = 0; k < sorted.length; k++) {
      const id = this.termIds.get(this.sortedTerms[k]);
      if (id < 0) return null;
      sorted[k] = id;
    }
    return {
      ...table,
      ...this.postings.packed(table.terms.length),
      nextDocId: this.nextDocId,
      notes: facts,
      strings,
      wordCounts,
      types,
      statuses,
      updateds,
      projects,
      tagStarts,
      tagNames: Uint32Array.from(tagNames),
      linkStarts,
      linkNames: Uint32Array.from(linkNames),
      manifest: { priority: [...this.priorityProjects], suppressed: [...this.suppressedProjects], goal: this.focusGoal },
      sorted,
    };
  }

  /**
   * Takes back a kept state in place of whatever was indexed: its tables and lists as they
   * are, each note's entry over the text `textOf` gives for it (the text of that stat), in
   * the kept notebook order, and every lookup a query reads, the scores as of now. An update
   * with the notebook's notes then indexes those not held (or held from another text); one
   * with the very notes kept, none changed, has nothing to do. False, the index emptied, when
   * a note of the state has no such text.
   */
  restoreKept(state: KeptIndexState, textOf: (facts: KeptNoteFacts) => string | TextHolder | undefined): boolean {
    const steps = this.restoreKeptSteps(state, textOf);
    for (;;) {
      const step = steps.next();
      if (step.done) return step.value;
    }
  }

  /** The same as `restoreKept`, as steps of a few hundred notes each. */
  *restoreKeptSteps(state: KeptIndexState, textOf: (facts: KeptNoteFacts) => string | TextHolder | undefined): Generator<void, boolean, void> {
    this.clear();
    const count = state.notes.length;
    const kept = new KeptEntries(state, Date.now());
    for (let k = 0; k < count; k += notesPerStep) {
      if (!kept.take(k, Math.min(count, k + notesPerStep), textOf)) return false;
      yield;
    }
    const ordered = kept.ordered;
    this.linkNames = kept.links.names;
    this.noteLinks = kept.links;
    this.backlinkMap = new NoteGroups(this.linkNames);
    this.slugMap = new NoteGroups(this.linkNames);
    this.entries = kept.entries;
    this.byId = kept.byId;
    this.ordered = ordered;
    this.totalDocs = count;
    this.scoresFrom = kept.scoresFrom;
    this.scoresUntil = kept.scoresUntil;
    this.nextDocId = state.nextDocId;
    this.termIds = TermTable.restored(state.terms, state.filled, state.hashes, state.slots, state.chars, state.ends);
    this.postings = PostingPool.fromPacked(state.postings, state.starts, state.sizes, state.lengths, state.lasts);
    if (this.noteCounts.length < state.terms.length) this.growNoteCounts(state.terms.length);
    this.sortedTerms = Array.from(state.sorted, (id) => state.terms[id]!);
    this.setManifest(state.manifest);
    // The lookups queries read are finished on demand (`finishLookups`) or in steps behind
    // the first screen (`restoredLookupsSteps`), whichever comes first.
    const self = this;
    this.lookupSteps = (function* (): Generator<void, void, void> {
      self.projectMap = kept.projectMap();
      self.tagMap = kept.tagMap();
      yield;
      self.backlinkMap = kept.backlinkMap();
      yield;
      self.slugMap = kept.slugMap();
      self.slugLookup = new SubstringLookup(ordered.map((e) => e.slug));
      self.groupLookups();
      yield;
      self.scoreOrders();
      yield;
      self.flagAll();
      yield;
      yield* self.prepareQueriesSteps();
      // The kept strings, for the notes taken in later to share.
      kept.shareNames(self.fieldNames);
    })();
    keptRestored += count;
    return true;
  }

  /**
   * The steps that finish the lookups of an index just taken back from a kept state (none
   * once they are finished, by these steps or by whatever needed them first).
   */
  *restoredLookupsSteps(): Generator<void, void, void> {
    for (;;) {
      const steps = this.lookupSteps;
      if (steps === null) return;
      if (steps.next().done) {
        if (this.lookupSteps === steps) this.lookupSteps = null;
        return;
      }
      yield;
    }
  }

  /** Finishes at once the lookups still to be made from a kept state (before anything reads them). */
  private finishLookups(): void {
    const steps = this.lookupSteps;
    if (steps === null) return;
    this.lookupSteps = null;
    while (!steps.next().done);
  }

  /**
   * Reads the notes and indexes them, replacing whatever was indexed. The notes are read in
   * batches of `batchNotes`, the next batches asked for before the notes of one are indexed,
   * so that the indexing runs while the file service reads on; the index ends as `update` over
   * the same texts leaves it. `afterStep` is told after every step of the update (each note indexed, then
   * each step of its closing passes). A batch read that fails fails the build; the index is then
   * left holding no note when the update had begun, and as it was when it had not.
   */
  async build(root: string, files: readonly NoteFile[], options: { batchNotes?: number; afterStep?: () => void } = {}): Promise<void> {
    void root;
    const notes = files.filter((f) => isNoteFileName(f.name));
    const batchNotes = Math.max(1, options.batchNotes ?? buildBatchNotes);
    const sources: IndexSource[] = notes.map((f) => ({ path: f.path, name: f.name, text: null }));
    const arriving: ArrivingTexts = { settled: 0, chars: 0, waiting: false };
    const steps = this.updateSteps(sources, null, arriving);
    const reads: Promise<(string | null)[]>[] = [];
    let asked = 0;
    const askMore = () => {
      while (reads.length < buildBatchesAhead && asked < notes.length) {
        const from = asked;
        asked = Math.min(notes.length, from + batchNotes);
        const read = readTextFiles(notes.slice(from, asked).map((f) => f.path));
        // Heard in order below; one failing while an earlier one is awaited is not left unhandled.
        read.catch(() => undefined);
        reads.push(read);
      }
    };
    let begun = false;
    let done = false;
    const takeSteps = () => {
      begun = true;
      while (!done) {
        if (steps.next().done) done = true;
        else if (arriving.waiting) return;
        options.afterStep?.();
      }
    };
    askMore();
    try {
      while (reads.length > 0) {
        const texts = await reads.shift()!;
        askMore();
        for (const text of texts) {
          sources[arriving.settled++].text = text;
          arriving.chars += text?.length ?? 0;
        }
        takeSteps();
      }
      if (!done) takeSteps();
    } catch (err) {
      if (begun) this.update([], null);
      throw err;
    }
  }

  /**
   * Brings the index to the notebook given by `notes` (every note, in notebook order).
   * Notes named in `changed` are indexed again from their text; any other note already
   * indexed keeps its entry; notes no longer listed are dropped. A null `changed` indexes
   * every note anew.
   */
  update(notes: readonly IndexSource[], changed: ReadonlySet<string> | null): void {
    const steps = this.updateSteps(notes, changed);
    while (!steps.next().done);
  }

  /**
   * The same update as `update`, as steps: each step indexes one note's text, and the last
   * finishes the lookups. The index answers nothing meaningful until the last step is taken,
   * and no other update may come in between (the snapshot holds its changes back meanwhile).
   */
  *updateSteps(notes: readonly IndexSource[], changed: ReadonlySet<string> | null, arriving?: ArrivingTexts): Generator<void, void, void> {
    if (arriving && changed !== null) throw new Error("texts still read are taken by a full update only");
    if (changed === null) {
      this.clear();
    } else {
      if (changed.size === 0 && this.holdsNotes(notes)) return;
      // The updates in place patch the lookups; the whole update below makes them anew.
      if (changed.size <= maxInPlace) this.finishLookups();
      if (this.replaceInPlace(notes, changed) || this.addInPlace(notes, changed)) return;
      this.lookupSteps = null;
      const listed = new Set<string>();
      for (const note of notes) listed.add(note.path);
      const gone: IndexEntry[] = [];
      for (const entry of this.entries.values()) if (!listed.has(entry.path) || changed.has(entry.path)) gone.push(entry);
      this.remove(gone);
      yield;
    }
    // Every note indexed anew into an emptied index: its entries map is made in notebook
    // order as they are, and a second map beside it would hold as much again meanwhile.
    const next = changed === null ? this.entries : new Map<string, IndexEntry>();
    let manifest: string | null | undefined;
    let kept = 0;
    let total = 0;
    let count = 0;
    for (const entry of this.entries.values()) kept += entry.textLength;
    for (const note of arriving ? [] : notes) {
      if (!this.entries.has(note.path) && note.text !== null) {
        total += note.text.length;
        count++;
      }
    }
    this.plan = { kept, total, done: 0 };
    let at = 0;
    for (const note of notes) {
      if (arriving) {
        while (at >= arriving.settled) {
          arriving.waiting = true;
          yield;
        }
        arriving.waiting = false;
        // The texts still to come taken as long as those read so far, on average.
        this.plan.total = arriving.chars + (notes.length - arriving.settled) * (arriving.chars / arriving.settled);
        if (note.text !== null) count++;
      }
      at++;
      if (manifest === undefined && note.name === projectManifestName) manifest = note.text;
      if (next.has(note.path) || !hasText(note)) continue;
      let entry = this.entries.get(note.path);
      if (!entry) {
        entry = this.insert(note.path, note.name, note.text!, note);
        this.plan.done += note.text!.length;
        next.set(note.path, entry);
        yield;
        continue;
      }
      next.set(note.path, entry);
    }
    this.entries = next;
    if (count > next.size / 4) this.postings.trim();
    yield;
    this.finishTerms();
    yield;
    yield* this.reorderSteps();
    yield;
    this.readManifest(manifest ?? null);
    let done = 0;
    for (let k = 0; k < this.ordered.length; k++) {
      this.linkFlags(this.ordered[k]);
      if (++done % notesPerStep === 0) yield;
    }
    yield* this.prepareQueriesSteps();
  }

  /** A note's fields as an entry keeps them: each value one string however many notes hold it, the tags an array of just their length. */
  private keptMeta(fm: IndexEntryMeta): IndexEntryMeta {
    const name = this.fieldName;
    return { type: name(fm.type), status: name(fm.status), updated: name(fm.updated), project: name(fm.project), tags: fm.tags.map(name) };
  }

  private readonly fieldName = (value: string): string => {
    return this.fieldNames.keep(value);
  };

  /** The string kept for a link target. */
  private readonly linkName = (link: string): string => {
    return this.linkNames.keep(link);
  };

  /** Forgets every note, term and list (before every note is indexed anew). */
  private clear(): void {
    this.lookupSteps = null;
    this.entries = new Map();
    this.byId = [];
    this.nextDocId = 0;
    this.linkNames = new NoteNames();
    this.noteLinks = new NoteLinks(this.linkNames);
    this.fieldNames = new NoteNames();
    this.linksStale = false;
    this.termIds = new TermTable();
    this.postings.clear();
    this.sortedTerms = [];
    this.newTerms = [];
    this.emptied = [];
    // The lookups over the notes held so far go too: kept until the update's end, they would
    // hold every earlier entry and its text beside the new ones while those are indexed.
    this.ordered = [];
    this.byScoreOrder = [];
    this.projectMap = new Map();
    this.tagMap = new Map();
    this.backlinkMap = new NoteGroups(this.linkNames);
    this.slugMap = new NoteGroups(this.linkNames);
    this.projectByScore = new Map();
    this.projectLists = [];
    this.tagLists = [];
    this.slugLookup = new SubstringLookup([]);
    this.projectLookup = new SubstringLookup([]);
    this.tagLookup = new SubstringLookup([]);
  }

  /**
   * The update for a few notes changed in place: the same notes in the same order, each
   * changed one readable before and after, no change of the project manifest and no other
   * note's score moved since the last update. Each lookup is patched where the changed
   * notes sit, to what a full update would leave. False (nothing done) when it does not apply.
   */
  private replaceInPlace(notes: readonly IndexSource[], changed: ReadonlySet<string>): boolean {
    const ordered = this.ordered;
    if (changed.size > maxInPlace || notes.length !== ordered.length || notes.length !== this.entries.size) return false;
    const now = Date.now();
    for (let i = 0; i < notes.length; i++) {
      const note = notes[i];
      const entry = ordered[i];
      if (note.path !== entry.path) return false;
      if (changed.has(note.path)) {
        if (!hasText(note) || note.name === projectManifestName) return false;
      } else if (scoreAt(entry, now) !== entry.score) {
        return false;
      }
    }
    const byPath = new Map(notes.filter((n) => changed.has(n.path)).map((n) => [n.path, n]));
    let kept = 0;
    let total = 0;
    for (const entry of ordered) kept += entry.textLength;
    for (const note of byPath.values()) {
      kept -= this.entries.get(note.path)?.textLength ?? 0;
      total += note.text!.length;
    }
    this.plan = { kept, total, done: 0 };
    const touchedSlugs = new Set<string>();
    let regroup = false;
    const olds: IndexEntry[] = [];
    for (const path of byPath.keys()) {
      const old = this.entries.get(path);
      if (!old) return false;
      olds.push(old);
    }
    this.dropTerms(olds);
    for (const [path, note] of byPath) {
      const old = this.entries.get(path)!;
      this.linksStale = true;
      this.byId[old.id] = undefined;
      // Set again under the same key, the entry keeps its place in notebook order.
      const entry = this.insert(path, note.name, note.text!, note);
      this.plan.done += note.text!.length;
      entry.rank = old.rank;
      entry.score = scoreAt(entry, now);
      this.narrowScoreSpan(entry, now);
      ordered[entry.rank] = entry;
      regroup = regroupEntry(this.projectMap, old.meta.project ? [old.projectLower] : [], entry.meta.project ? [entry.projectLower] : [], old, entry) || regroup;
      regroup = regroupEntry(this.tagMap, old.tagsLower, entry.tagsLower, old, entry) || regroup;
      this.backlinkMap.remove(old.outlinks, old);
      this.backlinkMap.add(entry.outlinks, entry, this.byId);
      this.slugMap.remove(old.slug, old);
      this.slugMap.add(entry.slug, entry, this.byId);
      for (const link of old.outlinks) touchedSlugs.add(link);
      for (const link of entry.outlinks) touchedSlugs.add(link);
      touchedSlugs.add(entry.slug);
      placeByScore(this.byScoreOrder, old, entry);
      const projectOld = old.meta.project ? this.projectByScore.get(old.projectLower) : undefined;
      if (projectOld) {
        placeByScore(projectOld, old, null);
        if (projectOld.length === 0) this.projectByScore.delete(old.projectLower);
      }
      if (entry.meta.project) {
        let list = this.projectByScore.get(entry.projectLower);
        if (!list) this.projectByScore.set(entry.projectLower, (list = []));
        placeByScore(list, null, entry);
      }
    }
    this.finishTerms();
    if (regroup) {
      this.projectMap = inFirstNoteOrder(this.projectMap, (e) => [e.projectLower]);
      this.tagMap = inFirstNoteOrder(this.tagMap, (e) => e.tagsLower);
      this.groupLookups();
    }
    const sized = this.seen.length >= this.nextDocId;
    for (const slug of touchedSlugs) for (const entry of this.slugMap.entries(slug, this.byId)) this.linkFlags(entry);
    if (!sized) {
      this.prepareQueries();
      return true;
    }
    for (const slug of touchedSlugs) {
      for (const entry of this.slugMap.entries(slug, this.byId)) {
        this.rankOf[entry.id] = entry.rank;
        this.queryFacts(entry);
      }
    }
    return true;
  }

  /**
   * The update for a few notes added among the others (a note we write, a note a sync run
   * brought): every note indexed before keeps its text and its place relative to the others,
   * no other note is changed or dropped, the project manifest is not among the new ones and
   * no note's score moved since the last update. The new notes are put into each lookup
   * where a full update would put them, and the others only move down in rank. False
   * (nothing done) when it does not apply.
   */
  private addInPlace(notes: readonly IndexSource[], changed: ReadonlySet<string>): boolean {
    const ordered = this.ordered;
    if (changed.size === 0 || changed.size > maxInPlace || ordered.length !== this.entries.size) return false;
    const now = Date.now();
    const merged: (IndexEntry | IndexSource)[] = [];
    const fresh = new Set<string>();
    let i = 0;
    for (const note of notes) {
      if (!hasText(note)) {
        if (this.entries.has(note.path)) return false;
        continue;
      }
      const entry = ordered[i];
      if (entry !== undefined && entry.path === note.path) {
        if (changed.has(note.path) || scoreAt(entry, now) !== entry.score) return false;
        merged.push(entry);
        i++;
        continue;
      }
      if (!changed.has(note.path) || this.entries.has(note.path) || fresh.has(note.path) || note.name === projectManifestName) return false;
      fresh.add(note.path);
      merged.push(note);
    }
    if (i !== ordered.length || fresh.size !== changed.size) return false;
    let total = 0;
    for (const note of merged) if (!(note instanceof IndexEntry)) total += note.text!.length;
    this.plan = { kept: 0, total, done: 0 };
    for (const entry of ordered) this.plan.kept += entry.textLength;
    const added: IndexEntry[] = [];
    const next: IndexEntry[] = merged.map((note) => {
      if (note instanceof IndexEntry) return note;
      const entry = this.insert(note.path, note.name, note.text!, note);
      this.plan.done += note.text!.length;
      added.push(entry);
      return entry;
    });
    // Notebook order: the entries map in it too, as a full update leaves it.
    this.entries = new Map(next.map((e) => [e.path, e]));
    this.ordered = next;
    this.totalDocs = next.length;
    next.forEach((entry, rank) => (entry.rank = rank));
    const touchedSlugs = new Set<string>();
    let regroup = false;
    for (const entry of added) {
      entry.score = scoreAt(entry, now);
      this.narrowScoreSpan(entry, now);
      regroup = addToGroups(this.projectMap, entry.meta.project ? [entry.projectLower] : [], entry) || regroup;
      regroup = addToGroups(this.tagMap, entry.tagsLower, entry) || regroup;
      this.backlinkMap.add(entry.outlinks, entry, this.byId);
      this.slugMap.add(entry.slug, entry, this.byId);
      for (const link of entry.outlinks) touchedSlugs.add(link);
      touchedSlugs.add(entry.slug);
      placeByScore(this.byScoreOrder, null, entry);
      if (entry.meta.project) {
        let list = this.projectByScore.get(entry.projectLower);
        if (!list) this.projectByScore.set(entry.projectLower, (list = []));
        placeByScore(list, null, entry);
      }
    }
    this.finishTerms();
    if (regroup) {
      this.projectMap = inFirstNoteOrder(this.projectMap, (e) => [e.projectLower]);
      this.tagMap = inFirstNoteOrder(this.tagMap, (e) => e.tagsLower);
    }
    this.slugLookup = new SubstringLookup(next.map((e) => e.slug));
    this.groupLookups();
    for (const entry of added) this.linkFlags(entry);
    for (const slug of touchedSlugs) for (const entry of this.slugMap.entries(slug, this.byId)) this.linkFlags(entry);
    if (this.seen.length < this.nextDocId) {
      this.prepareQueries();
      return true;
    }
    for (const entry of next) this.rankOf[entry.id] = entry.rank;
    for (const entry of added) this.queryFacts(entry);
    for (const slug of touchedSlugs) for (const entry of this.slugMap.entries(slug, this.byId)) this.queryFacts(entry);
    return true;
  }

  /** The notes in score order, and each project's. */
  private scoreOrders(): void {
    this.byScoreOrder = [...this.ordered].sort(byScore);
    this.projectByScore = groupsOf(this.byScoreOrder, projectKeys);
  }

  /** Every note's marks that hang on the others and the manifest. */
  private flagAll(): void {
    for (const entry of this.ordered) this.linkFlags(entry);
  }

  /** A note's marks that hang on the others and the manifest: backlinks, priority, suppression. */
  private linkFlags(entry: IndexEntry): void {
    entry.backlinkBonus = Math.min(5 * (this.backlinkMap.size(entry.slug)), 20);
    entry.priority = this.priorityProjects.has(entry.projectLower);
    entry.suppressed = this.suppressedProjects.has(entry.projectLower);
  }

  /** The project and tag lookups and lists, from the grouped maps as they stand. */
  private groupLookups(): void {
    this.projectLookup = new SubstringLookup([...this.projectMap.keys()]);
    this.projectLists = [...this.projectMap.values()];
    this.tagLookup = new SubstringLookup([...this.tagMap.keys()]);
    this.tagLists = [...this.tagMap.values()];
  }

  /** What a query reads of a note without its text: its relevance at rest and whether it is archived. */
  private queryFacts(entry: IndexEntry): void {
    this.staticOf[entry.id] = relevanceOf(entry, 0, false);
    this.archivedOf[entry.id] = entry.meta.status === "archived" ? 1 : 0;
  }

  private remove(entries: readonly IndexEntry[]): void {
    for (const entry of entries) {
      this.linksStale = true;
      this.entries.delete(entry.path);
      this.byId[entry.id] = undefined;
    }
    this.dropTerms(entries);
  }

  /** Takes the notes out of the postings of their terms: one pass over each list any of them is in. */
  private dropTerms(entries: readonly IndexEntry[]): void {
    if (entries.length === 0) return;
    if (this.goneMarks.length < this.nextDocId) this.goneMarks = new Uint8Array(this.nextDocId + 1024);
    const gone = this.goneMarks;
    let last = 0;
    for (const entry of entries) {
      gone[entry.id] = 1;
      if (entry.id > last) last = entry.id;
    }
    // The notes' terms are found again in their texts rather than kept with them.
    const distinct = this.distinct;
    const marked = this.noteCounts;
    let nd = 0;
    for (const entry of entries) {
      const text = entry.text;
      const n = this.termIds.scanIds(text, null);
      const ids = bodyIds;
      for (let k = 0; k < n; k++) {
        const termId = ids[k];
        if (termId >= 0 && marked[termId] === 0) {
          marked[termId] = 1;
          distinct[nd++] = termId;
        }
      }
    }
    for (let k = 0; k < nd; k++) {
      const termId = distinct[k];
      marked[termId] = 0;
      if (this.postings.removeNotes(termId, gone, last) === 0) this.emptied.push(termId);
    }
    for (const entry of entries) gone[entry.id] = 0;
  }

  /** The notes holding the term, or null for a term no note holds. */
  private posting(term: string): PostingView | null {
    const id = this.termIds.get(term);
    return id < 0 || this.postings.length(id) === 0 ? null : this.postings.view(id);
  }

  private insert(path: string, fileName: string, text: string, source?: object): IndexEntry {
    const form = source === undefined ? undefined : indexedFormFor(source, text);
    // A form is held only until the note is taken in (a later save takes it from the text again).
    if (form !== undefined) forgetIndexedForm(source!);
    const id = this.nextDocId++;
    // A numbered form leaves its terms as pairs in `numbered` (`pairs` long), the others in `distinct` and `noteCounts`.
    let pairs = -1;
    let wordCount = -1;
    if (form?.numbered) {
      pairs = this.takeNumbered(form.numbered);
      wordCount = pairs < 0 ? -1 : this.numberedWords;
    } else if (form !== undefined) {
      wordCount = this.takeForm(form.terms);
    }
    let fm: IndexEntryMeta;
    let links: readonly string[];
    if (form && wordCount >= 0) {
      fm = form.meta;
      links = form.outlinks;
    } else {
      // The frontmatter block found once, for its fields and for where the body begins.
      const span = frontmatterSpan(text);
      fm = frontmatterFields(span);
      links = noteLinks(text);
      wordCount = this.takeText(text, span ? span.end : textStart(text));
      pairs = -1;
    }
    // Kept for the index's life: arrays of exactly their length (growing ones hold spare room).
    const meta = this.keptMeta(fm);
    const plan = this.plan;
    const done = (plan.kept + plan.done + text.length) / (plan.kept + plan.total || 1);
    if (pairs >= 0) this.postings.addPairs(id, this.numbered, pairs, this.termIds.terms.length, done);
    else this.postings.addNote(id, this.distinct, this.distinctCount, this.noteCounts, done);
    // The link targets by number, each name kept once however many notes name it.
    const linksFrom = this.noteLinks.put(links, done);
    const updatedAt = meta.updated ? updatedMoment(meta.updated) : null;
    const entry = new IndexEntry(
      id,
      path,
      // Kept once with the link targets: most slugs are some note's link target too.
      this.linkName(fileName.replace(/\.md$/, "").toLowerCase()),
      meta,
      wordCount,
      this.noteLinks,
      linksFrom,
      links.length,
      updatedAt,
      text,
    );
    this.byId[id] = entry;
    this.entries.set(path, entry);
    return entry;
  }

  /**
   * Finds the terms of a note's body in its text: leaves its distinct term ids in `distinct`
   * (in the order they first stand in it) and their counts in `noteCounts`, adding the terms
   * the table lacks; returns the note's word count.
   */
  private takeText(text: string, from: number): number {
    tookText();
    const distinct = this.distinct;
    let nd = 0;
    const n = this.termIds.scanIds(text, this.newTerms, from);
    if (this.termIds.terms.length > this.noteCounts.length) this.growNoteCounts(this.termIds.terms.length - 1);
    const ids = bodyIds;
    const counts = this.noteCounts;
    for (let k = 0; k < n; k++) {
      const termId = ids[k];
      if (counts[termId]++ === 0) distinct[nd++] = termId;
    }
    this.distinctCount = nd;
    return n;
  }

  /**
   * The same as `takeForm` for terms given by their numbers in a kept file's terms, but
   * leaving the note's terms in `numbered` as pairs of term id and count (in the order they
   * stand in the note) and its word count in `numberedWords`; returns the pairs' length.
   * Returns -1, with nothing taken and the table as it was, for a number out of range or
   * named twice, a bad count, or a value not written as `numberedTerms` writes one.
   */
  private takeNumbered(kept: NumberedTerms): number {
    const table = this.termIds;
    const dict = kept.dict;
    if (dict.table !== table || dict.generation !== this.termGeneration) {
      dict.table = table;
      dict.generation = this.termGeneration;
      dict.ids.fill(-1);
    }
    const stamp = ++dict.stamp;
    const seen = dict.seen;
    const size = dict.terms.length;
    const { bytes, end } = kept;
    let numbers = this.numbered;
    let taken = 0;
    let words = 0;
    // Values alternate: a term's (2n or 2n + 1), then, after an odd one, its count less two.
    let countNext = false;
    let n = 0;
    for (let i = kept.start; i < end; ) {
      let v = 0;
      let d = bytes[i++] - 48;
      if (d === 0) return -1;
      while (d >= 0 && d < 32) {
        v = v * 32 + d;
        if (v > maxKeptCount || i >= end) return -1;
        d = bytes[i++] - 48;
      }
      if (d < 32 || d >= 64) return -1;
      v = v * 32 + d - 32;
      if (countNext) {
        const count = v + 2;
        if (count > maxKeptCount) return -1;
        numbers[taken - 1] = count;
        words += count;
        countNext = false;
        continue;
      }
      n = v >>> 1;
      if (v > 2 * maxKeptCount || n >= size || seen[n] === stamp) return -1;
      seen[n] = stamp;
      if (taken + 2 > numbers.length) {
        const grown = new Int32Array(2 * numbers.length);
        grown.set(numbers);
        this.numbered = numbers = grown;
      }
      numbers[taken] = n;
      numbers[taken + 1] = 1;
      taken += 2;
      if (v & 1) countNext = true;
      else words++;
    }
    if (countNext) return -1;
    const ids = dict.ids;
    for (let k = 0; k < taken; k += 2) {
      const n = numbers[k];
      let termId = ids[n];
      if (termId < 0) {
        const term = dict.terms[n];
        const hash = hashTerm(term, 0, term.length);
        termId = table.find(term, 0, term.length, hash);
        if (termId < 0) {
          termId = table.add(term, hash);
          this.newTerms.push(term);
          if (termId >= this.noteCounts.length) this.growNoteCounts(termId);
        }
        ids[n] = termId;
      }
      numbers[k] = termId;
    }
    this.numberedWords = words;
    return taken;
  }

  /**
   * The same as `takeText` from a note's kept terms (as `indexedFormOf` writes them): the
   * terms are taken in the same order, so ids are handed out as a read of the text would.
   * Returns -1, with nothing taken and the table as it was, when the terms are not of that
   * form (a term that could not come from a text, a stop word, a term twice, a bad count).
   */
  private takeForm(terms: string): number {
    const distinct = this.distinct;
    let nd = 0;
    this.distinctCount = 0;
    const table = this.termIds;
    const counts = this.noteCounts;
    /** The terms the table lacks: start, end, hash and count of each. */
    const unseen: number[] = [];
    let words = 0;
    let ok = true;
    const len = terms.length;
    for (let i = 0; i < len && ok; ) {
      const start = i;
      let h = fnvBasis;
      let c = 0;
      for (; i < len; i++) {
        c = terms.charCodeAt(i);
        if (c === 32 || c === 58) break;
        if (c >= 128 || termCodes[c] !== c) {
          ok = false;
          break;
        }
        h = Math.imul(h ^ c, fnvPrime);
      }
      const end = i;
      if (!ok || end - start < 3 || terms.charCodeAt(start) === 45 || terms.charCodeAt(end - 1) === 45) {
        ok = false;
        break;
      }
      let count = 1;
      if (c === 58) {
        const from = ++i;
        count = 0;
        for (; i < len && (c = terms.charCodeAt(i)) !== 32; i++) {
          if (c < 48 || c > 57 || i - from >= 9) {
            ok = false;
            break;
          }
          count = count * 10 + c - 48;
        }
        if (!ok || i === from || count < 2 || terms.charCodeAt(from) === 48) {
          ok = false;
          break;
        }
      }
      if (i < len && ++i === len) ok = false;
      const hash = h >>> 0;
      const termId = table.find(terms, start, end, hash);
      if (termId >= 0) {
        if (counts[termId] !== 0) ok = false;
        counts[termId] = count;
        distinct[nd++] = termId;
      } else {
        distinct[nd++] = -1 - unseen.length / 4;
        unseen.push(start, end, hash, count);
      }
      words += count;
    }
    if (ok && unseen.length > 0) {
      const fresh = new Set<string>();
      for (let k = 0; k < unseen.length && ok; k += 4) {
        const term = terms.slice(unseen[k], unseen[k + 1]);
        if (fresh.has(term) || stopTable.find(terms, unseen[k], unseen[k + 1], unseen[k + 2]) >= 0) ok = false;
        fresh.add(term);
      }
    }
    if (!ok) {
      for (let k = 0; k < nd; k++) if (distinct[k] >= 0) counts[distinct[k]] = 0;
      return -1;
    }
    this.distinctCount = nd;
    for (let k = 0; k < nd; k++) {
      const slot = distinct[k];
      if (slot >= 0) continue;
      const at = 4 * (-1 - slot);
      const term = terms.slice(unseen[at], unseen[at + 1]);
      const termId = table.add(term, unseen[at + 2]);
      this.newTerms.push(term);
      if (termId >= this.noteCounts.length) this.growNoteCounts(termId);
      this.noteCounts[termId] = unseen[at + 3];
      distinct[k] = termId;
    }
    return words;
  }

  private growNoteCounts(termId: number): void {
    const grown = new Uint32Array(Math.max(termId + 1, this.noteCounts.length * 2));
    grown.set(this.noteCounts);
    this.noteCounts = grown;
  }

  /** Drops the terms no note holds any more and sorts the new ones into the prefix list. */
  private finishTerms(): void {
    const gone = new Set<string>();
    for (const id of this.emptied) {
      if (this.postings.length(id) > 0) continue;
      const term = this.termIds.terms[id];
      if (term !== undefined) {
        this.termGeneration++;
        this.termIds.remove(id);
        gone.add(term);
      }
    }
    this.emptied = [];
    if (gone.size > 0) this.sortedTerms = this.sortedTerms.filter((t) => !gone.has(t));
    if (this.newTerms.length > 0) {
      const fresh = this.newTerms.filter((t) => this.termIds.get(t) >= 0).sort();
      this.newTerms = [];
      if (fresh.length > this.sortedTerms.length / 8) {
        this.sortedTerms = this.sortedTerms.concat(fresh).sort();
      } else {
        for (const t of fresh) this.sortedTerms.splice(lowerBound(this.sortedTerms, t), 0, t);
      }
    }
  }

  /** Notebook order, scores as of now, and the lookups by project, tag, link and slug. */
  private reorder(): void {
    const steps = this.reorderSteps();
    while (!steps.next().done);
  }

  /** The same as `reorder`, as steps of a few hundred notes each. */
  private *reorderSteps(): Generator<void, void, void> {
    const now = Date.now();
    this.ordered = [...this.entries.values()];
    this.totalDocs = this.ordered.length;
    this.projectMap = new Map();
    this.tagMap = new Map();
    this.backlinkMap = new NoteGroups(this.linkNames);
    this.slugMap = new NoteGroups(this.linkNames);
    // Made anew only when a dropped note may have left names no note holds (and runs no entry reads).
    if (this.linksStale) this.noteLinks = NoteLinks.packed(this.ordered);
    const linkNames = this.noteLinks.names;
    this.scoresFrom = -Infinity;
    this.scoresUntil = Infinity;
    const ordered = this.ordered;
    for (let rank = 0; rank < ordered.length; rank++) {
      const entry = ordered[rank];
      entry.rank = rank;
      entry.score = scoreAt(entry, now);
      this.narrowScoreSpan(entry, now);
      if ((rank + 1) % notesPerStep === 0) yield;
    }
    this.projectMap = groupsOf(ordered, projectKeys);
    this.tagMap = groupsOf(ordered, tagKeys);
    this.linkNames = linkNames;
    this.linksStale = false;
    this.backlinkMap = NoteGroups.ofLinks(ordered, linkNames);
    this.slugMap = NoteGroups.of(ordered, (e) => e.slug, linkNames);
    this.slugLookup = new SubstringLookup(this.ordered.map((e) => e.slug));
    this.groupLookups();
    yield;
    this.byScoreOrder = [...this.ordered].sort(byScore);
    this.projectByScore = groupsOf(this.byScoreOrder, projectKeys);
  }

  private narrowScoreSpan(entry: IndexEntry, now: number): void {
    const [from, until] = scoreSpan(entry, now);
    if (from > this.scoresFrom) this.scoresFrom = from;
    if (until < this.scoresUntil) this.scoresUntil = until;
  }

  /**
   * Brings every score to the present moment when a day has turned for some note since they
   * were computed (or the clock went back): a query answers as an index built now would.
   */
  private rescoreIfStale(): void {
    this.finishLookups();
    const now = Date.now();
    if (now >= this.scoresFrom && now < this.scoresUntil) return;
    this.reorder();
    this.prepareQueries();
  }

  /** The per-note arrays the queries use, sized for every id handed out and filled for the current notes. */
  private prepareQueries(): void {
    const steps = this.prepareQueriesSteps();
    while (!steps.next().done);
  }

  /** The same as `prepareQueries`, as steps of a few hundred notes each. */
  private *prepareQueriesSteps(): Generator<void, void, void> {
    const size = this.nextDocId;
    if (this.seen.length < size) {
      const cap = size + 1024;
      this.seen = new Uint32Array(cap);
      this.phaseOf = new Uint32Array(cap);
      this.scored = new Uint32Array(cap);
      this.base = new Float64Array(cap);
      this.rel = new Float64Array(cap);
      this.hits = new Uint8Array(cap);
      this.marks = new Uint32Array(cap);
      this.rankOf = new Uint32Array(cap);
      this.staticOf = new Float64Array(cap);
      this.archivedOf = new Uint8Array(cap);
      this.stamp = 0;
      this.markStamp = 0;
    }
    let done = 0;
    for (let k = 0; k < this.ordered.length; k++) {
      const entry = this.ordered[k];
      this.rankOf[entry.id] = entry.rank;
      this.queryFacts(entry);
      if (++done % notesPerStep === 0) yield;
    }
  }

  private readManifest(text: string | null): void {
    this.setManifest(manifestOf(text));
  }

  private setManifest(manifest: KeptManifest): void {
    this.priorityProjects.clear();
    this.suppressedProjects.clear();
    for (const name of manifest.priority) this.priorityProjects.add(name);
    for (const name of manifest.suppressed) this.suppressedProjects.add(name);
    this.focusGoal = manifest.goal;
  }

  /** Whether the manifest's text says what the index holds from it. */
  private holdsManifest(text: string | null): boolean {
    const { priority, suppressed, goal } = manifestOf(text);
    const same = (set: ReadonlySet<string>, names: readonly string[]): boolean => {
      if (set.size !== names.length) return false;
      let k = 0;
      for (const name of set) if (name !== names[k++]) return false;
      return true;
    };
    return goal === this.focusGoal && same(this.priorityProjects, priority) && same(this.suppressedProjects, suppressed);
  }

  /**
   * Whether an update over `notes` with no note changed would leave the index as it is: the
   * same notes with text in the same order, no other note listed that it holds, every score
   * as of now the one computed, and the projects' manifest saying what was read from it.
   */
  private holdsNotes(notes: readonly IndexSource[]): boolean {
    const ordered = this.ordered;
    const now = Date.now();
    if (ordered.length !== this.entries.size || now < this.scoresFrom || now >= this.scoresUntil) return false;
    let manifest: string | null | undefined;
    let k = 0;
    for (const note of notes) {
      if (manifest === undefined && note.name === projectManifestName) manifest = note.text;
      if (!hasText(note)) {
        if (this.entries.has(note.path)) return false;
        continue;
      }
      if (k >= ordered.length || ordered[k].path !== note.path) return false;
      k++;
    }
    return k === ordered.length && this.holdsManifest(manifest ?? null);
  }

  /** How often the term occurs in the note's body (0 when the note or term is unknown). */
  termFrequency(path: string, term: string): number {
    const entry = this.entries.get(path);
    const id = this.termIds.get(term);
    if (!entry || id < 0) return 0;
    return this.postings.countOf(id, entry.id);
  }

  /** The number of notes whose body holds the term. */
  documentFrequency(term: string): number {
    const id = this.termIds.get(term);
    return id < 0 ? 0 : this.postings.length(id);
  }

  search(query: string, limit = 8): SearchResult[] {
    this.rescoreIfStale();
    const q = query.toLowerCase();
    const terms = indexTerms(q);
    if (terms.length === 0) return this.topByScore(limit);
    this.postings.releaseViews();
    const stamp = ++this.stamp;
    const { seen, phaseOf, archivedOf, byId } = this;

    // Candidates, in the order the lists name them: each term's own notes, then the notes
    // of the longer terms it begins, then the notes whose name, project or tag holds the
    // query. Archived notes are passed over.
    const candidates: number[] = [];
    let phase = 0;
    const take = (id: number): void => {
      if (seen[id] === stamp) return;
      seen[id] = stamp;
      if (archivedOf[id] === 0) {
        phaseOf[id] = phase;
        candidates.push(id);
      }
    };
    const takePosting = (p: PostingView): void => {
      const docs = p.docs;
      for (let i = p.start; i < p.end; i++) if (seen[docs[i]] !== stamp) take(docs[i]);
    };
    const longerTerms = new Map<string, PostingView[]>();
    for (const t of terms) {
      const own = this.posting(t);
      if (own) takePosting(own);
      phase++;
      const longer = this.longerPostings(t);
      longerTerms.set(t, longer);
      for (const p of longer) {
        takePosting(p);
        phase++;
      }
    }
    const takeEntry = (e: IndexEntry): void => take(e.id);
    this.slugLookup.eachContaining(q, (at) => take(this.ordered[at].id));
    this.projectLookup.eachContaining(q, (at) => this.projectLists[at].forEach(takeEntry));
    this.tagLookup.eachContaining(q, (at) => this.tagLists[at].forEach(takeEntry));
    if (candidates.length === 0) return [];

    // Scores of the notes a term counts for (its own notes, and those whose name, project or
    // a tag holds it), term by term as the formula adds them up; any other candidate's
    // relevance is the one it has before terms count.
    const n = this.totalDocs || 1;
    const { scored, base, hits, rel } = this;
    const scoredIds: number[] = [];
    const add = (id: number, value: number): void => {
      if (seen[id] !== stamp || archivedOf[id] !== 0) return;
      if (scored[id] !== stamp) {
        scored[id] = stamp;
        base[id] = 0;
        scoredIds.push(id);
      }
      base[id] += value;
    };
    const hitIds: number[] = [];
    const hit = (id: number, bit: number): void => {
      if (hits[id] === 0) hitIds.push(id);
      hits[id] |= bit;
    };
    for (const t of terms) {
      const p = this.posting(t);
      const idf = Math.log(n / (p ? p.end - p.start : 1) + 1);
      if (p) {
        for (let i = p.start; i < p.end; i++) {
          const id = p.docs[i];
          add(id, ((100 * p.tfs[i]) / Math.max(byId[id]!.wordCount, 1)) * idf);
        }
      }
      this.slugLookup.eachContaining(t, (at) => hit(this.ordered[at].id, 1));
      this.projectLookup.eachContaining(t, (at) => {
        for (const e of this.projectLists[at]) hit(e.id, 2);
      });
      this.tagLookup.eachContaining(t, (at) => {
        for (const e of this.tagLists[at]) hit(e.id, 4);
      });
      for (const id of hitIds) {
        const bits = hits[id];
        hits[id] = 0;
        if (bits & 1) add(id, 25);
        if (bits & 2) add(id, 20);
        if (bits & 4) add(id, 15);
      }
      hitIds.length = 0;
    }
    for (const id of candidates) rel[id] = this.staticOf[id];
    for (const id of scoredIds) rel[id] = relevanceOf(byId[id]!, base[id], false);

    const rankOf = this.rankOf;
    const before = (a: number, b: number): boolean =>
      rel[a] > rel[b] || (rel[a] === rel[b] && phaseOf[a] * phaseStride + rankOf[a] < phaseOf[b] * phaseStride + rankOf[b]);
    let chosen = topIds(candidates, limit, before);

    // The best `limit` without the phrase bonus bound the rest: the phrase is looked for only
    // in notes that could still reach the returned ones with it and that hold the terms it
    // must hold (a term inside the query as it is, the last one as a term's beginning).
    const bodies = new Map<number, string>();
    const body = (id: number): string => {
      let text = bodies.get(id);
      if (text === undefined) {
        text = byId[id]!.bodyText;
        bodies.set(id, text);
      }
      return text;
    };
    if (terms.length >= 2 && chosen.length > 0) {
      const bar = chosen.length < limit ? -Infinity : rel[chosen[chosen.length - 1]];
      const mayHold = this.phraseHolders(queryRuns(q), longerTerms);
      const withPhrase: number[] = [];
      for (const id of candidates) {
        if (rel[id] + 30 < bar || !mayHold(id) || !body(id).includes(q)) continue;
        rel[id] = relevanceOf(byId[id]!, scored[id] === stamp ? base[id] : 0, true);
        withPhrase.push(id);
      }
      if (withPhrase.length > 0) chosen = topIds([...new Set([...chosen, ...withPhrase])], limit, before);
    }
    return chosen
      .filter((id) => rel[id] > 0)
      .map((id) => ({ entry: byId[id]!, relevance: rel[id], snippet: snippetOf(body(id), terms) }));
  }

  /**
   * The posting lists of the terms longer than `t` that begin with it, in the order an index
   * built afresh over the same notes meets the terms: by the first note in notebook order
   * holding each, and terms first met in the same note as they first stand in it. (Term ids
   * follow the index's history of edits, so they cannot tell that order.)
   */
  private longerPostings(t: string): PostingView[] {
    const found: { id: number; first: number; at: number; view: PostingView }[] = [];
    const rankOf = this.rankOf;
    for (let i = lowerBound(this.sortedTerms, t); i < this.sortedTerms.length; i++) {
      const term = this.sortedTerms[i];
      if (!term.startsWith(t)) break;
      if (term.length <= t.length) continue;
      const id = this.termIds.get(term);
      const p = this.postings.view(id);
      let first = Infinity;
      for (let k = p.start; k < p.end; k++) if (rankOf[p.docs[k]] < first) first = rankOf[p.docs[k]];
      found.push({ id, first, at: 0, view: p });
    }
    found.sort((a, b) => a.first - b.first);
    for (let i = 0; i < found.length; ) {
      let j = i + 1;
      while (j < found.length && found[j].first === found[i].first) j++;
      if (j - i > 1) this.placeInNote(this.ordered[found[i].first], found.slice(i, j));
      i = j;
    }
    found.sort((a, b) => a.first - b.first || a.at - b.at);
    return found.map((f) => f.view);
  }

  /** Sets `at` of each term to where the term first stands among the note's terms. */
  private placeInNote(entry: IndexEntry | undefined, terms: { id: number; at: number }[]): void {
    if (!entry) return;
    const wanted = new Map(terms.map((f) => [f.id, f]));
    for (const f of terms) f.at = Infinity;
    const text = entry.text;
    const n = scanBody(text);
    let left = terms.length;
    for (let k = 0; k < n && left > 0; k++) {
      const f = wanted.get(this.termIds.find(text, spans[3 * k], spans[3 * k + 1], spans[3 * k + 2]));
      if (f && f.at === Infinity) {
        f.at = k;
        left--;
      }
    }
  }

  /**
   * Which notes may hold the query as it is: a term closed on both sides in the query
   * stands as a term of its own in such a note, and one closed before it only begins a
   * term there (unless that could be a stop word, which is not indexed).
   */
  private phraseHolders(runs: readonly QueryRun[], longer: ReadonlyMap<string, PostingView[]>): (id: number) => boolean {
    const lists: PostingView[][] = [];
    for (const run of runs) {
      if (!run.closedBefore) continue;
      const own = this.posting(run.term);
      if (run.closedAfter) lists.push(own ? [own] : []);
      else if (!stopWordPrefixes.has(run.term)) lists.push([...(own ? [own] : []), ...(longer.get(run.term) ?? [])]);
    }
    if (lists.length === 0) return () => true;
    const marks = this.marks;
    const first = this.markStamp + 1;
    this.markStamp += lists.length + 1;
    lists.forEach((postings, k) => {
      for (const p of postings) {
        for (let i = p.start; i < p.end; i++) {
          const id = p.docs[i];
          if (k === 0 ? marks[id] < first : marks[id] === first + k - 1) marks[id] = first + k;
        }
      }
    });
    const all = first + lists.length - 1;
    return (id) => marks[id] === all;
  }

  snippet(entry: IndexEntry, terms: readonly string[]): string {
    return snippetOf(entry.bodyText, terms);
  }

  topByScore(limit: number): SearchResult[] {
    this.rescoreIfStale();
    const out: SearchResult[] = [];
    for (const entry of this.byScoreOrder) {
      if (out.length >= limit) break;
      if (entry.meta.status === "archived") continue;
      out.push({ entry, relevance: entry.score, snippet: entry.bodyText.slice(0, 120) });
    }
    return out;
  }

  byProject(project: string, limit = 6): IndexEntry[] {
    this.rescoreIfStale();
    return (this.projectByScore.get(project.toLowerCase()) ?? []).slice(0, limit);
  }

  byTag(tag: string, limit = 6): IndexEntry[] {
    this.rescoreIfStale();
    return [...(this.tagMap.get(tag.toLowerCase()) ?? [])].sort(byScore).slice(0, limit);
  }

  related(path: string, limit = 5): IndexEntry[] {
    this.rescoreIfStale();
    const self = this.entries.get(path);
    if (!self) return [];
    const gathered = new Map<string, { entry: IndexEntry; weight: number; order: number }>();
    const gather = (entries: Iterable<IndexEntry>, weight: number): void => {
      for (const entry of entries) {
        if (entry.path === path || gathered.has(entry.path)) continue;
        gathered.set(entry.path, { entry, weight, order: gathered.size });
      }
    };
    if (self.meta.project) gather(this.projectMap.get(self.meta.project.toLowerCase()) ?? [], 3);
    for (const tag of self.meta.tags) gather(this.tagMap.get(tag.toLowerCase()) ?? [], 2);
    for (const link of self.outlinks) gather(this.slugMap.entries(link, this.byId), 2);
    gather(this.backlinkMap.entries(self.slug, this.byId), 1);
    return [...gathered.values()]
      .sort((a, b) => b.weight * b.entry.score - a.weight * a.entry.score || a.order - b.order)
      .slice(0, limit)
      .map((g) => g.entry);
  }

  assembleContextForQuery(
    query: string,
    focus?: FocusRequest | null,
    maxDocs = 10,
    perDocChars = 2000,
    totalChars = 20000,
  ): NotebookContext {
    const q = query.toLowerCase();
    const namesSuppressed = [...this.suppressedProjects].some((name) => q.includes(name));
    let list = this.search(query, maxDocs);
    if (!namesSuppressed) list = list.filter((r) => !this.suppressedProjects.has(r.entry.meta.project.toLowerCase()));
    const has = (path: string): boolean => list.some((r) => r.entry.path === path);

    if (focus) {
      const focusProject = (focus.project ?? "").toLowerCase();
      const boostTags = (focus.boostTags ?? []).map((t) => t.toLowerCase());
      for (const r of list) {
        const project = r.entry.meta.project.toLowerCase();
        if (focusProject && focusProject === project) r.relevance += 50;
        if (r.entry.meta.tags.some((tag) => boostTags.includes(tag.toLowerCase()))) r.relevance += 30;
        if (focus.mode === "personal" && project !== "work") r.relevance += 20;
        if (focus.mode === "work" && project === "work") r.relevance += 20;
      }
      list.sort((a, b) => b.relevance - a.relevance);
      if (focus.project) {
        for (const entry of this.byProject(focus.project, 4)) {
          if (!has(entry.path)) list.push({ entry, relevance: 40, snippet: "" });
        }
      }
    }

    const today = planDayKey(new Date());
    const daily = this.slugMap.entries(today, this.byId).find((entry) => entry.meta.type === "daily");
    if (daily && !has(daily.path)) list.unshift({ entry: daily, relevance: Number.MAX_SAFE_INTEGER, snippet: "" });

    if (list.length > 0) {
      for (const entry of this.related(list[0].entry.path, 3)) {
        if (!has(entry.path)) list.push({ entry, relevance: 10, snippet: "" });
      }
    }

    const sections: string[] = [];
    const files: ContextFile[] = [];
    let used = 0;
    for (const { entry } of list.slice(0, maxDocs)) {
      const { type, project, updated } = entry.meta;
      const metaLine = [type, project ? `project:${project}` : "", updated ? `updated:${updated}` : ""]
        .filter((part) => part !== "")
        .join(" · ");
      const section = `## ${entry.slug}${metaLine ? ` [${metaLine}]` : ""}\n\n${entry.bodyText.slice(0, perDocChars)}`;
      if (used + section.length > totalChars) break;
      sections.push(section);
      files.push({
        slug: entry.slug,
        chars: section.length,
        type: entry.meta.type,
        project: entry.meta.project,
        updated: entry.meta.updated,
      });
      used += section.length;
    }
    if (sections.length === 0) return { text: "", files: [] };
    return { text: sections.join("\n\n---\n\n"), files };
  }

  allProjects(): string[] {
    this.finishLookups();
    return [...this.projectMap.keys()].filter((k) => k !== "").sort(compareCodePoints);
  }

  allTags(): string[] {
    this.finishLookups();
    return [...this.tagMap.keys()].filter((k) => k !== "").sort(compareCodePoints);
  }
}
