// The notebook snapshot kept across runs of the program, in the application-data folder:
// each note's stat and text as the snapshot last held them, so that a start reads again only
// the notes whose stat differs. A manifest ("notebook-cache.json") names the version, the
// roots and the note files ("notebook-cache-<hash>.jsonl", one note per line), each with the
// hash of its lines; every file is written whole (a temporary file renamed over it), owner
// read and write only, and the manifest last. A cache that is damaged, edited, of another
// version or that any check fails is ignored as a whole: the start then reads every note.
import { fs, path } from "../host";
import { hostNotebookFs } from "./hostAdapter";
import { pageTurn, sliceClock } from "./slices";

export const snapshotCacheVersion = 1;
export const snapshotCacheManifest = "notebook-cache.json";
const notesPrefix = "notebook-cache-";
const notesSuffix = ".jsonl";
/** Text per note file, about: a change of one note rewrites one such file. */
const chunkChars = 4 * 1024 * 1024;

/** The files of the cache, by name, in one folder. */
export interface SnapshotCacheIo {
  /** The texts of the named files, null for one that is missing or unreadable. */
  read(names: readonly string[]): Promise<(string | null)[]>;
  /** Writes a whole file atomically, owner read and write only. */
  write(name: string, text: string): Promise<void>;
  remove(name: string): Promise<void>;
  /** The names of the files in the folder. */
  list(): Promise<string[]>;
}

/** A note as the cache keeps it. */
export interface CachedNote {
  path: string;
  root: string;
  size: number;
  mtime: number;
  ctime?: number;
  ino?: number;
  text: string;
}

interface Manifest {
  version: number;
  roots: string[];
  chunks: { file: string; hash: string; count: number }[];
}

/** Per set of cache files: the note files this run has checked or written itself (a file is never trusted by its name alone). */
const trusted = new WeakMap<SnapshotCacheIo, Set<string>>();

/** A note's line and its hash, made once per state of the note. */
const lines = new WeakMap<object, { line: string; hash: string }>();

/** Two 32-bit hashes of the text (FNV-1a and a multiply-rotate one), as 16 hex digits. */
export function textHash(text: string): string {
  let a = 0x811c9dc5;
  let b = 0x9747b28c;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x5bd1e995);
    b ^= b >>> 15;
  }
  return (a >>> 0).toString(16).padStart(8, "0") + (b >>> 0).toString(16).padStart(8, "0");
}

function lineOf(note: CachedNote): { line: string; hash: string } {
  let known = lines.get(note);
  if (!known) {
    const line = JSON.stringify([note.path, note.root, note.size, note.mtime, note.ctime ?? null, note.ino ?? null, note.text]);
    known = { line, hash: textHash(line) };
    lines.set(note, known);
  }
  return known;
}

/** Lets a note made from a cached one keep its line (the same fields, so the same line). */
export function sameLineAs(note: object, cached: CachedNote): void {
  const known = lines.get(cached);
  if (known) lines.set(note, known);
}

function bucketOf(path: string, buckets: number): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < path.length; i++) h = Math.imul(h ^ path.charCodeAt(i), 0x01000193);
  return (h >>> 0) & (buckets - 1);
}

function parseNote(line: string, roots: ReadonlySet<string>): CachedNote | null {
  const v: unknown = JSON.parse(line);
  if (!Array.isArray(v) || v.length !== 7) return null;
  const [p, root, size, mtime, ctime, ino, text] = v as unknown[];
  if (typeof p !== "string" || typeof root !== "string" || typeof text !== "string") return null;
  if (!roots.has(root) || !p.startsWith(`${root}/`)) return null;
  if (typeof size !== "number" || size < 0 || typeof mtime !== "number" || !Number.isFinite(mtime)) return null;
  if ((ctime !== null && typeof ctime !== "number") || (ino !== null && typeof ino !== "number")) return null;
  const note: CachedNote = { path: p, root, size, mtime, text };
  if (typeof ctime === "number") note.ctime = ctime;
  if (typeof ino === "number") note.ino = ino;
  return note;
}

function parseManifest(text: string): Manifest | null {
  const v: unknown = JSON.parse(text);
  if (!v || typeof v !== "object") return null;
  const m = v as Partial<Manifest>;
  if (m.version !== snapshotCacheVersion || !Array.isArray(m.roots) || !Array.isArray(m.chunks)) return null;
  if (!m.roots.every((r) => typeof r === "string")) return null;
  for (const c of m.chunks) {
    if (!c || typeof c.file !== "string" || typeof c.hash !== "string" || typeof c.count !== "number") return null;
    if (!c.file.startsWith(notesPrefix) || !c.file.endsWith(notesSuffix) || c.file.includes("/")) return null;
  }
  return m as Manifest;
}

/** The cache's notes by path, or null when there is none or any part of it fails a check. */
export async function loadSnapshotCache(io: SnapshotCacheIo): Promise<Map<string, CachedNote> | null> {
  trusted.delete(io);
  try {
    const [manifestText] = await io.read([snapshotCacheManifest]);
    if (manifestText === null || manifestText === undefined) return null;
    const manifest = parseManifest(manifestText);
    if (!manifest) return null;
    const roots = new Set(manifest.roots);
    const texts = await io.read(manifest.chunks.map((c) => c.file));
    const out = new Map<string, CachedNote>();
    const slice = sliceClock();
    for (let k = 0; k < manifest.chunks.length; k++) {
      const chunk = manifest.chunks[k];
      const text = texts[k];
      if (typeof text !== "string") return null;
      const parts = text.length === 0 ? [] : text.split("\n");
      if (parts.length !== chunk.count) return null;
      let combined = "";
      for (const line of parts) {
        const hash = textHash(line);
        combined += hash;
        const note = parseNote(line, roots);
        if (!note || out.has(note.path)) return null;
        lines.set(note, { line, hash });
        out.set(note.path, note);
        if (slice.due()) {
          await pageTurn();
          slice.restart();
        }
      }
      if (textHash(combined) !== chunk.hash) return null;
    }
    trusted.set(io, new Set(manifest.chunks.map((c) => c.file)));
    return out;
  } catch {
    return null;
  }
}

/**
 * Writes the notes as the cache (note files first, each only when no file of the same
 * content is known to be there, then the manifest), and removes the note files the manifest
 * no longer names.
 */
export async function saveSnapshotCache(
  io: SnapshotCacheIo,
  roots: readonly string[],
  notes: readonly CachedNote[],
): Promise<void> {
  const slice = sliceClock();
  let total = 0;
  for (const note of notes) total += note.text.length;
  let buckets = 1;
  while (buckets * chunkChars < total) buckets *= 2;
  const groups: { lines: string[]; hashes: string[] }[] = Array.from({ length: buckets }, () => ({ lines: [], hashes: [] }));
  for (const note of notes) {
    const { line, hash } = lineOf(note);
    const group = groups[bucketOf(note.path, buckets)];
    group.lines.push(line);
    group.hashes.push(hash);
    if (slice.due()) {
      await pageTurn();
      slice.restart();
    }
  }
  const present = new Set(await io.list().catch(() => [] as string[]));
  let own = trusted.get(io);
  if (!own) trusted.set(io, (own = new Set()));
  const manifest: Manifest = { version: snapshotCacheVersion, roots: [...roots], chunks: [] };
  for (const group of groups) {
    if (group.lines.length === 0) continue;
    const hash = textHash(group.hashes.join(""));
    const file = `${notesPrefix}${hash}${notesSuffix}`;
    manifest.chunks.push({ file, hash, count: group.lines.length });
    if (!present.has(file) || !own.has(file)) {
      await io.write(file, group.lines.join("\n"));
      own.add(file);
      await pageTurn();
    }
  }
  await io.write(snapshotCacheManifest, JSON.stringify(manifest));
  const kept = new Set(manifest.chunks.map((c) => c.file));
  for (const name of present) {
    if (name.startsWith(notesPrefix) && name.endsWith(notesSuffix) && !kept.has(name)) await io.remove(name).catch(() => undefined);
  }
}

/** Owner read and write only: the cache holds the notes' texts. */
const privateFileMode = 0o600;

/** The cache in the application-data folder, through the host's file service. */
export const hostSnapshotCacheIo: SnapshotCacheIo = {
  async read(names) {
    if (names.length === 0) return [];
    // The program serves these files to its own page under /kept/: far faster than the
    // bridge for megabytes. A file it does not serve there is read through the file service,
    // one file per answer (the page takes in each answer whole).
    let dir: string | null = null;
    const out: (string | null)[] = [];
    for (const name of names) {
      const served = await fetch(`/kept/${encodeURIComponent(name)}`).then(
        (r) => (r.ok ? r.text() : null),
        () => null,
      );
      if (served !== null) {
        out.push(served);
        continue;
      }
      dir ??= (await path.appDataDir()).replace(/\/+$/, "");
      const [o] = await hostNotebookFs.readTextFiles!([`${dir}/${name}`]);
      out.push(o && "text" in o ? o.text : null);
    }
    return out;
  },
  async write(name, text) {
    const dir = (await path.appDataDir()).replace(/\/+$/, "");
    await fs.mkdir(dir, { recursive: true }).catch(() => undefined);
    await fs.writeTextFile(`${dir}/${name}`, text, { mode: privateFileMode });
  },
  async remove(name) {
    const dir = (await path.appDataDir()).replace(/\/+$/, "");
    await fs.remove(`${dir}/${name}`);
  },
  async list() {
    const dir = (await path.appDataDir()).replace(/\/+$/, "");
    return (await fs.readDir(dir)).filter((e) => e.isFile).map((e) => e.name);
  },
};
