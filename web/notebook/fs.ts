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

export interface NotebookFs {
  readTextFile(path: string): Promise<string>;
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
let fallback: (() => NotebookFs) | null = () => hostNotebookFs;

/**
 * Installs the file service used by the notebook model (tests install a MemoryFs); null
 * goes back to the default, the desktop shell's.
 */
export function setNotebookFs(fs: NotebookFs | null): void {
  current = fs;
  installed = fs !== null;
}

/** True while a file service installed with setNotebookFs is in use. */
export function notebookFsInstalled(): boolean {
  return installed;
}

/** Registers the service used when none was installed (the desktop shell's). */
export function setDefaultNotebookFs(factory: () => NotebookFs): void {
  fallback = factory;
}

export function notebookFs(): NotebookFs {
  if (current) return current;
  if (fallback) {
    current = fallback();
    return current;
  }
  throw new Error("The notebook file service is not available.");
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
