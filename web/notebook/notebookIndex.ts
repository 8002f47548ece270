// The in-memory search index over every note of the notebook, and the notebook context
// of a chat turn assembled from it. Terms are kept once, in posting lists shared by all
// notes (compact note ids with the term's count); an entry keeps its note's metadata and
// the note's text, from which its body is derived when a result needs it. `update` takes
// the notebook's notes and re-indexes only the ones that changed; every query answers
// from memory and works out snippets and the phrase check only for what it may return.
import { planDayKey } from "./dates";
import { readTextFiles } from "./fs";
import { isNoteFileName, type NoteFile } from "./files";
import { parseFrontmatter, updatedMoment } from "./grammar";

export interface IndexEntryMeta {
  type: string;
  status: string;
  updated: string;
  project: string;
  tags: string[];
}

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

export const indexStopWords: ReadonlySet<string> = new Set(
  (
    "the and for are but not you all can had her was one our out day get has him his how new now old see two way " +
    "who did its let put say she too use with this that have from they will been when what your there which their " +
    "into than then some more also about would could should these those were just"
  ).split(" "),
);

const indexTypeWeights: Readonly<Record<string, number>> = {
  weekly: 10,
  tracker: 9,
  plan: 8,
  journal: 4,
  daily: 4,
  reference: 3,
};
const otherIndexTypeWeight = 2;
const dayMs = 86_400_000;

/** The terms of an already lower-cased text, in order, repeats kept. */
export function indexTerms(text: string): string[] {
  const out: string[] = [];
  eachTerm(text, (term) => out.push(term));
  return out;
}

const priorityHeading = /^##\s+Active.*High Priority/i;
const backgroundHeading = /^##\s+Active.*Background/i;
const deprioritizeHeading = /^##\s+Deprioritize/i;
const focusHeading = /^##\s+Focus/i;
const manifestEntry = /^-\s+([a-z0-9_\-]+)/i;
export const projectManifestName = "orbel-projects.md";


/** One note's text as the index takes it in: null for a note that could not be read. */
export interface IndexSource {
  path: string;
  name: string;
  text: string | null;
}

/** The note's body as the index reads it: no frontmatter, no code blocks, lower-cased. */
export function indexBodyText(text: string): string {
  return text
    .replace(/^---[\s\S]*?---\n?/, "")
    .replace(/```[\s\S]*?```/g, " ")
    .trim()
    .toLowerCase();
}

function isTermChar(c: number): boolean {
  return (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 45;
}

/**
 * Calls `each` with every term of an already lower-cased text, in order, repeats kept: the
 * runs of ASCII letters, digits and hyphens, stripped of outer hyphens, of three or more
 * characters and not a stop word.
 */
function eachTerm(text: string, each: (term: string) => void): void {
  const n = text.length;
  let i = 0;
  while (i < n) {
    while (i < n && !isTermChar(text.charCodeAt(i))) i++;
    let start = i;
    while (i < n && isTermChar(text.charCodeAt(i))) i++;
    let end = i;
    if (end - start < 3) continue;
    while (start < end && text.charCodeAt(start) === 45) start++;
    while (end > start && text.charCodeAt(end - 1) === 45) end--;
    if (end - start < 3) continue;
    const term = text.slice(start, end);
    if (!indexStopWords.has(term)) each(term);
  }
}

/** An entry of the index: a note's metadata, counts and links, over the note's own text. */
export class IndexEntry {
  /** The place of the note in the notebook's order (the order its files were listed in). */
  rank = 0;
  score = 0;
  /** What the note's backlinks add to a relevance, and whether its project is a priority or deprioritised one. */
  backlinkBonus = 0;
  priority = false;
  suppressed = false;
  readonly projectLower: string;
  readonly tagsLower: readonly string[];
  constructor(
    readonly id: number,
    readonly path: string,
    readonly slug: string,
    readonly meta: IndexEntryMeta,
    readonly wordCount: number,
    readonly outlinks: readonly string[],
    /** The distinct terms of the body, by term id. */
    readonly termIds: Uint32Array,
    readonly weight: number,
    readonly updatedAt: number | null,
    private readonly text: string,
  ) {
    this.projectLower = meta.project.toLowerCase();
    this.tagsLower = meta.tags.map((t) => t.toLowerCase());
  }

  /** The body as the index reads it, derived from the note's text when asked for. */
  get bodyText(): string {
    return indexBodyText(this.text);
  }
}

function scoreAt(entry: IndexEntry, now: number): number {
  const bonus = entry.updatedAt === null ? 0 : Math.max(0, 20 - Math.floor((now - entry.updatedAt) / dayMs));
  return entry.weight + bonus;
}

function byScore(a: IndexEntry, b: IndexEntry): number {
  return b.score - a.score || a.rank - b.rank;
}

function compareCodePoints(a: string, b: string): number {
  const ia = a[Symbol.iterator]();
  const ib = b[Symbol.iterator]();
  for (;;) {
    const ca = ia.next();
    const cb = ib.next();
    if (ca.done || cb.done) return ca.done ? (cb.done ? 0 : -1) : 1;
    const d = (ca.value.codePointAt(0) ?? 0) - (cb.value.codePointAt(0) ?? 0);
    if (d !== 0) return d;
  }
}

function groupPush(map: Map<string, IndexEntry[]>, key: string, entry: IndexEntry): void {
  const list = map.get(key);
  if (!list) map.set(key, [entry]);
  else if (list[list.length - 1] !== entry) list.push(entry);
}

function lowerBound(sorted: readonly string[], key: string): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (sorted[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The posting list of one term: the ids of the notes holding it, ascending, with its count in each. */
interface Posting {
  docs: Uint32Array;
  tfs: Uint32Array;
  length: number;
}

function postingIndexOf(p: Posting, doc: number): number {
  let lo = 0;
  let hi = p.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (p.docs[mid] < doc) lo = mid + 1;
    else hi = mid;
  }
  return lo < p.length && p.docs[lo] === doc ? lo : -1;
}

/** A candidate of a search: where its first list put it (phase, then notebook order). */
interface Candidate {
  entry: IndexEntry;
  /** The list that first named it, then its place in the notebook. */
  order: number;
  base: number;
  relevance: number;
}

const phaseStride = 2 ** 22;

function byRelevance(a: Candidate, b: Candidate): number {
  return b.relevance - a.relevance || a.order - b.order;
}

export class NotebookIndex {
  /** The entries by path, in notebook order. */
  entries = new Map<string, IndexEntry>();
  totalDocs = 0;
  priorityProjects = new Set<string>();
  suppressedProjects = new Set<string>();
  focusGoal = "";

  private byId: (IndexEntry | undefined)[] = [];
  /** Per note id: the query that last took the note as a candidate, and a term's count. */
  private seen = new Uint32Array(0);
  private seenStamp = 0;
  private counts = new Float64Array(0);
  private hits = new Uint8Array(0);
  private nextDocId = 0;
  /** Term to term id; ids are handed out in the order terms are first met. */
  private termIdOf = new Map<string, number>();
  private postings: (Posting | undefined)[] = [];
  private nextTermId = 0;
  private termOf: string[] = [];
  /** Per term id: its count in the note being indexed (zero between notes). */
  private noteCounts = new Uint32Array(1024);
  /** Term ids whose posting list ran empty during the current update. */
  private emptied: number[] = [];
  /** Every term, sorted, for prefix lookups. */
  private sortedTerms: string[] = [];
  private newTerms: string[] = [];
  private ordered: IndexEntry[] = [];
  private byScoreOrder: IndexEntry[] = [];
  private projectMap = new Map<string, IndexEntry[]>();
  private tagMap = new Map<string, IndexEntry[]>();
  private backlinkMap = new Map<string, IndexEntry[]>();
  private slugMap = new Map<string, IndexEntry[]>();
  /** The slugs in notebook order joined by newlines, with each slug's offset, for substring lookups. */
  private slugText = "";
  private slugStarts: number[] = [];
  private slugsHaveNewline = false;

  get size(): number {
    return this.entries.size;
  }

  /** Reads the notes (in one batch) and indexes them, replacing whatever was indexed. */
  async build(root: string, files: readonly NoteFile[]): Promise<void> {
    void root;
    const notes = files.filter((f) => isNoteFileName(f.name));
    const texts = await readTextFiles(notes.map((f) => f.path));
    this.update(
      notes.map((f, i) => ({ path: f.path, name: f.name, text: texts[i] })),
      null,
    );
  }

  /**
   * Brings the index to the notebook given by `notes` (every note, in notebook order).
   * Notes named in `changed` are indexed again from their text; any other note already
   * indexed keeps its entry; notes no longer listed are dropped. A null `changed` indexes
   * every note anew.
   */
  update(notes: readonly IndexSource[], changed: ReadonlySet<string> | null): void {
    const listed = new Set<string>();
    for (const note of notes) listed.add(note.path);
    for (const entry of [...this.entries.values()]) {
      if (!listed.has(entry.path) || changed === null || changed.has(entry.path)) this.remove(entry);
    }
    const next = new Map<string, IndexEntry>();
    let manifest: string | null | undefined;
    for (const note of notes) {
      if (manifest === undefined && note.name === projectManifestName) manifest = note.text;
      if (note.text === null || next.has(note.path)) continue;
      let entry = this.entries.get(note.path);
      if (!entry) entry = this.insert(note.path, note.name, note.text);
      next.set(note.path, entry);
    }
    this.entries = next;
    this.finishTerms();
    this.reorder();
    this.readManifest(manifest ?? null);
    for (const entry of this.ordered) {
      entry.backlinkBonus = Math.min(5 * (this.backlinkMap.get(entry.slug)?.length ?? 0), 20);
      entry.priority = this.priorityProjects.has(entry.projectLower);
      entry.suppressed = this.suppressedProjects.has(entry.projectLower);
    }
  }

  private remove(entry: IndexEntry): void {
    this.entries.delete(entry.path);
    this.byId[entry.id] = undefined;
    for (const termId of entry.termIds) {
      const p = this.postings[termId];
      if (!p) continue;
      const at = postingIndexOf(p, entry.id);
      if (at < 0) continue;
      p.docs.copyWithin(at, at + 1, p.length);
      p.tfs.copyWithin(at, at + 1, p.length);
      p.length--;
    }
    for (const termId of entry.termIds) {
      const p = this.postings[termId];
      if (p && p.length === 0) {
        this.postings[termId] = undefined;
        this.emptied.push(termId);
      }
    }
  }

  private posting(term: string): Posting | undefined {
    const id = this.termIdOf.get(term);
    return id === undefined ? undefined : this.postings[id];
  }

  private insert(path: string, fileName: string, text: string): IndexEntry {
    const fm = parseFrontmatter(text);
    const meta: IndexEntryMeta = { type: fm.type, status: fm.status, updated: fm.updated, project: fm.project, tags: fm.tags };
    const id = this.nextDocId++;
    const distinct: number[] = [];
    let wordCount = 0;
    eachTerm(indexBodyText(text), (term) => {
      let termId = this.termIdOf.get(term);
      if (termId === undefined) {
        termId = this.nextTermId++;
        this.termIdOf.set(term, termId);
        this.termOf[termId] = term;
        this.newTerms.push(term);
      }
      if (termId >= this.noteCounts.length) this.growNoteCounts(termId);
      if (this.noteCounts[termId]++ === 0) distinct.push(termId);
      wordCount++;
    });
    const termIds = new Uint32Array(distinct.length);
    for (let k = 0; k < distinct.length; k++) {
      const termId = distinct[k];
      let p = this.postings[termId];
      if (p === undefined) {
        p = { docs: new Uint32Array(2), tfs: new Uint32Array(2), length: 0 };
        this.postings[termId] = p;
      }
      if (p.length === p.docs.length) {
        const docs = new Uint32Array(p.docs.length * 2);
        docs.set(p.docs);
        const tfs = new Uint32Array(p.docs.length * 2);
        tfs.set(p.tfs);
        p.docs = docs;
        p.tfs = tfs;
      }
      p.docs[p.length] = id;
      p.tfs[p.length] = this.noteCounts[termId];
      p.length++;
      this.noteCounts[termId] = 0;
      termIds[k] = termId;
    }
    const outlinks: string[] = [];
    for (const m of text.matchAll(/\[\[([^\]|]+)(?:\|[^\]]+)?\]\]/g)) {
      outlinks.push(m[1].trim().toLowerCase().replace(/\.md$/, ""));
    }
    const weight = Object.prototype.hasOwnProperty.call(indexTypeWeights, meta.type)
      ? indexTypeWeights[meta.type]
      : otherIndexTypeWeight;
    const updatedAt = meta.updated ? updatedMoment(meta.updated) : null;
    const entry = new IndexEntry(
      id,
      path,
      fileName.replace(/\.md$/, "").toLowerCase(),
      meta,
      wordCount,
      outlinks,
      termIds,
      weight,
      updatedAt,
      text,
    );
    this.byId[id] = entry;
    this.entries.set(path, entry);
    return entry;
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
      if (this.postings[id] !== undefined) continue;
      const term = this.termOf[id];
      if (this.termIdOf.get(term) === id) {
        this.termIdOf.delete(term);
        gone.add(term);
      }
    }
    this.emptied = [];
    if (gone.size > 0) this.sortedTerms = this.sortedTerms.filter((t) => !gone.has(t));
    if (this.newTerms.length > 0) {
      const fresh = this.newTerms.filter((t) => this.termIdOf.has(t)).sort();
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
    const now = Date.now();
    this.ordered = [...this.entries.values()];
    this.totalDocs = this.ordered.length;
    this.projectMap.clear();
    this.tagMap.clear();
    this.backlinkMap.clear();
    this.slugMap.clear();
    const slugs: string[] = [];
    this.slugStarts = [];
    let offset = 0;
    this.ordered.forEach((entry, rank) => {
      entry.rank = rank;
      entry.score = scoreAt(entry, now);
      if (entry.meta.project) groupPush(this.projectMap, entry.meta.project.toLowerCase(), entry);
      for (const tag of entry.meta.tags) groupPush(this.tagMap, tag.toLowerCase(), entry);
      for (const link of entry.outlinks) groupPush(this.backlinkMap, link, entry);
      groupPush(this.slugMap, entry.slug, entry);
      slugs.push(entry.slug);
      this.slugStarts.push(offset);
      offset += entry.slug.length + 1;
    });
    this.slugText = slugs.join("\n");
    this.slugsHaveNewline = slugs.some((slug) => slug.includes("\n"));
    this.byScoreOrder = [...this.ordered].sort(byScore);
  }

  private readManifest(text: string | null): void {
    this.priorityProjects.clear();
    this.suppressedProjects.clear();
    this.focusGoal = "";
    if (text === null) return;
    let section: "none" | "priority" | "background" | "deprioritised" | "focus" = "none";
    for (const raw of text.split("\n")) {
      const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
      if (priorityHeading.test(line)) section = "priority";
      else if (backgroundHeading.test(line)) section = "background";
      else if (deprioritizeHeading.test(line)) section = "deprioritised";
      else if (focusHeading.test(line)) section = "focus";
      else if (line.startsWith("##")) section = "none";
      else if (section === "focus" && line.trim() !== "" && !line.startsWith("-")) this.focusGoal = line.trim();
      else {
        const m = manifestEntry.exec(line);
        if (!m) continue;
        const name = m[1].toLowerCase();
        if (section === "priority") this.priorityProjects.add(name);
        else if (section === "deprioritised") this.suppressedProjects.add(name);
      }
    }
  }

  /** How often the term occurs in the note's body (0 when the note or term is unknown). */
  termFrequency(path: string, term: string): number {
    const entry = this.entries.get(path);
    const p = this.posting(term);
    if (!entry || !p) return 0;
    const at = postingIndexOf(p, entry.id);
    return at < 0 ? 0 : p.tfs[at];
  }

  /** The number of notes whose body holds the term. */
  documentFrequency(term: string): number {
    return this.posting(term)?.length ?? 0;
  }

  /** The entries whose slug contains `q` (not empty), in notebook order. */
  private slugsContaining(q: string): IndexEntry[] {
    if (q.includes("\n") || this.slugsHaveNewline) return this.ordered.filter((e) => e.slug.includes(q));
    const out: IndexEntry[] = [];
    let from = 0;
    for (;;) {
      const at = this.slugText.indexOf(q, from);
      if (at < 0) return out;
      let lo = 0;
      let hi = this.slugStarts.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >>> 1;
        if (this.slugStarts[mid] <= at) lo = mid;
        else hi = mid - 1;
      }
      out.push(this.ordered[lo]);
      from = this.slugStarts[lo] + this.ordered[lo].slug.length + 1;
    }
  }

  search(query: string, limit = 8): SearchResult[] {
    const q = query.toLowerCase();
    const terms = indexTerms(q);
    if (terms.length === 0) return this.topByScore(limit);
    if (this.seen.length < this.nextDocId) {
      this.seen = new Uint32Array(this.nextDocId + 1024);
      this.counts = new Float64Array(this.nextDocId + 1024);
      this.hits = new Uint8Array(this.nextDocId + 1024);
      this.seenStamp = 0;
    }
    const stamp = ++this.seenStamp;
    const seen = this.seen;

    // Candidates, in the order the lists name them: each term's own notes, then the notes
    // of the longer terms it begins, then the notes whose name, project or tag holds the query.
    const candidates: Candidate[] = [];
    let phase = 0;
    const take = (entry: IndexEntry): void => {
      if (seen[entry.id] === stamp) return;
      seen[entry.id] = stamp;
      if (entry.meta.status !== "archived") {
        candidates.push({ entry, order: phase * phaseStride + entry.rank, base: 0, relevance: 0 });
      }
    };
    const takeAll = (p: Posting): void => {
      for (let i = 0; i < p.length; i++) if (seen[p.docs[i]] !== stamp) take(this.byId[p.docs[i]]!);
    };
    for (const t of terms) {
      const own = this.posting(t);
      if (own) takeAll(own);
      phase++;
      const longer: number[] = [];
      for (let i = lowerBound(this.sortedTerms, t); i < this.sortedTerms.length; i++) {
        const term = this.sortedTerms[i];
        if (!term.startsWith(t)) break;
        if (term.length > t.length) longer.push(this.termIdOf.get(term)!);
      }
      longer.sort((a, b) => a - b);
      for (const id of longer) {
        takeAll(this.postings[id]!);
        phase++;
      }
    }
    for (const entry of this.slugsContaining(q)) take(entry);
    for (const [project, list] of this.projectMap) if (project.includes(q)) for (const e of list) take(e);
    for (const [tag, list] of this.tagMap) if (tag.includes(q)) for (const e of list) take(e);
    if (candidates.length === 0) return [];

    // Relevance without the phrase bonus, term by term as the formula adds it up. The
    // notes whose name, project or a tag holds the term are found once per term.
    const n = this.totalDocs || 1;
    const counts = this.counts;
    const hits = this.hits;
    for (const t of terms) {
      const p = this.posting(t);
      if (p) for (let i = 0; i < p.length; i++) counts[p.docs[i]] = p.tfs[i];
      for (const e of this.slugsContaining(t)) hits[e.id] |= 1;
      for (const [project, list] of this.projectMap) if (project.includes(t)) for (const e of list) hits[e.id] |= 2;
      for (const [tag, list] of this.tagMap) if (tag.includes(t)) for (const e of list) hits[e.id] |= 4;
      const idf = Math.log(n / (p?.length || 1) + 1);
      for (const c of candidates) {
        const e = c.entry;
        c.base += ((100 * counts[e.id]) / Math.max(e.wordCount, 1)) * idf;
        const hit = hits[e.id];
        if (hit !== 0) {
          if (hit & 1) c.base += 25;
          if (hit & 2) c.base += 20;
          if (hit & 4) c.base += 15;
          hits[e.id] = 0;
        }
      }
      if (p) for (let i = 0; i < p.length; i++) counts[p.docs[i]] = 0;
      hits.fill(0);
    }
    const bodies = new Map<IndexEntry, string>();
    const body = (e: IndexEntry): string => {
      let text = bodies.get(e);
      if (text === undefined) {
        text = e.bodyText;
        bodies.set(e, text);
      }
      return text;
    };
    const finish = (c: Candidate, withPhrase: boolean): void => {
      const e = c.entry;
      let relevance = c.base;
      if (withPhrase) relevance += 30;
      relevance += e.backlinkBonus;
      relevance += 2 * e.score;
      if (e.priority) relevance += 50;
      if (e.suppressed) relevance -= 150;
      c.relevance = relevance;
    };

    // The best `limit` without the phrase bonus bound the rest: the phrase is looked for
    // only in notes that could still reach the returned ones with it.
    for (const c of candidates) finish(c, false);
    let chosen = topK(candidates, limit, byRelevance);
    if (terms.length >= 2 && chosen.length > 0) {
      const bar = chosen.length < limit ? -Infinity : chosen[chosen.length - 1].relevance;
      const open = candidates.filter((c) => c.relevance + 30 >= bar).sort(byRelevance);
      chosen = [];
      for (const c of open) {
        if (chosen.length === limit && c.relevance + 30 < chosen[limit - 1].relevance) break;
        if (body(c.entry).includes(q)) finish(c, true);
        insertTop(chosen, c, limit, byRelevance);
      }
    }
    return chosen
      .filter((c) => c.relevance > 0)
      .map((c) => ({ entry: c.entry, relevance: c.relevance, snippet: snippetOf(body(c.entry), terms) }));
  }

  snippet(entry: IndexEntry, terms: readonly string[]): string {
    return snippetOf(entry.bodyText, terms);
  }

  topByScore(limit: number): SearchResult[] {
    const out: SearchResult[] = [];
    for (const entry of this.byScoreOrder) {
      if (out.length >= limit) break;
      if (entry.meta.status === "archived") continue;
      out.push({ entry, relevance: entry.score, snippet: entry.bodyText.slice(0, 120) });
    }
    return out;
  }

  byProject(project: string, limit = 6): IndexEntry[] {
    return [...(this.projectMap.get(project.toLowerCase()) ?? [])].sort(byScore).slice(0, limit);
  }

  byTag(tag: string, limit = 6): IndexEntry[] {
    return [...(this.tagMap.get(tag.toLowerCase()) ?? [])].sort(byScore).slice(0, limit);
  }

  related(path: string, limit = 5): IndexEntry[] {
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
    for (const link of self.outlinks) gather(this.slugMap.get(link) ?? [], 2);
    gather(this.backlinkMap.get(self.slug) ?? [], 1);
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
    const daily = (this.slugMap.get(today) ?? []).find((entry) => entry.meta.type === "daily");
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
    return [...this.projectMap.keys()].filter((k) => k !== "").sort(compareCodePoints);
  }

  allTags(): string[] {
    return [...this.tagMap.keys()].filter((k) => k !== "").sort(compareCodePoints);
  }
}

function snippetOf(bodyText: string, terms: readonly string[]): string {
  const p = terms.length > 0 ? bodyText.indexOf(terms[0]) : -1;
  if (p < 0) return bodyText.slice(0, 120);
  const start = Math.max(0, p - 40);
  const text = bodyText.slice(start, start + 160).replace(/\n/g, " ");
  return start > 0 ? `…${text}` : text;
}

/** Puts `item` into `best` (at most `k` items, sorted under `order`) where it belongs. */
function insertTop<T>(best: T[], item: T, k: number, order: (a: T, b: T) => number): void {
  if (k <= 0 || (best.length === k && order(item, best[k - 1]) >= 0)) return;
  let i = best.length === k ? k - 1 : best.length;
  while (i > 0 && order(item, best[i - 1]) < 0) {
    best[i] = best[i - 1];
    i--;
  }
  best[i] = item;
}

/** The first `k` items under `order`, without sorting all of them. */
function topK<T>(items: readonly T[], k: number, order: (a: T, b: T) => number): T[] {
  const best: T[] = [];
  for (const item of items) insertTop(best, item, k, order);
  return best;
}
