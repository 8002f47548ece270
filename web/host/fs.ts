// The file service. Every path is checked by the host against the home-folder scope; a path
// outside it is refused with an error text.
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

export async function readFile(path: string): Promise<Uint8Array> {
  const base64 = await invoke<string>("plugin:fs|read_file", { path });
  const binary = atob(base64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export async function writeTextFile(path: string, contents: string, options: WriteFileOptions = {}): Promise<void> {
  const args: Record<string, unknown> = { path, contents };
  if (options.append) args.append = true;
  if (options.mode !== undefined) args.mode = options.mode;
  await invoke("plugin:fs|write_text_file", args);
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
