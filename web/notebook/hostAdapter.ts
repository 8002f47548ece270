// The one place where the notebook model meets web/host: the file service, the home
// folder, canonical paths and command calls, as the desktop shell provides them.
import { dialog, fs, inDesktopShell, invoke, path } from "../host";
import { NoteChangedError, type NotebookFs, type NotebookReadOutcome } from "./fsTypes";

/** Paths per batch read: one bridge answer stays a few megabytes for notes of common size. */
const batchPaths = 400;
/** Batch reads asked for at once. */
const batchesInFlight = 2;

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : typeof err === "string" ? err : "";
}

/**
 * The host's refusal of a write or rename whose file changed since it was read becomes a
 * NoteChangedError (with the host's text); any other failure goes on as it came.
 */
async function changedAs<T>(path: string, refusal: string, call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (err) {
    if (messageOf(err) === refusal) throw new NoteChangedError(path, refusal);
    throw err;
  }
}

export const hostNotebookFs: NotebookFs = {
  readTextFile: (p) => fs.readTextFile(p),
  readTextFileStat: (p) => fs.readTextFileStat(p),
  readTextFiles: async (paths) => {
    const out: NotebookReadOutcome[] = new Array<NotebookReadOutcome>(paths.length);
    // Indexes still to read, in order. The host leaves out what passes its size cap for one
    // answer ("again" entries); those are asked for first in the next batch.
    let queue = paths.map((_, i) => i);
    // A note whose text alone passes the cap is never in a batch answer: it is read on its
    // own, one at a time once the batches are done, and answers what that read answers.
    const alone: number[] = [];
    // A batch is asked for while the one before is still read, so that the host reads the
    // next files while the page takes in an answer.
    const reading = new Set<Promise<void>>();
    const askMore = () => {
      while (reading.size < batchesInFlight && queue.length > 0) {
        const batch = queue.slice(0, batchPaths);
        queue = queue.slice(batch.length);
        const read: Promise<void> = fs.readTextFiles(batch.map((i) => paths[i])).then((answers) => {
          reading.delete(read);
          const again: number[] = [];
          batch.forEach((index, k) => {
            const r = answers[k];
            if (r?.again === true) again.push(index);
            else if (r?.tooLarge === true) alone.push(index);
            else out[index] = typeof r?.text === "string" ? { text: r.text } : { error: r?.error ?? "not read" };
          });
          // The host reads at least one file of every batch; one that read none would be asked forever.
          if (again.length === batch.length) {
            for (const index of again) out[index] = { error: answers[batch.indexOf(index)]?.error ?? "not read" };
            again.length = 0;
          }
          queue = [...again, ...queue];
        });
        // A failure is the read's (below); the batch still in flight then ends unheard.
        read.catch(() => undefined);
        reading.add(read);
      }
    };
    askMore();
    while (reading.size > 0) {
      await Promise.race(reading);
      askMore();
    }
    for (const index of alone) {
      try {
        out[index] = { text: await fs.readTextFile(paths[index]) };
      } catch (err) {
        out[index] = { error: err instanceof Error ? err.message : String(err) };
      }
    }
    return out;
  },
  scanFiles: (folder, skip, suffix) => fs.scanFiles(folder, { skip, suffix }),
  readFile: (p) => fs.readFile(p),
  writeTextFile: (p, text, expect) => changedAs(p, fs.changedOnDiskText(p), () => fs.replaceTextFile(p, text, expect)),
  mkdir: (p) => fs.mkdir(p, { recursive: true }),
  readDir: async (p) =>
    (await fs.readDir(p)).map((e) => ({
      name: e.name,
      isDirectory: e.isDirectory,
      isSymlink: e.isSymlink === true,
      isFile: e.isFile === true,
    })),
  exists: (p) => fs.exists(p),
  remove: (p) => fs.remove(p, { recursive: true }),
  rename: (from, to, expect) => changedAs(from, fs.renameChangedText(from), () => fs.rename(from, to, expect)),
  copyFile: (from, to) => fs.copyFile(from, to),
  canonicalize: (p) => invoke<string>("canonicalize_path", { path: p }),
  homeDir: () => path.homeDir(),
};

/** The native open dialog; a chosen path as text, anything else for a cancel. */
export function hostOpenDialog(options: {
  title: string;
  directory?: boolean;
  filters?: { name: string; extensions: string[] }[];
}): Promise<unknown> {
  return dialog.open({ ...options, multiple: false });
}

/** True when the page runs inside the desktop shell. */
export function hostInDesktopShell(): boolean {
  try {
    return inDesktopShell === true;
  } catch {
    return false;
  }
}

/** Calls a native command by name; rejects with the command's error text. */
export function hostInvoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(cmd, args);
}
