// The notebook's file service as an interface: what web/notebook asks of the disk, whoever
// provides it (the desktop shell through hostAdapter.ts, or memoryFs.ts in tests).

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
  /** Change time in milliseconds and inode number, where the service tells them. */
  ctime?: number;
  ino?: number;
  /** For a note that is a symbolic link: the resolved absolute path of the file it leads to. */
  target?: string;
}

/** A folder scan: the files found, and the folders below it that could not be read. */
export interface NotebookScan {
  files: NotebookFileStat[];
  errors: { path: string; error: string }[];
}

/** The outcome of one file of a batch read: its text, or why it could not be read. */
export type NotebookReadOutcome = { text: string } | { error: string };

/**
 * A note as one of our whole-file writes left it (size in bytes, times in milliseconds),
 * with its change time and inode number where the service tells them.
 */
export interface NotebookWritten {
  size: number;
  mtime: number;
  ctime?: number;
  ino?: number;
}

/**
 * What a write depends on: the stat a read answered, the SHA-256 of the bytes read (64
 * lower-case hex digits), or "absent" for a note that must not exist yet.
 */
export type NotebookExpect = NotebookWritten | { sha256: string } | "absent";

/** A note's text with the stat of the very read that gave it (null from a service that does not tell it). */
export interface NotebookRead {
  text: string;
  stat: NotebookWritten | null;
}

/**
 * A write (or rename) the file service refused because the note is no longer what its writer
 * read: nothing was changed. Its message is the service's own text, which names the note.
 */
export class NoteChangedError extends Error {
  constructor(
    readonly path: string,
    message = `Could not write ${path}: it changed on disk since it was read.`,
  ) {
    super(message);
    this.name = "NoteChangedError";
  }
}

/** True for a refusal of a write or rename whose note changed since it was read. */
export function isNoteChanged(err: unknown): err is NoteChangedError {
  return err instanceof NoteChangedError;
}

export interface NotebookFs {
  readTextFile(path: string): Promise<string>;
  /** Reads a note with the stat of that very read, for a write that is to depend on it. */
  readTextFileStat?(path: string): Promise<NotebookRead>;
  /** Reads many files in one call; each answer stands alone (one failure fails nothing else). */
  readTextFiles?(paths: readonly string[]): Promise<NotebookReadOutcome[]>;
  /**
   * The files under a folder, depth first, with their size and modification time, skipping
   * the named folders and keeping only names that `keep` accepts.
   */
  scanFiles?(folder: string, skipFolders: readonly string[], suffix: string): Promise<NotebookScan>;
  readFile(path: string): Promise<Uint8Array>;
  /**
   * Creates the file or replaces its whole content; a service that can tells the file's new
   * size and modification time (as its scans show them). With `expect`, the write goes
   * through only while the note is still what was read (that stat, change time and inode
   * included when given; those bytes; or nothing there), and otherwise fails with a
   * NoteChangedError and changes nothing.
   */
  writeTextFile(path: string, text: string, expect?: NotebookExpect): Promise<NotebookWritten | null | void>;
  /** Makes the folder with all missing ancestors. */
  mkdir(path: string): Promise<void>;
  readDir(path: string): Promise<NotebookDirEntry[]>;
  /** True when a file or folder exists at the path (links followed). */
  exists(path: string): Promise<boolean>;
  /** Removes a file or a folder with its content; a link at the end of the path is removed itself. */
  remove(path: string): Promise<void>;
  /**
   * Moves an entry. With `expect` (for the source): only while the source is still what was
   * read, and never over an entry at `to` (else a NoteChangedError, nothing moved).
   */
  rename(from: string, to: string, expect?: NotebookExpect): Promise<void>;
  /** Copies a file's bytes to a new or replaced file; the target's folder must exist. */
  copyFile?(from: string, to: string): Promise<void>;
  /** The canonical absolute path (links and ".." resolved); fails when nothing exists there. */
  canonicalize(path: string): Promise<string>;
  /** The user's home folder. */
  homeDir(): Promise<string>;
}
