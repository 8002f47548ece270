// Journal notes and the user's folders: the kind of every note, the journal list with
// titles, the note store (the notebook's files inside the desktop shell, a browser-only
// store in local storage outside it), folder creation, moving notes, and the folder tree
// of the notebook workspace.
import type { StoredNote } from "./dreams";
import { errorText, isNoteChanged, notebookFs, notebookFsInstalled } from "./fs";
import { hostInDesktopShell } from "./hostAdapter";
import { editTries, listFolders, readForEdit, withNoteAt, writeNoteIfMissing, type NoteState } from "./files";
import { parseFrontmatter, stripFrontmatter, type NoteMeta } from "./grammar";
import { notebookSnapshot, type NotebookSnapshot, type SnapshotNote } from "./snapshot";

export type { StoredNote };

export type NoteKind = "app" | "mind" | "today" | "week" | "journal" | "tasks";

export const mindFolders: readonly string[] = ["Profile", "Memory", "Skills", "Rituals", "Sources", "Hats"];
export const appNoteFiles: readonly string[] = ["orbel-projects.md", "orbel-habits.md"];
export const noteKindByType: Readonly<Record<string, NoteKind>> = { daily: "today", weekly: "week", hat: "mind" };

export const storedNotesKey = "orbel:notebook-files";
export const storedFoldersKey = "orbel:notebook-folders";

export interface JournalNote {
  /** Full path. */
  path: string;
  title: string;
  /** Folder part of the relative path ("" at the root). */
  folder: string;
  /** The frontmatter `updated` value, "" when missing. */
  updated: string;
  body: string;
}

export interface FolderNode {
  /** Relative folder path, "" for the root node. */
  path: string;
  name: string;
  folders: FolderNode[];
  notes: JournalNote[];
}

// ---- kinds ----------------------------------------------------------------------------------

const headingLine = /^\s*#{1,6}\s/;
const checkboxLine = /^\s*[-*]\s*\[[ xX~>/-]\]/;

/** A line that is not blank, not a heading and not a checkbox line. */
export function isProseLine(line: string): boolean {
  return line.trim() !== "" && !headingLine.test(line) && !checkboxLine.test(line);
}

/**
 * The line of the text that starts at `start` (without its "\n" or "\r\n", as a split on
 * them gives it) and where the next one starts (-1 after the last).
 */
function lineFrom(text: string, start: number): { line: string; next: number } {
  const nl = text.indexOf("\n", start);
  if (nl < 0) return { line: text.slice(start), next: -1 };
  const end = nl > start && text.charCodeAt(nl - 1) === 13 ? nl - 1 : nl;
  return { line: text.slice(start, end), next: nl + 1 };
}

/** Stops at the first prose line: most notes tell in their first lines. */
export function hasProseLine(text: string): boolean {
  for (let at = 0; at >= 0; ) {
    const { line, next } = lineFrom(text, at);
    if (isProseLine(line)) return true;
    at = next;
  }
  return false;
}

function segmentsOf(relativePath: string): string[] {
  return relativePath.split("/").filter((s) => s !== "");
}

export function classifyNoteKind(relativePath: string, text: string): NoteKind {
  return kindOf(segmentsOf(relativePath), () => parseFrontmatter(text), () => stripFrontmatter(text));
}

/** The frontmatter fields a note's kind and list place come from. */
type KindMeta = Pick<NoteMeta, "type" | "updated">;

/** The kind of a note from its path's segments, its frontmatter and its body, each asked for only when needed. */
function kindOf(segments: readonly string[], meta: () => KindMeta, body: () => string): NoteKind {
  const fileName = segments[segments.length - 1] ?? "";
  if (appNoteFiles.includes(fileName)) return "app";
  if (segments.length >= 2 && mindFolders.includes(segments[0])) return "mind";
  const type = meta().type;
  if (Object.prototype.hasOwnProperty.call(noteKindByType, type)) return noteKindByType[type];
  return hasProseLine(body()) ? "journal" : "tasks";
}

/** Title and body of a note body (frontmatter removed): a leading heading is the title. */
export function splitNoteTitle(body: string, fileName: string): { title: string; body: string } {
  for (let at = 0; at >= 0; ) {
    const { line, next } = lineFrom(body, at);
    if (line.trim() === "") {
      at = next;
      continue;
    }
    if (!headingLine.test(line)) break;
    // The lines after the heading, joined with "\n" as they were split.
    const after = next < 0 ? "" : body.slice(next);
    const rest = after.includes("\r\n") ? after.replace(/\r\n/g, "\n") : after;
    return { title: line.replace(/^\s*#+\s*/, "").trim(), body: rest.trim() };
  }
  return { title: fileName.replace(/\.md$/, ""), body };
}

/**
 * The journal note of a note, or null for a note of another kind. `known` is the note's
 * frontmatter where it was parsed already (a listing takes it from the search index).
 */
export function toJournalNote(fullPath: string, relativePath: string, text: string, known?: KindMeta): JournalNote | null {
  // The frontmatter is parsed and the body cut out once: a listing does this for every note.
  const segments = segmentsOf(relativePath);
  let meta: KindMeta | undefined = known;
  let stripped: string | undefined;
  const metaOnce = () => (meta ??= parseFrontmatter(text));
  const bodyOnce = () => (stripped ??= stripFrontmatter(text));
  if (kindOf(segments, metaOnce, bodyOnce) !== "journal") return null;
  const fileName = segments[segments.length - 1] ?? "";
  const { title, body } = splitNoteTitle(bodyOnce(), fileName);
  return {
    path: fullPath,
    title,
    folder: segments.slice(0, -1).join("/"),
    updated: metaOnce().updated,
    body,
  };
}

/** The list's order: newest `updated` first (compared as text), undated last, then by title. */
export function compareJournalNotes(a: JournalNote, b: JournalNote): number {
  if (a.updated !== b.updated) {
    if (a.updated === "") return 1;
    if (b.updated === "") return -1;
    return a.updated < b.updated ? 1 : -1;
  }
  return a.title.localeCompare(b.title);
}

/** In list order; notes that compare equal keep the order they came in. */
export function sortJournalNotes(notes: readonly JournalNote[]): JournalNote[] {
  return [...notes].sort(compareJournalNotes);
}

/** Where a note goes in a list in order: after every note that does not come after it. */
function insertionPoint(sorted: readonly JournalNote[], note: JournalNote, compare: (a: JournalNote, b: JournalNote) => number): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (compare(sorted[mid], note) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The list in order with the note put in (in place of a note at the same path): the list of
 * a view that has just written it, before the next listing.
 */
export function withJournalNote(sorted: readonly JournalNote[], note: JournalNote): JournalNote[] {
  const out = sorted.filter((n) => n.path !== note.path);
  out.splice(insertionPoint(out, note, compareJournalNotes), 0, note);
  return out;
}

function cleanRoot(root: string): string {
  const r = root.replace(/\/+$/, "");
  return r === "" && root.startsWith("/") ? "/" : r;
}

function prefixOf(root: string): string {
  const r = cleanRoot(root);
  return r === "/" ? "/" : `${r}/`;
}

/** The journal notes among the notes under the root (others are left out), unsorted. */
export function journalNotesUnder(root: string, notes: readonly StoredNote[]): JournalNote[] {
  const prefix = prefixOf(root);
  const out: JournalNote[] = [];
  for (const note of notes) {
    if (!note.path.startsWith(prefix)) continue;
    const journal = toJournalNote(note.path, note.path.slice(prefix.length), note.content);
    if (journal) out.push(journal);
  }
  return out;
}

// ---- where notes live -----------------------------------------------------------------------

export type NoteStoreMode = "files" | "browser";
let modeOverride: NoteStoreMode | null = null;

/**
 * Chooses where the note store works (tests); null goes back to the default: the files
 * inside the desktop shell or when a file service was installed, else the browser store.
 */
export function setNoteStoreMode(mode: NoteStoreMode | null): void {
  modeOverride = mode;
}

export function noteStoreMode(): NoteStoreMode {
  if (modeOverride) return modeOverride;
  return hostInDesktopShell() || notebookFsInstalled() ? "files" : "browser";
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function readJsonArray(key: string): unknown[] {
  try {
    const raw = storage()?.getItem(key);
    if (raw == null) return [];
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function writeJson(key: string, value: unknown): void {
  try {
    storage()?.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or unavailable: the browser-only store keeps what it had.
  }
}

export function loadStoredNotes(): StoredNote[] {
  const out: StoredNote[] = [];
  for (const item of readJsonArray(storedNotesKey)) {
    if (item && typeof item === "object") {
      const { path, content } = item as Record<string, unknown>;
      if (typeof path === "string" && typeof content === "string") out.push({ path, content });
    }
  }
  return out;
}

export function saveStoredNotes(notes: readonly StoredNote[]): void {
  writeJson(
    storedNotesKey,
    notes.map((n) => ({ path: n.path, content: n.content })),
  );
}

export function loadStoredFolders(): string[] {
  return readJsonArray(storedFoldersKey).filter((f): f is string => typeof f === "string");
}

function saveStoredFolders(folders: readonly string[]): void {
  writeJson(storedFoldersKey, [...folders]);
}

// ---- the note store -------------------------------------------------------------------------

/**
 * The shared notebook snapshot refreshed for the root by a refresh started now (or joined
 * in the same turn of the page's code), so that it sees whatever a new notebook version
 * announced: only the notes changed since its last refresh are read.
 */
export async function refreshedSnapshot(root: string): Promise<NotebookSnapshot> {
  const snapshot = notebookSnapshot();
  await snapshot.refresh(root);
  return snapshot;
}

/**
 * Every note of the root with its text, from the notebook snapshot; an unreadable note is
 * left out. The browser store gives every note it holds.
 */
export async function loadNotebookFiles(root: string): Promise<StoredNote[]> {
  if (!root) return [];
  if (noteStoreMode() === "browser") return loadStoredNotes();
  const clean = cleanRoot(root);
  const snapshot = await refreshedSnapshot(clean);
  return snapshot.readable(clean).map((note) => ({ path: note.path, content: note.text }));
}

/** The journal note of each state of a note the snapshot holds, with the root prefix it was made for. */
const journalOfNote = new WeakMap<SnapshotNote, { prefix: string; note: JournalNote | null }>();

/** The last list answered per snapshot and root prefix, which the next listing starts from. */
const lastLists = new WeakMap<NotebookSnapshot, Map<string, JournalNote[]>>();

/** The work of the listings (tests count it): journal notes made from a note's text, notes put in order. */
export const journalListWork = { made: 0, ordered: 0 };

/** Up to this many notes new to a list are put into the last one; more are sorted afresh. */
const insertedAtMost = 64;

/**
 * The journal notes in list order, from the notes in scan order and the last list of the
 * same notes: unchanged notes keep their places and only the new ones are put in, where a
 * stable sort of the scan order would put them (notes that compare equal in scan order).
 * The last list itself when nothing changed.
 */
function orderedList(inScanOrder: readonly JournalNote[], last: readonly JournalNote[] | undefined): JournalNote[] {
  const lastSet = new Set(last ?? []);
  const added = inScanOrder.filter((n) => !lastSet.has(n));
  if (last && added.length === 0 && inScanOrder.length === last.length) return last as JournalNote[];
  if (!last || added.length > insertedAtMost) {
    journalListWork.ordered += inScanOrder.length;
    return sortJournalNotes(inScanOrder);
  }
  const position = new Map<JournalNote, number>();
  inScanOrder.forEach((n, i) => position.set(n, i));
  const compare = (a: JournalNote, b: JournalNote) => compareJournalNotes(a, b) || position.get(a)! - position.get(b)!;
  const out = last.filter((n) => position.has(n));
  for (const note of added) {
    out.splice(insertionPoint(out, note, compare), 0, note);
    journalListWork.ordered++;
  }
  return out;
}

export async function listJournalNotes(root: string): Promise<JournalNote[]> {
  if (!root) return [];
  if (noteStoreMode() === "browser") return sortJournalNotes(journalNotesUnder(root, loadStoredNotes()));
  const clean = cleanRoot(root);
  const prefix = prefixOf(root);
  const snapshot = await refreshedSnapshot(clean);
  const out: JournalNote[] = [];
  for (const note of snapshot.readable(clean)) {
    let made = journalOfNote.get(note);
    if (!made || made.prefix !== prefix) {
      // The index parsed the frontmatter of the state it holds.
      const indexed = snapshot.index.entries.get(note.path);
      const known = indexed && indexed.text === note.text ? indexed.meta : undefined;
      made = {
        prefix,
        note: note.path.startsWith(prefix) ? toJournalNote(note.path, note.path.slice(prefix.length), note.text, known) : null,
      };
      journalOfNote.set(note, made);
      journalListWork.made++;
    }
    if (made.note) out.push(made.note);
  }
  let lists = lastLists.get(snapshot);
  if (!lists) lastLists.set(snapshot, (lists = new Map()));
  const list = orderedList(out, lists.get(prefix));
  lists.set(prefix, list);
  return list;
}

function storeInBrowser(fullPath: string, text: string): void {
  const notes = loadStoredNotes().filter((n) => n.path !== fullPath);
  notes.push({ path: fullPath, content: text });
  saveStoredNotes(notes);
}

/**
 * Writes a note only when its path is free; returns its full path, or null when a note
 * is already there (nothing is replaced).
 */
export async function storeNewNote(root: string, relativePath: string, text: string): Promise<string | null> {
  const full = `${prefixOf(root)}${relativePath}`;
  if (noteStoreMode() === "browser") {
    if (loadStoredNotes().some((n) => n.path === full)) return null;
    storeInBrowser(full, text);
    return full;
  }
  const wrote = await writeNoteIfMissing(cleanRoot(root), relativePath, text);
  return wrote ? `${prefixOf(root)}${relativePath.trim()}` : null;
}

// ---- folders --------------------------------------------------------------------------------

export function isUserFolder(relativePath: string): boolean {
  const first = relativePath.split("/")[0];
  return first !== "" && !mindFolders.includes(first);
}

/** The user's own folders under the root, relative, a folder before its sub-folders. */
export async function listUserFolders(root: string): Promise<string[]> {
  if (!root) return [];
  let folders: string[];
  if (noteStoreMode() === "browser") {
    folders = loadStoredFolders();
  } else {
    const prefix = prefixOf(root);
    folders = (await listFolders(cleanRoot(root))).map((f) => (f.startsWith(prefix) ? f.slice(prefix.length) : f));
  }
  return folders.filter(isUserFolder);
}

/** A folder under the root that the last scan could not read: relative, with the reason in plain words. */
export interface UnreadableJournalFolder {
  folder: string;
  reason: string;
}

/**
 * The folders under the root that the notebook snapshot's last refresh could not read
 * (call it after a listing, which refreshes the snapshot). Their notes are not known, so
 * they are no empty folders.
 */
export function unreadableJournalFolders(root: string): UnreadableJournalFolder[] {
  if (!root || noteStoreMode() === "browser") return [];
  const clean = cleanRoot(root);
  const prefix = prefixOf(root);
  return notebookSnapshot()
    .unreadableOf(clean)
    .map((e) => ({ folder: e.path === clean ? "" : e.path.startsWith(prefix) ? e.path.slice(prefix.length) : e.path, reason: plainReason(e.error) }));
}

/** The same folders as full paths, the root itself included when it could not be read. */
export function unreadableFolderPaths(root: string): string[] {
  if (!root || noteStoreMode() === "browser") return [];
  return notebookSnapshot()
    .unreadableOf(cleanRoot(root))
    .map((e) => e.path);
}

/**
 * Why a folder could not be read, in plain words, from the file service's sentence
 * ("Could not read the folder …: Permission denied.").
 */
export function plainReason(error: string): string {
  const cut = error.lastIndexOf(": ");
  const cause = (cut < 0 ? error : error.slice(cut + 2)).replace(/\.$/, "").trim();
  const known: Record<string, string> = {
    "permission denied": "you don't have permission to open it",
    "operation not permitted": "you don't have permission to open it",
    "too many levels of symbolic links": "it leads through too many links",
    "input/output error": "the disk reported an error",
    "no such file or directory": "it is no longer there",
  };
  return known[cause.toLowerCase()] ?? (cause === "" ? "it could not be opened" : cause.charAt(0).toLowerCase() + cause.slice(1));
}

/** Makes a folder (and its missing parents) under the root. */
export async function createNotebookFolder(root: string, relativePath: string): Promise<void> {
  if (!root || !relativePath) return;
  if (noteStoreMode() === "browser") {
    const folders = loadStoredFolders();
    if (!folders.includes(relativePath)) saveStoredFolders([...folders, relativePath]);
    return;
  }
  // The folder path goes through the same checks as a note path, so that it stays
  // inside the notebook.
  await withNoteAt(cleanRoot(root), relativePath, (full) => notebookFs().mkdir(full));
}

export function takenMessage(relativePath: string): string {
  return `There is already a note called “${relativePath}” there.`;
}

export const vanishedNoteMessage = "That note is no longer in your notebook.";

function parentOf(fullPath: string): string {
  const i = fullPath.lastIndexOf("/");
  return i <= 0 ? "/" : fullPath.slice(0, i);
}

/**
 * Moves a note to a path relative to the root and returns its new full path. Never
 * replaces a note at the target: the move fails with a message naming it instead.
 */
export async function moveNote(root: string, notePath: string, relativeTarget: string): Promise<string> {
  const target = `${prefixOf(root)}${relativeTarget}`;
  if (target === notePath) return notePath;
  if (noteStoreMode() === "browser") {
    const notes = loadStoredNotes();
    if (notes.some((n) => n.path === target)) throw new Error(takenMessage(relativeTarget));
    const at = notes.findIndex((n) => n.path === notePath);
    if (at < 0) throw new Error(vanishedNoteMessage);
    notes[at] = { path: target, content: notes[at].content };
    saveStoredNotes(notes);
    return target;
  }
  const fs = notebookFs();
  // Inside the target's write queue, so that no note write of this application can
  // create the target between the test and the rename. The rename carries what was read of
  // the note, so that the host moves it only while it is still that and never over a note
  // another program made at the target meanwhile (a note that can't be read moves as it is).
  return withNoteAt(cleanRoot(root), relativeTarget, async (full) => {
    if (full === notePath) return notePath;
    const taken = () => new Error(takenMessage(relativeTarget.trim()));
    const readSource = async (): Promise<NoteState | null> => {
      const read = await readForEdit(notePath).catch(() => null);
      return read && read.text !== null ? read : null;
    };
    let source = await readSource();
    for (let tries = 1; ; tries++) {
      if (await fs.exists(full)) throw taken();
      try {
        // A folder that can't be made fails the move: the rename must not go anywhere else.
        await fs.mkdir(parentOf(full));
        await fs.rename(notePath, full, source?.expect);
        return full;
      } catch (err) {
        if (!isNoteChanged(err) || tries >= editTries) throw new Error(errorText(err));
      }
      source = await readSource();
    }
  });
}

/** The relative path of a note moved into a folder ("" for the root). */
export function movedNotePath(notePath: string, folder: string): string {
  const name = notePath.slice(notePath.lastIndexOf("/") + 1);
  return folder ? `${folder}/${name}` : name;
}

/** A folder name as typed, cleaned: no path or reserved characters, no dot-only pieces. */
export function sanitizeFolderName(name: string): string {
  return name
    .replace(/[/\\:*?<>|"]/g, " ")
    .split(/\s+/)
    .filter((piece) => piece !== "" && !/^\.+$/.test(piece))
    .join(" ");
}

// ---- the folder tree ------------------------------------------------------------------------

export function buildFolderTree(notes: readonly JournalNote[], extraFolders: readonly string[] = []): FolderNode {
  const rootNode: FolderNode = { path: "", name: "", folders: [], notes: [] };
  const nodes = new Map<string, FolderNode>([["", rootNode]]);
  const ensureFolderNode = (path: string): FolderNode => {
    const known = nodes.get(path);
    if (known) return known;
    const cut = path.lastIndexOf("/");
    const node: FolderNode = { path, name: path.slice(cut + 1), folders: [], notes: [] };
    nodes.set(path, node);
    ensureFolderNode(cut < 0 ? "" : path.slice(0, cut)).folders.push(node);
    return node;
  };
  for (const note of notes) ensureFolderNode(note.folder).notes.push(note);
  for (const folder of extraFolders) if (folder !== "") ensureFolderNode(folder);
  sortFolderTree(rootNode);
  return rootNode;
}

export function sortFolderTree(node: FolderNode): void {
  node.folders.sort((a, b) => a.name.localeCompare(b.name));
  for (const child of node.folders) sortFolderTree(child);
}

/** The node and all its descendants, pre-order. */
export function flattenFolders(node: FolderNode): FolderNode[] {
  return [node, ...node.folders.flatMap(flattenFolders)];
}

export function countNotesInTree(node: FolderNode): number {
  return node.folders.reduce((n, child) => n + countNotesInTree(child), node.notes.length);
}
