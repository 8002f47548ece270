// An in-memory file service with folders, files and symbolic links, for tests and for
// running the notebook model without a disk. It lists and follows links as the desktop's
// file service does: folders list their entries in name order (code point order, as the
// bytes of UTF-8 names sort), a link entry says it is one, and a scan lists a link to a
// regular file as a note (with its target's stat) but never walks into a linked folder.
import { compareCodePoints, type NotebookDirEntry, type NotebookFileStat, type NotebookFs, type NotebookReadOutcome, type NotebookScan, type NotebookWritten } from "./fs";

type MemNode =
  | { kind: "dir" }
  | { kind: "file"; data: Uint8Array; stamp: number; ctime: number; ino: number }
  | { kind: "link"; target: string };

type FileNode = Extract<MemNode, { kind: "file" }>;


const encoder = new TextEncoder();
// The host hands a note's text over as it is on disk, a byte-order mark included.
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

function splitPath(path: string): string[] {
  return path.split("/").filter((s) => s !== "");
}

function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

function joinPath(dir: string, name: string): string {
  return dir === "/" ? `/${name}` : `${dir}/${name}`;
}

export class MemoryFs implements NotebookFs {
  private nodes = new Map<string, MemNode>([["/", { kind: "dir" }]]);
  /** Paths (as resolved) whose reads and listings fail. */
  readonly unreadable = new Set<string>();
  /** Paths (as resolved) whose writes fail. */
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
   * stick (2000). Unset, each change gets the next count of a clock of its own.
   */
  timeTick: number | null = null;
  home = "/home/user";
  /** When set, awaited at the start of every read and write (lets tests interleave). */
  delay: ((op: "read" | "write" | "list", path: string) => Promise<void>) | null = null;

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

  addDir(path: string): void {
    this.mkdirSync(this.resolve(path));
  }

  symlink(path: string, target: string): void {
    const at = this.resolve(parentOf(path));
    this.mkdirSync(at);
    this.nodes.set(joinPath(at, splitPath(path).pop() ?? ""), { kind: "link", target });
  }

  private tick(): number {
    if (this.timeTick === null) return ++this.clock;
    return Math.floor(Date.now() / this.timeTick) * this.timeTick;
  }

  private fileNode(data: Uint8Array): FileNode {
    const stamp = this.tick();
    return { kind: "file", data, stamp, ctime: stamp, ino: ++this.inodes };
  }

  /** Sets a file's modification time, as a write that keeps it would leave it (its change time moves on). */
  setStamp(path: string, stamp: number): void {
    const node = this.nodes.get(this.resolve(path));
    if (node?.kind === "file") {
      node.stamp = stamp;
      node.ctime = this.tick();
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

  dirPaths(): string[] {
    return [...this.nodes].filter(([, n]) => n.kind === "dir").map(([p]) => p);
  }

  // ---- resolution ---------------------------------------------------------------------

  /** Resolves links and "." / ".." segments; the result may not exist. */
  resolve(path: string, depth = 0): string {
    if (depth > 32) throw new Error(`too many levels of symbolic links: ${path}`);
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
        const target = node.target.startsWith("/") ? node.target : joinPath(cur, node.target);
        cur = this.resolve(target, depth + 1);
      } else {
        cur = next;
      }
    }
    return cur;
  }

  private mkdirSync(path: string): void {
    let cur = "/";
    for (const part of splitPath(path)) {
      cur = this.resolve(joinPath(cur, part));
      const node = this.nodes.get(cur);
      if (!node) this.nodes.set(cur, { kind: "dir" });
      else if (node.kind !== "dir") throw new Error(`not a folder: ${cur}`);
    }
  }

  private async pause(op: "read" | "write" | "list", path: string): Promise<void> {
    if (this.delay) await this.delay(op, path);
  }

  private checkReadable(resolved: string, original: string): void {
    if (this.unreadable.has(resolved)) throw new Error(`permission denied: ${original}`);
  }

  // ---- NotebookFs ---------------------------------------------------------------------

  async readTextFile(path: string): Promise<string> {
    return decoder.decode(await this.readFile(path));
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
    const walk = async (dir: string, top: boolean): Promise<void> => {
      let entries: NotebookDirEntry[];
      try {
        entries = await this.readDir(dir);
      } catch (err) {
        if (top) throw err;
        errors.push({ path: dir, error: err instanceof Error ? err.message : String(err) });
        return;
      }
      for (const entry of entries) {
        const path = `${dir}/${entry.name}`;
        if (entry.isDirectory) {
          // Links to folders are never followed.
          if (!entry.isSymlink && !skipFolders.includes(entry.name)) await walk(path, false);
          continue;
        }
        const node = this.nodes.get(this.resolve(path));
        if (node?.kind === "file" && entry.name.endsWith(suffix)) {
          files.push({ path, name: entry.name, size: node.data.length, mtime: node.stamp, ctime: node.ctime, ino: node.ino });
        }
      }
    };
    await walk(folder, true);
    return { files, errors };
  }

  async readFile(path: string): Promise<Uint8Array> {
    this.reads.push(path);
    await this.pause("read", path);
    const r = this.resolve(path);
    this.checkReadable(r, path);
    const node = this.nodes.get(r);
    if (!node) throw new Error(`no such file: ${path}`);
    if (node.kind !== "file") throw new Error(`is a folder: ${path}`);
    return node.data.slice();
  }

  /** A whole-file write as the desktop makes it: a new file renamed over the old one (a new inode). */
  async writeTextFile(path: string, text: string, unchangedSince?: NotebookWritten): Promise<NotebookWritten> {
    await this.pause("write", path);
    const r = this.resolve(path);
    if (this.unwritable.has(r)) throw new Error(`permission denied: ${path}`);
    if (unchangedSince) {
      const now = this.nodes.get(r);
      if (
        now?.kind !== "file" ||
        now.data.length !== unchangedSince.size ||
        now.stamp !== unchangedSince.mtime ||
        (unchangedSince.ctime !== undefined && now.ctime !== unchangedSince.ctime) ||
        (unchangedSince.ino !== undefined && now.ino !== unchangedSince.ino)
      ) {
        throw new Error(`Could not write ${path}: it changed on disk since it was read.`);
      }
    }
    if (this.nodes.get(parentOf(r))?.kind !== "dir") throw new Error(`no such folder: ${parentOf(path)}`);
    if (this.nodes.get(r)?.kind === "dir") throw new Error(`is a folder: ${path}`);
    const node = this.fileNode(encoder.encode(text));
    this.nodes.set(r, node);
    this.writes.push(r);
    return { size: node.data.length, mtime: node.stamp, ctime: node.ctime, ino: node.ino };
  }

  async mkdir(path: string): Promise<void> {
    const r = this.resolve(path);
    if (this.unwritable.has(r)) throw new Error(`permission denied: ${path}`);
    this.mkdirSync(r);
  }

  async readDir(path: string): Promise<NotebookDirEntry[]> {
    await this.pause("list", path);
    const r = this.resolve(path);
    this.checkReadable(r, path);
    const node = this.nodes.get(r);
    if (!node) throw new Error(`no such folder: ${path}`);
    if (node.kind !== "dir") throw new Error(`not a folder: ${path}`);
    const out: NotebookDirEntry[] = [];
    for (const [p, n] of this.nodes) {
      if (p === "/" || parentOf(p) !== r) continue;
      const name = p.slice(r === "/" ? 1 : r.length + 1);
      const target = n.kind === "link" ? this.nodes.get(this.resolve(p))?.kind : n.kind;
      out.push({ name, isDirectory: target === "dir", isSymlink: n.kind === "link", isFile: target === "file" });
    }
    return out.sort((a, b) => compareCodePoints(a.name, b.name));
  }

  async exists(path: string): Promise<boolean> {
    return this.nodes.has(this.resolve(path));
  }

  async remove(path: string): Promise<void> {
    // As on the desktop: a link at the end of the path is removed itself, not its target.
    const parts = splitPath(path.replace(/\\/g, "/"));
    const last = parts[parts.length - 1];
    const r =
      last !== undefined && last !== "." && last !== ".."
        ? joinPath(this.resolve(`/${parts.slice(0, -1).join("/")}`), last)
        : this.resolve(path);
    if (!this.nodes.has(r)) throw new Error(`no such file: ${path}`);
    for (const p of [...this.nodes.keys()]) {
      if (p === r || p.startsWith(r + "/")) this.nodes.delete(p);
    }
  }

  async rename(from: string, to: string): Promise<void> {
    const src = this.resolve(from);
    const dst = this.resolve(to);
    if (!this.nodes.has(src)) throw new Error(`no such file: ${from}`);
    for (const [p, n] of [...this.nodes]) {
      if (p === src || p.startsWith(src + "/")) {
        this.nodes.delete(p);
        this.nodes.set(dst + p.slice(src.length), n);
      }
    }
    // A rename changes the moved file's change time, not its modification time.
    const moved = this.nodes.get(dst);
    if (moved?.kind === "file") moved.ctime = this.tick();
  }

  async copyFile(from: string, to: string): Promise<void> {
    const data = await this.readFile(from);
    await this.pause("write", to);
    const r = this.resolve(to);
    if (this.unwritable.has(r)) throw new Error(`permission denied: ${to}`);
    if (this.nodes.get(parentOf(r))?.kind !== "dir") throw new Error(`no such folder: ${parentOf(to)}`);
    if (this.nodes.get(r)?.kind === "dir") throw new Error(`is a folder: ${to}`);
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
