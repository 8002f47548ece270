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

/** The sections a plan writes; everything else in the day's note belongs to someone else. */
const planSections = new Set(["focus", "calendar", "signals", "summary"]);
const leadingFrontmatter = /^---\n[\s\S]*?\n---[ \t]*(\n|$)/;

/**
 * What a day's note holds besides a plan: the lines between its title and its first
 * second-level heading, and every section that is not one of the plan's own (among them
 * "## Done", into which the inbox is filed). The frontmatter and the first-level title go.
 */
function ownDailyNoteParts(text: string): { preamble: string; sections: string[] } {
  const lines = text.replace(/\r\n?/g, "\n").replace(leadingFrontmatter, "").split("\n");
  const preamble: string[] = [];
  const blocks: { own: boolean; lines: string[] }[] = [];
  let titleSeen = false;
  for (const line of lines) {
    const second = /^##\s+(.+)$/.exec(line);
    if (second) {
      blocks.push({ own: !planSections.has(second[1].trim().toLowerCase()), lines: [line.trimEnd()] });
    } else if (/^#\s/.test(line) && blocks.length === 0 && !titleSeen) {
      titleSeen = true;
    } else if (/^#\s/.test(line)) {
      // A first-level heading ends a plan section; what follows it is the user's.
      blocks.push({ own: true, lines: [line.trimEnd()] });
    } else if (blocks.length === 0) {
      preamble.push(line);
    } else {
      blocks[blocks.length - 1].lines.push(line);
    }
  }
  return {
    preamble: preamble.join("\n").trim(),
    sections: blocks.filter((b) => b.own).map((b) => b.lines.join("\n").trimEnd()),
  };
}

/**
 * The new plan in place of the old one: the plan's frontmatter, title and sections, with the
 * note's own lines kept where they were (under the title, and after the plan's sections).
 */
export function replacePlanKeepingOwnLines(existing: string | null, planText: string): string {
  if (!existing) return planText;
  const { preamble, sections } = ownDailyNoteParts(existing);
  if (preamble === "" && sections.length === 0) return planText;
  const cut = planText.indexOf("\n\n## ");
  const head = cut < 0 ? planText.trimEnd() : planText.slice(0, cut);
  const body = cut < 0 ? "" : planText.slice(cut).trimEnd();
  const parts = [head, ...(preamble ? [preamble] : []), ...(body ? [body.replace(/^\n+/, "")] : []), ...sections];
  return `${parts.join("\n\n")}\n`;
}

/**
 * Writes the plan as the note of `day` under the root, replacing an earlier plan of that
 * day but keeping the tasks already filed under its "## Done" and whatever else the note
 * holds. Read and write run in the note's queue, so a concurrent inbox reconciliation is
 * not undone.
 */
export async function writeDailyPlanNote(root: string, plan: DailyPlanSource, day: string): Promise<void> {
  const planText = formatDailyPlanNote(plan, day);
  await editNoteIn(root, dailyPlanPath(day), (existing) => replacePlanKeepingOwnLines(existing, planText));
}
