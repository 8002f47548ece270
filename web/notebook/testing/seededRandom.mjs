// A small seeded random generator (mulberry32): the same seed gives the same numbers, so
// generated notebooks are the same on every run. Plain JavaScript, so that the benchmarks
// run by node alone can use it too.
export function seededRandom(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
