// An in-memory file service with folders, files and symbolic links, for tests and for
// running the notebook model without a disk. It lists, follows and refuses as the desktop's
// file service does, with its texts: folders list their entries in name order (code point
// order, as the bytes of UTF-8 names sort), a link entry says it is one, and a scan lists a
// link to a regular file inside home as a note (with its target's stat and resolved path)
// but never walks into a linked folder. Every call is held to the home folder (`home`), a
// rename or removal acts on a link itself, a write never replaces a folder or a file whose
// bytes are not UTF-8, and text keeps a leading byte-order mark.
// `tests/shared/fileServiceRefusals.json` holds it and the desktop's service to the same
// answers (memoryFs.test.ts here, file_service_refusals_test.cpp there).
import {
  compareCodePoints,
  NoteChangedError,
  type NotebookDirEntry,
  type NotebookExpect,
  type NotebookFileStat,
  type NotebookFs,
  type NotebookRead,
  type NotebookReadOutcome,
  type NotebookScan,
  type NotebookWritten,
  tooDeepText,
  walkFolders,
} from "./fs";
import { bytesDigest } from "./noteExpect";

type MemNode =
  | { kind: "dir" }
  | { kind: "file"; data: Uint8Array; stamp: number; ctime: number; ino: number }
  | { kind: "link"; target: string };

type FileNode = Extract<MemNode, { kind: "file" }>;


const encoder = new TextEncoder();
// The desktop reads a note's bytes as they are: a leading U+FEFF stays part of the text, and
// bytes that are not UTF-8 become U+FFFD.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
const strictDecoder = new TextDecoder("utf-8", { ignoreBOM: true, fatal: true });

function validUtf8(bytes: Uint8Array): boolean {
  try {
    strictDecoder.decode(bytes);
    return true;
  } catch {
    return false;
  }
}

/** The desktop's failure texts: "Could not <what> <path>: <the system's text>." */
const systemText = {
  ENOENT: "No such file or directory",
  EACCES: "Permission denied",
  EISDIR: "Is a directory",
  ENOTDIR: "Not a directory",
  EEXIST: "File exists",
  ENOTEMPTY: "Directory not empty",
  EINVAL: "Invalid argument",
} as const;

function failed(what: string, path: string, code: keyof typeof systemText): Error {
  return new Error(`Could not ${what} ${path}: ${systemText[code]}.`);
}

export function homeRefusal(path: string): string {
  return `Access to ${path} is not allowed: only paths inside the home folder can be used.`;
}

/** The calls a test can step into (`beforeCall`). */
export type MemoryFsCall = "read" | "readStat" | "write" | "mkdir" | "exists" | "list" | "rename" | "remove" | "copy";

function splitPath(path: string): string[] {
  return path.split("/").filter((s) => s !== "");
}

// A removal or a rename acts on the entry the path names last: "." or ".." there would name a
// folder through whatever link stands before it, so the desktop refuses such a path.
function namesNoEntry(path: string): boolean {
  const last = splitPath(path.replace(/\\/g, "/")).pop();
  return last === "." || last === "..";
}
const noEntryOfItsOwn = 'a path that ends in "." or ".." names no entry of its own.';

function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

function joinPath(dir: string, name: string): string {
  return dir === "/" ? `/${name}` : `${dir}/${name}`;
}

export class MemoryFs implements NotebookFs {
  private nodes = new Map<string, MemNode>([["/", { kind: "dir" }]]);
  /** Paths (as resolved) whose reads and listings fail, as without read permission. */
  readonly unreadable = new Set<string>();
  /** Paths (as resolved) whose writes fail, as without write permission (a folder: nothing is made, moved or removed in it). */
  readonly unwritable = new Set<string>();
  /** Every successful text write, in order (resolved path). */
  readonly writes: string[] = [];
  /** Every file read asked for, in order (the path as given), one per file of a batch read. */
  readonly reads: string[] = [];
  /** Every folder scan asked for (the folder as given). */
  readonly scans: string[] = [];
  /** Modification times: a clock that each write advances. */
  private clock = 0;
  private inodes = 0;
  /**
   * When set, times come from the page's clock (`Date.now()`), cut down to this many
   * milliseconds, and the change time is the same coarse time: a FAT or exFAT notebook on a
   * stick (2000). Unset, each change gets the next count of a clock of its own (and a half:
   * the finer parts of a clock that counts in nanoseconds).
   */
  timeTick: number | null = null;
  home = "/";
  /** When set, awaited at the start of every read and write (lets tests interleave). */
  delay: ((op: "read" | "write" | "list", path: string) => Promise<void>) | null = null;
  /**
   * When set, called (and awaited) at the very start of every call of the service, before it
   * looks at anything: a test plays another program there, saving a note at any moment.
   */
  beforeCall: ((call: MemoryFsCall, path: string) => void | Promise<void>) | null = null;
  /** Writes and renames refused because their note changed since it was read. */
  readonly refusedAsChanged: string[] = [];
  /** When set, told of every whole-file write at the moment it replaces what was there (null: nothing). */
  onReplace: ((path: string, displaced: string | null, expect: NotebookExpect | undefined) => void) | null = null;

  constructor(files: Record<string, string> = {}) {
    for (const [path, text] of Object.entries(files)) this.addFile(path, text);
  }

  // ---- test helpers -------------------------------------------------------------------

  /** Writes a file as another program does: a file already there is written in place (it keeps its inode). */
  addFile(path: string, text: string): void {
    this.addBytes(path, encoder.encode(text));
  }

  addBytes(path: string, bytes: Uint8Array): void {
    this.mkdirSync(parentOf(this.resolve(path)));
    const r = this.resolve(path);
    const known = this.nodes.get(r);
    if (known?.kind === "file") {
      known.data = bytes;
      known.stamp = known.ctime = this.tick();
    } else {
      this.nodes.set(r, this.fileNode(bytes));
    }
  }

  /**
   * Saves a note as an editor does: a new file written beside it and renamed over it (a new
   * inode; the modification and change times move on).
   */
  saveByRename(path: string, text: string): void {
    this.mkdirSync(parentOf(this.resolve(path)));
    this.nodes.set(this.resolve(path), this.fileNode(encoder.encode(text)));
  }

  addDir(path: string): void {
    this.mkdirSync(this.resolve(path));
  }

  symlink(path: string, target: string): void {
    const at = this.resolve(parentOf(path));
    this.mkdirSync(at);
    this.nodes.set(joinPath(at, splitPath(path).pop() ?? ""), { kind: "link", target });
  }

  private tick(): number {
    // A fine clock's times have parts of a millisecond, as a file system with nanoseconds gives them.
    if (this.timeTick === null) return ++this.clock + 0.5;
    return Math.floor(Date.now() / this.timeTick) * this.timeTick;
  }

  private fileNode(data: Uint8Array): FileNode {
    const stamp = this.tick();
    return { kind: "file", data, stamp, ctime: stamp, ino: ++this.inodes };
  }

  /**
   * Sets a file's modification time, as a write that keeps it would leave it: its change time
   * moves on, or on a coarse clock (`timeTick`, FAT and exFAT, which keep no change time of
   * their own) follows the modification time.
   */
  setStamp(path: string, stamp: number): void {
    const node = this.nodes.get(this.resolve(path));
    if (node?.kind === "file") {
      node.stamp = stamp;
      node.ctime = this.timeTick === null ? this.tick() : stamp;
    }
  }

  /** The stat a scan gives for the file at a path (links followed), or undefined. */
  statOf(path: string): NotebookWritten | undefined {
    const node = this.nodes.get(this.resolve(path));
    return node?.kind === "file" ? { size: node.data.length, mtime: node.stamp, ctime: node.ctime, ino: node.ino } : undefined;
  }

  stampOf(path: string): number | undefined {
    const node = this.nodes.get(this.resolve(path));
    return node?.kind === "file" ? node.stamp : undefined;
  }

  /** The text at a path, or undefined. */
  text(path: string): string | undefined {
    const node = this.nodes.get(this.resolve(path));
    return node?.kind === "file" ? decoder.decode(node.data) : undefined;
  }

  isDir(path: string): boolean {
    return this.nodes.get(this.resolve(path))?.kind === "dir";
  }

  /** All file paths (not links), in creation order. */
  filePaths(): string[] {
    return [...this.nodes].filter(([, n]) => n.kind === "file").map(([p]) => p);
  }

  /** Every link with its target as it was written. */
  linkTargets(): Record<string, string> {
    const out: Record<string, string> = {};
    for (const [p, n] of this.nodes) if (n.kind === "link") out[p] = n.target;
    return out;
  }

  dirPaths(): string[] {
    return [...this.nodes].filter(([, n]) => n.kind === "dir").map(([p]) => p);
  }

  // ---- resolution ---------------------------------------------------------------------

  /** Resolves links and "." / ".." segments; the result may not exist. `links` gets each link met on the way. */
  resolve(path: string, depth = 0, links?: string[]): string {
    if (depth > 32) throw new Error(`The path ${path} has too many levels of links.`);
    const parts = splitPath(path.replace(/\\/g, "/"));
    let cur = "/";
    for (const part of parts) {
      if (part === ".") continue;
      if (part === "..") {
        cur = parentOf(cur);
        continue;
      }
      const next = joinPath(cur, part);
      const node = this.nodes.get(next);
      if (node?.kind === "link") {
        links?.push(next);
        const target = node.target.startsWith("/") ? node.target : joinPath(cur, node.target);
        cur = this.resolve(target, depth + 1, links);
      } else {
        cur = next;
      }
    }
    return cur;
  }

  /** Resolves every segment but the last, which is kept as written (a link there is acted on itself). */
  private resolveKeepingLast(path: string, links?: string[]): string {
    const parts = splitPath(path.replace(/\\/g, "/"));
    const last = parts[parts.length - 1];
    if (last === undefined || last === "." || last === "..") return this.resolve(path, 0, links);
    return joinPath(this.resolve(`/${parts.slice(0, -1).join("/")}`, 0, links), last);
  }

  /** The segments of a path below home, or null for one outside it. */
  private belowHome(resolved: string): string[] | null {
    if (!this.insideHome(resolved)) return null;
    const home = this.resolve(this.home);
    return splitPath(home === "/" ? resolved : resolved.slice(home.length));
  }

  private insideHome(resolved: string): boolean {
    const home = this.resolve(this.home);
    return home === "/" || resolved === home || resolved.startsWith(`${home}/`);
  }

  /** The resolved path of a call's path, refused as the desktop refuses one outside home. */
  private scoped(path: string, keepLastLink = false): string {
    const links: string[] = [];
    const r = keepLastLink ? this.resolveKeepingLast(path, links) : this.resolve(path, 0, links);
    const below = path.startsWith("/") ? this.belowHome(r) : null;
    if (below === null) throw new Error(homeRefusal(path));
    // A link that lies in no hidden folder of home never leads into one.
    const hidden = (parts: string[] | null) => parts !== null && parts.some((c) => c.startsWith("."));
    if (hidden(below) && links.some((link) => this.belowHome(link) !== null && !hidden(this.belowHome(link)))) {
      throw new Error(`Access to ${path} is not allowed: a link in it leads into a hidden folder.`);
    }
    return r;
  }

  /** Why the folder of `resolved` cannot hold an entry, as the desktop says it, or null. */
  private folderProblem(resolved: string): "ENOENT" | "ENOTDIR" | null {
    let cur = "/";
    for (const part of splitPath(parentOf(resolved))) {
      cur = joinPath(cur, part);
      const node = this.nodes.get(cur);
      if (!node) return "ENOENT";
      if (node.kind !== "dir") return "ENOTDIR";
    }
    return null;
  }

  private mkdirSync(path: string): void {
    let cur = "/";
    for (const part of splitPath(path)) {
      cur = this.resolve(joinPath(cur, part));
      const node = this.nodes.get(cur);
      if (!node) this.nodes.set(cur, { kind: "dir" });
      else if (node.kind !== "dir") throw failed("create the folder", path, "ENOTDIR");
    }
  }

  /** The SHA-256 of each file's bytes, once taken. */
  private digests = new WeakMap<Uint8Array, string>();

  /**
   * Takes the digest of the file at `r` where `expect` asks for one, so that the check that
   * follows (`mismatch`) runs with the change it guards in one synchronous step.
   */
  private async digestFor(r: string, expect: NotebookExpect | undefined): Promise<void> {
    if (expect === undefined || expect === "absent" || !("sha256" in expect)) return;
    for (;;) {
      const node = this.nodes.get(r);
      if (node?.kind !== "file" || this.digests.has(node.data)) return;
      const data = node.data;
      this.digests.set(data, await bytesDigest(data as Uint8Array<ArrayBuffer>));
    }
  }

  /** True when the file at `r` (`keptLast`: the path with its last link kept) is not what `expect` says was read. */
  private mismatch(r: string, keptLast: string, expect: NotebookExpect): boolean {
    const now = this.nodes.get(r);
    if (expect === "absent") return now !== undefined || this.nodes.has(keptLast);
    if (now?.kind !== "file") return true;
    if ("sha256" in expect) return this.digests.get(now.data) !== expect.sha256;
    return (
      now.data.length !== expect.size ||
      now.stamp !== expect.mtime ||
      (expect.ctime !== undefined && now.ctime !== expect.ctime) ||
      (expect.ino !== undefined && now.ino !== expect.ino)
    );
  }

  private async pause(op: "read" | "write" | "list", path: string): Promise<void> {
    if (this.delay) await this.delay(op, path);
  }

  /** The bytes of a regular file, read as the desktop reads one (the path as given in its texts). */
  private readResolved(r: string, path: string): Uint8Array {
    const problem = this.folderProblem(r);
    if (problem) throw failed("read", path, problem);
    if (this.unreadable.has(r)) throw failed("read", path, "EACCES");
    const node = this.nodes.get(r);
    if (!node) throw failed("read", path, "ENOENT");
    if (node.kind === "dir") throw new Error(`Could not read ${path}: it is a folder.`);
    if (node.kind !== "file") throw failed("read", path, "ENOENT");
    return node.data.slice();
  }

  /** Why a whole-file write of `r` would be refused (after its folder was found), or null. */
  private replaceProblem(r: string, path: string): Error | null {
    const node = this.nodes.get(r);
    if (node?.kind === "dir") return failed("write", path, "EISDIR");
    if (this.unwritable.has(r)) return failed("write", path, "EACCES");
    if (!node && this.unwritable.has(parentOf(r))) return failed("write", path, "EACCES");
    return null;
  }

  // ---- NotebookFs ---------------------------------------------------------------------

  async readTextFile(path: string): Promise<string> {
    return decoder.decode(await this.readFile(path));
  }

  /** The text with the stat of the very node whose bytes were read. */
  async readTextFileStat(path: string): Promise<NotebookRead> {
    if (this.beforeCall) await this.beforeCall("readStat", path);
    this.reads.push(path);
    await this.pause("read", path);
    const r = this.scoped(path);
    const bytes = this.readResolved(r, path);
    const node = this.nodes.get(r) as FileNode;
    return { text: decoder.decode(bytes), stat: { size: node.data.length, mtime: node.stamp, ctime: node.ctime, ino: node.ino } };
  }

  async readTextFiles(paths: readonly string[]): Promise<NotebookReadOutcome[]> {
    const out: NotebookReadOutcome[] = [];
    for (const path of paths) {
      try {
        out.push({ text: await this.readTextFile(path) });
      } catch (err) {
        out.push({ error: err instanceof Error ? err.message : String(err) });
      }
    }
    return out;
  }

  async scanFiles(folder: string, skipFolders: readonly string[], suffix: string): Promise<NotebookScan> {
    this.scans.push(folder);
    const files: NotebookFileStat[] = [];
    const errors: { path: string; error: string }[] = [];
    // As the host walks: a folder past `maxScanDepth` is named in the errors and not entered;
    // the scanned folder itself failing fails the scan.
    this.scoped(folder);
    await walkFolders(folder, {
      list: (dir) => this.readDir(dir),
      failed: (dir, err) => {
        if (dir === folder) throw err;
        errors.push({ path: dir, error: err instanceof Error ? err.message : String(err) });
      },
      tooDeep: (path) => errors.push({ path, error: tooDeepText(path) }),
      visit: (entry, path) => {
        // Links to folders are never followed.
        if (entry.isDirectory) return !entry.isSymlink && !skipFolders.includes(entry.name);
        if (!entry.name.endsWith(suffix)) return false;
        const r = this.resolve(path);
        const node = this.nodes.get(r);
        if (node?.kind !== "file") return false;
        const stat: NotebookFileStat = { path, name: entry.name, size: node.data.length, mtime: node.stamp, ctime: node.ctime, ino: node.ino };
        if (entry.isSymlink) {
          // A link is a note only when it leads to a regular file inside home that lies in no
          // hidden folder and no skipped one; it carries the path it leads to.
          if (!this.insideHome(r) || !this.plainFolderBelowHome(r, skipFolders)) return false;
          stat.target = r;
        }
        files.push(stat);
        return false;
      },
    });
    return { files, errors };
  }

  /** True when nothing below home on the way to the file (its own name included) is hidden, and no folder there skipped. */
  private plainFolderBelowHome(resolved: string, skipFolders: readonly string[]): boolean {
    const home = this.resolve(this.home);
    const parts = splitPath(home === "/" ? resolved : resolved.slice(home.length));
    return !parts.some((c, i) => c.startsWith(".") || (i < parts.length - 1 && skipFolders.includes(c)));
  }

  async readFile(path: string): Promise<Uint8Array> {
    if (this.beforeCall) await this.beforeCall("read", path);
    this.reads.push(path);
    await this.pause("read", path);
    return this.readResolved(this.scoped(path), path);
  }

  /**
   * A whole-file write as the desktop makes it: a new file put in place of the old one (a new
   * inode). With `expect`, only while the note is still what was read; else a NoteChangedError
   * with the desktop's text, and nothing changes.
   */
  async writeTextFile(path: string, text: string, expect?: NotebookExpect): Promise<NotebookWritten> {
    if (this.beforeCall) await this.beforeCall("write", path);
    await this.pause("write", path);
    const r = this.scoped(path);
    await this.digestFor(r, expect);
    // From here on one synchronous step: nothing else can change the note between the check and the write.
    const problem = this.folderProblem(r);
    if (problem) throw failed("write", path, problem);
    if (expect !== undefined && this.mismatch(r, this.resolveKeepingLast(path), expect)) {
      this.refusedAsChanged.push(r);
      throw new NoteChangedError(path);
    }
    const now = this.nodes.get(r);
    // The page holds such a note's text with replacement characters: writing it back would
    // lose the bytes.
    if (now?.kind === "file" && !this.unreadable.has(r) && !validUtf8(now.data)) {
      throw new Error(`Could not write ${path}: the file holds bytes that are not valid UTF-8 text, which the write would not keep.`);
    }
    const refused = this.replaceProblem(r, path);
    if (refused) throw refused;
    const node = this.fileNode(encoder.encode(text));
    this.onReplace?.(r, now?.kind === "file" ? decoder.decode(now.data) : null, expect);
    this.nodes.set(r, node);
    this.writes.push(r);
    return { size: node.data.length, mtime: node.stamp, ctime: node.ctime, ino: node.ino };
  }

  /** Makes the folder with all missing ancestors (the page always asks so). */
  async mkdir(path: string): Promise<void> {
    if (this.beforeCall) await this.beforeCall("mkdir", path);
    const r = this.scoped(path);
    let cur = "/";
    for (const part of splitPath(r)) {
      cur = joinPath(cur, part);
      const node = this.nodes.get(cur);
      if (!node) {
        if (this.unwritable.has(parentOf(cur)) || this.unwritable.has(cur)) throw failed("create the folder", path, "EACCES");
        this.nodes.set(cur, { kind: "dir" });
      } else if (node.kind !== "dir") {
        throw failed("create the folder", path, cur === r ? "EEXIST" : "ENOTDIR");
      }
    }
  }

  async readDir(path: string): Promise<NotebookDirEntry[]> {
    if (this.beforeCall) await this.beforeCall("list", path);
    await this.pause("list", path);
    const r = this.scoped(path);
    const problem = this.folderProblem(r);
    if (problem) throw failed("read the folder", path, problem);
    const node = this.nodes.get(r);
    if (!node) throw failed("read the folder", path, "ENOENT");
    if (node.kind !== "dir") throw failed("read the folder", path, "ENOTDIR");
    if (this.unreadable.has(r)) throw failed("read the folder", path, "EACCES");
    const out: NotebookDirEntry[] = [];
    for (const [p, n] of this.nodes) {
      if (p === "/" || parentOf(p) !== r) continue;
      const name = p.slice(r === "/" ? 1 : r.length + 1);
      let target: MemNode["kind"] | undefined = n.kind;
      if (n.kind === "link") {
        try {
          target = this.nodes.get(this.resolve(p))?.kind;
        } catch {
          target = undefined;
        }
      }
      out.push({ name, isDirectory: target === "dir", isSymlink: n.kind === "link", isFile: target === "file" });
    }
    return out.sort((a, b) => compareCodePoints(a.name, b.name));
  }

  async exists(path: string): Promise<boolean> {
    if (this.beforeCall) await this.beforeCall("exists", path);
    const r = this.scoped(path);
    return this.folderProblem(r) === null && this.nodes.has(r);
  }

  async remove(path: string): Promise<void> {
    if (this.beforeCall) await this.beforeCall("remove", path);
    // As on the desktop: a link at the end of the path is removed itself, not its target.
    if (namesNoEntry(path)) throw new Error(`Could not remove ${path}: ${noEntryOfItsOwn}`);
    const r = this.scoped(path, true);
    const problem = this.folderProblem(r);
    if (problem) throw failed("remove", path, problem);
    if (!this.nodes.has(r)) throw failed("remove", path, "ENOENT");
    if (this.unwritable.has(parentOf(r))) throw failed("remove", path, "EACCES");
    for (const p of [...this.nodes.keys()]) {
      if (p === r || p.startsWith(r + "/")) this.nodes.delete(p);
    }
  }

  /**
   * Moves an entry (a link itself, not its target), as the system's rename does. With
   * `expect`, only while the source is still what was read and nothing is at `to`.
   */
  async rename(from: string, to: string, expect?: NotebookExpect): Promise<void> {
    if (this.beforeCall) await this.beforeCall("rename", from);
    const src = this.scoped(from, true);
    const dst = this.scoped(to, true);
    if (namesNoEntry(from)) throw new Error(`Could not rename ${from}: ${noEntryOfItsOwn}`);
    if (namesNoEntry(to)) throw new Error(`Could not rename ${from} to ${to}: ${noEntryOfItsOwn}`);
    await this.digestFor(src, expect);
    const problem = this.folderProblem(src) ?? this.folderProblem(dst);
    if (problem) throw failed("rename", from, problem);
    if (expect !== undefined && (this.mismatch(src, src, expect) || this.nodes.has(dst))) {
      this.refusedAsChanged.push(src);
      throw new NoteChangedError(from, `Could not rename ${from}: it changed on disk since it was read.`);
    }
    const moving = this.nodes.get(src);
    if (!moving) throw failed("rename", from, "ENOENT");
    if (src === dst) return;
    if (dst.startsWith(`${src}/`)) throw failed("rename", from, "EINVAL");
    const over = this.nodes.get(dst);
    if (over?.kind === "dir") {
      if (moving.kind !== "dir") throw failed("rename", from, "EISDIR");
      if ([...this.nodes.keys()].some((p) => p.startsWith(`${dst}/`))) throw failed("rename", from, "ENOTEMPTY");
    } else if (over && moving.kind === "dir") {
      throw failed("rename", from, "ENOTDIR");
    }
    if (this.unwritable.has(parentOf(src)) || this.unwritable.has(parentOf(dst))) throw failed("rename", from, "EACCES");
    // A note the user may not write is not replaced, as no other call replaces it.
    if (over?.kind === "file" && this.unwritable.has(dst)) throw failed("rename", from, "EACCES");
    this.nodes.delete(dst);
    for (const [p, n] of [...this.nodes]) {
      if (p === src || p.startsWith(src + "/")) {
        this.nodes.delete(p);
        this.nodes.set(dst + p.slice(src.length), n);
      }
    }
    if (this.unwritable.delete(src)) this.unwritable.add(dst);
    // A rename changes the moved file's change time, not its modification time.
    const moved = this.nodes.get(dst);
    if (moved?.kind === "file") moved.ctime = this.tick();
  }

  async copyFile(from: string, to: string): Promise<void> {
    if (this.beforeCall) await this.beforeCall("copy", to);
    const data = await this.readFile(from);
    await this.pause("write", to);
    const r = this.scoped(to);
    const problem = this.folderProblem(r);
    if (problem) throw failed("write", to, problem);
    const refused = this.replaceProblem(r, to);
    if (refused) throw refused;
    this.nodes.set(r, this.fileNode(data));
  }

  async canonicalize(path: string): Promise<string> {
    const r = this.resolve(path);
    if (!this.nodes.has(r)) throw new Error(`no file or folder at ${path}`);
    return r;
  }

  async homeDir(): Promise<string> {
    return this.home;
  }
}
