// The daily plan note: its path under Journal/daily/, its exact text, reading it back,
// the chat context of a settled plan, loading the plan day's note and pairing its focus
// lines with the current tasks.
import { dayLabel, localDate, planDayKey } from "./dates";
import { editNoteIn } from "./files";
import { notebookFs } from "./fs";
import { focusBucketLabels, normalizeTaskText, toFocusItem, type SavedFocusItem, type Task } from "./grammar";
import { notebookSnapshot } from "./snapshot";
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
  return m ? dayLabel(localDate(Number(m[1]), Number(m[2]) - 1, Number(m[3]))) : fallback;
}

/** The plan day's note for a plan; `day` names the title and goes into the frontmatter `updated`. */
export function formatDailyPlanNote(plan: DailyPlanSource, day: string): string {
  const title = `${dailyPlanTitlePrefix}${planDayLabel(day, plan.date)}`;
  const lines = ["---", "type: daily", "status: active", `updated: ${day}`, "---", "", title];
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
  lines.push("", "## Summary", "", plan.onYourPlate, "");
  return lines.join("\n");
}

const frontmatterBlock = /^---\r?\n([\s\S]*?)\r?\n---/;
const frontmatterWithLineEnd = /^---\r?\n[\s\S]*?\r?\n---\r?\n?/;

/** A daily plan note read back, or null when the text is not a daily note. */
export function parseDailyPlanNote(text: string): DailyPlanNote | null {
  const fm = frontmatterBlock.exec(text ?? "");
  if (!fm) return null;
  let type = "";
  let day = "";
  for (const line of fm[1].split("\n")) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    if (key === "type") type = value;
    else if (key === "updated") day = value;
  }
  if (type !== "daily") return null;

  const title = /^#\s+Daily Plan — (.+)$/m.exec(text);
  const note: DailyPlanNote = { day, dateLabel: title ? title[1].trim() : "", focus: [], calendar: [], signals: [], summary: "" };
  const summary: string[] = [];
  let section: string | null = null;
  for (const raw of text.replace(frontmatterWithLineEnd, "").split("\n")) {
    const line = raw.trimEnd();
    const heading = /^##\s+(.+)$/.exec(line);
    if (heading) {
      section = heading[1].trim().toLowerCase();
      continue;
    }
    if (/^#\s/.test(line)) {
      section = null;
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
      summary.push(line.trim());
    }
  }
  note.summary = summary.join(" ");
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
    // (a change's refresh is joined rather than the note read once more).
    const snapshot = notebookSnapshot();
    if (snapshot.knows(root)) {
      await snapshot.current(root);
      const listed = snapshot.note(path);
      if (listed) return listed.text === null ? null : parseDailyPlanNote(listed.text);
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

/** The sections a plan writes, in the order it writes them. */
const planSectionNames = ["focus", "calendar", "signals", "summary"] as const;
type PlanSectionName = (typeof planSectionNames)[number];

function planSectionOf(heading: string): PlanSectionName | null {
  const name = heading.replace(/^##\s+/, "").trim().toLowerCase();
  return (planSectionNames as readonly string[]).includes(name) ? (name as PlanSectionName) : null;
}

/**
 * The lines a plan writes under each of its headings: numbered focus lines with their
 * annotation, plain bullets (never a task line) under Calendar and Signals, and the one
 * summary line, which always opens with the open-task count.
 */
const planItemLine: Readonly<Record<PlanSectionName, RegExp>> = {
  focus: new RegExp(`^\\d+\\. .* — (${Object.values(focusBucketLabels).join("|")})( · |$)`),
  calendar: /^- (?!\[[ xX~]\] )\S/,
  signals: /^- (?!\[[ xX~]\] )\S/,
  summary: /^\d+ open tasks?\b/,
};

const planTitleLine = /^#\s+Daily Plan — /;
const firstLevel = /^#\s/;
const secondLevel = /^##\s+\S/;

/** A fence that opens on this line (three or more backticks or tildes), or null. */
function fenceOpening(line: string): string | null {
  const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
  return m && !(m[1][0] === "`" && line.slice(m[0].length).includes("`")) ? m[1] : null;
}

function closesFence(line: string, fence: string): boolean {
  const m = /^ {0,3}(`{3,}|~{3,})\s*$/.exec(line);
  return !!m && m[1][0] === fence[0] && m[1].length >= fence.length;
}

/** A stretch of a day's note: the lines under one first- or second-level heading (or before any). */
interface NoteSegment {
  heading: string | null;
  lines: string[];
  /** True when a fence opened in it is never closed, so it runs to the end of the note. */
  openFence: boolean;
}

/** The note's body cut at its first- and second-level headings; a heading inside a fence is text. */
function segmentsOf(body: readonly string[]): NoteSegment[] {
  const out: NoteSegment[] = [{ heading: null, lines: [], openFence: false }];
  let fence: string | null = null;
  for (const line of body) {
    const current = out[out.length - 1];
    if (fence !== null) {
      current.lines.push(line);
      if (closesFence(line, fence)) {
        fence = null;
        current.openFence = false;
      }
      continue;
    }
    if (firstLevel.test(line) || secondLevel.test(line)) {
      out.push({ heading: line, lines: [], openFence: false });
      continue;
    }
    current.lines.push(line);
    fence = fenceOpening(line);
    if (fence !== null) current.openFence = true;
  }
  return out;
}

/** The frontmatter lines between the "---" lines, and the body after them (no frontmatter: null and every line). */
function splitFrontmatter(lines: readonly string[]): { front: string[] | null; body: string[] } {
  if (lines[0]?.trimEnd() !== "---") return { front: null, body: [...lines] };
  const close = lines.findIndex((line, i) => i > 0 && line.trimEnd() === "---");
  if (close < 0) return { front: null, body: [...lines] };
  return { front: lines.slice(1, close), body: lines.slice(close + 1) };
}

function frontmatterKey(line: string): string | null {
  const m = /^([A-Za-z0-9_-]+)\s*:/.exec(line);
  return m ? m[1] : null;
}

/**
 * The note's frontmatter with the plan's keys set to the plan's values: each in the place it
 * had (a key the note lacked goes after the plan key before it), every other line kept.
 */
function mergedFrontmatter(own: readonly string[] | null, plan: readonly string[]): string[] {
  const out = [...(own ?? [])];
  let after = -1;
  for (const planLine of plan) {
    const key = frontmatterKey(planLine);
    const at = out.findIndex((line) => frontmatterKey(line) === key);
    if (at < 0) {
      out.splice(after + 1, 0, planLine);
      after += 1;
      continue;
    }
    out[at] = planLine;
    // A second line with the same key would override the plan's value for a reader.
    for (let i = out.length - 1; i > at; i--) if (frontmatterKey(out[i]) === key) out.splice(i, 1);
    after = at;
  }
  return out;
}

function withoutBlankEnds(lines: readonly string[]): string[] {
  let from = 0;
  let to = lines.length;
  while (from < to && lines[from].trim() === "") from++;
  while (to > from && lines[to - 1].trim() === "") to--;
  return lines.slice(from, to);
}

/** A piece of the written note; pieces are joined by a blank line, or by a line end when `joined`. */
interface Piece {
  lines: string[];
  joined?: boolean;
  /** The plan section this piece is, follows or stands in for (for placing the plan's new sections). */
  section?: PlanSectionName;
  /** True for the plan's own text of that section. */
  planText?: boolean;
  ownSection?: boolean;
  openFence?: boolean;
}

/**
 * The new plan in place of what an earlier plan of that day wrote (its frontmatter keys, its
 * title line and the lines it wrote under its own headings), with everything else the note
 * holds kept where it is: other frontmatter fields, a title of the user's, the user's lines
 * under and between the plan's sections, sections of the user's own (also when a note that
 * never was a plan has one named like a plan section) and fenced code blocks whole. The title
 * that filing completed tasks gives a new day note ("# <day>") is taken for the plan's.
 */
export function replacePlanKeepingOwnLines(existing: string | null, planText: string, day?: string): string {
  if (!existing || existing.trim() === "") return planText;
  const { front, body } = splitFrontmatter(existing.replace(/\r\n?/g, "\n").split("\n"));
  const plan = splitFrontmatter(planText.replace(/\n+$/, "").split("\n"));
  const planSegments = segmentsOf(plan.body);
  const planTitle = planSegments.find((s) => s.heading !== null && firstLevel.test(s.heading))!.heading!;
  const planSections = new Map<PlanSectionName, string[]>();
  for (const seg of planSegments) {
    const name = seg.heading !== null && secondLevel.test(seg.heading) ? planSectionOf(seg.heading) : null;
    if (name) planSections.set(name, withoutBlankEnds([seg.heading!, ...seg.lines]));
  }

  const segments = segmentsOf(body);
  const reconcileTitle = day ? `# ${day}` : null;
  const earlierPlan =
    segments.some((s) => s.heading !== null && planTitleLine.test(s.heading)) ||
    (front !== null && front.some((l) => l.trim() === "type: daily") && front.some((l) => l.trim() === "status: active"));
  const titleAt = segments.findIndex(
    (s) => s.heading !== null && (planTitleLine.test(s.heading) || s.heading.trimEnd() === reconcileTitle),
  );

  const pieces: Piece[] = [{ lines: [planTitle] }];
  const seen = new Set<PlanSectionName>();
  const placed = new Set<PlanSectionName>();
  segments.forEach((seg, i) => {
    const own = (lines: string[], extra: Partial<Piece> = {}) => {
      const kept = withoutBlankEnds(lines);
      if (kept.length > 0) pieces.push({ lines: kept, openFence: seg.openFence, ...extra });
    };
    if (seg.heading === null || i === titleAt) return own(seg.lines);
    const name = earlierPlan && secondLevel.test(seg.heading) ? planSectionOf(seg.heading) : null;
    if (!name || seen.has(name)) return own([seg.heading, ...seg.lines], { ownSection: secondLevel.test(seg.heading) });
    seen.add(name);
    // What the plan wrote: the blank lines under its heading and the run of its item lines.
    let cut = 0;
    while (cut < seg.lines.length && seg.lines[cut].trim() === "") cut++;
    const firstItem = cut;
    while (cut < seg.lines.length && planItemLine[name].test(seg.lines[cut]) && (name !== "summary" || cut === firstItem)) cut++;
    const tail = seg.lines.slice(cut);
    const joined = cut > firstItem && tail.length > 0 && tail[0].trim() !== "";
    const fresh = planSections.get(name);
    if (fresh) {
      pieces.push({ lines: fresh, section: name, planText: true });
      placed.add(name);
      own(tail, { joined, section: name });
    } else if (withoutBlankEnds(tail).length > 0) {
      // The new plan has no such section, but the user wrote under it: their lines keep the heading.
      own([seg.heading, "", ...withoutBlankEnds(tail)], { section: name });
    }
  });

  // The plan's sections the note did not hold go beside the sections of the plan it holds,
  // else before the note's own sections, else at the end (never into a fence left open).
  const order = (name: PlanSectionName) => planSectionNames.indexOf(name);
  for (const name of planSectionNames) {
    const fresh = planSections.get(name);
    if (!fresh || placed.has(name)) continue;
    let at = -1;
    pieces.forEach((p, i) => {
      if (p.section && order(p.section) < order(name)) at = i + 1;
    });
    if (at < 0) {
      const later = pieces.findIndex((p) => p.section && order(p.section) > order(name));
      if (later >= 0) at = later;
    }
    if (at < 0) {
      const firstOwn = pieces.findIndex((p) => p.ownSection);
      at = firstOwn >= 0 ? firstOwn : pieces.length;
      if (at === pieces.length && pieces[at - 1].openFence) at = Math.max(1, at - 1);
    }
    pieces.splice(at, 0, { lines: fresh, section: name, planText: true });
    placed.add(name);
  }

  const head = ["---", ...mergedFrontmatter(front, plan.front ?? []), "---"].join("\n");
  let out = head;
  for (const piece of pieces) out += (piece.joined ? "\n" : "\n\n") + piece.lines.join("\n");
  return `${out}\n`;
}

/**
 * Writes the plan as the note of `day` under the root, replacing an earlier plan of that
 * day but keeping the tasks already filed under its "## Done" and whatever else the note
 * holds. Read and write run in the note's queue, so a concurrent inbox reconciliation is
 * not undone.
 */
export async function writeDailyPlanNote(root: string, plan: DailyPlanSource, day: string): Promise<void> {
  const planText = formatDailyPlanNote(plan, day);
  await editNoteIn(root, dailyPlanPath(day), (existing) => replacePlanKeepingOwnLines(existing, planText, day));
}
