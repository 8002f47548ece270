// The notebook's file-service seam. Everything in web/notebook reaches the disk through
// the interface of fsTypes.ts; inside the desktop shell it is backed by web/host
// (hostAdapter.ts), in tests by the in-memory implementation (memoryFs.ts).
import { hostNotebookFs } from "./hostAdapter";
import type { NotebookDirEntry, NotebookFs, NotebookWritten } from "./fsTypes";

export type { NotebookDirEntry, NotebookExpect, NotebookFileStat, NotebookFs, NotebookRead, NotebookReadOutcome, NotebookScan, NotebookWritten } from "./fsTypes";
export { isNoteChanged, NoteChangedError } from "./fsTypes";
export { expectFor, textDigest } from "./noteExpect";

let current: NotebookFs | null = null;
let installed = false;

/** A whole-file write that succeeded: the text written and the file's new stat. */
export interface NotebookWrite extends NotebookWritten {
  text: string;
}

type WriteListener = (path: string, written?: NotebookWrite) => void;
const writeListeners = new Set<WriteListener>();

/**
 * Calls `listener` with every path the notebook model writes, removes or renames; for a
 * whole-file write that succeeded on a service that tells the new stat, also with what was
 * written. Returns the unsubscribe.
 */
export function onNotebookWrite(listener: WriteListener): () => void {
  writeListeners.add(listener);
  return () => writeListeners.delete(listener);
}

function announce(paths: unknown[], written?: NotebookWrite): void {
  for (const path of paths) if (typeof path === "string") for (const listener of [...writeListeners]) listener(path, written);
}

function writtenStat(answer: unknown): NotebookWritten | null {
  if (!answer || typeof answer !== "object") return null;
  const { size, mtime, ctime, ino } = answer as Partial<NotebookWritten>;
  if (typeof size !== "number" || typeof mtime !== "number") return null;
  const stat: NotebookWritten = { size, mtime };
  if (typeof ctime === "number") stat.ctime = ctime;
  if (typeof ino === "number") stat.ino = ino;
  return stat;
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
        let written: NotebookWrite | undefined;
        try {
          const answer = await (value as (...a: unknown[]) => Promise<unknown>).apply(target, args);
          const stat = key === "writeTextFile" && typeof args[1] === "string" ? writtenStat(answer) : null;
          if (stat) written = { text: args[1] as string, ...stat };
          return answer;
        } finally {
          announce(touched(args), written);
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

/**
 * The deepest a walk of the notebook goes below its root (256 folders), as the host's scan:
 * a folder past it is named (`tooDeepText`) and nothing in it is listed.
 */
export const maxScanDepth = 256;

/** The scan's error for a folder past `maxScanDepth`, in the host's words. */
export function tooDeepText(path: string): string {
  return `Could not read the folder ${path}: it lies more than ${maxScanDepth.toLocaleString("en-US")} folders deep, and nothing that deep is listed.`;
}

/**
 * Walks the entries below `root` depth first, in listing order, with a stack of its own (no
 * call nests per level, whatever the depth). `list` gives a folder's entries; when it fails,
 * `failed` is told (it may throw to end the walk), and without `failed` the walk fails with
 * it. `visit` is told of every named entry and answers true to enter it as a folder; a
 * folder past `maxScanDepth` is not entered but given to `tooDeep`.
 */
export async function walkFolders(
  root: string,
  steps: {
    list: (folder: string) => Promise<readonly NotebookDirEntry[]>;
    visit: (entry: NotebookDirEntry, path: string) => boolean;
    tooDeep: (path: string) => void;
    failed?: (folder: string, err: unknown) => void;
  },
): Promise<void> {
  const stack: { folder: string; depth: number; entries: readonly NotebookDirEntry[]; next: number }[] = [];
  const enter = async (folder: string, depth: number) => {
    let entries: readonly NotebookDirEntry[];
    try {
      entries = await steps.list(folder);
    } catch (err) {
      if (!steps.failed) throw err;
      steps.failed(folder, err);
      return;
    }
    stack.push({ folder, depth, entries, next: 0 });
  };
  await enter(root, 0);
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    if (top.next >= top.entries.length) {
      stack.pop();
      continue;
    }
    const entry = top.entries[top.next++];
    if (!entry.name) continue;
    const path = `${top.folder}/${entry.name}`;
    if (!steps.visit(entry, path)) continue;
    if (top.depth + 1 > maxScanDepth) steps.tooDeep(path);
    else await enter(path, top.depth + 1);
  }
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

/** Names in the order the host lists them: by code point, as a byte-wise sort of their UTF-8 gives. */
export function compareCodePoints(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ) {
    const ca = a.codePointAt(i)!;
    const cb = b.codePointAt(i)!;
    if (ca !== cb) return ca - cb;
    i += ca > 0xffff ? 2 : 1;
  }
  return a.length - b.length;
}
