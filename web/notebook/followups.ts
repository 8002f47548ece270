// Follow-ups (notes that come due again on a cadence) and the habit streak.
import { addDays, toDateKey } from "./dates";
import { notebookFs } from "./fs";
import { checkWritePath, editNoteHeld, readForEdit, rootList, withNoteAt, type NoteState, type Roots } from "./files";
import { frontmatterSpan, stripFrontmatter } from "./grammar";
import { keptFactsOf, parseFollowupFrontmatter } from "./keptFacts";
import { runInSlices } from "./slices";
import { freshSnapshot, type NotebookSnapshot, type SnapshotNote } from "./snapshot";

export interface FollowUp {
  path: string;
  name: string;
  relativePath: string;
  title: string;
  cadence: string;
  cadenceDays: number;
  lastChecked: string;
  dueOn: string;
}

export const maxDueFollowups = 2;
export const habitLogPath = "Journal/orbel-habits.md";
const dayMs = 86_400_000;

export { parseFollowupFrontmatter };

/** Days of a cadence ("weekly", "monthly", "3d", "2 w", "1m"), or undefined. */
export function cadenceDays(cadence: string): number | undefined {
  const c = (cadence ?? "").trim().toLowerCase();
  if (c === "weekly") return 7;
  if (c === "monthly") return 30;
  const m = /^(\d+)\s*([dwm])$/.exec(c);
  if (!m) return undefined;
  const n = parseInt(m[1], 10);
  if (n < 1) return undefined;
  return n * (m[2] === "d" ? 1 : m[2] === "w" ? 7 : 30);
}

export function isValidDateKey(text: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? "");
  if (!m) return false;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

function utcDay(dateKey: string): number {
  return Date.UTC(Number(dateKey.slice(0, 4)), Number(dateKey.slice(5, 7)) - 1, Number(dateKey.slice(8, 10)));
}

/** A date key plus n days, counted in UTC. */
export function addDaysToDateKey(dateKey: string, days: number): string {
  return new Date(utcDay(dateKey) + days * dayMs).toISOString().slice(0, 10);
}

/** Whether frontmatter fields make a follow-up. */
function followupDays(fm: { type: string; cadence: string; lastChecked: string }): number | undefined {
  const days = cadenceDays(fm.cadence);
  return fm.type !== "followup" || days === undefined || !isValidDateKey(fm.lastChecked) ? undefined : days;
}

export function toFollowUp(text: string, relativePath: string, path: string = relativePath): FollowUp | undefined {
  const fm = parseFollowupFrontmatter(text);
  const days = followupDays(fm);
  if (days === undefined) return undefined;
  const name = relativePath.slice(relativePath.lastIndexOf("/") + 1);
  const heading = stripFrontmatter(text)
    .split("\n")
    .map((l) => /^#\s+(.+)$/.exec(l.endsWith("\r") ? l.slice(0, -1) : l))
    .find((m) => m !== null);
  let title = heading ? heading[1].trim() : "";
  if (!title) {
    title = name
      .replace(/\.md$/, "")
      .replace(/^followup-/, "")
      .replace(/[-_]/g, " ")
      .trim();
  }
  if (!title) title = name;
  return {
    path,
    name,
    relativePath,
    title,
    cadence: fm.cadence.trim(),
    cadenceDays: days,
    lastChecked: fm.lastChecked,
    dueOn: addDaysToDateKey(fm.lastChecked, days),
  };
}

/** The follow-ups of the snapshot's notes of the roots, in scan order. */
export function followupsOf(snapshot: NotebookSnapshot, roots: Roots): FollowUp[] {
  const out: FollowUp[] = [];
  for (const root of rootList(roots)) {
    for (const note of snapshot.readable(root)) {
      const followUp = followupOfNote(note, root);
      if (followUp) out.push({ ...followUp });
    }
  }
  return out;
}

/** Each note's follow-up as last found, per read of the note and the path it is taken under. */
const noteFollowups = new WeakMap<SnapshotNote, { relative: string; followUp: FollowUp | undefined }>();

function followupOfNote(note: SnapshotNote & { text: string }, root: string): FollowUp | undefined {
  const relative = note.path.startsWith(`${root}/`) ? note.path.slice(root.length + 1) : note.name;
  const known = noteFollowups.get(note);
  if (known && known.relative === relative) return known.followUp;
  // A note kept with its facts and no follow-up in them needs no look at its text.
  const facts = keptFactsOf(note);
  const followUp = facts && followupDays(facts.followup) === undefined ? undefined : toFollowUp(note.text, relative, note.path);
  noteFollowups.set(note, { relative, followUp });
  return followUp;
}

/** Steps that find the follow-up of every note of the roots, one note a step (`followupsOf` then takes them as found). */
function* followupSteps(snapshot: NotebookSnapshot, roots: Roots): Generator<void, void, void> {
  for (const root of rootList(roots)) {
    for (const note of snapshot.readable(root)) {
      followupOfNote(note, root);
      yield;
    }
  }
}

/** Finds the follow-ups of the snapshot's notes in slices that leave the page its input and frames. */
export function findFollowupsInSlices(snapshot: NotebookSnapshot, roots: Roots): Promise<void> {
  return runInSlices(followupSteps(snapshot, roots));
}

/** The follow-ups of all notes of all roots, in scan order. */
export async function loadFollowups(roots: Roots): Promise<FollowUp[]> {
  const snapshot = await freshSnapshot(roots);
  await findFollowupsInSlices(snapshot, roots);
  return followupsOf(snapshot, roots);
}

export function isFollowupDue(followUp: FollowUp, now: Date = new Date()): boolean {
  return toDateKey(now) >= followUp.dueOn;
}

/** The due follow-ups, earliest due first (then by path), at most `max`. */
export function dueFollowups(followUps: readonly FollowUp[], now: Date = new Date(), max = maxDueFollowups): FollowUp[] {
  return followUps
    .filter((f) => isFollowupDue(f, now))
    .sort((a, b) => (a.dueOn < b.dueOn ? -1 : a.dueOn > b.dueOn ? 1 : a.relativePath.localeCompare(b.relativePath)))
    .slice(0, max);
}

/** The text with its "last-checked" frontmatter line set to the date, or undefined. */
export function setLastChecked(text: string, date: string): string | undefined {
  // The block's lines are set in place; a byte-order mark before it and the body stay as they are.
  const span = frontmatterSpan(text);
  if (!span) return undefined;
  const lines = text.slice(span.start, span.end).split("\n");
  let found = false;
  for (let i = 0; i < lines.length && !found; i++) {
    const cr = lines[i].endsWith("\r");
    const line = cr ? lines[i].slice(0, -1) : lines[i];
    const hit = /^(\s*last-checked\s*:)(.*)$/i.exec(line);
    if (hit) {
      lines[i] = `${hit[1]} ${date}${cr ? "\r" : ""}`;
      found = true;
    }
  }
  if (!found) return undefined;
  return text.slice(0, span.start) + lines.join("\n") + text.slice(span.end);
}

/** Records a check-in today on the follow-up at `relativePath`; returns the path written. */
export async function checkInFollowup(roots: Roots, relativePath: string, now: Date = new Date()): Promise<string> {
  const rel = checkWritePath((relativePath ?? "").trim().replace(/^\/+/, ""));
  const date = toDateKey(now);
  for (const root of rootList(roots)) {
    const written = await withNoteAt(root, rel, async (full) => {
      let first: NoteState;
      try {
        first = await readForEdit(full);
      } catch {
        return undefined;
      }
      if (first.text === null) return undefined;
      await editNoteHeld(
        full,
        (text) => {
          const next = text === null ? undefined : setLastChecked(text, date);
          if (next === undefined) throw new Error(`No 'last-checked:' field in ${rel} — is it a follow-up note?`);
          return next;
        },
        { first, sameText: true },
      );
      return full;
    });
    if (written !== undefined) return written;
  }
  throw new Error(`Follow-up not found: ${rel}`);
}

/** The run of consecutive days, newest first, that ends today or yesterday. */
export function streakLength(dates: readonly string[], now: Date = new Date()): number {
  if (dates.length === 0) return 0;
  if (dates[0] !== toDateKey(now) && dates[0] !== toDateKey(addDays(now, -1))) return 0;
  let count = 1;
  for (let i = 1; i < dates.length; i++) {
    if (utcDay(dates[i - 1]) - utcDay(dates[i]) !== dayMs) break;
    count++;
  }
  return count;
}

/** The habit streak of the habit log; 0 when there is none or on any failure. */
export async function habitStreak(root: string, now: Date = new Date()): Promise<number> {
  try {
    const text = await notebookFs().readTextFile(`${root}/${habitLogPath}`);
    const dates = [...new Set(text.match(/\b\d{4}-\d{2}-\d{2}\b/g) ?? [])].sort().reverse();
    return streakLength(dates, now);
  } catch {
    return 0;
  }
}
