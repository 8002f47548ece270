// The posting lists of the notebook index, every term's in one shared byte pool: per list the
// notes holding the term, ascending, each with the term's count in it, packed as variable-length
// numbers (seven bits a byte, low first, the high bit telling that another byte follows). An
// entry is one number, four times the step from the note before less one plus the count less
// one (three for a count of four or more, whose count less four then follows as a number of
// its own): most entries take one byte. A list has a run of room of its own in the pool; a list
// that outgrows its room moves to the pool's end, and the room left behind is squeezed out when
// the pool fills. So building the index makes no garbage beyond the pool's own few growths, and
// a list costs no objects of its own.

/** One term's list as a query reads it: `docs[i]` and `tfs[i]` for `start <= i < end`. */
export interface PostingView {
  readonly docs: Uint32Array;
  readonly tfs: Uint32Array;
  readonly start: number;
  readonly end: number;
}

/** The most bytes one entry takes: its step (up to 34 bits, five bytes) and a count (32 bits, five bytes). */
const maxEntryBytes = 10;

/** Writes `v` (below 2 ** 53) at `at`; returns where the next number goes. */
function put(bytes: Uint8Array, at: number, v: number): number {
  while (v >= 128) {
    bytes[at++] = (v & 127) | 128;
    v = (v - (v & 127)) / 128;
  }
  bytes[at++] = v;
  return at;
}

/** Writes the entry for `doc` (after `prev`, -1 for none) with count `tf`; returns where the next entry goes. */
function putEntry(bytes: Uint8Array, at: number, prev: number, doc: number, tf: number): number {
  const step = doc - prev - 1;
  if (tf < 4) {
    if (step < 32) {
      bytes[at] = step * 4 + tf - 1;
      return at + 1;
    }
    return put(bytes, at, step * 4 + tf - 1);
  }
  return put(bytes, put(bytes, at, step * 4 + 3), tf - 4);
}

/**
 * Reads lists entry by entry: `doc` and `tf` of the entry last read, `at` where the next
 * begins. Reads no further than `end`; `next` answers false there, and for bytes that are no
 * whole entry (a kept image's checks use it as a query does).
 */
export class PostingReader {
  doc = -1;
  tf = 0;
  at = 0;
  end = 0;
  constructor(private bytes: Uint8Array) {}

  reset(bytes: Uint8Array, start: number, end: number): this {
    this.bytes = bytes;
    this.at = start;
    this.end = end;
    this.doc = -1;
    this.tf = 0;
    return this;
  }

  next(): boolean {
    const bytes = this.bytes;
    const end = this.end;
    let at = this.at;
    if (at >= end) return false;
    let b = bytes[at++];
    let v = b & 127;
    if (b >= 128) {
      let scale = 128;
      do {
        if (at >= end || scale > 2 ** 28) return false;
        b = bytes[at++];
        v += (b & 127) * scale;
        scale *= 128;
      } while (b >= 128);
    }
    const low = v % 4;
    this.doc += (v - low) / 4 + 1;
    if (low < 3) this.tf = low + 1;
    else {
      b = bytes[at++];
      let c = b & 127;
      let scale = 128;
      while (b >= 128) {
        if (at >= end || scale > 2 ** 28) return false;
        b = bytes[at++];
        c += (b & 127) * scale;
        scale *= 128;
      }
      if (at > end) return false;
      this.tf = c + 4;
    }
    this.at = at;
    return true;
  }
}

/**
 * Checks packed lists (as `PostingPool.packed` gives them, each list's bytes where its start
 * says) for the terms from `from` on: that each reads whole to its last byte, entry by entry as
 * `PostingReader` reads it, with as many notes as `lengths` tells and the last the one `lasts`
 * names, each a note: `holes[d]` tells the least id from `d` on that is no note, and every
 * id from `holes.length` on is none (a count of four or more below 2 ** 32). A list of
 * no notes must fill no bytes. Stops after the list that brings the bytes read to `budget` or
 * more; answers the term to go on from (`lengths.length` when all are read), or -1 at the
 * first list that does not fit. One pass over the bytes, no objects made, every number kept
 * below 2 ** 31 (so no more than 2 ** 30 notes: more is taken as a list that does not fit).
 */
export function packedListsFit(
  postings: Uint8Array,
  starts: Uint32Array,
  sizes: Uint32Array,
  lengths: Uint32Array,
  lasts: Uint32Array,
  holes: Uint32Array,
  from: number,
  budget: number,
): number {
  const n = lengths.length;
  const notes = holes.length;
  const firstHole = notes === 0 ? 0 : holes[0];
  if (notes > 2 ** 30) return -1;
  let read = 0;
  for (let t = from; t < n; t++) {
    const length = lengths[t];
    let at = starts[t];
    const size = sizes[t];
    if (length === 0) {
      if (size !== 0) return -1;
      continue;
    }
    const end = at + size;
    if (end > postings.length) return -1;
    let doc = -1;
    let count = 0;
    // The least id past the notes read so far that is no note: a list's ids ascend, so only
    // one that reaches it needs looking up.
    let hole = firstHole;
    while (at < end) {
      let b = postings[at++];
      const low = b & 3;
      if (b < 128) doc += (b >> 2) + 1;
      else {
        // A number of two to five bytes, low first.
        let v = b & 127;
        let shift = 7;
        do {
          if (at >= end) return -1;
          b = postings[at++];
          if (shift === 28) {
            // The fifth byte, the last a number may take (and a step past 2 ** 30 reaches no note).
            if (b >= 16) return -1;
            v = (v | (b << 28)) >>> 0;
            break;
          }
          v |= (b & 127) << shift;
          shift += 7;
        } while (b >= 128);
        const step = (v >>> 2) + 1;
        if (step >= notes - doc) return -1;
        doc += step;
      }
      if (low === 3) {
        // A count of four or more follows, as a number of its own.
        if (at >= end) return -1;
        if (postings[at] >= 128) {
          at = countEnd(postings, at, end);
          if (at < 0) return -1;
        } else at++;
      }
      if (doc >= hole) {
        if (doc >= notes) return -1;
        hole = holes[doc];
        if (hole === doc) return -1;
      }
      count++;
    }
    if (count !== length || doc !== lasts[t]) return -1;
    read += size;
    if (read >= budget) return t + 1;
  }
  return n;
}

/** Where the count (less four) that starts at `at` ends, or -1 where it runs past `end` or tells a count past 2 ** 32 - 1. */
function countEnd(postings: Uint8Array, at: number, end: number): number {
  let c = 0;
  for (let shift = 0; ; shift += 7) {
    if (at >= end) return -1;
    const b = postings[at++];
    if (shift === 28) return b >= 16 || (b === 15 && c >= 2 ** 28 - 4) ? -1 : at;
    c |= (b & 127) << shift;
    if (b < 128) return at;
  }
}

/** Terms up to this many have their lists ordered by a key of start and term (starts are below 2 ** 32, so a key stays below 2 ** 53). */
const termsByKey = 2 ** 21;

function grownTo(numbers: Uint32Array, size: number): Uint32Array<ArrayBuffer> {
  const out = new Uint32Array(size);
  out.set(numbers);
  return out;
}

export class PostingPool {
  private bytes: Uint8Array = new Uint8Array(0);
  /** Per term id: where its list starts in the pool, the bytes it fills, its room, how many notes it holds and the last of them. */
  private starts: Uint32Array = new Uint32Array(0);
  private sizes: Uint32Array = new Uint32Array(0);
  private rooms: Uint32Array = new Uint32Array(0);
  private counts: Uint32Array = new Uint32Array(0);
  private lasts: Uint32Array = new Uint32Array(0);
  /** The end of the pool's part handed out to lists, and how much of that no list owns. */
  private used = 0;
  private holes = 0;
  /** Entries held by all lists together, and the bytes they fill. */
  private held = 0;
  private filledBytes = 0;
  private reader = new PostingReader(this.bytes);
  /** The room views read lists into, and how much of it they took. */
  private viewDocs = new Uint32Array(0);
  private viewTfs = new Uint32Array(0);
  private viewed = 0;

  /** Every list packed one after the other in term order, each with no room beyond what it fills (a kept index's). */
  packed(terms: number): { postings: Uint8Array; starts: Uint32Array; sizes: Uint32Array; lengths: Uint32Array; lasts: Uint32Array } {
    const starts = new Uint32Array(terms);
    const sizes = new Uint32Array(terms);
    sizes.set(this.sizes.subarray(0, terms));
    let total = 0;
    for (let t = 0; t < terms; t++) {
      starts[t] = total;
      total += sizes[t];
    }
    const postings = new Uint8Array(total);
    for (let t = 0; t < terms; t++) {
      const from = this.starts[t];
      postings.set(this.bytes.subarray(from, from + sizes[t]), starts[t]);
    }
    const lengths = new Uint32Array(terms);
    lengths.set(this.counts.subarray(0, terms));
    const lasts = new Uint32Array(terms);
    lasts.set(this.lasts.subarray(0, terms));
    return { postings, starts, sizes, lengths, lasts };
  }

  /** A pool over packed lists (as `packed` gives them), using the arrays as they are; the first list to grow moves out. */
  static fromPacked(postings: Uint8Array, starts: Uint32Array, sizes: Uint32Array, lengths: Uint32Array, lasts: Uint32Array): PostingPool {
    const pool = new PostingPool();
    pool.bytes = postings;
    pool.starts = starts;
    pool.sizes = sizes;
    pool.rooms = sizes.slice();
    pool.counts = lengths;
    pool.lasts = lasts;
    let used = 0;
    let filled = 0;
    let held = 0;
    for (let t = 0; t < sizes.length; t++) {
      used = Math.max(used, starts[t] + sizes[t]);
      filled += sizes[t];
      held += lengths[t];
    }
    pool.used = used;
    pool.holes = used - filled;
    pool.held = held;
    pool.filledBytes = filled;
    return pool;
  }

  /** Empties the pool, keeping its arrays for the lists to come. */
  clear(): void {
    this.starts.fill(0);
    this.sizes.fill(0);
    this.rooms.fill(0);
    this.counts.fill(0);
    this.used = 0;
    this.holes = 0;
    this.held = 0;
    this.filledBytes = 0;
  }

  /** How many notes the term's list holds. */
  length(term: number): number {
    return term < this.counts.length ? this.counts[term] : 0;
  }

  /** The pool's size in bytes (for tests and benchmarks). */
  get capacity(): number {
    return this.bytes.length;
  }

  /** The bytes the lists fill together. */
  get filled(): number {
    return this.filledBytes;
  }

  /** Entries held by all lists together. */
  get entries(): number {
    return this.held;
  }

  /**
   * The term's list read out, into arrays the views share until `releaseViews` (a query's
   * lists read one after the other into one run of room, grown as they need).
   */
  view(term: number): PostingView {
    const n = this.length(term);
    let { viewDocs: docs, viewTfs: tfs } = this;
    const start = this.viewed;
    if (start + n > docs.length) {
      // Views already given keep the arrays they read from.
      const size = Math.max(2 * docs.length, start + n, 4096);
      docs = this.viewDocs = new Uint32Array(size);
      tfs = this.viewTfs = new Uint32Array(size);
      this.viewed = 0;
      return this.view(term);
    }
    if (n > 0) {
      const bytes = this.bytes;
      const r = this.read(term);
      const end = r.end;
      let at = r.at;
      let doc = -1;
      for (let i = start; at < end; i++) {
        const b = bytes[at];
        if (b < 128 && (b & 3) !== 3) {
          // One byte: a step under 32 and a count under four.
          doc += (b >> 2) + 1;
          docs[i] = doc;
          tfs[i] = (b & 3) + 1;
          at++;
          continue;
        }
        r.at = at;
        r.doc = doc;
        r.next();
        doc = docs[i] = r.doc;
        tfs[i] = r.tf;
        at = r.at;
      }
    }
    this.viewed = start + n;
    return { docs, tfs, start, end: start + n };
  }

  /** Lets the next views use the room of those given so far (which must no longer be read), keeping little of it. */
  releaseViews(): void {
    this.viewed = 0;
    if (this.viewDocs.length > 1 << 15) {
      this.viewDocs = new Uint32Array(0);
      this.viewTfs = new Uint32Array(0);
    }
  }

  /** The term's count in `doc`, 0 when the note is not in its list. */
  countOf(term: number, doc: number): number {
    if (this.length(term) === 0 || this.lasts[term] < doc) return 0;
    const r = this.read(term);
    while (r.next()) if (r.doc >= doc) return r.doc === doc ? r.tf : 0;
    return 0;
  }

  private read(term: number): PostingReader {
    const start = this.starts[term];
    return this.reader.reset(this.bytes, start, start + this.sizes[term]);
  }

  /**
   * Takes the notes marked in `gone` (by id, none above `last`) out of the term's list in one
   * pass; returns how many notes are left, or -1 (nothing changed) when it holds none of
   * them. Each entry kept after a removed one takes the removed ones' steps too, which never
   * takes more bytes than they did, so the list is written again in place.
   */
  removeNotes(term: number, gone: ArrayLike<number>, last: number): number {
    if (this.length(term) === 0) return -1;
    const bytes = this.bytes;
    const start = this.starts[term];
    const end = start + this.sizes[term];
    const r = new PostingReader(bytes).reset(bytes, start, end);
    // Where the next kept byte goes, and the run of kept entries read since (moved as bytes).
    let to = start;
    let run = start;
    let at = start;
    let kept = -1;
    let removed = 0;
    let after = false;
    while (r.next()) {
      const doc = r.doc;
      if (doc <= last && gone[doc] === 1) {
        if (run < at) {
          if (to !== run) bytes.copyWithin(to, run, at);
          to += at - run;
        }
        removed++;
        after = true;
        at = run = r.at;
        continue;
      }
      if (after) {
        // The first kept after removed ones, its step from the note kept before.
        to = putEntry(bytes, to, kept, doc, r.tf);
        run = r.at;
        after = false;
      }
      kept = doc;
      at = r.at;
      if (doc > last) break;
    }
    if (removed === 0) return -1;
    if (after) this.lasts[term] = kept < 0 ? 0 : kept;
    if (to !== run) bytes.copyWithin(to, run, end);
    const size = to - start + end - run;
    this.filledBytes -= this.sizes[term] - size;
    this.sizes[term] = size;
    const left = (this.counts[term] -= removed);
    this.held -= removed;
    if (left === 0) {
      this.holes += this.rooms[term];
      this.rooms[term] = 0;
      this.sizes[term] = 0;
    }
    return left;
  }

  /**
   * Appends a note (an id above every id in their lists) to the list of each of the first
   * `n` of `terms`, with the term's count in `counts` (by term id), and sets those counts
   * back to 0. `done`
   * is the share of the work under way already done (0 to 1): a list that must grow, and
   * the pool when it fills, are sized for what they will hold at its end.
   */
  addNote(doc: number, terms: readonly number[], n: number, counts: Uint32Array, done: number): void {
    let bytes = this.bytes;
    const { starts, sizes, rooms, lasts } = this;
    const held = this.counts;
    let filled = 0;
    for (let k = 0; k < n; k++) {
      const term = terms[k];
      const tf = counts[term];
      counts[term] = 0;
      if (term >= held.length) {
        // Rare (a table that grew past the lists): the general way, then on with fresh arrays.
        this.filledBytes += filled;
        this.held += k;
        for (let j = k; j < n; j++) {
          const t = terms[j];
          const c = j === k ? tf : counts[t];
          counts[t] = 0;
          this.append(t, doc, c, done);
        }
        this.held += n - k;
        return;
      }
      const size = sizes[term];
      if (size + maxEntryBytes > rooms[term]) {
        this.growList(term, size, done);
        bytes = this.bytes;
      }
      const count = held[term];
      const at = starts[term] + size;
      const step = count === 0 ? doc : doc - lasts[term] - 1;
      let end = at + 1;
      if (tf < 4 && step < 32) bytes[at] = step * 4 + tf - 1;
      else end = putEntry(bytes, at, doc - step - 1, doc, tf);
      filled += end - at;
      sizes[term] = size + end - at;
      lasts[term] = doc;
      held[term] = count + 1;
    }
    this.filledBytes += filled;
    this.held += n;
  }

  /**
   * The same as `addNote` for terms given as pairs of term id and count in `pairs` (the
   * first `length` numbers), every term id below `terms`.
   */
  addPairs(doc: number, pairs: Int32Array, length: number, terms: number, done: number): void {
    if (terms > this.counts.length) this.growTerms(terms - 1);
    for (let k = 0; k < length; k += 2) this.append(pairs[k], doc, pairs[k + 1], done);
    this.held += length >> 1;
  }

  private append(term: number, doc: number, tf: number, done: number): void {
    if (term >= this.counts.length) this.growTerms(term);
    const size = this.sizes[term];
    if (size + maxEntryBytes > this.rooms[term]) this.growList(term, size, done);
    const count = this.counts[term];
    const start = this.starts[term];
    const end = putEntry(this.bytes, start + size, count === 0 ? -1 : this.lasts[term], doc, tf);
    this.filledBytes += end - start - size;
    this.sizes[term] = end - start;
    this.lasts[term] = doc;
    this.counts[term] = count + 1;
  }

  /** Gives every list exactly the room it fills and squeezes the pool (after a large update). */
  trim(): void {
    for (let t = 0; t < this.sizes.length; t++) {
      this.holes += this.rooms[t] - this.sizes[t];
      this.rooms[t] = this.sizes[t];
    }
    this.squeeze();
  }

  private growTerms(term: number): void {
    const size = Math.max(term + 1, 2 * this.counts.length, 256);
    this.starts = grownTo(this.starts, size);
    this.sizes = grownTo(this.sizes, size);
    this.rooms = grownTo(this.rooms, size);
    this.counts = grownTo(this.counts, size);
    this.lasts = grownTo(this.lasts, size);
  }

  private growList(term: number, size: number, done: number): void {
    // Sized for what the list will hold once the work is done, going by how fast it filled
    // so far once that says enough (sixteen notes, a twentieth of the work); doubled before
    // that. At least a few entries and a thirty-second more than it fills.
    const need = size + maxEntryBytes;
    const least = need + maxEntryBytes + (size >> 5);
    const projected = this.counts[term] >= 16 && done >= 0.05 ? Math.ceil(((size + 1) / done) * 1.02) : 2 * need;
    const room = Math.max(least, projected);
    const old = this.rooms[term];
    const start = this.starts[term];
    if (old > 0 && start + old === this.used && this.used + room - old <= this.bytes.length) {
      this.used += room - old;
      this.rooms[term] = room;
      return;
    }
    this.makeRoom(room, done);
    const to = this.used;
    const from = this.starts[term]; // the squeeze may have moved it
    this.bytes.copyWithin(to, from, from + size);
    this.holes += this.rooms[term];
    this.starts[term] = to;
    this.rooms[term] = room;
    this.used = to + room;
  }

  /** Makes `room` bytes free at the pool's end: squeezing out holes, or growing the pool. */
  private makeRoom(room: number, done: number): void {
    if (this.used + room <= this.bytes.length) return;
    if (this.holes >= this.bytes.length >> 4) {
      this.squeeze();
      if (this.used + room <= this.bytes.length) return;
    }
    // Enough for what the lists will fill at the end of the work, by the share done so far
    // (with their room to spare and the holes a squeeze leaves for); until that says
    // enough, or when it fell short, a quarter more.
    const live = this.used - this.holes;
    const expected = done >= 0.02 ? Math.ceil((this.filledBytes / done) * 1.2) : 0;
    const size = Math.max(live + room + 4096, expected > this.bytes.length ? expected : Math.ceil(this.bytes.length * 1.25));
    this.relocate(size);
  }

  /** Moves every list down over the holes, in place. */
  private squeeze(): void {
    const order = this.listsByStart();
    const bytes = this.bytes;
    let at = 0;
    for (let k = 0; k < order.length; k++) {
      const t = order[k];
      const start = this.starts[t];
      if (start !== at) {
        bytes.copyWithin(at, start, start + this.sizes[t]);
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
    const starts = this.starts;
    if (this.rooms.length > termsByKey) {
      n = 0;
      for (let t = 0; t < this.rooms.length; t++) if (this.rooms[t] > 0) order[n++] = t;
      return order.sort((a, b) => starts[a] - starts[b]);
    }
    // Each list's start and term in one number, sorted as numbers without a call per comparison
    // (lists with room never share a start).
    const keys = new Float64Array(n);
    n = 0;
    for (let t = 0; t < this.rooms.length; t++) if (this.rooms[t] > 0) keys[n++] = starts[t] * termsByKey + t;
    keys.sort();
    for (let k = 0; k < n; k++) order[k] = keys[k] % termsByKey;
    return order;
  }

  /** Copies the lists, holes squeezed out, into a new pool of `size` bytes. */
  private relocate(size: number): void {
    const bytes = new Uint8Array(size);
    const old = this.bytes;
    const order = this.listsByStart();
    let at = 0;
    for (let k = 0; k < order.length; k++) {
      const t = order[k];
      const start = this.starts[t];
      const n = this.sizes[t];
      if (n > 64) bytes.set(old.subarray(start, start + n), at);
      else for (let i = 0; i < n; i++) bytes[at + i] = old[start + i];
      this.starts[t] = at;
      at += this.rooms[t];
    }
    this.bytes = bytes;
    this.used = at;
    this.holes = 0;
  }
}
