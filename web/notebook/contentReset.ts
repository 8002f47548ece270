// "Start fresh": empties the journal, project and source folders of the notebook after
// copying every file that goes into a time-stamped backup folder beside the notebook; each
// note then leaves by a move over its copy, so the backup keeps what left the notebook.
// Symbolic links are never followed: a linked folder is not descended into, a linked file
// is not copied, and removing a link removes the link itself.
import { displayHomePath } from "../host/path";
import { errorText, notebookFs, onNotebookWrite, tooDeepText, walkFolders, type NotebookDirEntry } from "./fs";
import { queueKey, withFileQueue } from "./writeQueue";

export const resetClearedFolders = ["Journal", "Projects", "Sources"] as const;
export const resetKeptFolders = ["Skills", "Rituals", "Memory", "Profile"] as const;

export const resetClearedDescriptions: Record<(typeof resetClearedFolders)[number], string> = {
  Journal: "Journal entries and daily notes",
  Projects: "Project notes and trackers",
  Sources: "Imported snapshots (calendar, reminders, GitHub, etc.)",
};

export const resetKeptDescriptions: Record<(typeof resetKeptFolders)[number], string> = {
  Skills: "Skills (weekly review, planning, …)",
  Rituals: "Rituals (morning, evening, weekly)",
  Memory: "Everything your companion has remembered",
  Profile: "Your profile, goals, and north-star",
};

export const resetConfirmWord = "reset";

export type ResetDisposition = "clear" | "keep" | "outside";

export interface ResetResult {
  backupPath: string;
  clearedDirs: string[];
  backedUpFiles: number;
  /** Cleared folders left as they are because they are links (absent when there are none). */
  skippedDirs?: string[];
}

/** Every run of "/" becomes one "/"; trailing "/" are dropped. */
export function normalizeSlashes(path: string): string {
  return path.replace(/\/+/g, "/").replace(/\/+$/, "");
}

export function hasDotDotSegment(path: string): boolean {
  return path.split("/").includes("..");
}

/** What the reset may do with a path under the notebook folder. */
export function resetDisposition(folder: string, path: string): ResetDisposition {
  if (folder === "" || path === "" || hasDotDotSegment(folder) || hasDotDotSegment(path)) return "outside";
  const base = normalizeSlashes(folder);
  const target = normalizeSlashes(path);
  if (base === "" || target === base || !target.startsWith(`${base}/`)) return "outside";
  const first = target.slice(base.length + 1).split("/")[0];
  return (resetClearedFolders as readonly string[]).includes(first) ? "clear" : "keep";
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local time as "YYYY-MM-DD-HHMMSS". */
export function backupStamp(now: Date): string {
  const date = `${String(now.getFullYear()).padStart(4, "0")}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  return `${date}-${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
}

/** "{parent}/Orbelin-backups/backup-{stamp}"; inside the notebook folder when it has no parent. */
export function backupFolderFor(folder: string, now: Date): string {
  const base = normalizeSlashes(folder);
  const cut = base.lastIndexOf("/");
  const parent = cut > 0 ? base.slice(0, cut) : base;
  return `${parent}/Orbelin-backups/backup-${backupStamp(now)}`;
}

/** True when something exists at the path; false also when the test fails. */
export async function pathExists(path: string): Promise<boolean> {
  try {
    return (await notebookFs().exists(path)) === true;
  } catch {
    return false;
  }
}

/** The listing of a folder; a folder that cannot be listed fails with the listing's error. */
async function listFolder(folder: string): Promise<NotebookDirEntry[]> {
  const entries = await notebookFs().readDir(folder);
  if (!Array.isArray(entries)) throw new Error(`The folder ${folder} could not be listed.`);
  return entries;
}

/**
 * The files under a folder, depth first in listing order; links are neither listed nor
 * entered. A folder that cannot be listed fails the whole listing with its error, so that
 * nothing under it is taken for absent.
 */
export async function listFilesRecursive(folder: string): Promise<string[]> {
  // A folder past `maxScanDepth` fails the listing with its name.
  const out: string[] = [];
  await walkFolders(folder, {
    list: listFolder,
    visit: (entry, path) => {
      if (entry.isSymlink) return false;
      if (!entry.isDirectory) out.push(path);
      return entry.isDirectory;
    },
    tooDeep: (path) => {
      throw new Error(tooDeepText(path));
    },
  });
  return out;
}

/** A path for display: the user's home folder (when given), "/Users/<name>" or "/home/<name>" at the start becomes "~". */
export function abbreviateHomePath(path: string, home = ""): string {
  return displayHomePath(path, normalizeSlashes(home) || undefined);
}

/**
 * The cleared folders of the notebook that exist, each tested itself: `folders` are real
 * folders of the notebook, `links` are links (never followed, so never cleared).
 */
async function clearedFoldersOf(root: string): Promise<{ folders: string[]; links: string[] }> {
  const fs = notebookFs();
  const canonicalRoot = await fs.canonicalize(root);
  const folders: string[] = [];
  const links: string[] = [];
  for (const name of resetClearedFolders) {
    const folder = `${root}/${name}`;
    if (!(await pathExists(folder))) continue;
    const own = canonicalRoot === "/" ? `/${name}` : `${canonicalRoot}/${name}`;
    if ((await fs.canonicalize(folder)) === own) folders.push(name);
    else links.push(name);
  }
  return { folders, links };
}

// One reset at a time, also when the dialog that started one was closed while it ran.
let resetsBefore: Promise<unknown> = Promise.resolve();

/**
 * Backs up and empties the cleared folders. Every copy and removal of a note runs in that
 * note's write queue, so an edit under way finishes first and is part of the backup, and an
 * edit that reads the note afterwards finds it gone; a note written again after its copy is
 * copied again before it is removed.
 */
export function resetNotebookContent(orbelHome: string, now: Date = new Date()): Promise<ResetResult> {
  const run = resetsBefore.then(() => resetOnce(orbelHome, now));
  resetsBefore = run.catch(() => undefined);
  return run;
}

async function resetOnce(orbelHome: string, now: Date): Promise<ResetResult> {
  const root = normalizeSlashes(orbelHome);
  if (root === "") throw new Error("No notebook home is configured — nothing to reset.");
  if (!(await pathExists(root))) throw new Error("The notebook home folder does not exist.");
  const fs = notebookFs();
  const copyFile = fs.copyFile?.bind(fs);
  if (!copyFile) throw new Error("This file service cannot copy files, so no backup can be made.");
  const backupPath = backupFolderFor(root, now);
  const { folders, links } = await clearedFoldersOf(root);

  const copied = new Set<string>();
  const writtenSinceCopy = new Set<string>();
  let backedUpFiles = 0;
  const backupTargetOf = (file: string) => `${backupPath}/${file.slice(root.length + 1)}`;
  /** Copies a note into the backup unless its latest text is there already; runs inside the note's queue. */
  const backUp = async (file: string) => {
    const key = queueKey(file);
    if (copied.has(key) && !writtenSinceCopy.has(key)) return;
    const target = backupTargetOf(file);
    // A backup folder that can't be made fails the backup: the copy must not go anywhere else.
    await fs.mkdir(target.slice(0, target.lastIndexOf("/")));
    writtenSinceCopy.delete(key);
    await copyFile(file, target);
    if (!copied.has(key)) backedUpFiles += 1;
    copied.add(key);
  };
  /**
   * Moves a backed-up note over its copy in the backup: what the backup keeps is what left
   * the notebook, also when another program saved the note after its copy was made. Onto
   * another file system it is copied again and then removed.
   */
  const moveToBackup = async (file: string) => {
    await backUp(file);
    try {
      await fs.rename(file, backupTargetOf(file));
      return;
    } catch (err) {
      if (!/cross-device/i.test(errorText(err))) throw err;
    }
    writtenSinceCopy.add(queueKey(file));
    await backUp(file);
    await fs.remove(file);
  };
  /** Empties a folder depth first; each file goes in its own queue, after its backup. */
  const empty = async (folder: string): Promise<void> => {
    for (const entry of await listFolder(folder)) {
      if (!entry.name) continue;
      const path = `${folder}/${entry.name}`;
      if (resetDisposition(root, path) !== "clear") throw new Error(`Refusing to delete unexpected path: ${path}`);
      if (entry.isDirectory && !entry.isSymlink) {
        await empty(path);
        await fs.remove(path);
      } else {
        await withFileQueue(path, async () => {
          if (entry.isSymlink) await fs.remove(path);
          else await moveToBackup(path);
        });
      }
    }
  };

  const stopWatching = onNotebookWrite((path) => writtenSinceCopy.add(queueKey(path)));
  try {
    for (const name of folders) {
      for (const file of await listFilesRecursive(`${root}/${name}`)) {
        if (resetDisposition(root, file) === "clear") await withFileQueue(file, () => backUp(file));
      }
    }
    const clearedDirs: string[] = [];
    for (const name of folders) {
      await empty(`${root}/${name}`);
      clearedDirs.push(name);
    }
    return { backupPath, clearedDirs, backedUpFiles, ...(links.length > 0 ? { skippedDirs: links } : {}) };
  } finally {
    stopWatching();
  }
}
