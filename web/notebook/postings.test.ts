import { describe, expect, it } from "vitest";
import { packedListsFit, PostingPool, PostingReader } from "./postings";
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

describe("packed lists' checks", () => {
  type Packed = ReturnType<PostingPool["packed"]>;
  /** What the checks must answer, told by reading each list as a query does. */
  function readsWhole(p: Packed, isNote: Uint8Array): boolean {
    const r = new PostingReader(p.postings);
    for (let t = 0; t < p.lengths.length; t++) {
      const end = p.starts[t] + p.sizes[t];
      if (p.lengths[t] === 0 ? p.sizes[t] !== 0 : end > p.postings.length) return false;
      if (p.lengths[t] === 0) continue;
      r.reset(p.postings, p.starts[t], end);
      let count = 0;
      while (r.at < end) {
        if (!r.next() || r.tf > 0xffffffff || isNote[r.doc] !== 1) return false;
        count++;
      }
      if (count !== p.lengths[t] || r.doc !== p.lasts[t]) return false;
    }
    return true;
  }
  /** The checks' answer, taken in steps of a few bytes each. */
  function fits(p: Packed, isNote: Uint8Array, budget: number): boolean {
    const holes = new Uint32Array(isNote.length);
    for (let d = isNote.length - 1, hole = isNote.length; d >= 0; d--) holes[d] = hole = isNote[d] === 1 ? hole : d;
    for (let t = 0; t < p.lengths.length; ) {
      const next = packedListsFit(p.postings, p.starts, p.sizes, p.lengths, p.lasts, holes, t, budget);
      if (next < 0) return false;
      expect(next).toBeGreaterThan(t);
      t = next;
    }
    return true;
  }

  it("takes exactly the lists a query reads whole, whatever bytes, counts or notes were edited", () => {
    // ORBELIN_POSTING_SEEDS=<n> tries n times as many pools.
    const pools = 300 * Number(process.env.ORBELIN_POSTING_SEEDS ?? 1);
    let taken = 0;
    for (let seed = 1; seed <= pools; seed++) {
      const rand = seededRandom(seed);
      const pick = (n: number) => Math.floor(rand() * n);
      // Ids with wide gaps now and then (steps of two and three bytes), some ids no note.
      const notes = 1 + pick(seed % 3 === 0 ? 40_000 : 300);
      const isNote = new Uint8Array(notes);
      for (let d = 0; d < notes; d++) isNote[d] = rand() < 0.9 ? 1 : 0;
      const terms = 1 + pick(12);
      const pool = new PostingPool();
      const live = Array.from(isNote.keys()).filter((d) => isNote[d] === 1);
      const counts = new Uint32Array(terms);
      for (const doc of live) {
        if (rand() < 0.7 && notes > 1000) continue;
        const these: number[] = [];
        for (let t = 0; t < terms; t++) {
          if (rand() > 1 / (1 + t)) continue;
          const r = rand();
          // Counts of one byte, of several, and the largest a list holds.
          counts[t] = r < 0.8 ? 1 + pick(3) : r < 0.95 ? 4 + pick(300) : r < 0.99 ? 2 ** 20 + pick(2 ** 20) : 2 ** 32 - 1 - pick(3);
          these.push(t);
        }
        pool.addNote(doc, these, these.length, counts, 0.5);
      }
      const p = pool.packed(terms);
      expect(fits(p, isNote, 1 + pick(64))).toBe(true);
      // One edit, or a few: of the bytes, of a list's count, size or last note, or of which ids are notes.
      const edits = 1 + pick(3);
      for (let e = 0; e < edits; e++) {
        const t = pick(terms);
        const r = pick(13);
        /** Puts `bytes` in at `at`, the list `owner`'s from there on. */
        const insert = (at: number, bytes: number[], owner: number) => {
          const longer = new Uint8Array(p.postings.length + bytes.length);
          longer.set(p.postings.subarray(0, at));
          longer.set(bytes, at);
          longer.set(p.postings.subarray(at), at + bytes.length);
          p.postings = longer;
          for (let u = 0; u < terms; u++) if (u !== owner && p.starts[u] >= at && (u > owner || p.sizes[u] > 0)) p.starts[u] += bytes.length;
          p.sizes[owner] += bytes.length;
        };
        const end = p.starts[t] + p.sizes[t];
        if (r <= 2 && p.postings.length > 0) {
          const at = pick(p.postings.length);
          p.postings[at] = [0x80, 0xff, 0x03, 0x0f, 0x7f, p.postings[at] ^ (1 << pick(8))][pick(6)];
        } else if (r === 3) p.lengths[t] += rand() < 0.5 ? 1 : -1;
        else if (r === 4) p.lasts[t] += rand() < 0.5 ? 1 : -1;
        else if (r === 5 && p.sizes[t] > 0) p.sizes[t] -= 1;
        else if (r === 6) p.sizes[t] += 1;
        else if (r === 7 && live.length > 0) isNote[live[pick(live.length)]] = 0;
        else if (r === 8 && p.sizes[t] > 0) {
          // An entry's number written in five bytes where one would do: a reader takes it.
          const at = p.starts[t] + pick(p.sizes[t]);
          if (p.postings[at] < 128 && (at === p.starts[t] || p.postings[at - 1] < 128)) {
            const b = p.postings[at];
            p.postings[at] = b | 0x80;
            insert(at + 1, [0x80, 0x80, 0x80, 0x00], t);
          }
        } else if (r === 9 && p.lengths[t] > 0 && end <= p.postings.length) {
          // A last entry whose count, in five bytes, is the largest a list holds or past it.
          const c = 2 ** 32 - 5 + pick(3);
          insert(end, [0x03, (c & 127) | 128, ((c >>> 7) & 127) | 128, ((c >>> 14) & 127) | 128, ((c >>> 21) & 127) | 128, Math.floor(c / 2 ** 28)], t);
          p.lengths[t]++;
          p.lasts[t]++;
        } else if (r === 10 && p.lengths[t] > 0 && end <= p.postings.length) {
          // A last entry whose number's fifth byte tells a step past any note, the rest a small one.
          const step = pick(8);
          insert(end, [(4 * step) | 128, 0x80, 0x80, 0x80, [16, 32, 64, 112, 16 + pick(112)][pick(5)]], t);
          p.lengths[t]++;
          p.lasts[t] += step + 1;
        } else if (r === 11) p.lengths[t] = 0;
        else if (r === 12 && p.lengths[t] > 0 && end <= p.postings.length) {
          // A last entry of two bytes (its step, or its count) cut after its first: the byte
          // left over would end it.
          const count = rand() < 0.5;
          insert(end, count ? [0x03, 0x85, 0x01] : [0x84, 0x01], t);
          p.sizes[t] -= 1;
          p.lengths[t]++;
          p.lasts[t] += count ? 1 : 34;
        }
      }
      const want = readsWhole(p, isNote);
      expect(fits(p, isNote, 1 + pick(64)), `seed ${seed}`).toBe(want);
      if (want) taken++;
    }
    // Both answers come often enough to tell.
    expect(taken).toBeGreaterThan(pools / 20);
    expect(taken).toBeLessThan(pools - pools / 20);
  });
});
