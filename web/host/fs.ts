// The file service. Every path is checked by the host against the home-folder scope; a path
// outside it is refused with an error text.
import { fromBase64 } from "./base64";
import { invoke } from "./bridge";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface WriteFileOptions {
  /** Append instead of replacing the file. */
  append?: boolean;
  /** Permission bits for the file, e.g. 0o600. */
  mode?: number;
}

export const readTextFile = (path: string): Promise<string> => invoke<string>("plugin:fs|read_text_file", { path });

/**
 * One file of a batch read: its text with the stat seen before reading (size, modification
 * and change times in ms, inode number), or the error. `again`: the host left the file out of
 * this answer to keep it small, and it is to be asked for in a later batch.
 */
export interface FileText {
  path: string;
  text?: string;
  size?: number;
  mtime?: number;
  ctime?: number;
  ino?: number;
  error?: string;
  again?: boolean;
  /** Its text alone passes what one answer carries: read it on its own. */
  tooLarge?: boolean;
}

/**
 * Reads many files in one call, each under the single read's rules; one answer per path, in
 * order. Past a total size the host answers the rest with `again` entries.
 */
export const readTextFiles = (paths: readonly string[]): Promise<FileText[]> =>
  invoke<FileText[]>("plugin:fs|read_text_files", { paths });

export interface ScannedFile {
  path: string;
  name: string;
  size: number;
  /** Modification time in milliseconds. */
  mtime: number;
  /** Status change time in milliseconds (absent from a host that does not tell it). */
  ctime?: number;
  /** Inode number (absent from a host that does not tell it). */
  ino?: number;
  /** For a symbolic link: the resolved absolute path of the file it leads to. */
  target?: string;
}

export interface FolderScan {
  files: ScannedFile[];
  /** Folders below the scanned one that could not be read. */
  errors: { path: string; error: string }[];
}

/**
 * The host's scan: the files in groups by folder, each as [name, size, mtime, ctime, ino], a
 * link with the resolved path of its file as a sixth element (an older host: [name, size, mtime]).
 */
interface GroupedScan {
  folders: {
    path: string;
    files: ([string, number, number] | [string, number, number, number, number] | [string, number, number, number, number, string])[];
  }[];
  errors: { path: string; error: string }[];
}

/**
 * The regular files under a folder, depth first in name order, whose names end in
 * `suffix`, with their size and modification time; folders named in `skip` are left out.
 */
export async function scanFiles(path: string, options: { skip?: readonly string[]; suffix?: string } = {}): Promise<FolderScan> {
  const scan = await invoke<GroupedScan>("plugin:fs|scan_files", { path, skip: options.skip ?? [], suffix: options.suffix ?? "" });
  const files: ScannedFile[] = [];
  for (const group of scan.folders) {
    const folder = `${group.path}/`;
    for (const [name, size, mtime, ctime, ino, target] of group.files) {
      const file: ScannedFile = { path: folder + name, name, size, mtime };
      if (typeof ctime === "number") file.ctime = ctime;
      if (typeof ino === "number") file.ino = ino;
      if (typeof target === "string") file.target = target;
      files.push(file);
    }
  }
  return { files, errors: scan.errors };
}

export async function readFile(path: string): Promise<Uint8Array> {
  return fromBase64(await invoke<string>("plugin:fs|read_file", { path }));
}

export async function writeTextFile(path: string, contents: string, options: WriteFileOptions = {}): Promise<void> {
  const args: Record<string, unknown> = { path, contents };
  if (options.append) args.append = true;
  if (options.mode !== undefined) args.mode = options.mode;
  await invoke("plugin:fs|write_text_file", args);
}

/**
 * The file as a whole-file write left it: its size in bytes, modification and change times in
 * milliseconds and inode number (the last two absent from a host that does not tell them).
 */
export interface WrittenFile {
  size: number;
  mtime: number;
  ctime?: number;
  ino?: number;
}

/**
 * Replaces the whole file; answers its new stat (null from a host that does not tell it).
 * With `unchangedSince`, the write fails unless the file still has that stat (the change time
 * and inode number too, when given).
 */
export async function replaceTextFile(path: string, contents: string, unchangedSince?: WrittenFile): Promise<WrittenFile | null> {
  const args: Record<string, unknown> = { path, contents };
  if (unchangedSince) {
    const since: WrittenFile = { size: unchangedSince.size, mtime: unchangedSince.mtime };
    if (typeof unchangedSince.ctime === "number") since.ctime = unchangedSince.ctime;
    if (typeof unchangedSince.ino === "number") since.ino = unchangedSince.ino;
    args.unchangedSince = since;
  }
  const answer = await invoke<unknown>("plugin:fs|write_text_file", args);
  if (answer && typeof answer === "object") {
    const { size, mtime, ctime, ino } = answer as Partial<WrittenFile>;
    if (typeof size === "number" && typeof mtime === "number") {
      const written: WrittenFile = { size, mtime };
      if (typeof ctime === "number") written.ctime = ctime;
      if (typeof ino === "number") written.ino = ino;
      return written;
    }
  }
  return null;
}

export async function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  await invoke("plugin:fs|mkdir", { path, recursive: options.recursive === true });
}

export const readDir = (path: string): Promise<DirEntry[]> => invoke<DirEntry[]>("plugin:fs|read_dir", { path });

export const exists = (path: string): Promise<boolean> => invoke<boolean>("plugin:fs|exists", { path });

export async function remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  await invoke("plugin:fs|remove", { path, recursive: options.recursive === true });
}

export async function rename(oldPath: string, newPath: string): Promise<void> {
  await invoke("plugin:fs|rename", { oldPath, newPath });
}

export async function copyFile(fromPath: string, toPath: string): Promise<void> {
  await invoke("plugin:fs|copy_file", { fromPath, toPath });
}
