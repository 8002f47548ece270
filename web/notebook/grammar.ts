// The shared grammar of notes: frontmatter, task lines (state, markers, ids, stamps,
// due dates), task-text cleaning and de-duplication, note and task scores, and the
// focus lines of a daily plan.
import { localDate, planDayKey, toDateKey, weekdayName } from "./dates";

// ---- frontmatter ----------------------------------------------------------------------------

export interface NoteMeta {
  type: string;
  status: string;
  updated: string;
  project: string;
  tags: string[];
}

export function emptyNoteMeta(): NoteMeta {
  return { type: "", status: "", updated: "", project: "", tags: [] };
}

/** The byte-order mark an editor may put before a note's first line; readers skip it, writers keep it. */
export const byteOrderMark = "\uFEFF";

/** Where a note's text begins after a leading byte-order mark (1 with one, else 0). */
export function textStart(text: string): number {
  return text.charCodeAt(0) === 0xfeff ? 1 : 0;
}

/** A note's leading frontmatter block, as offsets into its text. */
export interface FrontmatterSpan {
  /** Where the opening "---" line begins: after a byte-order mark, else 0. */
  start: number;
  /** The lines between the opening and the closing line, split at "\n" ("\r" kept). */
  lines: string[];
  /** Where the body begins: past the closing line and its line end. */
  end: number;
}

/** A fence line: up to three blanks, then three or more backticks or tildes. */
const fenceLine = /^ {0,3}(`{3,}|~{3,})/;

/**
 * Whether a line begins the body, which a frontmatter block must close before: a heading, a
 * fence or a task line. (A line without ":" inside the block is passed over by the readers.)
 */
function beginsBody(line: string): boolean {
  return /^#{1,6}(\s|$)/.test(line) || fenceLine.test(line) || /^\s*-\s+\[[xX~\s]\]\s/.test(line);
}

/**
 * The frontmatter block at the start of a note (after a byte-order mark): a line "---", one or
 * more lines, and a line beginning with "---". A block that is never closed before the body
 * begins (a heading, a fence, a task line) is no block, so a "---" further down, in a code
 * block or as a rule under a heading, never closes it.
 */
export function frontmatterSpan(text: string): FrontmatterSpan | null {
  const start = textStart(text);
  if (!text.startsWith("---", start)) return null;
  let at = start + 3;
  if (text[at] === "\r") at++;
  if (text[at] !== "\n") return null;
  at++;
  const lines: string[] = [];
  while (at < text.length) {
    const nl = text.indexOf("\n", at);
    const lineEnd = nl < 0 ? text.length : nl;
    const line = text.slice(at, lineEnd);
    if (lines.length > 0 && line.startsWith("---")) return { start, lines, end: nl < 0 ? text.length : nl + 1 };
    if (line.startsWith("---") || beginsBody(line.replace(/\r$/, ""))) return null;
    lines.push(line);
    if (nl < 0) return null;
    at = nl + 1;
  }
  return null;
}

/** The note's body: the text after its frontmatter block (after a byte-order mark when it has none). */
export function frontmatterBody(text: string): string {
  const span = frontmatterSpan(text);
  return text.slice(span ? span.end : textStart(text));
}

function unquote(piece: string): string {
  let p = piece;
  if (p.startsWith('"') || p.startsWith("'")) p = p.slice(1);
  if (p.endsWith('"') || p.endsWith("'")) p = p.slice(0, -1);
  return p;
}

export function parseTagList(value: string): string[] {
  const inner = /\[([^\]]*)\]/.exec(value);
  const list = inner ? inner[1] : value;
  return list
    .split(",")
    .map((p) => unquote(p.trim()))
    .filter((p) => p !== "");
}

export function parseFrontmatter(text: string): NoteMeta {
  return frontmatterFields(frontmatterSpan(text));
}

/** The same as `parseFrontmatter`, from the note's frontmatter block as `frontmatterSpan` found it. */
export function frontmatterFields(span: FrontmatterSpan | null): NoteMeta {
  const meta = emptyNoteMeta();
  if (!span) return meta;
  for (const line of span.lines) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    if (key === "type" || key === "status" || key === "updated" || key === "project") meta[key] = value;
    else if (key === "tags") meta.tags = parseTagList(value);
  }
  return meta;
}

/** The body without its frontmatter block, trimmed. */
export function stripFrontmatter(text: string): string {
  return frontmatterBody(text).trim();
}

// ---- which lines are Markdown text ------------------------------------------------------------

const fenceOpen = /^(`{3,}|~{3,})(.*)$/;
const fenceClose = /^(`{3,}|~{3,})[ \t]*$/;
const listMarker = /^([-+*]|\d{1,9}[.)])( +|\t|$)/;
const thematicBreak = /^([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const atxHeading = /^#{1,6}(?:[ \t]|$)/;

/**
 * Whether a line's text (past its blanks) may begin a block of its own: its first character
 * is one that a list item, heading, rule, quote, comment or fence begins with. A line that
 * can't is a paragraph's, which the full tests below need not look at.
 */
function mayStartBlock(c: number): boolean {
  // - + * _ # > < ` ~ and the digits
  return c === 45 || c === 43 || c === 42 || c === 95 || c === 35 || c === 62 || c === 60 || c === 96 || c === 126 || (c >= 48 && c <= 57);
}

/** Whether the text (an indented line's, past its blanks) begins a block of its own rather than going on with a paragraph. */
function startsBlock(rest: string): boolean {
  return (
    listMarker.test(rest) ||
    atxHeading.test(rest) ||
    thematicBreak.test(rest) ||
    rest.startsWith(">") ||
    rest.startsWith("<!--") ||
    fenceAt(rest) !== null
  );
}

/** The fence a line's text opens (its run of backticks or tildes), or null; a backtick fence's info text holds no backtick. */
function fenceAt(rest: string): string | null {
  const m = fenceOpen.exec(rest);
  return m && !(m[1][0] === "`" && m[2].includes("`")) ? m[1] : null;
}

/**
 * For each line of the text (split at "\n"), whether it is Markdown text: false for the lines
 * of a leading frontmatter block, of a fenced code block (``` or ~~~, its fence lines
 * included, closed by a fence of the same mark at least as long, or by the end of the list
 * item it opened in), of an indented code block (four columns past its container, after a
 * blank line or a block that is no paragraph: a list item's continuation and a paragraph's
 * are text) and of an HTML comment ("<!--" beginning a line up to the line holding "-->").
 * A line that is not text holds no task: no reader lists it, no writer changes it. `lines`,
 * when given, is the text split at "\n" already.
 */
export function markdownTextLines(text: string, lines: readonly string[] = text.split("\n")): boolean[] {
  const out = new Array<boolean>(lines.length).fill(true);
  let first = 0;
  const span = frontmatterSpan(text);
  if (span) {
    for (let offset = 0; first < lines.length && offset < span.end; first++) {
      out[first] = false;
      offset += lines[first].length + 1;
    }
  }
  // Content columns of the list items open around the line, innermost last.
  const items: number[] = [];
  let fence: { mark: string; base: number } | null = null;
  let comment: { base: number } | null = null;
  let indentedBase = -1;
  let paragraph = false;
  for (let i = first; i < lines.length; i++) {
    const line = lines[i];
    // The line's indent (a tab advances to the next multiple of four) and where its text begins.
    let at = i === 0 && line.charCodeAt(0) === 0xfeff ? 1 : 0;
    let col = 0;
    for (; at < line.length; at++) {
      const c = line.charCodeAt(at);
      if (c === 32) col++;
      else if (c === 9) col += 4 - (col % 4);
      else break;
    }
    const c = line.charCodeAt(at);
    const blank = at === line.length || (c === 13 && at === line.length - 1);
    const inside = fence ?? comment;
    if (inside && (blank || col >= inside.base)) {
      // Inside the block until it closes, or until a line leaves the list item it opened in.
      out[i] = false;
      if (fence && col - fence.base <= 3 && c === fence.mark.charCodeAt(0)) {
        const m = fenceClose.exec(line.slice(at).replace(/\r$/, ""));
        if (m && m[1].length >= fence.mark.length) fence = null;
      } else if (comment && line.includes("-->")) comment = null;
      continue;
    }
    fence = null;
    comment = null;
    if (blank) {
      paragraph = false;
      if (indentedBase >= 0) out[i] = false;
      continue;
    }
    const special = mayStartBlock(c);
    const rest = special ? line.slice(at).replace(/\r$/, "") : "";
    // The list items the line stays inside: those whose content column it reaches.
    let depth = items.length;
    while (depth > 0 && col < items[depth - 1]) depth--;
    if (depth < items.length) {
      // A paragraph goes on, lazily, on a line of less indent that begins no block there (four
      // columns in would be code, which cannot break into a paragraph); the items stay open.
      const outer = depth > 0 ? items[depth - 1] : 0;
      if (paragraph && !(col - outer < 4 && special && startsBlock(rest))) continue;
      items.length = depth;
    }
    const base = items.length > 0 ? items[items.length - 1] : 0;
    if (indentedBase >= 0) {
      if (indentedBase === base && col - base >= 4) {
        out[i] = false;
        continue;
      }
      indentedBase = -1;
    }
    if (col - base >= 4) {
      // Four columns in: a paragraph's next line, else code.
      if (paragraph) continue;
      indentedBase = base;
      out[i] = false;
      continue;
    }
    if (!special) {
      paragraph = true;
      continue;
    }
    const opening = fenceAt(rest);
    if (opening !== null) {
      fence = { mark: opening, base };
      paragraph = false;
      out[i] = false;
      continue;
    }
    if (rest.startsWith("<!--")) {
      if (rest.indexOf("-->", 2) < 0) comment = { base };
      paragraph = false;
      out[i] = false;
      continue;
    }
    if (thematicBreak.test(rest) || atxHeading.test(rest)) {
      paragraph = false;
      continue;
    }
    const marker = listMarker.exec(rest);
    if (marker) {
      const after = rest.slice(marker[0].length);
      const gap = marker[2] === "" || marker[2].length > 4 || after.trim() === "" ? 1 : marker[2] === "\t" ? 4 - ((col + marker[1].length) % 4) : marker[2].length;
      items.push(col + marker[1].length + gap);
      paragraph = after.trim() !== "";
      continue;
    }
    paragraph = true;
  }
  return out;
}

/**
 * Whether line `i` of the text (split at "\n") is Markdown text, where a task can stand
 * (`markdownTextLines`). The lines are classified once, on the first question, so a note
 * with no candidate line costs no classification. `lines`, when given, is the text split already.
 */
export function textLinesOf(text: string, lines?: readonly string[]): (i: number) => boolean {
  let flags: boolean[] | null = null;
  return (i) => (flags ??= markdownTextLines(text, lines))[i] === true;
}

// ---- scores -------------------------------------------------------------------------------

const dayMs = 86_400_000;

/**
 * The moments of the bare days met so far (the same for every note that names one: a pass
 * that scores every note reads each day once), up to a bound.
 */
const dayMoments = new Map<string, number | null>();
const maxDayMoments = 4096;

/**
 * The moment of an `updated` value: a bare "YYYY-MM-DD" is midnight UTC of that day;
 * ISO 8601 date-times are read as such; anything else gives null.
 */
export function updatedMoment(value: string): number | null {
  const known = dayMoments.get(value);
  if (known !== undefined) return known;
  const v = value.trim();
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v);
  if (day) {
    const t = Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
    if (dayMoments.size >= maxDayMoments) dayMoments.clear();
    dayMoments.set(value, Number.isNaN(t) ? null : t);
    return Number.isNaN(t) ? null : t;
  }
  if (/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/.test(v)) {
    const t = Date.parse(v.replace(" ", "T"));
    return Number.isNaN(t) ? null : t;
  }
  return null;
}

/** max(0, cap − whole days since `updated`); a future date gives more than the cap. */
export function recencyBonus(updated: string, cap: number, now: Date = new Date()): number {
  if (!updated) return 0;
  const at = updatedMoment(updated);
  if (at === null) return 0;
  const days = Math.floor((now.getTime() - at) / dayMs);
  return Math.max(0, cap - days);
}

export const headingPriorities: readonly [RegExp, number][] = [
  [/p0|must|critical|today|now\b/i, 90],
  [/p1|important|in.?progress|this.?week/i, 60],
  [/p2|later|backlog|someday/i, 10],
];
export const otherHeadingPriority = 35;
export const noHeadingPriority = 40;

export function headingPriority(heading: string): number {
  for (const [pattern, value] of headingPriorities) if (pattern.test(heading)) return value;
  return otherHeadingPriority;
}

export const taskDocTypeWeights: Readonly<Record<string, number>> = {
  weekly: 50,
  tracker: 45,
  plan: 35,
  journal: 15,
  reference: 5,
};
const otherTaskDocTypeWeight = 10;

export const noteFileTypeScores: Readonly<Record<string, number>> = {
  weekly: 100,
  plan: 80,
  tracker: 70,
  journal: 60,
  reference: 40,
};
const otherNoteFileTypeScore = 20;

function own(table: Readonly<Record<string, number>>, key: string): number | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** Whether a note is the plan day's daily note. */
export function isPlanDayNote(type: string, fileName: string, now: Date = new Date()): boolean {
  return type === "daily" && fileName.replace(/\.md$/, "") === planDayKey(now);
}

/** A note's weight in rankings; -1 means excluded. */
export function noteFileScore(meta: NoteMeta, fileName: string, now: Date = new Date()): number {
  if (meta.status === "archived" || fileName.endsWith("-Print.md")) return -1;
  if (meta.type === "daily") return isPlanDayNote(meta.type, fileName, now) ? 150 : 8;
  return (own(noteFileTypeScores, meta.type) ?? otherNoteFileTypeScore) + recencyBonus(meta.updated, 30, now);
}

// ---- ids and stamps -------------------------------------------------------------------------

export const taskIdPattern = /\s\^(t-[a-z0-9]{6})\s*$/;
export const completionStampPattern = /\s✅\s(\d{4}-\d{2}-\d{2})/;
const idAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

export function newTaskId(): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  let id = "t-";
  for (const b of bytes) id += idAlphabet[b % 36];
  return id;
}

/** A line of a text split at "\n", without the "\r" of a CRLF line end. */
export function withoutCr(line: string): string {
  return line.endsWith("\r") ? line.slice(0, -1) : line;
}

export function taskIdOf(line: string): string | undefined {
  return taskIdPattern.exec(line)?.[1];
}

export function completionDateOf(line: string): string | undefined {
  return completionStampPattern.exec(line)?.[1];
}

/** The line as a done task with its completion stamp and id (a new id when it had none). */
export function checkOffLine(line: string, date: string = toDateKey()): string {
  const id = taskIdOf(line) ?? newTaskId();
  const bare = line.replace(taskIdPattern, "").replace(/\s+$/, "");
  return `${bare.replace(/- \[[ ~]\]/, "- [x]")} ✅ ${date} ^${id}`;
}

/** The done line as an open task: no stamp, the id kept. */
export function uncheckLine(line: string): string {
  return line
    .replace(/- \[[xX]\]/, "- [ ]")
    .replace(/\s✅\s\d{4}-\d{2}-\d{2}/, "")
    .replace(/\s+\^/, " ^")
    .replace(/\s+$/, "");
}

// ---- task texts ---------------------------------------------------------------------------

export function normalizeTaskText(text: string): string {
  return text.toLowerCase().replace(/[—–]/g, "-").replace(/\s+/g, " ").trim();
}

function resolveWikiLinks(text: string): string {
  return text.replace(/\[\[([^\]|]*\|)?([^\]]+)\]\]/g, "$2");
}

export function truncateWithEllipsis(text: string, limit = 90): string {
  if (text.length <= limit) return text;
  let cut = text.slice(0, limit - 1);
  const blank = cut.lastIndexOf(" ");
  if (blank > 0) cut = cut.slice(0, blank);
  return `${cut}…`;
}

export function cleanTaskText(text: string): string {
  const t = text.replace(taskIdPattern, "").replace(completionStampPattern, "").replace(/\s#cat\/[\w-]+/g, "");
  const lead = /^\*\*(.+?)\*\*/.exec(t);
  let out: string;
  if (lead) {
    out = resolveWikiLinks(lead[1]).trim();
  } else {
    out = resolveWikiLinks(t.replace(/\*\*(.+?)\*\*/g, "$1"))
      .replace(/\s+[—–]\s+(See|see)\s+.+$/, "")
      .trim();
  }
  return truncateWithEllipsis(out, 90);
}

export const dueSuffixPattern =
  /\s-\s(?:due\s)?(?:mon(?:day)?|tue(?:s(?:day)?)?|wed(?:nesday)?|thu(?:rs(?:day)?)?|fri(?:day)?|sat(?:urday)?|sun(?:day)?)\s\d{1,2}\/\d{1,2}$/;

export function taskDedupeKey(text: string): string {
  return normalizeTaskText(text).replace(dueSuffixPattern, "");
}

export type TaskStatus = "open" | "in-progress" | "done";

export interface Task {
  text: string;
  status: TaskStatus;
  source: string;
  path: string;
  project: string;
  docType: string;
  updated: string;
  score: number;
  taskDate?: string;
  id?: string;
  completedOn?: string;
  category?: string;
}

export function dedupeTasks<T extends Pick<Task, "text" | "id">>(tasks: readonly T[]): T[] {
  const ids = new Set<string>();
  const keys = new Set<string>();
  const out: T[] = [];
  for (const task of tasks) {
    const key = taskDedupeKey(task.text);
    if ((task.id && ids.has(task.id)) || keys.has(key)) continue;
    if (task.id) ids.add(task.id);
    keys.add(key);
    out.push(task);
  }
  return out;
}

// ---- due dates ------------------------------------------------------------------------------

const weekdayDatePattern = /\b(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)\s+(\d{1,2})\/(\d{1,2})/i;
export const monthDatePattern =
  /\b(?:(?:Mon|Tues?|Wed(?:nes)?|Thu(?:rs)?|Fri|Sat(?:ur)?|Sun)(?:day)?,?\s+)?(Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|May|Jun(?:e)?|Jul(?:y)?|Aug(?:ust)?|Sep(?:t(?:ember)?)?|Oct(?:ober)?|Nov(?:ember)?|Dec(?:ember)?)\b\.?\s+(\d{1,2})(?:st|nd|rd|th)?\b(?:,?\s+(\d{4})\b)?/i;
const monthKeys = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"];
const ninetyDaysMs = 7_776_000_000;

export function monthIndex(word: string): number {
  return monthKeys.indexOf(word.slice(0, 3).toLowerCase());
}

function dayExists(year: number, month: number, day: number): boolean {
  return day >= 1 && day <= localDate(year, month + 1, 0).getDate();
}

/** The due date a task text names, as a date key, or undefined. */
export function parseTaskDate(text: string, now: Date = new Date()): string | undefined {
  const wd = weekdayDatePattern.exec(text);
  if (wd) {
    const month = Number(wd[1]) - 1;
    const day = Number(wd[2]);
    let date = localDate(now.getFullYear(), month, day);
    if (now.getTime() - date.getTime() > ninetyDaysMs) date = localDate(now.getFullYear() + 1, month, day);
    return toDateKey(date);
  }
  const md = monthDatePattern.exec(text);
  if (!md) return undefined;
  const month = monthIndex(md[1]);
  const day = Number(md[2]);
  if (md[3] !== undefined) {
    const year = Number(md[3]);
    return dayExists(year, month, day) ? toDateKey(localDate(year, month, day)) : undefined;
  }
  let best: Date | undefined;
  let bestDistance = Infinity;
  for (const year of [now.getFullYear() - 1, now.getFullYear(), now.getFullYear() + 1]) {
    if (!dayExists(year, month, day)) continue;
    const candidate = localDate(year, month, day);
    const distance = Math.abs(candidate.getTime() - now.getTime());
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best ? toDateKey(best) : undefined;
}

/** The short label of a date key, such as "Fri 1/9", or undefined. */
export function dueLabel(dateKey: string): string | undefined {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})/.exec(dateKey ?? "");
  if (!m) return undefined;
  const d = localDate(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return `${weekdayName(d.getDay()).slice(0, 3)} ${d.getMonth() + 1}/${d.getDate()}`;
}

// ---- reading the tasks of a note --------------------------------------------------------------

const headingLine = /^#{1,3}\s+(.+)/;
const taskLine = /^[\s]*-\s+\[([xX~\s])\]\s+(.+)$/;

export function extractTasks(text: string, meta: NoteMeta, fileName: string, path: string, now: Date = new Date()): Task[] {
  let priority = noHeadingPriority;
  const weight = own(taskDocTypeWeights, meta.type) ?? otherTaskDocTypeWeight;
  const bonus = recencyBonus(meta.updated, 20, now);
  const tasks: Task[] = [];
  const all = text.split("\n");
  // Only the lines of Markdown text: a heading or a task in a code block or a comment is none.
  const isText = markdownTextLines(text, all);
  for (let i = 0; i < all.length; i++) {
    if (!isText[i]) continue;
    const raw = i === 0 ? all[0].slice(textStart(all[0])) : all[i];
    const line = withoutCr(raw);
    const heading = headingLine.exec(line);
    if (heading) {
      priority = headingPriority(heading[1]);
      continue;
    }
    const m = taskLine.exec(line);
    if (!m) continue;
    const state = m[1];
    const status: TaskStatus = state === "x" || state === "X" ? "done" : state === "~" ? "in-progress" : "open";
    const cleaned = cleanTaskText(m[2]);
    if (cleaned.length < 4) continue;
    const task: Task = {
      text: cleaned,
      status,
      source: fileName.replace(/\.md$/, ""),
      path,
      project: meta.project,
      docType: meta.type,
      updated: meta.updated,
      score: weight + priority + bonus + (status === "in-progress" ? 25 : 0),
    };
    const due = parseTaskDate(cleaned, now);
    if (due !== undefined) task.taskDate = due;
    const id = taskIdOf(line);
    if (id !== undefined) task.id = id;
    if (status === "done") {
      const on = completionDateOf(line);
      if (on !== undefined) task.completedOn = on;
    }
    const category = /#cat\/([\w-]+)/.exec(line)?.[1];
    if (category !== undefined) task.category = category;
    tasks.push(task);
  }
  return tasks;
}

export function openTasksOnly<T extends Pick<Task, "status">>(tasks: readonly T[]): T[] {
  return tasks.filter((t) => t.status !== "done");
}

// ---- focus lines ------------------------------------------------------------------------------

export type FocusBucket = "quick-win" | "focus-block" | "admin";
export type FocusFlag = "overdue" | "due-today" | "blocked" | "stale";

export const focusBucketLabels: Readonly<Record<FocusBucket, string>> = {
  "quick-win": "Quick win",
  "focus-block": "Focus block",
  admin: "Admin",
};
export const focusFlags: readonly FocusFlag[] = ["overdue", "due-today", "blocked", "stale"];

export interface SavedFocusItem {
  text: string;
  bucket: FocusBucket;
  minutes: number;
  project: string;
  flags: FocusFlag[];
  id?: string;
}

export function parseFocusLine(line: string): SavedFocusItem | undefined {
  const at = line.lastIndexOf(" — ");
  if (at < 0) return undefined;
  const fields = line
    .slice(at + 3)
    .split(" · ")
    .map((f) => f.trim());
  const label = (fields[0] ?? "").toLowerCase();
  const bucket = (Object.keys(focusBucketLabels) as FocusBucket[]).find((b) => focusBucketLabels[b].toLowerCase() === label);
  const minutes = /^~(\d+)m$/.exec(fields[1] ?? "");
  if (!bucket || !minutes) return undefined;
  const item: SavedFocusItem = {
    text: line.slice(0, at).trim(),
    bucket,
    minutes: parseInt(minutes[1], 10),
    project: fields.length > 2 ? fields[2] : "",
    flags: fields.slice(3).filter((f): f is FocusFlag => (focusFlags as readonly string[]).includes(f)),
  };
  const id = fields.find((f) => /^\^t-[a-z0-9]{6}$/.test(f));
  if (id) item.id = id.slice(1);
  return item;
}

export function toFocusItem(line: string): SavedFocusItem {
  return parseFocusLine(line) ?? { text: line.trim(), bucket: "focus-block", minutes: 30, project: "", flags: [] };
}

export function focusLineText(line: string): string {
  return parseFocusLine(line)?.text ?? line.trim();
}
