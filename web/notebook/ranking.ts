// How the notebook index ranks its notes: each note's weight by type and its recency bonus,
// the relevance a result adds up, the orders its lists are kept in (notebook order, score),
// snippets, and the best few of many without sorting them all.
import type { IndexEntry } from "./indexEntry";

export { indexTypeWeights, otherIndexTypeWeight, weightOf } from "./indexEntry";
export const dayMs = 86_400_000;

/**
 * The span of moments around `now` over which the entry's score stays what it is at `now`:
 * its recency bonus moves each whole day after its updated moment, until it reaches 0.
 */
export function scoreSpan(entry: IndexEntry, now: number): [number, number] {
  if (entry.updatedAt === null) return [-Infinity, Infinity];
  const days = Math.floor((now - entry.updatedAt) / dayMs);
  if (days >= 20) return [entry.updatedAt + 20 * dayMs, Infinity];
  return [entry.updatedAt + days * dayMs, entry.updatedAt + (days + 1) * dayMs];
}

export function scoreAt(entry: IndexEntry, now: number): number {
  const bonus = entry.updatedAt === null ? 0 : Math.max(0, 20 - Math.floor((now - entry.updatedAt) / dayMs));
  return entry.weight + bonus;
}

/** A search result's relevance from its terms' score, added up in this order. */
export function relevanceOf(entry: IndexEntry, base: number, withPhrase: boolean): number {
  let relevance = base;
  if (withPhrase) relevance += 30;
  relevance += entry.backlinkBonus;
  relevance += 2 * entry.score;
  if (entry.priority) relevance += 50;
  if (entry.suppressed) relevance -= 150;
  return relevance;
}

export function byScore(a: IndexEntry, b: IndexEntry): number {
  return b.score - a.score || a.rank - b.rank;
}

export function compareCodePoints(a: string, b: string): number {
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

/** Where an entry of the given rank goes in a list kept in notebook order. */
export function rankPlace(list: readonly IndexEntry[], rank: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid].rank < rank) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * Moves a changed note from the lists of its old keys to those of its new ones (each list in
 * notebook order, the note in it once). True when a key appeared, went, or got another
 * first note, which can change the order of the keys.
 */
export function regroupEntry(
  map: Map<string, IndexEntry[]>,
  oldKeys: readonly string[],
  newKeys: readonly string[],
  old: IndexEntry,
  entry: IndexEntry,
): boolean {
  let moved = false;
  for (const key of new Set(oldKeys)) {
    const list = map.get(key);
    const at = list ? list.indexOf(old) : -1;
    if (!list || at < 0) continue;
    list.splice(at, 1);
    if (at === 0) moved = true;
    if (list.length === 0) map.delete(key);
  }
  return addToGroups(map, newKeys, entry) || moved;
}

/** Puts a new note into the lists of its keys, by rank; true when it heads a list (or starts one). */
export function addToGroups(map: Map<string, IndexEntry[]>, keys: readonly string[], entry: IndexEntry): boolean {
  let moved = false;
  for (const key of new Set(keys)) {
    let list = map.get(key);
    if (!list) {
      map.set(key, (list = []));
      moved = true;
    }
    const at = rankPlace(list, entry.rank);
    list.splice(at, 0, entry);
    if (at === 0) moved = true;
  }
  return moved;
}

/**
 * The map with its keys in the order a pass over the notes meets them: by their first note,
 * and keys first met in the same note in the order that note gives them.
 */
export function inFirstNoteOrder(map: Map<string, IndexEntry[]>, keysOf: (entry: IndexEntry) => readonly string[]): Map<string, IndexEntry[]> {
  return new Map(
    [...map].sort(([ka, a], [kb, b]) => a[0].rank - b[0].rank || keysOf(a[0]).indexOf(ka) - keysOf(b[0]).indexOf(kb)),
  );
}

/** Takes `old` out of a list kept in score order and puts `entry` where it goes. */
export function placeByScore(list: IndexEntry[], old: IndexEntry | null, entry: IndexEntry | null): void {
  if (old) {
    const at = list.indexOf(old);
    if (at >= 0) list.splice(at, 1);
  }
  if (!entry) return;
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (byScore(list[mid], entry) < 0) lo = mid + 1;
    else hi = mid;
  }
  list.splice(lo, 0, entry);
}

/**
 * The notes grouped by key as `groupPush` over them in their order leaves the groups (the
 * keys in the order the notes first name them, a note once in a group however often it
 * names the key), each list an array of just its length: arrays grown by pushes keep room
 * for 17 entries once they hold two.
 */
export function groupsOf(entries: readonly IndexEntry[], keysOf: (entry: IndexEntry) => readonly string[] | string | null): Map<string, IndexEntry[]> {
  const numbers = new Map<string, number>();
  const counts: number[] = [];
  const count = (key: string): void => {
    const n = numbers.get(key);
    if (n === undefined) {
      numbers.set(key, counts.length);
      counts.push(1);
    } else counts[n]++;
  };
  for (let k = 0; k < entries.length; k++) {
    const keys = keysOf(entries[k]);
    if (typeof keys === "string") count(keys);
    else if (keys !== null) for (let j = 0; j < keys.length; j++) if (j === 0 || keys.lastIndexOf(keys[j], j - 1) < 0) count(keys[j]);
  }
  const lists = counts.map((n) => new Array<IndexEntry>(n));
  counts.fill(0);
  for (let k = 0; k < entries.length; k++) {
    const entry = entries[k];
    const keys = keysOf(entry);
    if (typeof keys === "string") {
      const n = numbers.get(keys)!;
      lists[n][counts[n]++] = entry;
    } else if (keys !== null) {
      for (let j = 0; j < keys.length; j++) {
        if (j > 0 && keys.lastIndexOf(keys[j], j - 1) >= 0) continue;
        const n = numbers.get(keys[j])!;
        lists[n][counts[n]++] = entry;
      }
    }
  }
  const groups = new Map<string, IndexEntry[]>();
  for (const [key, n] of numbers) groups.set(key, lists[n]);
  return groups;
}

export function groupPush(map: Map<string, IndexEntry[]>, key: string, entry: IndexEntry): void {
  const list = map.get(key);
  if (!list) map.set(key, [entry]);
  else if (list[list.length - 1] !== entry) list.push(entry);
}

export function lowerBound(sorted: readonly string[], key: string): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (sorted[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function snippetOf(bodyText: string, terms: readonly string[]): string {
  const p = terms.length > 0 ? bodyText.indexOf(terms[0]) : -1;
  if (p < 0) return bodyText.slice(0, 120);
  const start = Math.max(0, p - 40);
  const text = bodyText.slice(start, start + 160).replace(/\n/g, " ");
  return start > 0 ? `…${text}` : text;
}

/** The first `k` of `ids` under `before`, without sorting all of them. */
export function topIds(ids: readonly number[], k: number, before: (a: number, b: number) => boolean): number[] {
  const best: number[] = [];
  if (k <= 0) return best;
  for (const id of ids) {
    if (best.length === k && !before(id, best[k - 1])) continue;
    let i = best.length === k ? k - 1 : best.length;
    while (i > 0 && before(id, best[i - 1])) {
      best[i] = best[i - 1];
      i--;
    }
    best[i] = id;
  }
  return best;
}
