// Task edits in notebook files: capture into the inbox, check-off and reopen (by id, by
// text, anywhere), filing completed inbox tasks into daily notes, category tags and id
// stamping. Every edit reads and writes its note inside that note's queue.
import { toDateKey } from "./dates";
import { expectFor, notebookFs } from "./fs";
import { appendedText, editNoteHeld, namingNote, readForEdit, rootList, withNoteAt, type NoteState, type Roots } from "./files";
import {
  checkOffLine,
  cleanTaskText,
  completionDateOf,
  dueLabel,
  focusLineText,
  newTaskId,
  normalizeTaskText,
  taskIdOf,
  textLinesOf,
  uncheckLine,
  withoutCr,
} from "./grammar";
import { awaitsTaskId, keptFactsOf, needsTaskId } from "./keptFacts";
import { hasText } from "./keptText";
import { freshSnapshot, notebookSnapshot, ownTurnFrom, type SnapshotNote } from "./snapshot";
import { runInSlices } from "./slices";
import { withFileQueue } from "./writeQueue";

export const inboxPath = "Journal/inbox.md";
export const alreadyCheckedOffError = "task is already checked off";

export type CaptureStatus = "added" | "already-captured" | "already-done";

/**
 * No task matched: the line is not (or no longer) in the note. Any other failure of an edit
 * is the file service's own refusal or read error, whose text names the note.
 */
export class TaskNotFoundError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TaskNotFoundError";
  }
}

/** True when an edit failed only because no task matched (not because the note refused it). */
export function isTaskNotFound(err: unknown): boolean {
  return err instanceof TaskNotFoundError;
}

export interface CategoryAssignment {
  id: string;
  category: string;
}

const openLine = /^\s*-\s+\[[ ~]\]\s+(.+)$/;
const doneLineAnyCase = /^\s*-\s+\[x\]\s+(.+)$/i;
const openMarker = /- \[[ ~]\]/;
const sevenDaysMs = 604_800_000;

function taskKey(text: string): string {
  return normalizeTaskText(cleanTaskText(text));
}

function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** Captured text: every run of white space (line ends too) is one blank. */
export function collapseTaskText(text: string): string {
  return (text ?? "").replace(/\s+/g, " ").trim();
}

// ---- duplicate tests ----------------------------------------------------------------------

export function hasOpenTask(noteText: string, taskText: string): boolean {
  const key = taskKey(taskText);
  if (key === "") return false;
  const isText = textLinesOf(noteText);
  return noteText.split("\n").some((line, i) => {
    const m = openLine.exec(withoutCr(line));
    return m !== null && taskKey(m[1]) === key && isText(i);
  });
}

export function wasDoneRecently(noteText: string, taskText: string, now: Date = new Date()): boolean {
  const key = taskKey(taskText);
  if (key === "") return false;
  const isText = textLinesOf(noteText);
  return noteText.split("\n").some((raw, i) => {
    const line = withoutCr(raw);
    const m = doneLineAnyCase.exec(line);
    if (!m || taskKey(m[1]) !== key || !isText(i)) return false;
    const stamp = completionDateOf(line);
    if (stamp === undefined) return true;
    const at = Date.UTC(Number(stamp.slice(0, 4)), Number(stamp.slice(5, 7)) - 1, Number(stamp.slice(8, 10)));
    return now.getTime() - at <= sevenDaysMs;
  });
}

// ---- capture ------------------------------------------------------------------------------

function newInbox(firstLine: string): string {
  return ["---", "type: tracker", "project: inbox", `updated: ${toDateKey()}`, "---", "", "# Inbox", "", firstLine].join("\n") + "\n";
}

/** Captures a task into the inbox unless it is already there, open or recently done. */
export async function captureInboxTask(root: string, text: string, due?: string | null): Promise<CaptureStatus> {
  const collapsed = collapseTaskText(text);
  if (collapsed === "") throw new Error("The task has no text.");
  const label = due ? dueLabel(due) : undefined;
  const taskText = label ? `${collapsed} — ${label}` : collapsed;
  const line = `- [ ] ${taskText} ^${newTaskId()}`;
  return withNoteAt(root, inboxPath, async (full) => {
    let status: CaptureStatus = "added";
    await editNoteHeld(full, (inbox) => {
      status = "added";
      if (inbox === null || inbox === "") return newInbox(line);
      if (hasOpenTask(inbox, taskText)) status = "already-captured";
      else if (wasDoneRecently(inbox, taskText)) status = "already-done";
      return status === "added" ? appendedText(inbox, line) : null;
    });
    return status;
  });
}

// ---- check-off ----------------------------------------------------------------------------

function checkOffByText(text: string, query: string): string | undefined {
  const q = normalizeTaskText(query);
  if (q === "") return undefined;
  const lines = text.split("\n");
  const isText = textLinesOf(text);
  const keys = lines.map((raw) => {
    const m = openLine.exec(withoutCr(raw));
    return m ? taskKey(m[1]) : undefined;
  });
  let at = keys.findIndex((k, i) => k === q && isText(i));
  if (at < 0) {
    const candidates: number[] = [];
    lines.forEach((line, i) => {
      if (!openMarker.test(line) || !isText(i)) return;
      const key = keys[i];
      const fuzzy =
        normalizeTaskText(line).includes(q) || (key !== undefined && key !== "" && (key.startsWith(q) || q.startsWith(key)));
      if (fuzzy) candidates.push(i);
    });
    if (candidates.length !== 1) return undefined;
    at = candidates[0];
  }
  lines[at] = checkOffRaw(lines[at]);
  return lines.join("\n");
}

function checkOffRaw(raw: string): string {
  const cr = raw.endsWith("\r");
  const line = checkOffLine(cr ? raw.slice(0, -1) : raw, toDateKey());
  return cr ? `${line}\r` : line;
}

/** The text with the matching open task checked off, or undefined when none matches. */
export function checkOffInText(noteText: string, query: string, id?: string | null): string | undefined {
  if (id) {
    const lines = noteText.split("\n");
    const isText = textLinesOf(noteText);
    const at = lines.findIndex((line, i) => openMarker.test(line) && taskIdOf(withoutCr(line)) === id && isText(i));
    if (at >= 0) {
      lines[at] = checkOffRaw(lines[at]);
      return lines.join("\n");
    }
  }
  const q = query ?? "";
  const byText = checkOffByText(noteText, q);
  if (byText !== undefined) return byText;
  const q2 = focusLineText(q);
  return q2 !== q.trim() ? checkOffByText(noteText, q2) : undefined;
}

/**
 * Edits the note inside its queue (`editNoteHeld`); a note that is no longer there fails with
 * `missing` (no task can be found in it), as does one where `change` finds no task. Any
 * other read or write error goes on as it is.
 */
async function editExisting(fullPath: string, missing: string, change: (text: string) => string | undefined): Promise<void> {
  await withFileQueue(fullPath, () =>
    editNoteHeld(fullPath, (text) => {
      const changed = text === null ? undefined : change(text);
      if (changed === undefined) throw new TaskNotFoundError(missing);
      return changed;
    }),
  );
}

/** Checks off a task in one file; fails with the read or write error or "Task not found in …". */
export async function markTaskDoneAtPath(path: string, text: string, id?: string | null): Promise<void> {
  const missing = `Task not found in ${fileNameOf(path)}: "${text}"`;
  await editExisting(path, missing, (noteText) => checkOffInText(noteText, text, id));
}

/** Checks off a task in root + "/" + relativePath, after the write-path check. */
export async function markTaskDoneInFile(root: string, relativePath: string, text: string, id?: string | null): Promise<void> {
  // The check runs here; the edit itself takes the note's queue.
  const full = await withNoteAt(root, relativePath, async (p) => p);
  await markTaskDoneAtPath(full, text, id);
}

/**
 * Makes `change` in the first note of the roots, in scan order, where it changes anything,
 * and returns that note's path (null when none). The notes come from the notebook snapshot:
 * one whose text `change` leaves alone is passed over unread (and shown to `passed`); the
 * note to edit is written only while it is still as the snapshot saw it, else edited again
 * as it is now (see `editListed`). An unreadable or unwritable note is passed over; when
 * no other note takes the change, the refusal of the first note that held it is the
 * failure (the file service's text, which names the note).
 */
async function editFirstListed(
  roots: Roots,
  change: (text: string) => string | undefined,
  passed: (text: string) => void,
): Promise<string | null> {
  let refused: unknown = null;
  for (const root of rootList(roots)) {
    const snapshot = await freshSnapshot(root);
    for (const note of snapshot.listed(root)) {
      if (note.text !== null && change(note.text) === undefined) {
        passed(note.text);
        continue;
      }
      try {
        const done = await editListed(note, (noteText) => {
          const next = change(noteText);
          return { text: next ?? null, result: noteText };
        });
        if (done.wrote) return note.path;
        passed(done.result);
      } catch (err) {
        // Passed over; a note known to hold the change keeps its refusal for the answer.
        if (refused === null && note.text !== null) refused = err;
      }
    }
  }
  if (refused !== null) throw refused;
  return null;
}

/** Checks off the first matching open task in any note; returns the note's full path. */
export async function markTaskDoneAnywhere(roots: Roots, text: string, id?: string | null): Promise<string> {
  let doneRecently = false;
  const path = await editFirstListed(
    roots,
    (noteText) => checkOffInText(noteText, text, id),
    (noteText) => {
      if (!doneRecently && wasDoneRecently(noteText, text)) doneRecently = true;
    },
  );
  if (path !== null) return path;
  if (doneRecently) throw new TaskNotFoundError(alreadyCheckedOffError);
  throw new TaskNotFoundError(`no open task matching "${text}" anywhere in the notebook`);
}

// ---- reopen -------------------------------------------------------------------------------

function reopenInText(noteText: string, text: string, id?: string | null): string | undefined {
  const q = taskKey(text ?? "");
  const lines = noteText.split("\n");
  const isText = textLinesOf(noteText);
  const at = lines.findIndex((raw, i) => {
    const line = withoutCr(raw);
    const m = doneLineAnyCase.exec(line);
    if (!m) return false;
    return ((id ? taskIdOf(line) === id : false) || (q !== "" && taskKey(m[1]) === q)) && isText(i);
  });
  if (at < 0) return undefined;
  const cr = lines[at].endsWith("\r");
  lines[at] = uncheckLine(withoutCr(lines[at])) + (cr ? "\r" : "");
  return lines.join("\n");
}

/** Reopens a done task in one file; fails with the read or write error or "Completed task not found in …". */
export async function reopenTaskAtPath(path: string, text: string, id?: string | null): Promise<void> {
  const missing = `Completed task not found in ${fileNameOf(path)}: "${text}"`;
  await editExisting(path, missing, (noteText) => reopenInText(noteText, text, id));
}

/** Reopens the first matching done task in any note; returns the note's full path. */
export async function reopenTaskAnywhere(roots: Roots, text: string, id?: string | null): Promise<string> {
  const path = await editFirstListed(roots, (noteText) => reopenInText(noteText, text, id), () => undefined);
  if (path !== null) return path;
  throw new TaskNotFoundError(`no completed task matching "${text}" anywhere in the notebook`);
}

// ---- daily notes ----------------------------------------------------------------------------

/** Inserts lines at the end of a heading's section, adding the heading when it is missing. */
export function insertUnderHeading(noteText: string, heading: string, lines: readonly string[]): string {
  const all = noteText.split("\n");
  const wanted = heading.trim().toLowerCase();
  const at = all.findIndex((line) => line.trim().toLowerCase() === wanted);
  if (at < 0) return `${noteText.trimEnd()}\n\n${heading}\n\n${lines.join("\n")}\n`;
  let end = at + 1;
  while (end < all.length && !/^#{1,3}\s/.test(all[end])) end++;
  let insertAt = at + 1;
  for (let i = at + 1; i < end; i++) if (all[i].trim() !== "") insertAt = i + 1;
  all.splice(insertAt, 0, ...lines);
  return all.join("\n");
}

export function newDailyNote(date: string): string {
  return ["---", "type: daily", `updated: ${date}`, "---", "", `# ${date}`, ""].join("\n");
}

/**
 * Files the inbox's completed tasks (before `day`) under "## Done" of their daily notes. A
 * failed write fails it with a NoteWriteError naming the note.
 */
export async function reconcileInbox(root: string, day: string): Promise<{ moved: number }> {
  if (!root) return { moved: 0 };
  return namingNote(inboxPath, () => reconcileInboxOf(root, day));
}

/** True for a done line of the inbox (without its line end) that is filed away: done before `day`, or undated. */
function leavesInbox(line: string, day: string): boolean {
  if (!/^\s*-\s+\[x\]\s+\S/.test(line)) return false;
  const stamp = completionDateOf(line);
  return stamp === undefined || stamp < day;
}

async function reconcileInboxOf(root: string, day: string): Promise<{ moved: number }> {
  return withNoteAt(root, inboxPath, async (inboxFull) => {
    let first: NoteState;
    try {
      first = await readForEdit(inboxFull);
    } catch {
      return { moved: 0 };
    }
    if (first.text === null) return { moved: 0 };
    // The lines to file, by day, as the text the inbox edit below was made on holds them.
    let byDate = new Map<string, { line: string; id: string }[]>();
    // The new ids go into the inbox before anything is filed: should the inbox write at the
    // end fail, the next run finds each line already in its daily note by its id.
    const stamped = await editNoteHeld(
      inboxFull,
      (inbox) => {
        byDate = new Map();
        if (inbox === null) return null;
        let stampedAny = false;
        const lines = inbox.split("\n");
        const isText = textLinesOf(inbox);
        lines.forEach((raw, index) => {
          const line = withoutCr(raw);
          if (!leavesInbox(line, day) || !isText(index)) return;
          const date = completionDateOf(line) ?? day;
          let id = taskIdOf(line);
          let moved = line.trimEnd();
          if (id === undefined) {
            id = newTaskId();
            moved = `${moved} ^${id}`;
            // The inbox's line keeps the rest of its bytes: its trailing blanks and line end.
            lines[index] = withIdAdded(raw, id);
            stampedAny = true;
          }
          moved = moved.trim().replace(/^-\s+/, "- ");
          const group = byDate.get(date) ?? [];
          group.push({ line: moved, id });
          byDate.set(date, group);
        });
        return stampedAny ? lines.join("\n") : null;
      },
      { first },
    );
    if (byDate.size === 0) return { moved: 0 };

    const leaving = new Set<string>();
    let filed = 0;
    for (const [date, group] of byDate) {
      const dailyPath = `Journal/daily/${date}.md`;
      const written = await namingNote(dailyPath, () =>
        withNoteAt(root, dailyPath, async (dailyFull) => {
          let daily: NoteState;
          try {
            daily = await readForEdit(dailyFull);
          } catch {
            return false;
          }
          await editNoteHeld(
            dailyFull,
            (dailyText) => {
              const text = dailyText ?? newDailyNote(date);
              const fresh = group.filter((g) => !text.includes(`^${g.id}`)).map((g) => g.line);
              return fresh.length > 0 ? insertUnderHeading(text, "## Done", fresh) : null;
            },
            { first: daily },
          );
          return true;
        }),
      );
      if (written) {
        for (const g of group) leaving.add(g.id);
        filed += group.length;
      }
    }
    if (leaving.size > 0) {
      // The filed lines leave the inbox as it is now: lines typed into it meanwhile stay.
      await editNoteHeld(
        inboxFull,
        (inbox) => {
          if (inbox === null) return null;
          const lines = inbox.split("\n");
          const isText = textLinesOf(inbox);
          const kept = lines.filter((raw, i) => {
            const line = withoutCr(raw);
            const id = taskIdOf(line);
            return !(id !== undefined && leaving.has(id) && leavesInbox(line, day) && isText(i));
          });
          return kept.length === lines.length ? null : kept.join("\n");
        },
        { first: stamped.state },
      );
    }
    return { moved: filed };
  });
}

// ---- categories and ids ---------------------------------------------------------------------

const categoryName = /^[\w-]+$/;
const beforeStampAndId = /\s(✅\s\d{4}-\d{2}-\d{2}\s)?\^t-[a-z0-9]{6}\s*$/;

/**
 * The notes under `root`, in scan order, that the notebook snapshot shows may hold what
 * `wanted` looks for (and those it could not read); the rest need no read.
 */
async function notesWhere(
  root: string,
  wanted: (text: string) => boolean,
  known: (note: SnapshotNote) => boolean | undefined = () => undefined,
): Promise<SnapshotNote[]> {
  const snapshot = await freshSnapshot(root);
  const ours = await insideRoot(root);
  // The program's own housekeeping never writes through a link to a file outside the
  // notebook; the user's own edits of such a note go through as on any other.
  const picked = (note: SnapshotNote) => (note.target === undefined || ours(note.target)) && (!hasText(note) || (known(note) ?? wanted(note.text!)));
  const listed = snapshot.listed(root);
  if (listed.length < ownTurnFrom) return listed.filter(picked);
  // A big notebook's texts are tested in slices: at start (the id backfill) this is a look
  // at every line of every note.
  const out: SnapshotNote[] = [];
  await runInSlices(
    (function* () {
      for (const note of listed) {
        if (picked(note)) out.push(note);
        yield;
      }
    })(),
  );
  return out;
}

/** A test of whether a resolved path lies under the root, as written or with its links resolved. */
async function insideRoot(root: string): Promise<(path: string) => boolean> {
  const trim = (p: string) => p.replace(/\/+$/, "");
  const forms = [trim(root)];
  try {
    const canonical = trim(await notebookFs().canonicalize(root));
    if (!forms.includes(canonical)) forms.push(canonical);
  } catch {
    // The root as written is the only form.
  }
  return (path) => forms.some((r) => path === r || path.startsWith(`${r}/`));
}

/**
 * Edits a note as the snapshot has just shown it, with no read of its own: the write goes
 * through only while the note is still as the snapshot saw it (its stat, or the digest of
 * its text where the stat proves nothing: `expectFor`). Should the note have changed since,
 * it is read afresh and the edit made once more on what it holds now (`editNoteHeld`).
 * `edit` gives the new text (null: no write) and a result; it may run more than once, so it
 * keeps its effects to that; the result is the one of the text that stands.
 */
async function editListed<T>(note: SnapshotNote, edit: (text: string) => { text: string | null; result: T }): Promise<{ wrote: boolean; result: T }> {
  return withFileQueue(note.path, async () => {
    let result: T | undefined;
    const change = (text: string | null) => {
      if (text === null) throw new TaskNotFoundError(`${note.path} is no longer there`);
      const out = edit(text);
      result = out.result;
      return out.text;
    };
    let first: NoteState | undefined;
    if (note.text !== null && note.size >= 0) {
      // On a coarse clock a same-size change within the scan's tick keeps every part of the
      // stat: such a note is read again here.
      first = notebookSnapshot().unsettledNote(note.path)
        ? undefined
        : { text: note.text, expect: await expectFor(note.text, { size: note.size, mtime: note.mtime, ctime: note.ctime, ino: note.ino }) };
    }
    const done = await editNoteHeld(note.path, change, { first });
    return { wrote: done.wrote, result: result as T };
  });
}

const anyTaskLine = /^\s*-\s+\[[xX~\s]\]\s+\S/;

/** Writes "#cat/<category>" onto the lines of the given task ids; returns the lines tagged. */
export async function applyTaskCategories(root: string, assignments: readonly CategoryAssignment[]): Promise<number> {
  if (!root || assignments.length === 0) return 0;
  const pending = new Map<string, string>();
  for (const a of assignments) {
    // A category is one word of letters, digits, "_" and "-"; anything else would change
    // the line's structure.
    if (categoryName.test(a.category)) pending.set(a.id, a.category);
  }
  let count = 0;
  const ids = [...pending.keys()];
  for (const note of await notesWhere(root, (text) => text.includes("^t-") && ids.some((id) => text.includes(id)))) {
    if (pending.size === 0) break;
    try {
      const { result: done } = await editListed(note, (text) => {
        const found: string[] = [];
        if (!text.includes("^t-")) return { text: null, result: { tagged: 0, found } };
        let tagged = 0;
        const isText = textLinesOf(text);
        const lines = text.split("\n").map((raw, i) => {
          const cr = raw.endsWith("\r");
          const line = withoutCr(raw);
          // Only a task line takes the tag: a day plan's line naming the task's id is no task,
          // nor is a line in a code block or a comment.
          const id = anyTaskLine.test(line) && isText(i) ? taskIdOf(line) : undefined;
          if (id === undefined || !pending.has(id) || found.includes(id)) return raw;
          const category = pending.get(id)!;
          found.push(id);
          if (line.includes("#cat/")) return raw;
          const m = beforeStampAndId.exec(line);
          const end = m ? m.index : line.trimEnd().length;
          const next = `${line.slice(0, end)} #cat/${category}${line.slice(end)}`;
          tagged++;
          return cr ? `${next}\r` : next;
        });
        return { text: tagged > 0 ? lines.join("\n") : null, result: { tagged, found } };
      });
      for (const id of done.found) pending.delete(id);
      count += done.tagged;
    } catch {
      // An unreadable or unwritable note is passed over.
    }
  }
  return count;
}


/**
 * The line (its "\r" included) with " ^" and the id added after its text: whatever follows
 * the text, trailing blanks (a Markdown hard break) and the line end, stays as it was.
 */
function withIdAdded(raw: string, id: string): string {
  const line = withoutCr(raw);
  const end = line.trimEnd().length;
  return `${line.slice(0, end)} ^${id}${raw.slice(end)}`;
}

/** Gives open task lines without an id a fresh id, at most `limit` of them. */
export async function backfillTaskIds(root: string, limit = 200): Promise<number> {
  if (!root) return 0;
  let count = 0;
  // A note kept with its facts is known without its text.
  for (const note of await notesWhere(root, awaitsTaskId, (n) => keptFactsOf(n)?.awaitsId)) {
    if (count >= limit) break;
    try {
      const { result: stamped } = await editListed(note, (text) => {
        let stampedHere = 0;
        const isText = textLinesOf(text);
        const lines = text.split("\n").map((raw, i) => {
          if (count + stampedHere >= limit) return raw;
          if (!needsTaskId(withoutCr(raw)) || !isText(i)) return raw;
          stampedHere++;
          return withIdAdded(raw, newTaskId());
        });
        return { text: stampedHere === 0 ? null : lines.join("\n"), result: stampedHere };
      });
      count += stamped;
    } catch {
      // An unreadable or unwritable note is passed over (its ids don't count).
    }
  }
  return count;
}

