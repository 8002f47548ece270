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
 * The file as a read saw it or a write left it: its size in bytes, modification and change
 * times in milliseconds and inode number (the last two absent from a host that does not tell them).
 */
export interface WrittenFile {
  size: number;
  mtime: number;
  ctime?: number;
  ino?: number;
}

/**
 * What a write depends on: the stat its read answered, the SHA-256 of the bytes it read (64
 * lower-case hex digits), or "absent" for a file that must not exist yet. The host makes the
 * change only while the file is still so, and otherwise fails with `changedOnDiskText`.
 */
export type FileExpect = WrittenFile | { sha256: string } | "absent";

/** The host's refusal of a write whose file is no longer what was read. */
export function changedOnDiskText(path: string): string {
  return `Could not write ${path}: it changed on disk since it was read.`;
}

/** The host's refusal of a rename whose source is no longer what was read. */
export function renameChangedText(oldPath: string): string {
  return `Could not rename ${oldPath}: it changed on disk since it was read.`;
}

function statOf(answer: unknown): WrittenFile | null {
  if (!answer || typeof answer !== "object") return null;
  const { size, mtime, ctime, ino } = answer as Partial<WrittenFile>;
  if (typeof size !== "number" || typeof mtime !== "number") return null;
  const stat: WrittenFile = { size, mtime };
  if (typeof ctime === "number") stat.ctime = ctime;
  if (typeof ino === "number") stat.ino = ino;
  return stat;
}

function expectArg(expect: FileExpect): unknown {
  if (expect === "absent") return "absent";
  if ("sha256" in expect) return { sha256: expect.sha256 };
  const stat: WrittenFile = { size: expect.size, mtime: expect.mtime };
  if (typeof expect.ctime === "number") stat.ctime = expect.ctime;
  if (typeof expect.ino === "number") stat.ino = expect.ino;
  return stat;
}

/**
 * Reads a text file with the stat of the very descriptor its bytes came from (null from a
 * host that answers the text alone).
 */
export async function readTextFileStat(path: string): Promise<{ text: string; stat: WrittenFile | null }> {
  const answer = await invoke<unknown>("plugin:fs|read_text_file", { path, withStat: true });
  if (typeof answer === "string") return { text: answer, stat: null };
  const text = answer && typeof answer === "object" ? (answer as { text?: unknown }).text : undefined;
  if (typeof text !== "string") throw new Error(`Could not read ${path}: the file service gave no text.`);
  return { text, stat: statOf(answer) };
}

/**
 * Replaces the whole file; answers its new stat (null from a host that does not tell it).
 * With `expect`, the write goes through only while the file is still what was read.
 */
export async function replaceTextFile(path: string, contents: string, expect?: FileExpect, options: { mode?: number } = {}): Promise<WrittenFile | null> {
  const args: Record<string, unknown> = { path, contents };
  if (expect !== undefined) args.expect = expectArg(expect);
  if (options.mode !== undefined) args.mode = options.mode;
  return statOf(await invoke<unknown>("plugin:fs|write_text_file", args));
}

/**
 * Appends to the file (the host writes the old bytes and the new ones as a new file that
 * replaces it); answers its new stat. With `expect`, only while the file is still what was read.
 */
export async function appendTextFile(path: string, contents: string, expect?: FileExpect): Promise<WrittenFile | null> {
  const args: Record<string, unknown> = { path, contents, append: true };
  if (expect !== undefined) args.expect = expectArg(expect);
  return statOf(await invoke<unknown>("plugin:fs|write_text_file", args));
}

export async function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  await invoke("plugin:fs|mkdir", { path, recursive: options.recursive === true });
}

export const readDir = (path: string): Promise<DirEntry[]> => invoke<DirEntry[]>("plugin:fs|read_dir", { path });

export const exists = (path: string): Promise<boolean> => invoke<boolean>("plugin:fs|exists", { path });

export async function remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  await invoke("plugin:fs|remove", { path, recursive: options.recursive === true });
}

/**
 * Renames a file or folder. With `expect` (for the source), only while the source is still
 * what was read, and never over an entry at the new path.
 */
export async function rename(oldPath: string, newPath: string, expect?: FileExpect): Promise<void> {
  const args: Record<string, unknown> = { oldPath, newPath };
  if (expect !== undefined) args.expect = expectArg(expect);
  await invoke("plugin:fs|rename", args);
}

export async function copyFile(fromPath: string, toPath: string): Promise<void> {
  await invoke("plugin:fs|copy_file", { fromPath, toPath });
}
