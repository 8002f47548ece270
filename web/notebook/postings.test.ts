import { describe, expect, it } from "vitest";
import { PostingPool } from "./postings";
import { seededRandom } from "./testing/seededRandom.mjs";

/** The pool's lists as plain arrays of [doc, count]. */
function listsOf(pool: PostingPool, terms: number): [number, number][][] {
  return Array.from({ length: terms }, (_, t) => {
    const v = pool.view(t);
    const out: [number, number][] = [];
    for (let i = v.start; i < v.end; i++) out.push([v.docs[i], v.tfs[i]]);
    return out;
  });
}

describe("posting pool", () => {
  it("keeps every list as a plain model does through growth, removal and trimming, steps and counts of every width", () => {
    const cases = [
      { terms: 40, docs: 3000, firstDoc: 0, maxCount: 9 },
      { terms: 5, docs: 400, firstDoc: 65_500, maxCount: 9 }, // ids outgrow 16 bits mid-way
      { terms: 12, docs: 500, firstDoc: 0, maxCount: 70_000 }, // counts of three bytes
      { terms: 8, docs: 300, firstDoc: 2 ** 32 - 400, maxCount: 2 ** 32 - 1 }, // the largest ids and counts
    ];
    // ORBELIN_POSTING_SEEDS=<n> runs every case with n seeds (one by default).
    const seeds = Number(process.env.ORBELIN_POSTING_SEEDS ?? 1);
    for (const [seed, { terms, docs, firstDoc, maxCount }] of cases.flatMap((c) => Array.from({ length: seeds }, (_, k) => [c.terms + 1000 * k, c] as const))) {
      const rand = seededRandom(seed);
      const pool = new PostingPool();
      const model: [number, number][][] = Array.from({ length: terms }, () => []);
      const remove = (t: number, doc: number) => {
        const held = model[t].find(([d]) => d === doc);
        expect(pool.countOf(t, doc)).toBe(held ? held[1] : 0);
        const left = pool.removeNotes(t, { length: doc + 1, [doc]: 1 }, doc);
        if (!held) return expect(left).toBe(-1);
        model[t] = model[t].filter(([d]) => d !== doc);
        expect(left).toBe(model[t].length);
      };
      for (let doc = firstDoc; doc < firstDoc + docs; doc++) {
        // Zipf-like: low term ids come in most notes, so lists grow at very different rates.
        const these: number[] = [];
        const counts = new Uint32Array(terms);
        for (let t = 0; t < terms; t++) {
          if (rand() > 1 / (1 + t / 3)) continue;
          counts[t] = rand() < 0.01 ? maxCount : 1 + Math.floor(rand() * 5);
          model[t].push([doc, counts[t]]);
          these.push(t);
        }
        pool.addNote(doc, these, these.length, counts, (doc - firstDoc + 1) / docs);
        expect(counts.every((c) => c === 0)).toBe(true);
        if (rand() < 0.2) remove(Math.floor(rand() * terms), firstDoc + Math.floor(rand() * (doc - firstDoc + 1)));
      }
      expect(listsOf(pool, terms)).toEqual(model);
      expect(pool.entries).toBe(model.reduce((n, l) => n + l.length, 0));
      // Many notes at once, each list in one pass: runs of neighbours and lone ones; once
      // none of the last notes (the rest of a list kept as it is), once the last ones too.
      for (const last of [firstDoc + docs - 20, firstDoc + docs - 1]) {
        const marked: Record<number, number> = {};
        for (let doc = firstDoc; doc <= last; doc++) if (rand() < 0.1 || (doc - firstDoc) % 97 < 5 || doc > last - 3) marked[doc] = 1;
        const gone = { ...marked, length: last + 1 };
        for (let t = 0; t < terms; t++) {
          const before = model[t].length;
          model[t] = model[t].filter(([d]) => marked[d] !== 1);
          expect(pool.removeNotes(t, gone, last)).toBe(model[t].length === before ? -1 : model[t].length);
        }
        expect(listsOf(pool, terms)).toEqual(model);
      }
      // A note after them goes after each list's last note left.
      const all = Array.from({ length: terms }, (_, t) => t);
      pool.addNote(firstDoc + docs + 1, all, terms, new Uint32Array(terms).fill(3), 1);
      for (const list of model) list.push([firstDoc + docs + 1, 3]);
      expect(listsOf(pool, terms)).toEqual(model);
      pool.trim();
      expect(listsOf(pool, terms)).toEqual(model);
      // Emptied lists give their room back and take notes again.
      for (const [doc] of [...model[0]]) remove(0, doc);
      pool.addNote(firstDoc + docs, [0], 1, Uint32Array.of(2), 1);
      model[0] = [[firstDoc + docs, 2]];
      expect(listsOf(pool, terms)).toEqual(model);
      expect(pool.length(terms + 5)).toBe(0);
    }
  });

  it("sizes the pool near what a large build holds, without growing it late", () => {
    const pool = new PostingPool();
    const docs = 5000;
    let held = 0;
    for (let doc = 0; doc < docs; doc++) {
      const terms: number[] = [];
      for (let t = 0; t < 200; t++) if ((doc * 7 + t * 13) % (1 + (t % 17)) === 0) terms.push(t);
      pool.addNote(doc, terms, terms.length, new Uint32Array(200).fill(1), (doc + 1) / docs);
      held += terms.length;
    }
    pool.trim();
    expect(pool.entries).toBe(held);
    // Mostly a byte an entry, and the pool not far beyond what the lists fill.
    expect(pool.filled).toBeLessThanOrEqual(1.1 * held);
    expect(pool.capacity).toBeLessThanOrEqual(1.3 * pool.filled);
  });
});
