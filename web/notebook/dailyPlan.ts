// The daily plan note: its path under Journal/daily/, its exact text, reading it back,
// the chat context of a settled plan, loading the plan day's note and pairing its focus
// lines with the current tasks.
import { dayLabel, localDate, planDayKey } from "./dates";
import { writeAppLog } from "../services/appLog";
import { editNoteIn } from "./files";
import { errorText, notebookFs } from "./fs";
import {
  byteOrderMark,
  focusBucketLabels,
  frontmatterSpan,
  normalizeTaskText,
  parseFocusLine,
  toFocusItem,
  type SavedFocusItem,
  type Task,
} from "./grammar";
import { planRecordStore, type PlanRecord } from "./planRecord";
import { notebookSnapshot, withTexts } from "./snapshot";
import type { DailyPlan, FocusItem } from "./dailySetup";

export interface DailyPlanNote {
  /** The frontmatter `updated` value: the plan day. */
  day: string;
  dateLabel: string;
  focus: SavedFocusItem[];
  calendar: string[];
  signals: string[];
  summary: string;
}

export type DailyPlanSource = Pick<DailyPlan, "date" | "onYourPlate"> & {
  classify: { items: readonly FocusItem[] };
  calendar: { todayLines: readonly string[] };
  doctor: { signals: readonly { message: string }[] };
};

export const dailyPlanTitlePrefix = "# Daily Plan — ";

export function dailyPlanPath(day: string): string {
  return `Journal/daily/${day}.md`;
}

/** A picked task as a focus line: its text, " — " and the annotation joined with " · ". */
export function formatFocusLine(item: FocusItem): string {
  const fields = [focusBucketLabels[item.bucket], `~${item.minutes}m`, item.project || "general", ...item.flags];
  if (item.task.id) fields.push(`^${item.task.id}`);
  return `${item.task.text} — ${fields.join(" · ")}`;
}

/** The title's date label: the plan day's own, so a plan made before 04:00 is titled for the day it is filed under. */
function planDayLabel(day: string, fallback: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return fallback;
  // A date's label is the same wherever the clock is; making one costs a date formatter.
  if (lastLabel?.day !== day) lastLabel = { day, label: dayLabel(localDate(Number(m[1]), Number(m[2]) - 1, Number(m[3]))) };
  return lastLabel.label;
}
let lastLabel: { day: string; label: string } | null = null;

/** The plan's own block: the title and its sections, as `formatDailyPlanNote` writes them after the frontmatter. */
function planBlockLines(plan: DailyPlanSource, day: string): string[] {
  const lines = [`${dailyPlanTitlePrefix}${planDayLabel(day, plan.date)}`];
  const items = plan.classify.items;
  if (items.length > 0) {
    lines.push("", "## Focus", "");
    items.forEach((item, i) => lines.push(`${i + 1}. ${formatFocusLine(item)}`));
  }
  const calendar = plan.calendar.todayLines;
  if (calendar.length > 0) {
    lines.push("", "## Calendar", "");
    for (const line of calendar) lines.push(`- ${line}`);
  }
  const signals = plan.doctor.signals;
  if (signals.length > 0) {
    lines.push("", "## Signals", "");
    for (const signal of signals) lines.push(`- ${signal.message}`);
  }
  lines.push("", "## Summary", "", plan.onYourPlate);
  // One line a line: a line end inside a value would break the block's form.
  return lines.map((line) => line.replace(/\r?\n|\r/g, " "));
}

function planFrontmatterLines(day: string): string[] {
  return ["type: daily", "status: active", `updated: ${day}`];
}

/** The plan day's note for a plan; `day` names the title and goes into the frontmatter `updated`. */
export function formatDailyPlanNote(plan: DailyPlanSource, day: string): string {
  return ["---", ...planFrontmatterLines(day), "---", "", ...planBlockLines(plan, day), ""].join("\n");
}

/** The plan's title line: "# Daily Plan — " and the date label. */
const planTitle = /^#\s+Daily Plan — (.+)$/;
/** A title as the plan writes it: its date label (a weekday, a month and a day) and nothing more. */
const exactPlanTitle = /^# Daily Plan — [A-Z][a-z]+, [A-Z][a-z]+ \d{1,2}$/;
const planSectionNames = ["focus", "calendar", "signals", "summary"] as const;
type PlanSectionName = (typeof planSectionNames)[number];

/** A fence that opens on this line (three or more backticks or tildes), or null. */
function fenceOpening(line: string): string | null {
  const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
  return m && !(m[1][0] === "`" && line.slice(m[0].length).includes("`")) ? m[1] : null;
}

function closesFence(line: string, fence: string): boolean {
  const m = /^ {0,3}(`{3,}|~{3,})\s*$/.exec(line);
  return !!m && m[1][0] === fence[0] && m[1].length >= fence.length;
}

/** For each line, whether it lies inside a fenced code block (its opening and closing lines included). */
function fencedLines(lines: readonly string[]): boolean[] {
  const out: boolean[] = [];
  let fence: string | null = null;
  for (const line of lines) {
    if (fence !== null) {
      out.push(true);
      if (closesFence(line, fence)) fence = null;
      continue;
    }
    fence = fenceOpening(line);
    out.push(fence !== null);
  }
  return out;
}

/** A daily plan note read back, or null when the text is not a daily note. */
export function parseDailyPlanNote(text: string): DailyPlanNote | null {
  const span = frontmatterSpan(text ?? "");
  if (!span) return null;
  let type = "";
  let day = "";
  let typeSeen = false;
  let daySeen = false;
  for (const line of span.lines) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    // The first line with the key: the one the plan writes (a later one is the user's).
    if (key === "type" && !typeSeen) [type, typeSeen] = [value, true];
    else if (key === "updated" && !daySeen) [day, daySeen] = [value, true];
  }
  if (type !== "daily") return null;

  const note: DailyPlanNote = { day, dateLabel: "", focus: [], calendar: [], signals: [], summary: "" };
  const lines = text.slice(span.end).split("\n").map((line) => line.trimEnd());
  const fenced = fencedLines(lines);
  // The plan's own block: its title (outside code blocks), then its sections in the order it
  // writes them, up to its summary line. A heading of the user's ends it, so a section of the
  // user's named like one of the plan's, or an older plan further down, is never read.
  const title = lines.findIndex((line, i) => !fenced[i] && planTitle.test(line));
  if (title < 0) return note;
  note.dateLabel = planTitle.exec(lines[title])![1].trim();
  let section: PlanSectionName | null = null;
  for (let i = title + 1; i < lines.length; i++) {
    const line = lines[i];
    if (fenced[i]) break;
    const heading = /^(#{1,2})\s+(.+)$/.exec(line);
    if (heading) {
      const name = heading[1] === "##" ? heading[2].trim().toLowerCase() : "";
      const at = (planSectionNames as readonly string[]).indexOf(name);
      if (at < 0 || (section !== null && at <= planSectionNames.indexOf(section))) break;
      section = name as PlanSectionName;
      continue;
    }
    if (line.trim() === "") continue;
    if (section === "focus") {
      const m = /^\d+\.\s+(.+)$/.exec(line);
      if (m) note.focus.push(toFocusItem(m[1].trim()));
    } else if (section === "calendar" || section === "signals") {
      const m = /^-\s+(.+)$/.exec(line);
      if (m) note[section].push(m[1].trim());
    } else if (section === "summary") {
      note.summary = line.trim();
      break;
    }
  }
  return note;
}

/** The chat context of a saved plan; empty when it has no focus items. */
export function dailyPlanContext(plan: Pick<DailyPlanNote, "focus" | "signals">): string {
  if (plan.focus.length === 0) return "";
  const items = plan.focus.map((item, i) => {
    const flags = item.flags.length > 0 ? `, ${item.flags.join("/")}` : "";
    return `${i + 1}. ${item.text} (${focusBucketLabels[item.bucket]}, ~${item.minutes}m${flags})`;
  });
  const lines = [`The user already ran their daily setup — this is today's committed plan. Focus: ${items.join("; ")}.`];
  if (plan.signals.length > 0) lines.push(`Noted during setup: ${plan.signals.join("; ")}.`);
  lines.push("Ground anything you say about today's priorities in this committed plan — don't re-derive a different list.");
  return lines.join("\n");
}

/** The plan day's note under the root, or null (no root, missing, unreadable, not a daily note). */
export async function loadDailyPlan(root: string | null | undefined, now: Date = new Date()): Promise<DailyPlanNote | null> {
  if (!root) return null;
  const path = `${root.replace(/\/+$/, "")}/${dailyPlanPath(planDayKey(now))}`;
  try {
    // Once the notebook snapshot holds the root, the note comes from it, brought up to date
    // (a change's refresh is joined rather than the note read once more) as soon as that
    // refresh has taken in the notes: the index taking them in after is not waited for.
    const snapshot = notebookSnapshot();
    if (snapshot.knows(root)) {
      await snapshot.currentTextsFacts(root);
      // Its kept text may not be in yet (the start's first screen): waited for, never guessed.
      const found = await withTexts(snapshot, () => {
        const listed = snapshot.note(path);
        return listed ? { plan: listed.text === null ? null : parseDailyPlanNote(listed.text) } : null;
      });
      if (found) return found.plan;
    }
    return parseDailyPlanNote(await notebookFs().readTextFile(path));
  } catch {
    return null;
  }
}

/** The saved focus items paired with their current tasks, in plan order, each key once. */
export function matchPlanToTasks<T extends Pick<Task, "text" | "id">>(
  items: readonly SavedFocusItem[],
  tasks: readonly T[],
): { task: T; item: SavedFocusItem }[] {
  const byId = new Map<string, T>();
  const byText = new Map<string, T>();
  for (const task of tasks) {
    if (task.id && !byId.has(task.id)) byId.set(task.id, task);
    const key = normalizeTaskText(task.text);
    if (!byText.has(key)) byText.set(key, task);
  }
  const seen = new Set<string>();
  const out: { task: T; item: SavedFocusItem }[] = [];
  for (const item of items) {
    const text = normalizeTaskText(item.text);
    const key = item.id ? `id:${item.id}` : `text:${text}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const task = (item.id ? byId.get(item.id) : undefined) ?? byText.get(text);
    if (task) out.push({ task, item });
  }
  return out;
}

// ---- writing --------------------------------------------------------------------------------------

/** One line of a note: its text and its own line end ("\r\n", "\n", or "" for a last line without one). */
interface NoteLine {
  text: string;
  eol: string;
}

function splitLines(text: string): NoteLine[] {
  const out: NoteLine[] = [];
  let at = 0;
  while (at < text.length) {
    const nl = text.indexOf("\n", at);
    if (nl < 0) {
      out.push({ text: text.slice(at), eol: "" });
      break;
    }
    const cr = nl > at && text[nl - 1] === "\r";
    out.push({ text: text.slice(at, cr ? nl - 1 : nl), eol: cr ? "\r\n" : "\n" });
    at = nl + 1;
  }
  return out;
}

const joinLines = (lines: readonly NoteLine[]): string => lines.map((l) => l.text + l.eol).join("");

/** The line end of each line as a letter, "r" for "\r\n" and "n" for "\n"; a last line without one has the note's. */
function endLetters(lines: readonly NoteLine[], eol: string): string {
  let out = "";
  for (const l of lines) out += (l.eol || eol) === "\r\n" ? "r" : "n";
  return out;
}

/** The note's line end: that of its first line, else "\n". */
function lineEndOf(text: string): string {
  const nl = text.indexOf("\n");
  return nl > 0 && text[nl - 1] === "\r" ? "\r\n" : "\n";
}

const frontmatterKeyOf = (line: string): string | null => {
  const colon = line.indexOf(":");
  return colon < 0 ? null : line.slice(0, colon).trim();
};

/**
 * The note's frontmatter lines with the plan's keys holding the plan's values. The first line
 * with the key (where the plan writes it, and what the plan's reader takes) is set, and only
 * when its value differs: a key the user wrote again below stays as they wrote it. A key the
 * note lacks goes after the plan key before it. Every other line stays as it is.
 */
function mergedFrontmatter(own: readonly NoteLine[], plan: readonly string[], eol: string): NoteLine[] {
  const out = own.map((l) => ({ ...l }));
  let after = -1;
  for (const planLine of plan) {
    const key = frontmatterKeyOf(planLine)!;
    const value = planLine.slice(planLine.indexOf(":") + 1).trim();
    const at = out.findIndex((l) => frontmatterKeyOf(l.text) === key);
    if (at < 0) {
      out.splice(after + 1, 0, { text: planLine, eol });
      after += 1;
      continue;
    }
    const line = out[at].text;
    if (line.slice(line.indexOf(":") + 1).trim() !== value) out[at] = { text: planLine, eol: out[at].eol || eol };
    after = Math.max(after, at);
  }
  return out;
}

const isBlank = (line: string) => line.trim() === "";
const planHeadings: Readonly<Record<PlanSectionName, string>> = {
  focus: "## Focus",
  calendar: "## Calendar",
  signals: "## Signals",
  summary: "## Summary",
};

/** A focus line exactly as the plan writes its `n`th pick. */
function isWrittenFocusLine(line: string, n: number): boolean {
  const m = /^(\d+)\. (.+)$/.exec(line);
  if (!m || Number(m[1]) !== n) return false;
  const item = parseFocusLine(m[2]);
  if (!item) return false;
  const fields = [focusBucketLabels[item.bucket], `~${item.minutes}m`, item.project || "general", ...item.flags];
  if (item.id) fields.push(`^${item.id}`);
  return `${item.text} — ${fields.join(" · ")}` === m[2];
}

/** A line as the plan writes it in a section: the `n`th pick, a bullet, or the summary with its open-task count. */
function writtenItem(name: PlanSectionName, line: string, n: number): boolean {
  if (name === "focus") return isWrittenFocusLine(line, n);
  if (name === "summary") return /^\d+ open tasks?\b/.test(line) && line === line.trim();
  return /^- (?!\[[ xX~]\] )\S/.test(line) && line === line.trimEnd();
}

/**
 * Without a record of this device: the lines of a plan block (from its title on) that read
 * back and format to exactly the text the plan writes, skipping lines that don't fit (the
 * user's, typed into it). Empty unless the block runs in the plan's form up to its summary line.
 */
function recognisedBlock(lines: readonly string[], fenced: readonly boolean[], title: number, plainEnd: (i: number) => boolean): number[] {
  const own = [title];
  // The plan writes one blank line where it writes one, in the note's line end: of a run of
  // blank lines there, the first such is the plan's, the rest the user's.
  const nextText = (i: number) => {
    let j = i + 1;
    while (j < lines.length && lines[j] === "") j++;
    return lines[j] ?? "";
  };
  // What may come next: "start" a blank before a section, "heading", "gap" the blank under
  // it, "item" the section's first line, "more" a further line or the next section's blank.
  let state: "start" | "heading" | "gap" | "item" | "more" = "start";
  let section = -1;
  let picks = 0;
  for (let i = title + 1; i < lines.length && i < title + 500; i++) {
    const line = lines[i];
    if (fenced[i] || /^#\s/.test(line)) break;
    const name = planSectionNames[section] as PlanSectionName | undefined;
    const level = /^(#{2,6})\s/.exec(line)?.[1].length ?? 0;
    if (level >= 3) {
      // A heading of the user's below one of the plan's: what follows is theirs until a plan heading.
      if (state === "item" || state === "more") state = "start";
      continue;
    }
    let fits = false;
    if ((state === "start" || state === "more") && line === "" && plainEnd(i)) {
      // The blank the plan writes above its next heading; another is the user's.
      const next = planSectionNames.findIndex((n) => planHeadings[n] === nextText(i));
      if (next > section) {
        fits = true;
        state = "heading";
      }
    } else if (state === "heading") {
      const at = planSectionNames.findIndex((n) => planHeadings[n] === line);
      if (at > section) {
        fits = true;
        section = at;
        state = "gap";
      }
    } else if (state === "gap" && line === "" && plainEnd(i)) {
      // The blank above the section's first line; another is the user's.
      if (name && writtenItem(name, nextText(i), picks + 1)) {
        fits = true;
        state = "item";
      }
    } else if ((state === "item" || state === "more") && name && writtenItem(name, line, picks + 1) && plainEnd(i)) {
      if (name === "summary") {
        own.push(i);
        return own;
      }
      if (name === "focus") picks++;
      fits = true;
      state = "more";
    }
    // The plan writes its lines in the note's line end: a line in another is the user's.
    if (fits && !plainEnd(i)) fits = false;
    // A second-level heading that is not the plan's next section ends the block.
    if (!fits && level === 2) break;
    if (fits) own.push(i);
  }
  return [];
}

/** A line's fingerprint in this device's record: "" for an empty line, else a 53-bit hash of its text. */
export function lineFingerprint(line: string): string {
  if (line === "") return "";
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < line.length; i++) {
    const c = line.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return (4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36);
}

/** How many lines may have been typed or removed between two writes for the record to be followed. */
const recordEditLimit = 1000;

/**
 * For each item of `a`, the item of `b` it stays as in a shortest edit from `a` to `b` (lines
 * removed and added, none moved), or -1 when it was removed; null when more than `limit` edits
 * part them.
 */
function keptItems(a: readonly string[], b: readonly string[], limit: number): Int32Array | null {
  const out = new Int32Array(a.length).fill(-1);
  let pre = 0;
  while (pre < a.length && pre < b.length && a[pre] === b[pre]) out[pre] = pre++;
  let suf = 0;
  while (suf < a.length - pre && suf < b.length - pre && a[a.length - 1 - suf] === b[b.length - 1 - suf]) {
    suf++;
    out[a.length - suf] = b.length - suf;
  }
  const n = a.length - pre - suf;
  const m = b.length - pre - suf;
  const same = (x: number, y: number) => a[pre + x] === b[pre + y];
  // The greedy walk over diagonals: `v[k]` is how far into `a` the furthest path with d edits
  // reaches on diagonal k (x - y = k); each step's values are kept to walk back.
  const max = n + m;
  const v = new Int32Array(2 * max + 3);
  const mid = max + 1;
  const steps: Int32Array[] = [];
  let edits = -1;
  for (let d = 0; d <= max && d <= limit && edits < 0; d++) {
    for (let k = -d; k <= d; k += 2) {
      const down = k === -d || (k !== d && v[mid + k - 1] < v[mid + k + 1]);
      let x = down ? v[mid + k + 1] : v[mid + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && same(x, y)) {
        x++;
        y++;
      }
      v[mid + k] = x;
      if (x >= n && y >= m) edits = d;
    }
    steps.push(v.slice(mid - d, mid + d + 1));
  }
  if (edits < 0) return null;
  let x = n;
  let y = m;
  for (let d = edits; d > 0; d--) {
    const prev = steps[d - 1];
    const at = (k: number) => prev[k + d - 1];
    const k = x - y;
    const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
    const prevK = down ? k + 1 : k - 1;
    const prevX = at(prevK);
    const prevY = prevX - prevK;
    const [startX, startY] = down ? [prevX, prevY + 1] : [prevX + 1, prevY];
    while (x > startX && y > startY) {
      x--;
      y--;
      out[pre + x] = pre + y;
    }
    x = prevX;
    y = prevY;
  }
  while (x > 0 && y > 0) {
    x--;
    y--;
    out[pre + x] = pre + y;
  }
  return out;
}

/**
 * With this device's record of its last write to the note: the lines of the note (all of them,
 * from the first after a byte-order mark) that are the lines it wrote, left as they were. The
 * note as it was then and as it is now are laid side by side (the lines of text kept in a
 * shortest edit between them), so each line is known by its place: a line of the user's with
 * the same text as one of the plan's, an older plan's title say, stays the user's, and a line
 * the user changed is theirs. A blank line of the plan's counts only right beside a line of the
 * plan's it stood beside, so the user's blank lines are never taken. Null when the record does
 * not describe the note (most of its lines gone: another device's plan has been written over
 * it since, or too much changed to follow).
 */
function recordedLines(note: readonly string[], noteEnds: string, record: PlanRecord): number[] | null {
  const { lines, from, shape } = record;
  if (from < 0 || from + lines.length > shape.length) return null;
  if (lines.some((line, k) => shape[from + k] !== lineFingerprint(line))) return null;
  // A line is known by its text and, where the record keeps them, its line end.
  const ends = record.ends;
  const sameEnd = (i: number, r: number) => ends === undefined || noteEnds[i] === ends[r];
  const then: number[] = [];
  shape.forEach((f, i) => f !== "" && then.push(i));
  const now: number[] = [];
  note.forEach((line, i) => line !== "" && now.push(i));
  const nowShape = now.map((i) => lineFingerprint(note[i]) + (ends === undefined ? "" : noteEnds[i]));
  const kept = keptItems(
    then.map((i) => shape[i] + (ends === undefined ? "" : ends[i])),
    nowShape,
    recordEditLimit,
  );
  if (!kept) return null;
  const placeOf = new Map<number, number>();
  then.forEach((i, t) => kept[t] >= 0 && placeOf.set(i, now[kept[t]]));
  const at = new Array<number>(lines.length).fill(-1);
  let textLines = 0;
  let found = 0;
  lines.forEach((line, k) => {
    if (line === "") return;
    textLines++;
    const i = placeOf.get(from + k);
    if (i !== undefined && note[i] === line && sameEnd(i, from + k)) {
      at[k] = i;
      found++;
    }
  });
  if (found * 2 < textLines) return null;
  const own = new Set(at.filter((i) => i >= 0));
  lines.forEach((line, k) => {
    if (line !== "") return;
    for (const i of [k > 0 && at[k - 1] >= 0 ? at[k - 1] + 1 : -1, k + 1 < lines.length && at[k + 1] >= 0 ? at[k + 1] - 1 : -1]) {
      if (i >= 0 && i < note.length && note[i] === "" && sameEnd(i, from + k) && !own.has(i)) {
        own.add(i);
        at[k] = i;
        break;
      }
    }
  });
  return [...own].sort((x, y) => x - y);
}

/** Where a fence opens that is still open after the last of these lines, or -1. */
function openFenceStart(lines: readonly string[]): number {
  let fence: string | null = null;
  let at = -1;
  lines.forEach((line, i) => {
    if (fence !== null) {
      if (closesFence(line, fence)) fence = null;
    } else if ((fence = fenceOpening(line)) !== null) at = i;
  });
  return fence !== null ? at : -1;
}

/** What a plan write made of a note: the text, and the plan's own lines in it for this device's record. */
export interface PlanWrite {
  text: string;
  lines: string[];
  /** What this device keeps of the write, for the next one. */
  record: PlanRecord;
}

/**
 * The new plan in place of the lines an earlier plan wrote into the note: those this device
 * recorded of its last write (`record`), found by their place in the note, or, without a
 * record, a plan block in the plan's exact form. Every other line is the user's and stays, in
 * order, with its bytes, its line end and its blank lines; lines the user typed inside the old
 * block follow the new one. The new block goes where the old one began, unless a code block
 * the user left open or a title of the user's that a reader would take for the plan's stands
 * above it: then it goes first. The plan's frontmatter keys are set in the note's frontmatter;
 * a note without a closed block gets the plan's in front of its text. A leading byte-order
 * mark stays. Without a record, the title that filing completed tasks gives a new day note
 * ("# <day>") is taken for the plan's.
 */
export function writePlanInto(existing: string | null, planText: string, day?: string, record?: PlanRecord | null): PlanWrite {
  const planLines = planText.replace(/\n+$/, "").split("\n");
  const planFront = planLines.slice(1, planLines.indexOf("---", 1));
  const block = planLines.slice(planFront.length + 2).filter((l, i) => i > 0 || l !== "");
  const text = existing ?? "";
  const bom = text.startsWith(byteOrderMark) ? byteOrderMark : "";
  const eol = lineEndOf(text);
  const span = frontmatterSpan(text);
  const frontLines = span ? splitLines(text.slice(span.start, span.end)) : [];
  const closing = frontLines.length > 0 ? frontLines[frontLines.length - 1] : null;
  const head: NoteLine[] = [
    { text: span ? frontLines[0].text : "---", eol: span ? frontLines[0].eol : eol },
    ...mergedFrontmatter(span ? frontLines.slice(1, -1) : [], planFront, eol),
    { text: closing ? closing.text : "---", eol: closing?.eol || eol },
  ];
  const body = splitLines(text.slice(span ? span.end : bom.length));
  const texts = body.map((l) => l.text);
  const fenced = fencedLines(texts);

  // With a record, its lines are the plan's and no others: a line of the note is never taken
  // for the plan's by its text alone. Of them, the plan keeps those still outside the user's
  // code blocks (a line the user fenced is their text now).
  const found = record ? recordedLines([...frontLines.map((l) => l.text), ...texts], endLetters([...frontLines, ...body], eol), record) : null;
  let own: number[] = [];
  if (found) {
    own = found.map((i) => i - frontLines.length).filter((i) => i >= 0 && !fenced[i]);
  } else {
    // Only a title in the plan's exact form and line end: one the user annotated is theirs.
    const plainEnd = (i: number) => body[i].eol === eol || body[i].eol === "";
    const title = texts.findIndex((line, i) => !fenced[i] && (line === block[0] || exactPlanTitle.test(line)) && plainEnd(i));
    own = title >= 0 ? recognisedBlock(texts, fenced, title, plainEnd) : [];
    if (own.length === 0 && day) {
      const dayTitle = texts.findIndex((line, i) => !fenced[i] && line === `# ${day}`);
      if (dayTitle >= 0) own = [dayTitle];
    }
  }

  const ownSet = new Set(own);
  const from = own.length > 0 ? own[0] : 0;
  const to = own.length > 0 ? own[own.length - 1] + 1 : 0;
  // Never into a code block the user left open above the plan, nor below a title of the user's
  // that the reader would take for the plan's: then the plan goes right above the first of
  // them, and every line of the user's stays in its order.
  const beforeTexts = texts.slice(0, from);
  const beforeFenced = fencedLines(beforeTexts);
  let split = beforeTexts.findIndex((line, i) => !beforeFenced[i] && planTitle.test(line.trimEnd()));
  const open = openFenceStart(beforeTexts);
  if (open >= 0 && (split < 0 || open < split)) split = open;
  if (split < 0) split = from;
  const before = body.slice(0, split);
  const rest = [...body.slice(split, from), ...body.slice(from, to).filter((_, i) => !ownSet.has(from + i)), ...body.slice(to)];
  const written = [...block];
  const previous = before.length > 0 ? before[before.length - 1].text : "---";
  if (!isBlank(previous)) written.unshift("");
  if (rest.length > 0 && !isBlank(rest[0].text)) written.push("");
  const lines: NoteLine[] = [
    ...head,
    ...before,
    ...written.map((line) => ({ text: line, eol })),
    ...rest,
  ];
  // A line before others always ends: the note's last line of text may have had none.
  for (let i = 0; i < lines.length - 1; i++) if (lines[i].eol === "") lines[i] = { ...lines[i], eol };
  if (rest.length === 0) lines[lines.length - 1] = { ...lines[lines.length - 1], eol };
  return {
    text: bom + joinLines(lines),
    lines: written,
    record: { lines: written, from: head.length + before.length, shape: lines.map((l) => lineFingerprint(l.text)), ends: endLetters(lines, eol) },
  };
}

/** The note text of `writePlanInto`, for callers that keep no record. */
export function replacePlanKeepingOwnLines(existing: string | null, planText: string, day?: string): string {
  if (existing === null || existing === "") return planText;
  return writePlanInto(existing, planText, day).text;
}

/**
 * Writes the plan as the note of `day` under the root, in place of the lines the last plan of
 * that day wrote and keeping every other line of the note. Read and write run in the note's
 * queue, so a concurrent inbox reconciliation is not undone; the lines written are kept in
 * this device's record for the next write.
 */
export async function writeDailyPlanNote(root: string, plan: DailyPlanSource, day: string): Promise<void> {
  const planText = formatDailyPlanNote(plan, day);
  const relative = dailyPlanPath(day);
  const recordKey = `${root.replace(/\/+$/, "")}/${relative}`;
  const records = planRecordStore();
  let wrote: PlanRecord | null = null;
  await editNoteIn(root, relative, async (existing) => {
    let record: PlanRecord | null = null;
    try {
      record = await records.read(recordKey);
    } catch {
      record = null;
    }
    const result = writePlanInto(existing, planText, day, record);
    wrote = result.record;
    return result.text;
  });
  if (wrote) {
    try {
      await records.write(recordKey, wrote);
    } catch (err) {
      // The store then holds no record of the note: the next write recognises the plan by its
      // form, never by an earlier write's record.
      writeAppLog("error", `The daily plan's record of ${relative} could not be saved (${errorText(err)}); the next plan write recognises the plan by its form.`);
    }
  }
}
