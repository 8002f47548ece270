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
  /**
   * Creates the file or replaces its whole content; a service that can tells the file's new
   * size and modification time (as its scans show them). With `unchangedSince`, the write
   * fails unless the file still has that stat, change time and inode included when given (a
   * service that cannot tell stats leaves it out).
   */
  writeTextFile(path: string, text: string, unchangedSince?: NotebookWritten): Promise<NotebookWritten | null | void>;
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
