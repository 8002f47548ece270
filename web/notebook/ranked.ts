// Ranked views of the notebook: the best-scored notes, the best tasks of the best notes,
// the plain fallback context of a chat turn (all served from the notebook snapshot), and
// the read_note tool's guarded note read.
import { rootList, skippedFiles, skippedFolders, type NoteFile, type Roots } from "./files";
import { extractTasks, noteFileScore, stripFrontmatter, type NoteMeta, type Task } from "./grammar";
import type { ContextFile, NotebookContext } from "./notebookIndex";
import { freshFacts, freshSnapshot, snapshotMeta, withTexts, type NotebookSnapshot, type SnapshotNote, type UnreadableFolder } from "./snapshot";

export interface RankedNote extends NoteFile {
  content: string;
  meta: NoteMeta;
  score: number;
}

export const maxRankedNotes = 12;
export const maxTasks = 30;
export const fallbackNoteChars = 3000;
export const fallbackTotalChars = 24000;
export const maxNoteChars = 50000;
export const truncationNotice =
  "\n\n[… truncated — this note exceeds 50KB; the first 50,000 characters are shown. Ask the user, or read a more specific note, if you need the rest.]";

type ReadableNote = SnapshotNote & { text: string };

/** The notes by score, best first (their texts not read: a text kept as bytes is decoded only for a note that is used). */
function scoredNotes(notes: readonly ReadableNote[], now: Date = new Date()): { note: ReadableNote; meta: NoteMeta; score: number }[] {
  const out: { note: ReadableNote; meta: NoteMeta; score: number }[] = [];
  for (const note of notes) {
    const meta = snapshotMeta(note);
    const score = noteFileScore(meta, note.name, now);
    if (score < 0) continue;
    out.push({ note, meta, score });
  }
  return out.sort((a, b) => b.score - a.score);
}

const rankedNote = ({ note, meta, score }: { note: ReadableNote; meta: NoteMeta; score: number }): RankedNote => ({
  path: note.path,
  name: note.name,
  content: note.text,
  meta,
  score,
});

/** Up to 12 notes of the snapshot's roots, best first. */
export function rankedNotesOf(snapshot: NotebookSnapshot, roots: Roots, now: Date = new Date()): RankedNote[] {
  return scoredNotes(snapshot.readable(roots), now).slice(0, maxRankedNotes).map(rankedNote);
}

/**
 * Up to 30 tasks of the 12 best-scored notes of the snapshot's roots that hold a task of the
 * kind asked for (open or in progress; done ones too with `includeDone`), best first. Notes
 * without such a task take none of the 12 places.
 */
export function tasksOf(
  snapshot: NotebookSnapshot,
  roots: Roots,
  options: { includeDone?: boolean } = {},
  now: Date = new Date(),
): Task[] {
  return tasksOfScored(scoredNotes(snapshot.readable(roots), now), options, now);
}

function tasksOfScored(
  byScore: readonly { note: ReadableNote; meta: NoteMeta; score: number }[],
  options: { includeDone?: boolean },
  now: Date,
): Task[] {
  const wanted = (t: Task) => options.includeDone === true || t.status !== "done";
  const tasks: Task[] = [];
  let notes = 0;
  for (const scored of byScore) {
    if (notes >= maxRankedNotes) break;
    const note = rankedNote(scored);
    // A task line holds "[": a note without one needs no closer look.
    if (!note.content.includes("[")) continue;
    const own = extractTasks(note.content, note.meta, note.name, note.path, now).filter(wanted);
    if (own.length === 0) continue;
    notes++;
    tasks.push(...own);
  }
  tasks.sort((a, b) => b.score - a.score);
  return tasks.slice(0, maxTasks);
}

/** Up to 12 notes, best first, with the folders that could not be read. */
export async function loadRankedNotes(roots: Roots): Promise<{ notes: RankedNote[]; errors: string[]; unreadable: UnreadableFolder[] }> {
  // The first screen's list: its texts come from the first kept texts, or are waited for.
  const snapshot = await freshFacts(roots);
  const notes = await withTexts(snapshot, () => rankedNotesOf(snapshot, roots));
  return { notes, errors: snapshot.errorsOf(roots), unreadable: snapshot.unreadableOf(roots) };
}

/** Up to 30 tasks of the 12 best-scored notes that hold such tasks, best first, with the scan errors. */
export async function loadTasks(
  roots: Roots,
  options: { includeDone?: boolean } = {},
): Promise<{ tasks: Task[]; errors: string[]; unreadable: UnreadableFolder[] }> {
  const snapshot = await freshFacts(roots);
  const tasks = await withTexts(snapshot, () => tasksOf(snapshot, roots, options));
  return { tasks, errors: snapshot.errorsOf(roots), unreadable: snapshot.unreadableOf(roots) };
}

/**
 * What `loadTasks` and `loadRankedNotes` give, from one snapshot and one scoring of its
 * notes (the Today panel shows both): at 10,000 notes each pass over them costs a frame.
 */
export async function loadTasksAndRankedNotes(
  roots: Roots,
  options: { includeDone?: boolean } = {},
): Promise<{ tasks: Task[]; notes: RankedNote[]; errors: string[]; unreadable: UnreadableFolder[] }> {
  const snapshot = await freshFacts(roots);
  const { tasks, notes } = await withTexts(snapshot, () => {
    const now = new Date();
    const byScore = scoredNotes(snapshot.readable(roots), now);
    return { tasks: tasksOfScored(byScore, options, now), notes: byScore.slice(0, maxRankedNotes).map(rankedNote) };
  });
  return { tasks, notes, errors: snapshot.errorsOf(roots), unreadable: snapshot.unreadableOf(roots) };
}

/** The plain notebook context used when the search index has nothing to offer. */
export async function buildFallbackContext(roots: Roots): Promise<NotebookContext> {
  const notes = rankedNotesOf(await freshSnapshot(roots), roots);
  const sections: string[] = [];
  const files: ContextFile[] = [];
  let used = 0;
  for (const note of notes) {
    const slug = note.name.replace(/\.md$/, "");
    const { type, project, updated } = note.meta;
    const label = type ? ` [${type}${project ? ` · ${project}` : ""}${updated ? ` · ${updated}` : ""}]` : "";
    const section = `## ${slug}${label}\n\n${stripFrontmatter(note.content).slice(0, fallbackNoteChars)}`;
    if (used + section.length > fallbackTotalChars) break;
    sections.push(section);
    files.push({ slug, chars: section.length, type, project, updated });
    used += section.length;
  }
  if (sections.length === 0) return { text: "", files: [] };
  return { text: sections.join("\n\n---\n\n"), files };
}

// ---- read_note --------------------------------------------------------------------------------

export type NotePathCheck =
  | { ok: false; message: string }
  | { ok: true; clean: string; basename: string; exact: boolean };

export interface ReadNoteResult {
  displayPath: string;
  content: string;
  truncated: boolean;
}

export interface ReadNoteOperations {
  /** The canonical absolute path; fails when nothing exists there. */
  realpath(path: string): Promise<string>;
  readTextFile(path: string): Promise<string>;
}

export function checkNotePath(path: string | null | undefined): NotePathCheck {
  const p = (path ?? "").trim();
  const quoted = `"${p}"`;
  if (p === "") return { ok: false, message: "no path was given — pass a notebook-relative path like Profile/about.md." };
  if (p.includes("\\")) {
    return { ok: false, message: `${quoted} isn't a notebook path — use forward slashes, relative to the notebook root.` };
  }
  if (p.startsWith("/") || p.startsWith("~") || /^[A-Za-z]:/.test(p)) {
    return {
      ok: false,
      message: `${quoted} is an absolute path — read_note only reads notebook-relative paths like Profile/about.md.`,
    };
  }
  const segments = (p.startsWith("./") ? p.slice(2) : p).split("/").filter((s) => s !== "");
  if (segments.length === 0) return { ok: false, message: `${quoted} doesn't name a note.` };
  if (segments.some((s) => s === "." || s === "..")) {
    return { ok: false, message: `${quoted} walks outside the notebook — pass a plain relative path with no "..".` };
  }
  if (segments.slice(0, -1).some((s) => skippedFolders.includes(s))) {
    return { ok: false, message: `${quoted} is in a folder that isn't part of the notebook.` };
  }
  let last = segments[segments.length - 1];
  if (!last.endsWith(".md")) {
    if (/\.[^./]+$/.test(last)) {
      return { ok: false, message: `${quoted} isn't a markdown note — read_note only reads .md files.` };
    }
    last += ".md";
    segments[segments.length - 1] = last;
  }
  if (skippedFiles.includes(last)) return { ok: false, message: `"${last}" isn't a readable notebook note.` };
  return { ok: true, clean: segments.join("/"), basename: last, exact: segments.length > 1 };
}

export function stripTrailingSlashes(path: string): string {
  return path.replace(/[/\\]+$/, "");
}

export function toSlashPath(path: string): string {
  return stripTrailingSlashes(path.replace(/\\/g, "/"));
}

export function isInsideRoots(path: string, roots: readonly string[]): boolean {
  const p = toSlashPath(path);
  return roots.some((root) => {
    const r = toSlashPath(root);
    return p === r || p.startsWith(`${r}/`);
  });
}

export function displayPathFor(path: string, roots: Roots): string {
  for (const root of rootList(roots)) {
    const prefix = `${stripTrailingSlashes(root)}/`;
    if (path.startsWith(prefix)) return path.slice(prefix.length);
  }
  const slash = path.lastIndexOf("/");
  return slash < 0 ? path : path.slice(slash + 1);
}

async function succeeds(op: () => Promise<unknown>): Promise<boolean> {
  try {
    await op();
    return true;
  } catch {
    return false;
  }
}

/** The read_note tool: reads one note after checking that it stays inside the notebook. */
export async function readNotebookNote(roots: Roots, path: string, ops: ReadNoteOperations): Promise<ReadNoteResult> {
  const check = checkNotePath(path);
  if (!check.ok) throw new Error(check.message);
  const { clean, basename, exact } = check;
  const list = rootList(roots);

  const canonicalRoots: string[] = [];
  for (const root of list) {
    try {
      canonicalRoots.push(stripTrailingSlashes(await ops.realpath(root)));
    } catch {
      // A root that can't be resolved isn't read from.
    }
  }
  if (canonicalRoots.length === 0) throw new Error("no notebook is configured to read from.");

  let chosen: string | undefined;
  if (exact) {
    for (const root of list) {
      const candidate = `${stripTrailingSlashes(root)}/${clean}`;
      if (await succeeds(() => ops.realpath(candidate))) {
        chosen = candidate;
        break;
      }
    }
    if (chosen === undefined) {
      throw new Error(
        `no note at "${clean}" in the notebook. Paths come from the notebook context — use one shown there, e.g. Profile/about.md.`,
      );
    }
  } else {
    const matches = (await freshSnapshot(list)).listed(list).filter((f) => f.name === basename);
    if (matches.length === 0) {
      throw new Error(`no note named "${basename}" in the notebook. Use a path from the notebook context.`);
    }
    if (matches.length > 1) {
      const shown = matches.map((f) => displayPathFor(f.path, list)).sort();
      throw new Error(
        `"${basename}" is ambiguous — ${matches.length} notes share that name: ${shown.join(", ")}. Call read_note again with the full path you want.`,
      );
    }
    chosen = matches[0].path;
  }

  let canonical: string;
  try {
    canonical = stripTrailingSlashes(await ops.realpath(chosen));
  } catch {
    throw new Error(`could not resolve "${clean}".`);
  }
  if (!isInsideRoots(canonical, canonicalRoots)) {
    throw new Error(`"${clean}" resolves to a file outside the notebook and can't be read.`);
  }
  const displayPath = displayPathFor(chosen, list);
  const content = await ops.readTextFile(canonical);
  if (content.length > maxNoteChars) {
    return { displayPath, content: content.slice(0, maxNoteChars) + truncationNotice, truncated: true };
  }
  return { displayPath, content, truncated: false };
}
