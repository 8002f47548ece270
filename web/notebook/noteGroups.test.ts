import { describe, expect, it } from "vitest";
import { IndexEntry } from "./indexEntry";
import { NoteGroups, NoteLinks, NoteNames } from "./noteGroups";
import { seededRandom } from "./testing/seededRandom.mjs";

// ORBELIN_GROUP_SEEDS=<n> runs the randomized cases with n seeds each.
const seeds = Number(process.env.ORBELIN_GROUP_SEEDS ?? 20);

function entryOf(id: number, rank: number, slug: string, store: NoteLinks, links: readonly string[]): IndexEntry {
  const entry = new IndexEntry(id, `/n/${slug}.md`, slug, { type: "", status: "", updated: "", project: "", tags: [] }, 0, store, store.put(links, 1), links.length, null, "");
  entry.rank = rank;
  return entry;
}

describe("note names", () => {
  it("numbers each name once, in the order first met, as a map does, through its table's growth", () => {
    const cases = [
      { names: 40, alphabet: "ab", length: 3 }, // few names, many met again
      { names: 20_000, alphabet: "abcdefghij", length: 6 }, // the table grows many times
      { names: 3000, alphabet: "aé日\u{1F600}-", length: 4 }, // beyond ASCII, surrogate pairs
    ];
    for (const { names: count, alphabet, length } of cases) {
      for (let seed = 1; seed <= seeds; seed++) {
        const rand = seededRandom(seed * 7919 + count);
        const chars = [...alphabet];
        const names = new NoteNames();
        const model = new Map<string, number>();
        const wrong: string[] = [];
        for (let i = 0; i < count; i++) {
          let name = "";
          const n = 1 + Math.floor(rand() * length);
          for (let k = 0; k < n; k++) name += chars[Math.floor(rand() * chars.length)];
          const expected = model.get(name) ?? model.size;
          if (!model.has(name)) {
            if (names.find(name) !== -1) wrong.push(`${name} found before it was named`);
            model.set(name, expected);
          }
          if (names.numberOf(name) !== expected || names.keep(name) !== name) wrong.push(`${name} numbered ${names.numberOf(name)}, not ${expected}`);
        }
        expect(names.size).toBe(model.size);
        for (const [name, n] of model) if (names.find(name) !== n || names.names[n] !== name) wrong.push(`${name} found as ${names.find(name)}, not ${n}`);
        expect(wrong.slice(0, 5)).toEqual([]);
        expect(names.find("never named")).toBe(-1);
      }
    }
  });
});

describe("note groups", () => {
  it("answers as lists of entries kept in notebook order do, made at once and then changed in place", () => {
    for (let seed = 1; seed <= seeds; seed++) {
      const rand = seededRandom(seed);
      const keys = Array.from({ length: 12 }, (_, k) => `k${k}`);
      const pick = (): string[] => Array.from({ length: Math.floor(rand() * 5) }, () => keys[Math.floor(rand() * keys.length)]);
      let nextId = 0;
      const byId: (IndexEntry | undefined)[] = [];
      const names = new NoteNames();
      const store = new NoteLinks(names);
      const make = (rank: number, more: string[] = []): IndexEntry => {
        const entry = entryOf(nextId++, rank, keys[Math.floor(rand() * keys.length)], store, [...pick(), ...more]);
        byId[entry.id] = entry;
        return entry;
      };
      // Ids out of notebook order, as notes indexed again take new ids.
      let ordered = Array.from({ length: 30 }, (_, rank) => make(rank));
      ordered.sort(() => rand() - 0.5).forEach((entry, rank) => (entry.rank = rank));
      ordered.sort((a, b) => a.rank - b.rank);
      const links = NoteGroups.ofLinks(ordered, names);
      const slugs = NoteGroups.of(ordered, (e) => e.slug, names);
      const check = (): void => {
        for (const key of [...keys, "k-new", "absent"]) {
          const linking = ordered.filter((e) => e.outlinks.includes(key)).map((e) => e.id);
          const named = ordered.filter((e) => e.slug === key).map((e) => e.id);
          expect(links.entries(key, byId).map((e) => e.id)).toEqual(linking);
          expect(links.size(key)).toBe(linking.length);
          expect(slugs.entries(key, byId).map((e) => e.id)).toEqual(named);
          expect(slugs.size(key)).toBe(named.length);
        }
      };
      check();
      for (let step = 0; step < 40; step++) {
        if (rand() < 0.6) {
          // A note changed in place: a new entry (a new id) at the old one's rank.
          const old = ordered[Math.floor(rand() * ordered.length)];
          const entry = make(old.rank, rand() < 0.2 ? ["k-new"] : []);
          byId[old.id] = undefined;
          ordered[old.rank] = entry;
          links.remove(old.outlinks, old);
          links.add(entry.outlinks, entry, byId);
          slugs.remove(old.slug, old);
          slugs.add(entry.slug, entry, byId);
        } else {
          // A note added among the others: those after it move down in rank.
          const at = Math.floor(rand() * (ordered.length + 1));
          const entry = make(at);
          ordered = [...ordered.slice(0, at), entry, ...ordered.slice(at)];
          ordered.forEach((e, rank) => (e.rank = rank));
          links.add(entry.outlinks, entry, byId);
          slugs.add(entry.slug, entry, byId);
        }
        check();
      }
    }
  });
});
