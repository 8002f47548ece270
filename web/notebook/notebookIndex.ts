// The in-memory search index over every note of the notebook, and the notebook context
// of a chat turn assembled from it. The notes are read once, by `build`; every query
// answers from memory.
import { planDayKey } from "./dates";
import { notebookFs } from "./fs";
import { isNoteFileName, type NoteFile } from "./files";
import { parseFrontmatter, updatedMoment } from "./grammar";

export interface IndexEntryMeta {
  type: string;
  status: string;
  updated: string;
  project: string;
  tags: string[];
}

export interface IndexEntry {
  path: string;
  slug: string;
  meta: IndexEntryMeta;
  bodyText: string;
  termFreq: Map<string, number>;
  wordCount: number;
  outlinks: string[];
  score: number;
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
  for (const piece of text.replace(/[^a-z0-9\-\s]/g, " ").split(/\s+/)) {
    if (piece.length < 3) continue;
    const term = piece.charCodeAt(0) === 45 || piece.charCodeAt(piece.length - 1) === 45 ? piece.replace(/^-+|-+$/g, "") : piece;
    if (term.length >= 3 && !indexStopWords.has(term)) out.push(term);
  }
  return out;
}

function indexWeight(meta: IndexEntryMeta, now: Date): number {
  const weight = Object.prototype.hasOwnProperty.call(indexTypeWeights, meta.type)
    ? indexTypeWeights[meta.type]
    : otherIndexTypeWeight;
  const at = meta.updated ? updatedMoment(meta.updated) : null;
  const bonus = at === null ? 0 : Math.max(0, 20 - Math.floor((now.getTime() - at) / dayMs));
  return weight + bonus;
}

function addTo(map: Map<string, Set<string>>, key: string, path: string): void {
  let set = map.get(key);
  if (!set) {
    set = new Set();
    map.set(key, set);
  }
  set.add(path);
}

function removeFrom(map: Map<string, Set<string>>, key: string, path: string): void {
  const set = map.get(key);
  if (!set) return;
  set.delete(path);
  if (set.size === 0) map.delete(key);
}

function byScore(a: IndexEntry, b: IndexEntry): number {
  return b.score - a.score;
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

const priorityHeading = /^##\s+Active.*High Priority/i;
const backgroundHeading = /^##\s+Active.*Background/i;
const deprioritizeHeading = /^##\s+Deprioritize/i;
const focusHeading = /^##\s+Focus/i;
const manifestEntry = /^-\s+([a-z0-9_\-]+)/i;
export const projectManifestName = "orbel-projects.md";

export class NotebookIndex {
  entries = new Map<string, IndexEntry>();
  /** Term to the paths of the notes holding it, in build order (each path once). */
  termIndex = new Map<string, string[]>();
  projectMap = new Map<string, Set<string>>();
  tagMap = new Map<string, Set<string>>();
  backlinkMap = new Map<string, Set<string>>();
  totalDocs = 0;
  priorityProjects = new Set<string>();
  suppressedProjects = new Set<string>();
  focusGoal = "";

  get size(): number {
    return this.entries.size;
  }

  async build(root: string, files: readonly NoteFile[]): Promise<void> {
    void root;
    this.entries.clear();
    this.termIndex.clear();
    this.projectMap.clear();
    this.tagMap.clear();
    this.backlinkMap.clear();
    const fs = notebookFs();
    for (const file of files) {
      if (!isNoteFileName(file.name)) continue;
      try {
        const text = await fs.readTextFile(file.path);
        this.add(this.buildEntry(file.path, file.name, text));
      } catch {
        // An unreadable note is left out of the index.
      }
    }
    this.totalDocs = this.entries.size;
    await this.loadProjectManifest(root, files);
  }

  private add(entry: IndexEntry): void {
    const earlier = this.entries.get(entry.path);
    if (earlier) this.unlink(earlier);
    this.entries.set(entry.path, entry);
    for (const term of entry.termFreq.keys()) {
      const paths = this.termIndex.get(term);
      if (paths) paths.push(entry.path);
      else this.termIndex.set(term, [entry.path]);
    }
    if (entry.meta.project) addTo(this.projectMap, entry.meta.project.toLowerCase(), entry.path);
    for (const tag of entry.meta.tags) addTo(this.tagMap, tag.toLowerCase(), entry.path);
    for (const link of entry.outlinks) addTo(this.backlinkMap, link, entry.path);
  }

  private unlink(entry: IndexEntry): void {
    for (const term of entry.termFreq.keys()) {
      const rest = (this.termIndex.get(term) ?? []).filter((p) => p !== entry.path);
      if (rest.length > 0) this.termIndex.set(term, rest);
      else this.termIndex.delete(term);
    }
    if (entry.meta.project) removeFrom(this.projectMap, entry.meta.project.toLowerCase(), entry.path);
    for (const tag of entry.meta.tags) removeFrom(this.tagMap, tag.toLowerCase(), entry.path);
    for (const link of entry.outlinks) removeFrom(this.backlinkMap, link, entry.path);
  }

  async loadProjectManifest(root: string, files: readonly NoteFile[]): Promise<void> {
    void root;
    const file = files.find((f) => f.name === projectManifestName);
    if (!file) return;
    let text: string;
    try {
      text = await notebookFs().readTextFile(file.path);
    } catch {
      return;
    }
    this.priorityProjects.clear();
    this.suppressedProjects.clear();
    this.focusGoal = "";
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

  buildEntry(path: string, fileName: string, text: string): IndexEntry {
    const fm = parseFrontmatter(text);
    const meta: IndexEntryMeta = {
      type: fm.type,
      status: fm.status,
      updated: fm.updated,
      project: fm.project,
      tags: fm.tags,
    };
    const bodyText = text
      .replace(/^---[\s\S]*?---\n?/, "")
      .replace(/```[\s\S]*?```/g, " ")
      .trim()
      .toLowerCase();
    const termFreq = new Map<string, number>();
    let wordCount = 0;
    for (const term of indexTerms(bodyText)) {
      termFreq.set(term, (termFreq.get(term) ?? 0) + 1);
      wordCount++;
    }
    const outlinks: string[] = [];
    for (const m of text.matchAll(/\[\[([^\]|]+)(?:\|[^\]]+)?\]\]/g)) {
      outlinks.push(m[1].trim().toLowerCase().replace(/\.md$/, ""));
    }
    return {
      path,
      slug: fileName.replace(/\.md$/, "").toLowerCase(),
      meta,
      bodyText,
      termFreq,
      wordCount,
      outlinks,
      score: indexWeight(meta, new Date()),
    };
  }

  search(query: string, limit = 8): SearchResult[] {
    const q = query.toLowerCase();
    const terms = indexTerms(q);
    if (terms.length === 0) return this.topByScore(limit);
    const candidates = new Set<string>();
    for (const t of terms) {
      for (const path of this.termIndex.get(t) ?? []) candidates.add(path);
      for (const [term, paths] of this.termIndex) {
        if (term.length > t.length && term.startsWith(t)) for (const path of paths) candidates.add(path);
      }
    }
    for (const entry of this.entries.values()) {
      if (
        entry.slug.includes(q) ||
        entry.meta.project.toLowerCase().includes(q) ||
        entry.meta.tags.some((tag) => tag.toLowerCase().includes(q))
      ) {
        candidates.add(entry.path);
      }
    }
    const results: SearchResult[] = [];
    for (const path of candidates) {
      const entry = this.entries.get(path);
      if (!entry || entry.meta.status === "archived") continue;
      const relevance = this.scoreRelevance(entry, terms, query);
      if (relevance > 0) results.push({ entry, relevance, snippet: this.snippet(entry, terms) });
    }
    results.sort((a, b) => b.relevance - a.relevance);
    return results.slice(0, limit);
  }

  scoreRelevance(entry: IndexEntry, terms: readonly string[], query: string): number {
    const n = this.totalDocs || 1;
    const project = entry.meta.project.toLowerCase();
    const tags = entry.meta.tags.map((t) => t.toLowerCase());
    let relevance = 0;
    for (const t of terms) {
      const tf = entry.termFreq.get(t) ?? 0;
      const df = this.termIndex.get(t)?.length || 1;
      relevance += ((100 * tf) / Math.max(entry.wordCount, 1)) * Math.log(n / df + 1);
      if (entry.slug.includes(t)) relevance += 25;
      if (project.includes(t)) relevance += 20;
      if (tags.some((tag) => tag.includes(t))) relevance += 15;
    }
    if (terms.length >= 2 && entry.bodyText.includes(query.toLowerCase())) relevance += 30;
    relevance += Math.min(5 * (this.backlinkMap.get(entry.slug)?.size ?? 0), 20);
    relevance += 2 * entry.score;
    if (this.priorityProjects.has(project)) relevance += 50;
    if (this.suppressedProjects.has(project)) relevance -= 150;
    return relevance;
  }

  snippet(entry: IndexEntry, terms: readonly string[]): string {
    const p = terms.length > 0 ? entry.bodyText.indexOf(terms[0]) : -1;
    if (p < 0) return entry.bodyText.slice(0, 120);
    const start = Math.max(0, p - 40);
    const text = entry.bodyText.slice(start, start + 160).replace(/\n/g, " ");
    return start > 0 ? `…${text}` : text;
  }

  topByScore(limit: number): SearchResult[] {
    return [...this.entries.values()]
      .filter((e) => e.meta.status !== "archived")
      .sort(byScore)
      .slice(0, limit)
      .map((entry) => ({ entry, relevance: entry.score, snippet: entry.bodyText.slice(0, 120) }));
  }

  private entriesOf(paths: Iterable<string> | undefined): IndexEntry[] {
    const out: IndexEntry[] = [];
    for (const path of paths ?? []) {
      const entry = this.entries.get(path);
      if (entry) out.push(entry);
    }
    return out;
  }

  byProject(project: string, limit = 6): IndexEntry[] {
    return this.entriesOf(this.projectMap.get(project.toLowerCase())).sort(byScore).slice(0, limit);
  }

  byTag(tag: string, limit = 6): IndexEntry[] {
    return this.entriesOf(this.tagMap.get(tag.toLowerCase())).sort(byScore).slice(0, limit);
  }

  related(path: string, limit = 5): IndexEntry[] {
    const self = this.entries.get(path);
    if (!self) return [];
    const gathered = new Map<string, { entry: IndexEntry; weight: number }>();
    const gather = (entries: Iterable<IndexEntry>, weight: number): void => {
      for (const entry of entries) {
        if (entry.path === path || gathered.has(entry.path)) continue;
        gathered.set(entry.path, { entry, weight });
      }
    };
    if (self.meta.project) gather(this.entriesOf(this.projectMap.get(self.meta.project.toLowerCase())), 3);
    for (const tag of self.meta.tags) gather(this.entriesOf(this.tagMap.get(tag.toLowerCase())), 2);
    for (const link of self.outlinks) {
      gather(
        [...this.entries.values()].filter((e) => e.slug === link),
        2,
      );
    }
    gather(this.entriesOf(this.backlinkMap.get(self.slug)), 1);
    return [...gathered.values()]
      .sort((a, b) => b.weight * b.entry.score - a.weight * a.entry.score)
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
    for (const entry of this.entries.values()) {
      if (entry.meta.type === "daily" && entry.slug === today) {
        if (!has(entry.path)) list.unshift({ entry, relevance: Number.MAX_SAFE_INTEGER, snippet: "" });
        break;
      }
    }

    if (list.length > 0) {
      for (const entry of this.related(list[0].entry.path, 3)) {
        if (!has(entry.path)) list.push({ entry, relevance: 10, snippet: "" });
      }
    }

    const sections: string[] = [];
    const files: ContextFile[] = [];
    let used = 0;
    for (const { entry } of list.slice(0, maxDocs)) {
      let section: string;
      try {
        const { type, project, updated } = entry.meta;
        const metaLine = [type, project ? `project:${project}` : "", updated ? `updated:${updated}` : ""]
          .filter((part) => part !== "")
          .join(" · ");
        section = `## ${entry.slug}${metaLine ? ` [${metaLine}]` : ""}\n\n${entry.bodyText.slice(0, perDocChars)}`;
      } catch {
        continue;
      }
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
