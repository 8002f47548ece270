// The index's link targets and the lookups over them: the names (link targets, slugs) each
// kept once by number, every note's link targets as a run of those numbers in one typed
// array, and the notes grouped by a name (the link targets they name, their slugs): per name
// the ids of its notes in notebook order, runs of one typed array of note ids with a start
// per name, so that a name costs no array of its own (arrays grown by pushes held 17 places
// for a group of two). A group an update in place changes is kept apart from then on as an
// array of its own, until the groups are made anew.
import type { IndexEntry } from "./indexEntry";

/**
 * Names (link targets, slugs) each kept once, by number: the first string met for a name
 * stands for it. Looked up in a table of numbers of its own, open addressed by a hash of the
 * name (a `Map` of as many names took six times the room).
 */
export class NoteNames {
  readonly names: string[] = [];
  /** Per name, its hash; per slot, the number of the name there, -1 for none. */
  private hashes = new Int32Array(64);
  private slots = new Int32Array(128).fill(-1);

  get size(): number {
    return this.names.length;
  }

  /** The name's number, -1 when it has none. */
  find(name: string): number {
    const hash = hashName(name);
    const mask = this.slots.length - 1;
    for (let i = hash & mask; ; i = (i + 1) & mask) {
      const at = this.slots[i];
      if (at < 0) return -1;
      if (this.hashes[at] === hash && this.names[at] === name) return at;
    }
  }

  /** The string kept for the name. */
  keep(name: string): string {
    return this.names[this.numberOf(name)];
  }

  /** The name's number (given it if it has none). */
  numberOf(name: string): number {
    const hash = hashName(name);
    const slots = this.slots;
    const mask = slots.length - 1;
    let i = hash & mask;
    for (; ; i = (i + 1) & mask) {
      const at = slots[i];
      if (at < 0) break;
      if (this.hashes[at] === hash && this.names[at] === name) return at;
    }
    const at = this.names.length;
    if (at >= this.hashes.length) {
      const grown = new Int32Array(2 * this.hashes.length);
      grown.set(this.hashes);
      this.hashes = grown;
    }
    this.names.push(name);
    this.hashes[at] = hash;
    slots[i] = at;
    // At most three names to four slots.
    if (4 * (at + 1) > 3 * slots.length) this.rehash(2 * slots.length);
    return at;
  }

  private rehash(size: number): void {
    const slots = new Int32Array(size).fill(-1);
    const mask = size - 1;
    for (let at = 0; at < this.names.length; at++) {
      let i = this.hashes[at] & mask;
      while (slots[i] >= 0) i = (i + 1) & mask;
      slots[i] = at;
    }
    this.slots = slots;
  }
}

function hashName(name: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < name.length; i++) h = Math.imul(h ^ name.charCodeAt(i), 0x01000193);
  return h & 0x7fffffff;
}

/**
 * The link targets of every note, by the numbers `names` gives them, in one typed array: a
 * note's entry holds where its run starts and how long it is (an array of strings per note
 * took three times the room). Runs are only appended; a store is made anew, its runs packed,
 * once entries have left it (`packed`), and entries of an older store keep reading that one.
 */
export class NoteLinks {
  private numbers: Uint32Array;
  private used = 0;

  constructor(
    readonly names: NoteNames = new NoteNames(),
    size = 0,
  ) {
    this.numbers = new Uint32Array(size);
  }

  /** The numbers the store holds so far (a run: from its start, as long as it is). */
  get held(): Uint32Array {
    return this.numbers;
  }

  /** Appends a run of the links' numbers (each link named in `names`); returns where it starts. `done` is the share of the work under way done, to size growth for its end. */
  put(links: readonly string[], done: number): number {
    const from = this.room(links.length, done);
    for (let k = 0; k < links.length; k++) this.numbers[from + k] = this.names.numberOf(links[k]);
    this.used = from + links.length;
    return from;
  }

  /** Appends a run of numbers already given by `names`; returns where it starts. */
  putNumbers(numbers: ArrayLike<number>, start: number, end: number): number {
    const from = this.room(end - start, 1);
    for (let k = start; k < end; k++) this.numbers[from + k - start] = numbers[k];
    this.used = from + end - start;
    return from;
  }

  /** The link targets of the run, as strings (a new array). */
  linksOf(from: number, count: number): string[] {
    const out = new Array<string>(count);
    const names = this.names.names;
    for (let k = 0; k < count; k++) out[k] = names[this.numbers[from + k]];
    return out;
  }

  private room(count: number, done: number): number {
    const from = this.used;
    if (from + count > this.numbers.length) {
      // Sized for the end of the work by the share of it done, once that says enough (and a
      // tenth more at least); a half more before.
      const least = from + count + 256;
      const size =
        done >= 0.02
          ? Math.max(least, Math.ceil(((from + count) / done) * 1.05), Math.ceil(this.numbers.length * 1.1))
          : Math.max(least, Math.ceil(this.numbers.length * 1.5));
      const grown = new Uint32Array(size);
      grown.set(this.numbers.subarray(0, from));
      this.numbers = grown;
    }
    return from;
  }

  /**
   * A store of just the runs of the entries (in their order), its names those they name,
   * numbered anew; the entries are moved to it.
   */
  static packed(entries: readonly IndexEntry[]): NoteLinks {
    let total = 0;
    for (let k = 0; k < entries.length; k++) total += entries[k].linkCount;
    const store = new NoteLinks(new NoteNames(), total);
    for (let k = 0; k < entries.length; k++) entries[k].moveLinks(store);
    return store;
  }
}

export class NoteGroups {
  /** The notes of name `n` are `ids[starts[n]]` until `ids[starts[n + 1]]` (names numbered when the groups were made). */
  private starts = new Uint32Array(1);
  private ids = new Uint32Array(0);
  /** The groups changed since they were made (and those of names numbered since), by number: ids in notebook order. */
  private readonly changed = new Map<number, number[]>();

  constructor(readonly names: NoteNames = new NoteNames()) {}

  /**
   * The groups of the notes in notebook order, each note in the group of every name
   * `keysOf` gives it (once however often it names it), the names numbered in `names`.
   */
  static of(ordered: readonly IndexEntry[], keysOf: (entry: IndexEntry) => readonly string[] | string, names: NoteNames): NoteGroups {
    const groups = new NoteGroups(names);
    // Two passes over the names, the first counting (and numbering), the second placing:
    // nothing of the size of all the names given is held between them.
    let counts = new Uint32Array(Math.max(names.size, 64) + 1);
    let last = new Int32Array(counts.length).fill(-1);
    const count = (key: string, k: number): void => {
      const at = names.numberOf(key);
      if (at + 1 >= counts.length) {
        const size = 2 * (at + 1);
        const grownCounts = new Uint32Array(size);
        grownCounts.set(counts);
        counts = grownCounts;
        const grownLast = new Int32Array(size).fill(-1);
        grownLast.set(last);
        last = grownLast;
      }
      if (last[at] === k) return;
      last[at] = k;
      counts[at + 1]++;
    };
    for (let k = 0; k < ordered.length; k++) {
      const got = keysOf(ordered[k]);
      if (typeof got === "string") count(got, k);
      else for (let j = 0; j < got.length; j++) count(got[j], k);
    }
    const size = names.size;
    const starts = new Uint32Array(size + 1);
    for (let at = 0; at < size; at++) starts[at + 1] = starts[at] + counts[at + 1];
    const next = counts;
    next.set(starts.subarray(0, size));
    last.fill(-1);
    const ids = new Uint32Array(starts[size]);
    const place = (key: string, k: number, id: number): void => {
      const at = names.find(key);
      if (last[at] === k) return;
      last[at] = k;
      ids[next[at]++] = id;
    };
    for (let k = 0; k < ordered.length; k++) {
      const entry = ordered[k];
      const got = keysOf(entry);
      if (typeof got === "string") place(got, k, entry.id);
      else for (let j = 0; j < got.length; j++) place(got[j], k, entry.id);
    }
    groups.starts = starts;
    groups.ids = ids;
    return groups;
  }

  /** The groups of the notes by the link targets they name (each entry's run in the store it reads). */
  static ofLinks(ordered: readonly IndexEntry[], names: NoteNames): NoteGroups {
    const groups = new NoteGroups(names);
    const size = names.size;
    const counts = new Uint32Array(size + 1);
    const last = new Int32Array(size).fill(-1);
    for (let k = 0; k < ordered.length; k++) {
      const { linkRun, linksFrom, linkCount } = ordered[k];
      for (let i = linksFrom; i < linksFrom + linkCount; i++) {
        const at = linkRun[i];
        if (last[at] === k) continue;
        last[at] = k;
        counts[at + 1]++;
      }
    }
    for (let at = 0; at < size; at++) counts[at + 1] += counts[at];
    const ids = new Uint32Array(counts[size]);
    const next = counts.slice(0, size);
    last.fill(-1);
    for (let k = 0; k < ordered.length; k++) {
      const { linkRun, linksFrom, linkCount, id } = ordered[k];
      for (let i = linksFrom; i < linksFrom + linkCount; i++) {
        const at = linkRun[i];
        if (last[at] === k) continue;
        last[at] = k;
        ids[next[at]++] = id;
      }
    }
    groups.starts = counts;
    groups.ids = ids;
    return groups;
  }

  /** The notes of the name's group, by number: from `starts[at]` until `starts[at + 1]` in `ids`, or an array of their own. */
  private group(at: number): number[] | null {
    return this.changed.get(at) ?? null;
  }

  /** How many notes the key's group holds. */
  size(key: string): number {
    const at = this.names.find(key);
    if (at < 0) return 0;
    const own = this.group(at);
    return own ? own.length : at + 1 < this.starts.length ? this.starts[at + 1] - this.starts[at] : 0;
  }

  /** The key's notes, in notebook order (a new array). */
  entries(key: string, byId: readonly (IndexEntry | undefined)[]): IndexEntry[] {
    const at = this.names.find(key);
    if (at < 0) return [];
    const own = this.group(at);
    if (own) return own.map((id) => byId[id]!);
    if (at + 1 >= this.starts.length) return [];
    const out = new Array<IndexEntry>(this.starts[at + 1] - this.starts[at]);
    for (let i = this.starts[at], j = 0; i < this.starts[at + 1]; i++, j++) out[j] = byId[this.ids[i]]!;
    return out;
  }

  /** Takes the note (by its id) out of the groups of the keys. */
  remove(keys: readonly string[] | string, entry: IndexEntry): void {
    for (const key of typeof keys === "string" ? [keys] : new Set(keys)) {
      const at = this.names.find(key);
      if (at < 0) continue;
      const own = this.own(at);
      const place = own.indexOf(entry.id);
      if (place >= 0) own.splice(place, 1);
    }
  }

  /** Puts the note into the groups of the keys, where its rank goes among theirs (`byId` giving every note's rank). */
  add(keys: readonly string[] | string, entry: IndexEntry, byId: readonly (IndexEntry | undefined)[]): void {
    for (const key of typeof keys === "string" ? [keys] : new Set(keys)) {
      const own = this.own(this.names.numberOf(key));
      let lo = 0;
      let hi = own.length;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (byId[own[mid]]!.rank < entry.rank) lo = mid + 1;
        else hi = mid;
      }
      own.splice(lo, 0, entry.id);
    }
  }

  /** The key's group as an array of its own (made so on its first change). */
  private own(at: number): number[] {
    let own = this.changed.get(at);
    if (own === undefined) {
      own = at + 1 < this.starts.length ? Array.from(this.ids.subarray(this.starts[at], this.starts[at + 1])) : [];
      this.changed.set(at, own);
    }
    return own;
  }
}
