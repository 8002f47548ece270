// The entries and lookups of a notebook index taken back from its kept image: each note's
// entry made from the image's columns, and the lookups by project, tag, link target and slug
// made from the same numbers without a string looked up per note. What a kept string stands
// for (its moment as an updated field, its lower-cased form) is worked
// out once however many notes name it. The loops are plain methods, called a range of notes
// at a time by the index's steps.
import { updatedMoment } from "./grammar";
import { IndexEntry, type IndexEntryMeta } from "./indexEntry";
import type { KeptIndexState, KeptNoteFacts } from "./keptIndex";
import type { TextHolder } from "./keptText";
import { NoteGroups, NoteLinks, NoteNames } from "./noteGroups";
import { dayMs, scoreAt } from "./ranking";

export class KeptEntries {
  /** The entries made so far, by path and by id, and in notebook order (their ranks). */
  readonly entries = new Map<string, IndexEntry>();
  readonly byId: (IndexEntry | undefined)[];
  readonly ordered: IndexEntry[] = [];
  /** The moments between which every score made stays as computed. */
  scoresFrom = -Infinity;
  scoresUntil = Infinity;

  private readonly moments: (number | null | undefined)[];
  private readonly lowerNumbers: Int32Array;
  private readonly lowers: string[] = [];
  private readonly lowerSeen = new Map<string, number>();
  /** Per note its keys in the project and tag lookups, by the number of their lower-cased form. */
  private readonly projectStarts: Uint32Array;
  private readonly projectKeys: Uint32Array;
  private readonly tagKeys: Uint32Array;
  private projectCount = 0;
  /** Per kept string: whether a note names it as a field or tag, and its number as a link target (-1 before it is met). */
  private readonly isField: Uint8Array;
  private readonly linkNumbers: Int32Array;
  /** The notes' link targets, and room for one note's while it is taken. */
  readonly links: NoteLinks;
  private run: number[] = [];

  constructor(
    private readonly state: KeptIndexState,
    private readonly now: number,
  ) {
    const strings = state.strings.length;
    const count = state.notes.length;
    this.moments = new Array<number | null | undefined>(strings).fill(undefined);
    this.lowerNumbers = new Int32Array(strings).fill(-1);
    this.projectStarts = new Uint32Array(count + 1);
    this.projectKeys = new Uint32Array(count);
    this.tagKeys = new Uint32Array(state.tagNames.length);
    this.isField = new Uint8Array(strings);
    this.linkNumbers = new Int32Array(strings).fill(-1);
    this.links = new NoteLinks(new NoteNames(), state.linkNames.length);
    this.byId = new Array<IndexEntry | undefined>(state.nextDocId).fill(undefined);
  }

  /** The number of the kept string's lower-cased form. */
  private lowerOf(k: number): number {
    let n = this.lowerNumbers[k];
    if (n < 0) {
      const lower = this.state.strings[k].toLowerCase();
      n = this.lowerSeen.get(lower) ?? -1;
      if (n < 0) {
        n = this.lowers.length;
        this.lowerSeen.set(lower, n);
        this.lowers.push(lower);
      }
      this.lowerNumbers[k] = n;
    }
    return n;
  }

  /**
   * Makes the entries of the notes from `from` until `to` (taken in order), each over the text
   * `textOf` gives for it, with its rank and its score as of `now`; false when a note has none.
   */
  take(from: number, to: number, textOf: (facts: KeptNoteFacts) => string | TextHolder | undefined): boolean {
    const { state, now, moments, lowers, isField, tagKeys, entries, byId, ordered, linkNumbers } = this;
    const { notes, strings, types, statuses, updateds, projects, tagStarts, tagNames, linkStarts, linkNames, wordCounts } = state;
    for (let k = from; k < to; k++) {
      const facts = notes[k];
      const text = textOf(facts);
      if (text === undefined) return false;
      const type = types[k];
      const updated = updateds[k];
      const project = projects[k];
      isField[type] = isField[statuses[k]] = isField[updated] = isField[project] = 1;
      const tagsFrom = tagStarts[k];
      const tagCount = tagStarts[k + 1] - tagsFrom;
      const tags: string[] = new Array<string>(tagCount);
      let tagsLower: string[] | null = null;
      for (let j = 0; j < tagCount; j++) {
        const t = tagNames[tagsFrom + j];
        isField[t] = 1;
        tags[j] = strings[t];
        const n = this.lowerOf(t);
        tagKeys[tagsFrom + j] = n;
        const lower = lowers[n];
        if (tagsLower === null && lower !== tags[j]) tagsLower = tags.slice(0, j);
        if (tagsLower !== null) tagsLower.push(lower);
      }
      // The link targets by number: each kept string named once.
      const linksFrom = linkStarts[k];
      const linkCount = linkStarts[k + 1] - linksFrom;
      const run = this.run;
      for (let j = 0; j < linkCount; j++) {
        const l = linkNames[linksFrom + j];
        let at = linkNumbers[l];
        if (at < 0) at = linkNumbers[l] = this.links.names.numberOf(strings[l]);
        run[j] = at;
      }
      const from = this.links.putNumbers(run, 0, linkCount);
      let moment = moments[updated];
      if (moment === undefined) moments[updated] = moment = strings[updated] ? updatedMoment(strings[updated]) : null;
      const meta: IndexEntryMeta = { type: strings[type], status: strings[statuses[k]], updated: strings[updated], project: strings[project], tags };
      const projectLower = this.lowerOf(project);
      if (meta.project) this.projectKeys[this.projectCount++] = projectLower;
      this.projectStarts[k + 1] = this.projectCount;
      const path = facts.path;
      const slug = path.slice(path.lastIndexOf("/") + 1, path.endsWith(".md") ? -3 : path.length).toLowerCase();
      const entry = new IndexEntry(facts.id, path, slug, meta, wordCounts[k], this.links, from, linkCount, moment, text, {
        project: lowers[projectLower],
        tags: tagsLower ?? tags,
      });
      entry.rank = k;
      entry.score = scoreAt(entry, now);
      if (moment !== null) {
        // The span over which the score stays (as `scoreSpan` gives it, without its pair).
        const days = Math.floor((now - moment) / dayMs);
        const spanFrom = moment + Math.min(days, 20) * dayMs;
        const spanUntil = days >= 20 ? Infinity : moment + (days + 1) * dayMs;
        if (spanFrom > this.scoresFrom) this.scoresFrom = spanFrom;
        if (spanUntil < this.scoresUntil) this.scoresUntil = spanUntil;
      }
      entries.set(path, entry);
      byId[facts.id] = entry;
      ordered.push(entry);
    }
    return true;
  }

  /** The notes by lower-cased project, as `groupPush` over the notes leaves them (once every entry is made). */
  projectMap(): Map<string, IndexEntry[]> {
    return groupsOf(this.ordered, this.projectStarts, this.projectKeys, this.lowers.length, (n) => this.lowers[n]);
  }

  tagMap(): Map<string, IndexEntry[]> {
    return groupsOf(this.ordered, this.state.tagStarts, this.tagKeys, this.lowers.length, (n) => this.lowers[n]);
  }

  /** The notes by the link targets they name. */
  backlinkMap(): NoteGroups {
    return NoteGroups.ofLinks(this.ordered, this.links.names);
  }

  slugMap(): NoteGroups {
    return NoteGroups.of(this.ordered, (e) => e.slug, this.links.names);
  }

  /** Puts the strings the notes name as fields and tags into the map that keeps field values once. */
  shareNames(fieldNames: NoteNames): void {
    const strings = this.state.strings;
    for (let k = 0; k < strings.length; k++) {
      if (this.isField[k]) fieldNames.keep(strings[k]);
    }
  }
}

/**
 * The lists of entries by key, from each note's keys (those of the note of rank `k` from
 * `starts[k]` until `starts[k + 1]` in `keys`, numbers under `keySpace`; a key a note names
 * twice takes it once): each list in notebook order, the keys in the order a pass over the
 * notes meets them, as `groupPush` over the notes leaves them.
 */
function groupsOf(
  ordered: readonly IndexEntry[],
  starts: ArrayLike<number>,
  keys: ArrayLike<number>,
  keySpace: number,
  nameOf: (key: number) => string,
): Map<string, IndexEntry[]> {
  const counts = new Uint32Array(keySpace);
  const last = new Int32Array(keySpace).fill(-1);
  const met: number[] = [];
  for (let k = 0; k < ordered.length; k++) {
    for (let i = starts[k], end = starts[k + 1]; i < end; i++) {
      const key = keys[i];
      if (last[key] === k) continue;
      last[key] = k;
      if (counts[key]++ === 0) met.push(key);
    }
  }
  const lists = new Array<IndexEntry[] | null>(keySpace).fill(null);
  for (const key of met) lists[key] = new Array<IndexEntry>(counts[key]);
  counts.fill(0);
  last.fill(-1);
  for (let k = 0; k < ordered.length; k++) {
    for (let i = starts[k], end = starts[k + 1]; i < end; i++) {
      const key = keys[i];
      if (last[key] === k) continue;
      last[key] = k;
      lists[key]![counts[key]++] = ordered[k];
    }
  }
  const map = new Map<string, IndexEntry[]>();
  for (const key of met) map.set(nameOf(key), lists[key]!);
  return map;
}
