// "Start fresh": empties the journal, project and source folders of the notebook after
// copying every file that goes into a time-stamped backup folder beside the notebook.
// Symbolic links are never followed: a linked folder is not descended into, a linked file
// is not copied, and removing a link removes the link itself.
import { displayHomePath } from "../host/path";
import { notebookFs, type NotebookDirEntry } from "./fs";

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

async function listEntries(folder: string): Promise<NotebookDirEntry[] | null> {
  try {
    const entries = await notebookFs().readDir(folder);
    return Array.isArray(entries) ? entries : null;
  } catch {
    return null;
  }
}

/** The files under a folder, depth first in listing order; links are neither listed nor entered. */
export async function listFilesRecursive(folder: string): Promise<string[]> {
  const entries = await listEntries(folder);
  if (!entries) return [];
  const out: string[] = [];
  for (const entry of entries) {
    if (!entry.name || entry.isSymlink) continue;
    const path = `${folder}/${entry.name}`;
    if (entry.isDirectory) out.push(...(await listFilesRecursive(path)));
    else out.push(path);
  }
  return out;
}

/** A path for display: the user's home folder (when given), "/Users/<name>" or "/home/<name>" at the start becomes "~". */
export function abbreviateHomePath(path: string, home = ""): string {
  return displayHomePath(path, normalizeSlashes(home) || undefined);
}

/** The cleared folders that are real folders of the notebook (not links, not files). */
async function clearedFoldersPresent(root: string): Promise<Set<string>> {
  const present = new Set<string>();
  for (const entry of (await listEntries(root)) ?? []) {
    if (entry.isDirectory && !entry.isSymlink && (resetClearedFolders as readonly string[]).includes(entry.name)) {
      present.add(entry.name);
    }
  }
  return present;
}

export async function resetNotebookContent(orbelHome: string, now: Date = new Date()): Promise<ResetResult> {
  const root = normalizeSlashes(orbelHome);
  if (root === "") throw new Error("No notebook home is configured — nothing to reset.");
  if (!(await pathExists(root))) throw new Error("The notebook home folder does not exist.");
  const fs = notebookFs();
  const copyFile = fs.copyFile?.bind(fs);
  if (!copyFile) throw new Error("This file service cannot copy files, so no backup can be made.");
  const backupPath = backupFolderFor(root, now);
  const present = await clearedFoldersPresent(root);

  let backedUpFiles = 0;
  for (const name of resetClearedFolders) {
    if (!present.has(name)) continue;
    for (const file of await listFilesRecursive(`${root}/${name}`)) {
      if (resetDisposition(root, file) !== "clear") continue;
      const relative = file.slice(root.length + 1);
      const target = `${backupPath}/${relative}`;
      try {
        await fs.mkdir(target.slice(0, target.lastIndexOf("/")));
      } catch {
        // The copy below reports a folder that could not be made.
      }
      await copyFile(file, target);
      backedUpFiles += 1;
    }
  }

  const clearedDirs: string[] = [];
  for (const name of resetClearedFolders) {
    if (!present.has(name)) continue;
    const folder = `${root}/${name}`;
    const entries = await listEntries(folder);
    if (!entries) continue;
    for (const entry of entries) {
      if (!entry.name) continue;
      const path = `${folder}/${entry.name}`;
      if (resetDisposition(root, path) !== "clear") throw new Error(`Refusing to delete unexpected path: ${path}`);
      await fs.remove(path);
    }
    clearedDirs.push(name);
  }
  return { backupPath, clearedDirs, backedUpFiles };
}
