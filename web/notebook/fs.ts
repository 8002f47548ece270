// The notebook's file-service seam. Everything in web/notebook reaches the disk through
// this interface; inside the desktop shell it is backed by web/host (hostFs.ts), in tests
// by the in-memory implementation (memoryFs.ts).
import { hostNotebookFs } from "./hostAdapter";

export interface NotebookDirEntry {
  name: string;
  /** True for a folder, also one reached through a symbolic link. */
  isDirectory: boolean;
  /** True when the entry itself is a symbolic link (absent: not known to be one). */
  isSymlink?: boolean;
  /** True for a regular file, also one reached through a link; false for a pipe, socket or device (absent: not known). */
  isFile?: boolean;
}

/** A note file found by a scan, with what its size and modification time were then. */
export interface NotebookFileStat {
  path: string;
  name: string;
  size: number;
  /** Modification time in milliseconds (fractions kept). */
  mtime: number;
}

/** A folder scan: the files found, and the folders below it that could not be read. */
export interface NotebookScan {
  files: NotebookFileStat[];
  errors: { path: string; error: string }[];
}

/** The outcome of one file of a batch read: its text, or why it could not be read. */
export type NotebookReadOutcome = { text: string } | { error: string };

export interface NotebookFs {
  readTextFile(path: string): Promise<string>;
  /** Reads many files in one call; each answer stands alone (one failure fails nothing else). */
  readTextFiles?(paths: readonly string[]): Promise<NotebookReadOutcome[]>;
  /**
   * The files under a folder, depth first, with their size and modification time, skipping
   * the named folders and keeping only names that `keep` accepts.
   */
  scanFiles?(folder: string, skipFolders: readonly string[], suffix: string): Promise<NotebookScan>;
  readFile(path: string): Promise<Uint8Array>;
  /** Creates the file or replaces its whole content. */
  writeTextFile(path: string, text: string): Promise<void>;
  /** Makes the folder with all missing ancestors. */
  mkdir(path: string): Promise<void>;
  readDir(path: string): Promise<NotebookDirEntry[]>;
  /** True when a file or folder exists at the path (links followed). */
  exists(path: string): Promise<boolean>;
  /** Removes a file or a folder with its content; a link at the end of the path is removed itself. */
  remove(path: string): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  /** Copies a file's bytes to a new or replaced file; the target's folder must exist. */
  copyFile?(from: string, to: string): Promise<void>;
  /** The canonical absolute path (links and ".." resolved); fails when nothing exists there. */
  canonicalize(path: string): Promise<string>;
  /** The user's home folder. */
  homeDir(): Promise<string>;
}

let current: NotebookFs | null = null;
let installed = false;
const writeListeners = new Set<(path: string) => void>();

/** Calls `listener` with every path the notebook model writes, removes or renames; returns the unsubscribe. */
export function onNotebookWrite(listener: (path: string) => void): () => void {
  writeListeners.add(listener);
  return () => writeListeners.delete(listener);
}

function announce(...paths: unknown[]): void {
  for (const path of paths) if (typeof path === "string") for (const listener of writeListeners) listener(path);
}

const writingCalls: Readonly<Record<string, (args: unknown[]) => unknown[]>> = {
  writeTextFile: (args) => [args[0]],
  remove: (args) => [args[0]],
  rename: (args) => [args[0], args[1]],
  copyFile: (args) => [args[1]],
};

/** The service with every writing call announced to the write listeners once it has run. */
function announcing(fs: NotebookFs): NotebookFs {
  return new Proxy(fs, {
    get(target, key) {
      const value: unknown = Reflect.get(target, key, target);
      if (typeof value !== "function") return value;
      const touched = typeof key === "string" && Object.prototype.hasOwnProperty.call(writingCalls, key) ? writingCalls[key] : null;
      if (!touched) return value.bind(target);
      return async (...args: unknown[]) => {
        try {
          return await (value as (...a: unknown[]) => Promise<unknown>).apply(target, args);
        } finally {
          announce(...touched(args));
        }
      };
    },
  });
}

/**
 * Installs the file service used by the notebook model (tests install a MemoryFs); null
 * goes back to the default, the desktop shell's.
 */
export function setNotebookFs(fs: NotebookFs | null): void {
  current = fs ? announcing(fs) : null;
  installed = fs !== null;
}

/** True while a file service installed with setNotebookFs is in use. */
export function notebookFsInstalled(): boolean {
  return installed;
}

/** The installed file service, else the desktop shell's. */
export function notebookFs(): NotebookFs {
  current ??= announcing(hostNotebookFs);
  return current;
}

/** The texts of many files (null for one that could not be read), in one call where the service allows. */
export async function readTextFiles(paths: readonly string[]): Promise<(string | null)[]> {
  const fs = notebookFs();
  if (paths.length === 0) return [];
  if (fs.readTextFiles) {
    const outcomes = await fs.readTextFiles(paths);
    return paths.map((_, i) => {
      const o = outcomes[i];
      return o && "text" in o ? o.text : null;
    });
  }
  const out: (string | null)[] = [];
  for (const path of paths) out.push(await fs.readTextFile(path).catch(() => null));
  return out;
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}
