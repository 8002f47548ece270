// Notebook layout and file access: roots, top folders, skipped folders and files, the
// recursive note scan, folder listing, safe note writes and appends, and image reads.
import { toBase64 } from "../host/base64";
import { errorText, expectFor, isNoteChanged, maxScanDepth, notebookFs, tooDeepText, walkFolders, type NotebookExpect, type NotebookWritten } from "./fs";
import { hostOpenDialog } from "./hostAdapter";
import { withFileQueue } from "./writeQueue";

export const topFolders = [
  "Profile",
  "Memory",
  "Journal",
  "Projects",
  "Rituals",
  "Skills",
  "Sources",
  "Hats",
] as const;

export const skippedFolders: readonly string[] = [".claude", ".git", ".obsidian", "node_modules"];
export const skippedFiles: readonly string[] = ["README.md", "CLAUDE.md"];
export const imageExtensions: readonly string[] = ["png", "jpg", "jpeg", "webp", "gif"];

export interface NoteFile {
  /** Full path: the listed folder's path, "/", the file name. */
  path: string;
  /** The file name, ".md" included. */
  name: string;
}

export interface ImageAttachment {
  dataUrl: string;
  mediaType: string;
}

export type Roots = string | readonly (string | null | undefined)[] | null | undefined;

/** The non-empty roots, in order. */
export function rootList(roots: Roots): string[] {
  const list = Array.isArray(roots) ? roots : [roots];
  return list.filter((r): r is string => typeof r === "string" && r !== "");
}

/** The roots of a settings record: the main folder first, then the external one. */
export function notebookRootsOf(settings: { orbelHome?: string; externalNotebookPath?: string }): string[] {
  return rootList([settings.orbelHome, settings.externalNotebookPath]);
}

export function isNoteFileName(name: string): boolean {
  return name.endsWith(".md") && !skippedFiles.includes(name);
}

/** The user's home folder followed by "/Documents/Orbel". */
export async function defaultNotebookRoot(): Promise<string> {
  const home = (await notebookFs().homeDir()).replace(/[\\/]+$/, "");
  return `${home}/Documents/Orbel`;
}

// ---- the write-path check ---------------------------------------------------------------

// C0 and C1 control characters and DEL.
// eslint-disable-next-line no-control-regex
const controlChars = /[\u0000-\u001f\u007f-\u009f]/;

function refusal(path: string, why: string): Error {
  return new Error(`Can't write "${path}": ${why}.`);
}

/**
 * Checks a notebook-relative path given for a write and returns it trimmed; throws an
 * error naming the path when it is refused.
 */
export function checkWritePath(relativePath: string): string {
  const p = (relativePath ?? "").trim();
  if (p === "") throw refusal(p, "no path was given");
  if (controlChars.test(p)) throw refusal(p.replace(controlChars, "?"), "the path holds control characters");
  if (/^[/\\~]/.test(p) || /^[A-Za-z]:/.test(p)) {
    throw refusal(p, "the path must be relative to the notebook folder");
  }
  const segments = p.split(/[/\\]/);
  if (segments.includes("..")) throw refusal(p, "the path must stay inside the notebook folder");
  if (segments.some((s) => skippedFolders.includes(s))) {
    throw refusal(p, "that folder isn't part of the notebook");
  }
  return p;
}

function slashed(path: string): string {
  return path.replace(/\\/g, "/");
}

function trimSlashes(path: string): string {
  const t = path.replace(/\/+$/, "");
  return t === "" && path.startsWith("/") ? "/" : t;
}

/**
 * The canonical form of a path that may not exist yet: the canonical path of its
 * deepest existing ancestor followed by the missing segments. Refuses a missing entry
 * that is still listed in its folder (a dangling link), since writing there would
 * follow the link wherever it points.
 */
async function canonicalNearest(path: string): Promise<string> {
  const fs = notebookFs();
  let cur = trimSlashes(slashed(path));
  const missing: string[] = [];
  for (;;) {
    if (await fs.exists(cur)) {
      if (missing.length > 0) {
        const listed = await fs.readDir(cur).catch(() => []);
        if (listed.some((e) => e.name === missing[0])) {
          throw new Error(`"${cur}/${missing[0]}" is a link to nothing`);
        }
      }
      const canon = trimSlashes(slashed(await fs.canonicalize(cur)));
      return [canon === "/" ? "" : canon, ...missing].join("/") || "/";
    }
    const i = cur.lastIndexOf("/");
    if (i < 0) return [cur, ...missing].join("/");
    missing.unshift(cur.slice(i + 1));
    cur = i === 0 ? "/" : cur.slice(0, i);
  }
}

/** Refuses a write whose target lies, once links are resolved, outside the root. */
async function assertInsideRoot(root: string, fullPath: string, relativePath: string): Promise<void> {
  let rootCanon: string;
  let target: string;
  try {
    rootCanon = await canonicalNearest(root);
    target = await canonicalNearest(fullPath);
  } catch (err) {
    throw refusal(relativePath, errorText(err).replace(/\.$/, ""));
  }
  const inside = rootCanon === "/" ? target.startsWith("/") : target === rootCanon || target.startsWith(rootCanon + "/");
  if (!inside) throw refusal(relativePath, "it leads outside the notebook folder");
}

function parentFolder(fullPath: string): string {
  const i = fullPath.lastIndexOf("/");
  return i <= 0 ? fullPath.slice(0, i + 1) : fullPath.slice(0, i);
}

/**
 * Makes the parent folders of a file. A folder that can't be made fails the write that
 * needed it, with the service's own text: the write must never go ahead, since a service
 * could then put the note somewhere else.
 */
async function makeParent(fullPath: string): Promise<void> {
  const parent = parentFolder(fullPath);
  if (parent === "") return;
  await notebookFs().mkdir(parent);
}

/**
 * Checks a relative path for a write into `root` and returns the note's full path.
 * The canonical test runs again inside the file's queue before each write.
 */
function targetOf(root: string, relativePath: string): { clean: string; full: string } {
  if (!root) throw new Error("No notebook folder is set.");
  const clean = checkWritePath(relativePath);
  return { clean, full: `${root}/${clean}` };
}

/** A failed write of one note: the service's text, and the note's path relative to its notebook folder. */
export class NoteWriteError extends Error {
  constructor(
    readonly notePath: string,
    cause: unknown,
  ) {
    super(errorText(cause));
    this.name = "NoteWriteError";
  }
}

/** Runs a write of the note at `notePath`, failing with a NoteWriteError that names it. */
export async function namingNote<T>(notePath: string, write: () => Promise<T>): Promise<T> {
  try {
    return await write();
  } catch (err) {
    throw err instanceof NoteWriteError ? err : new NoteWriteError(notePath, err);
  }
}

// ---- the one read-edit-write step ----------------------------------------------------------

/** A note as a write is to depend on it: its text (null: nothing there) and what that write expects. */
export interface NoteState {
  text: string | null;
  expect: NotebookExpect;
}

/** How many times an edit is made again on a note that changed on disk while it was edited. */
export const editTries = 5;

/**
 * Reads a note for an edit: its text with the stat of that very read (or the digest of its
 * bytes), or null with "absent" when nothing is there. A read error of a note that exists goes
 * to the caller.
 */
export async function readForEdit(fullPath: string): Promise<NoteState> {
  const fs = notebookFs();
  try {
    if (fs.readTextFileStat) {
      const { text, stat } = await fs.readTextFileStat(fullPath);
      return { text, expect: await expectFor(text, stat) };
    }
    const text = await fs.readTextFile(fullPath);
    return { text, expect: await expectFor(text, null) };
  } catch (err) {
    if (!(await fs.exists(fullPath).catch(() => true))) return { text: null, expect: "absent" };
    throw err;
  }
}

/**
 * What one edit of a note came to: whether it wrote, the text it left (or found there), the
 * stat the write answered, and the note as the edit leaves it known (for a next edit's `first`).
 */
export interface NoteEdit {
  wrote: boolean;
  text: string | null;
  written: NotebookWritten | null;
  state: NoteState;
}

/**
 * The read-edit-write of one note, inside a queue already held for its path. `change` gets
 * the note's text (null: no note there) and returns the new text, or null to leave it. The
 * write goes through only while the note is still what was read; when another program saved
 * it meanwhile, the note is read again and the same change made on what it holds now, up to
 * `editTries` times, then the edit fails with an error naming the note. No text is ever
 * written over one it was not made on. `change` may so run more than once: it keeps its
 * effects to its result. `first` is a read made already (the notebook snapshot's text with
 * its stat, or our own last write); `sameText` writes even a text equal to the one read;
 * `foldersMade`: the note's folders were made already.
 */
export async function editNoteHeld(
  fullPath: string,
  change: (text: string | null) => string | null | Promise<string | null>,
  options: { first?: NoteState; sameText?: boolean; foldersMade?: boolean } = {},
): Promise<NoteEdit> {
  let state = options.first ?? (await readForEdit(fullPath));
  for (let tries = 1; ; tries++) {
    const after = await change(state.text);
    if (after === null || (after === state.text && options.sameText !== true)) return { wrote: false, text: state.text, written: null, state };
    if (state.text === null && options.foldersMade !== true) await makeParent(fullPath);
    try {
      const written = (await notebookFs().writeTextFile(fullPath, after, state.expect)) ?? null;
      return { wrote: true, text: after, written, state: { text: after, expect: await expectFor(after, written) } };
    } catch (err) {
      if (!isNoteChanged(err)) throw err;
      if (tries >= editTries) throw new Error(`Could not write ${fullPath}: it kept changing on disk while it was edited.`);
    }
    state = await readForEdit(fullPath);
  }
}

/** Replaces or creates a note and any missing folders above it (replacing the text it read there). */
export async function writeNote(root: string, relativePath: string, text: string): Promise<void> {
  const { clean, full } = targetOf(root, relativePath);
  await withFileQueue(full, async () => {
    await assertInsideRoot(root, full, clean);
    await makeParent(full);
    await editNoteHeld(full, () => text, { sameText: true, foldersMade: true });
  });
}

/** Reads a note: null when it does not exist, an error when it exists but can't be read. */
export async function readNoteOrNull(fullPath: string): Promise<string | null> {
  const fs = notebookFs();
  if (!(await fs.exists(fullPath))) return null;
  return fs.readTextFile(fullPath);
}

/** The rule of an append: the existing text without trailing white space, a line end, the text. */
export function appendedText(existing: string, text: string): string {
  return existing !== "" ? `${existing.trimEnd()}\n${text}` : text;
}

/** Appends text as a new line at the end of a note, creating the note and its folders. */
export async function appendToNote(root: string, relativePath: string, text: string): Promise<void> {
  const { clean, full } = targetOf(root, relativePath);
  await withFileQueue(full, async () => {
    await assertInsideRoot(root, full, clean);
    await makeParent(full);
    await editNoteHeld(full, (existing) => appendedText(existing ?? "", text), { sameText: true, foldersMade: true });
  });
}

/**
 * Read-modify-write of one note under a root, inside its queue, after the write-path check
 * and the canonical test (`editNoteHeld`). `change` gets the current text (null when the
 * note does not exist) and returns the new text, or null to leave the note as it is; it may
 * run again on a newer text. A read error (other than a missing note) goes to the caller.
 * Returns whether the note was written.
 */
export async function editNoteIn(
  root: string,
  relativePath: string,
  change: (text: string | null) => string | null | Promise<string | null>,
): Promise<boolean> {
  const { clean, full } = targetOf(root, relativePath);
  return withFileQueue(full, async () => {
    await assertInsideRoot(root, full, clean);
    return (await editNoteHeld(full, change)).wrote;
  });
}

/**
 * Runs `task` inside the queue of the note at `relativePath` under `root`, after the
 * write-path check and the canonical test; `task` gets the note's full path.
 */
export async function withNoteAt<T>(root: string, relativePath: string, task: (fullPath: string) => Promise<T>): Promise<T> {
  const { clean, full } = targetOf(root, relativePath);
  return withFileQueue(full, async () => {
    await assertInsideRoot(root, full, clean);
    return task(full);
  });
}

/**
 * Writes a note only when nothing exists at its path yet; returns whether it wrote. The
 * path is checked (and its folders made) before anything is asked about it, as for every
 * other write; the write itself expects nothing there, so a note another program makes
 * meanwhile is never replaced.
 */
export async function writeNoteIfMissing(root: string, relativePath: string, text: string): Promise<boolean> {
  const { clean, full } = targetOf(root, relativePath);
  return withFileQueue(full, async () => {
    await assertInsideRoot(root, full, clean);
    const fs = notebookFs();
    await makeParent(full);
    if (await fs.exists(full)) return false;
    try {
      await fs.writeTextFile(full, text, "absent");
    } catch (err) {
      if (isNoteChanged(err)) return false;
      throw err;
    }
    return true;
  });
}

// ---- scanning -----------------------------------------------------------------------------

/**
 * The notes under one folder, depth first; unreadable folders are added to `errors`. Links
 * to folders are not followed and only regular files are listed.
 */
export async function scanNotes(folder: string, errors?: string[]): Promise<NoteFile[]> {
  const out: NoteFile[] = [];
  await scanInto(folder, out, errors);
  return out;
}

async function scanInto(root: string, out: NoteFile[], errors?: string[]): Promise<void> {
  // A folder past `maxScanDepth` is named, not entered.
  await walkFolders(root, {
    list: (folder) => notebookFs().readDir(folder),
    failed: (folder, err) => errors?.push(`${folder}: ${errorText(err)}`),
    tooDeep: (path) => errors?.push(`${path}: ${tooDeepText(path)}`),
    visit: (entry, path) => {
      // A link to a folder is never followed: two links to "." would make the scan endless.
      if (entry.isDirectory) return !entry.isSymlink && !skippedFolders.includes(entry.name);
      // Only regular files are notes; reading a pipe named "x.md" would wait for ever.
      if (isNoteFileName(entry.name) && entry.isFile !== false) out.push({ path, name: entry.name });
      return false;
    },
  });
}

/** The notes of all roots, root by root. */
export async function listNotebookFiles(roots: Roots): Promise<NoteFile[]> {
  const out: NoteFile[] = [];
  for (const root of rootList(roots)) out.push(...(await scanNotes(root)));
  return out;
}

/** The full paths of all folders under the root, pre-order; hidden and skipped ones left out. */
export async function listFolders(root: string): Promise<string[]> {
  // The folders below one folder, each followed by its own: the folders of one level are
  // listed at the same time, and the answer keeps the order of a walk that lists one after
  // another. No call nests per level, and folders past `maxScanDepth` are left out.
  if (!root) return [];
  type Folder = { path: string; depth: number; subs: Folder[] };
  const top: Folder = { path: root, depth: 0, subs: [] };
  let level = [top];
  while (level.length > 0) {
    await Promise.all(
      level.map(async (folder) => {
        if (folder.depth >= maxScanDepth) return;
        let entries;
        try {
          entries = await notebookFs().readDir(folder.path);
        } catch {
          return;
        }
        for (const entry of entries) {
          const name = entry.name;
          if (!name || !entry.isDirectory || entry.isSymlink || name.startsWith(".") || skippedFolders.includes(name)) continue;
          folder.subs.push({ path: `${folder.path}/${name}`, depth: folder.depth + 1, subs: [] });
        }
      }),
    );
    const next: Folder[] = [];
    for (const folder of level) for (const sub of folder.subs) next.push(sub);
    level = next;
  }
  const out: string[] = [];
  const stack = [...top.subs].reverse();
  while (stack.length > 0) {
    const folder = stack.pop()!;
    out.push(folder.path);
    for (let i = folder.subs.length - 1; i >= 0; i--) stack.push(folder.subs[i]);
  }
  return out;
}

// ---- images -------------------------------------------------------------------------------

function extensionOf(path: string): string {
  const i = path.lastIndexOf(".");
  return (i < 0 ? path : path.slice(i + 1)).toLowerCase();
}

/** The image at a path as a data URL; fails when the file can't be read. */
export async function readImageFile(path: string): Promise<ImageAttachment> {
  const bytes = await notebookFs().readFile(path);
  const ext = extensionOf(path);
  const mediaType = ext === "jpg" ? "image/jpeg" : `image/${ext}`;
  return { dataUrl: `data:${mediaType};base64,${toBase64(bytes)}`, mediaType };
}

/** A file dropped on the window, when it is an image that can be read; else null. */
export async function loadDroppedImage(path: string): Promise<ImageAttachment | null> {
  const ext = extensionOf(path);
  if (!imageExtensions.includes(ext) && ext !== "heic" && ext !== "heif") return null;
  try {
    return await readImageFile(path);
  } catch {
    return null;
  }
}

// ---- pickers ------------------------------------------------------------------------------

export type OpenDialog = typeof hostOpenDialog;
let openDialog: OpenDialog = hostOpenDialog;

/** Replaces the open dialog (tests); null restores the native one. */
export function setNotebookDialog(dialog: OpenDialog | null): void {
  openDialog = dialog ?? hostOpenDialog;
}

/** The chosen notebook folder, or null when the dialog is cancelled. */
export async function pickNotebookFolder(): Promise<string | null> {
  const chosen = await openDialog({ title: "Select your notebook folder", directory: true });
  return typeof chosen === "string" ? chosen : null;
}

/** The chosen avatar image, or null when the dialog is cancelled; fails when it can't be read. */
export async function pickAvatarImage(): Promise<ImageAttachment | null> {
  const chosen = await openDialog({
    title: "Choose an avatar image",
    filters: [{ name: "Image", extensions: [...imageExtensions] }],
  });
  return typeof chosen === "string" ? readImageFile(chosen) : null;
}
