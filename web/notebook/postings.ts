// The posting lists of the notebook index, every term's in one shared pair of arrays: the
// ids of the notes holding the term (ascending) and its count in each. A list has a run of
// room of its own in the pool; a list that outgrows its room moves to the pool's end, and
// the room left behind is squeezed out when the pool fills. So building the index makes no
// garbage beyond the pool's own few growths, and a list costs no objects of its own.

type DocIds = Uint16Array | Uint32Array;
type Counts = Uint8Array | Uint16Array | Uint32Array;

/** One term's list as a query reads it: `docs[i]` and `tfs[i]` for `start <= i < end`. */
export interface PostingView {
  readonly docs: DocIds;
  readonly tfs: Counts;
  readonly start: number;
  readonly end: number;
}

function countsFor(max: number, size: number): Counts {
  return max <= 0xff ? new Uint8Array(size) : max <= 0xffff ? new Uint16Array(size) : new Uint32Array(size);
}

function limitOf(numbers: DocIds | Counts): number {
  return numbers instanceof Uint8Array ? 0xff : numbers instanceof Uint16Array ? 0xffff : 0xffffffff;
}

/** Copies `n` numbers from `from` to `to` (below `from`, or past its end): by hand for a few, where the call costs more. */
function move(numbers: DocIds | Counts, to: number, from: number, n: number): void {
  if (n > 32) numbers.copyWithin(to, from, from + n);
  else for (let i = 0; i < n; i++) numbers[to + i] = numbers[from + i];
}

function grownTo(numbers: Uint32Array, size: number): Uint32Array<ArrayBuffer> {
  const out = new Uint32Array(size);
  out.set(numbers);
  return out;
}

export class PostingPool {
  private docs: DocIds = new Uint16Array(0);
  private tfs: Counts = new Uint8Array(0);
  /** Per term id: where its list starts in the pool, how many notes it holds, and its room. */
  private starts: Uint32Array = new Uint32Array(0);
  private lengths: Uint32Array = new Uint32Array(0);
  private rooms: Uint32Array = new Uint32Array(0);
  /** The end of the pool's part handed out to lists, and how much of that no list owns. */
  private used = 0;
  private holes = 0;
  /** Entries held by all lists together. */
  private held = 0;
  /** The largest note id and count the arrays take. */
  private docLimit = 0xffff;
  private countLimit = 0xff;

  /** Every list packed one after the other in term order, each with no room beyond what it holds (a kept index's). */
  packed(terms: number): { docs: DocIds; tfs: Counts; starts: Uint32Array; lengths: Uint32Array } {
    const starts = new Uint32Array(terms);
    const lengths = new Uint32Array(terms);
    lengths.set(this.lengths.subarray(0, terms));
    let total = 0;
    for (let t = 0; t < terms; t++) {
      starts[t] = total;
      total += lengths[t];
    }
    const docs: DocIds = this.docLimit <= 0xffff ? new Uint16Array(total) : new Uint32Array(total);
    const tfs = countsFor(this.countLimit, total);
    for (let t = 0; t < terms; t++) {
      const from = this.starts[t];
      docs.set(this.docs.subarray(from, from + lengths[t]), starts[t]);
      tfs.set(this.tfs.subarray(from, from + lengths[t]), starts[t]);
    }
    return { docs, tfs, starts, lengths };
  }

  /** A pool over packed lists (as `packed` gives them), using the arrays as they are; the first list to grow moves out. */
  static fromPacked(docs: DocIds, tfs: Counts, starts: Uint32Array, lengths: Uint32Array): PostingPool {
    const pool = new PostingPool();
    pool.docs = docs;
    pool.tfs = tfs;
    pool.starts = starts;
    pool.lengths = lengths;
    pool.rooms = lengths.slice();
    let used = 0;
    let held = 0;
    for (let t = 0; t < lengths.length; t++) {
      used = Math.max(used, starts[t] + lengths[t]);
      held += lengths[t];
    }
    pool.used = used;
    pool.holes = used - held;
    pool.held = held;
    pool.docLimit = limitOf(docs);
    pool.countLimit = limitOf(tfs);
    return pool;
  }

  /** Empties the pool, keeping its arrays for the lists to come. */
  clear(): void {
    this.starts.fill(0);
    this.lengths.fill(0);
    this.rooms.fill(0);
    this.used = 0;
    this.holes = 0;
    this.held = 0;
  }

  length(term: number): number {
    return term < this.lengths.length ? this.lengths[term] : 0;
  }

  /** The pool's size in entries (for tests and benchmarks). */
  get capacity(): number {
    return this.docs.length;
  }

  /** Entries held by all lists together. */
  get entries(): number {
    return this.held;
  }

  view(term: number): PostingView {
    const start = this.starts[term];
    return { docs: this.docs, tfs: this.tfs, start, end: start + this.length(term) };
  }

  /** The place of `doc` in the term's list, or -1. */
  indexOf(term: number, doc: number): number {
    const docs = this.docs;
    let lo = this.starts[term];
    const end = lo + this.length(term);
    let hi = end;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (docs[mid] < doc) lo = mid + 1;
      else hi = mid;
    }
    return lo < end && docs[lo] === doc ? lo : -1;
  }

  countAt(at: number): number {
    return this.tfs[at];
  }

  /**
   * Appends a note (an id above every id in their lists) to the list of each of `terms`,
   * with the term's count in `counts` (by term id), and sets those counts back to 0. `done`
   * is the share of the work under way already done (0 to 1): a list that must grow, and
   * the pool when it fills, are sized for what they will hold at its end.
   */
  addNote(doc: number, terms: readonly number[], counts: Uint32Array, done: number): void {
    for (const term of terms) {
      const tf = counts[term];
      counts[term] = 0;
      if (term >= this.lengths.length) this.growTerms(term);
      if (doc > this.docLimit || tf > this.countLimit) this.widen(doc, tf);
      const length = this.lengths[term];
      if (length === this.rooms[term]) this.growList(term, length, done);
      const at = this.starts[term] + length;
      this.docs[at] = doc;
      this.tfs[at] = tf;
      this.lengths[term] = length + 1;
    }
    this.held += terms.length;
  }

  /**
   * The same as `addNote` for terms given as pairs of term id and count in `pairs` (the
   * first `length` numbers), every term id below `terms`.
   */
  addPairs(doc: number, pairs: Int32Array, length: number, terms: number, done: number): void {
    if (terms > this.lengths.length) this.growTerms(terms - 1);
    if (doc > this.docLimit) this.widen(doc, 0);
    const lengths = this.lengths;
    const rooms = this.rooms;
    for (let k = 0; k < length; k += 2) {
      const term = pairs[k];
      const tf = pairs[k + 1];
      if (tf > this.countLimit) this.widen(doc, tf);
      const held = lengths[term];
      if (held === rooms[term]) this.growList(term, held, done);
      const at = this.starts[term] + held;
      this.docs[at] = doc;
      this.tfs[at] = tf;
      lengths[term] = held + 1;
    }
    this.held += length >> 1;
  }

  /** Takes the entry at `at` (found by indexOf) out of the term's list; returns how many are left. */
  removeAt(term: number, at: number): number {
    const end = this.starts[term] + this.lengths[term];
    this.docs.copyWithin(at, at + 1, end);
    this.tfs.copyWithin(at, at + 1, end);
    const left = --this.lengths[term];
    this.held--;
    if (left === 0) {
      this.holes += this.rooms[term];
      this.rooms[term] = 0;
    }
    return left;
  }

  /** Gives every list exactly the room it fills and squeezes the pool (after a large update). */
  trim(): void {
    for (let t = 0; t < this.lengths.length; t++) {
      this.holes += this.rooms[t] - this.lengths[t];
      this.rooms[t] = this.lengths[t];
    }
    this.squeeze();
  }

  private growTerms(term: number): void {
    const size = Math.max(term + 1, 2 * this.lengths.length, 256);
    this.starts = grownTo(this.starts, size);
    this.lengths = grownTo(this.lengths, size);
    this.rooms = grownTo(this.rooms, size);
  }

  private growList(term: number, length: number, done: number): void {
    // Sized for what the list will hold once the work is done, going by how often the term
    // came so far once that says enough (sixteen notes, a twentieth of the work); doubled
    // before that. At least an eighth more than it holds.
    const least = length + 1 + (length >> 3);
    const projected = length >= 16 && done >= 0.05 ? Math.ceil(((length + 1) / done) * 1.05) : 2 * (length + 1);
    const room = Math.max(least, projected);
    const old = this.rooms[term];
    const start = this.starts[term];
    if (old > 0 && start + old === this.used && this.used + room - old <= this.docs.length) {
      this.used += room - old;
      this.rooms[term] = room;
      return;
    }
    this.makeRoom(room, done);
    const to = this.used;
    const from = this.starts[term]; // the squeeze may have moved it
    move(this.docs, to, from, length);
    move(this.tfs, to, from, length);
    this.holes += this.rooms[term];
    this.starts[term] = to;
    this.rooms[term] = room;
    this.used = to + room;
  }

  /** Makes `room` entries free at the pool's end: squeezing out holes, or growing the pool. */
  private makeRoom(room: number, done: number): void {
    if (this.used + room <= this.docs.length) return;
    if (this.holes >= this.docs.length >> 4) {
      this.squeeze();
      if (this.used + room <= this.docs.length) return;
    }
    // Enough for what the lists will hold at the end of the work, by the share done so far.
    const live = this.used - this.holes;
    const expected = done >= 0.02 ? Math.ceil((this.held / done) * 1.2) : 0;
    const size = Math.max(live + room + 1024, Math.ceil(this.docs.length * 1.25), expected);
    this.relocate(size, this.docLimit, this.countLimit);
  }

  /** Moves every list down over the holes, in place. */
  private squeeze(): void {
    const order = this.listsByStart();
    const { docs, tfs } = this;
    let at = 0;
    for (const t of order) {
      const start = this.starts[t];
      if (start !== at) {
        move(docs, at, start, this.lengths[t]);
        move(tfs, at, start, this.lengths[t]);
        this.starts[t] = at;
      }
      at += this.rooms[t];
    }
    this.used = at;
    this.holes = 0;
  }

  /** The ids of the terms with room of their own, in the order their lists stand in the pool. */
  private listsByStart(): Uint32Array {
    let n = 0;
    for (let t = 0; t < this.rooms.length; t++) if (this.rooms[t] > 0) n++;
    const order = new Uint32Array(n);
    n = 0;
    for (let t = 0; t < this.rooms.length; t++) if (this.rooms[t] > 0) order[n++] = t;
    const starts = this.starts;
    return order.sort((a, b) => starts[a] - starts[b]);
  }

  /** Copies the lists, holes squeezed out, into new arrays of `size` that fit the given numbers. */
  private relocate(size: number, maxDoc: number, maxCount: number): void {
    const docs: DocIds = maxDoc <= 0xffff ? new Uint16Array(size) : new Uint32Array(size);
    const tfs = countsFor(maxCount, size);
    let at = 0;
    for (const t of this.listsByStart()) {
      const start = this.starts[t];
      const end = start + this.lengths[t];
      docs.set(this.docs.subarray(start, end), at);
      tfs.set(this.tfs.subarray(start, end), at);
      this.starts[t] = at;
      at += this.rooms[t];
    }
    this.docs = docs;
    this.tfs = tfs;
    this.docLimit = limitOf(docs);
    this.countLimit = limitOf(tfs);
    this.used = at;
    this.holes = 0;
  }

  private widen(doc: number, tf: number): void {
    this.relocate(this.docs.length, Math.max(doc, this.docLimit), Math.max(tf, this.countLimit));
  }
}
