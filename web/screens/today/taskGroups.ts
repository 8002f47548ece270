// The Today panel's task arithmetic: focus re-scoring, the visible tasks and the task
// groups the views show, plus the panel width bounds.
import { addDays, dayLabel, planDayKey, toDateKey } from "../../notebook/dates";
import { matchPlanToTasks, type DailyPlanNote } from "../../notebook/dailyPlan";
import { isTaskDismissed, taskDismissKey } from "../../notebook/dailySetup";
import { dedupeTasks, type SavedFocusItem, type Task } from "../../notebook/grammar";

/** The focus the panel is given: what the root keeps, with the manifest's lists merged in. */
export interface PanelFocus {
  project?: string;
  mode?: "work" | "personal" | "all";
  boostTags?: string[];
  reason?: string;
  suppressProjects?: string[];
}

export interface FocusPair {
  task: Task;
  item: SavedFocusItem;
}

export interface TaskGroups {
  dailyFocus: FocusPair[];
  inProgress: Task[];
  mustDo: Task[];
  quickWins: Task[];
  thisWeek: Task[];
  backlog: Task[];
}

export const minPanelWidth = 280;
export const maxPanelWidth = 560;
export const defaultPanelWidth = 320;
export const fullscreenPanelWidth = 480;
export const panelWidthKey = "orbel-panel-width";

export function clampPanelWidth(width: number): number {
  return Math.min(maxPanelWidth, Math.max(minPanelWidth, width));
}

/** The task's score under the focus; null when the focus hides the task. */
export function focusAdjustedScore(task: Task, focus: PanelFocus | null | undefined): number | null {
  if (!focus) return task.score;
  const project = (task.project || "").toLowerCase();
  if ((focus.suppressProjects ?? []).some((p) => p.toLowerCase() === project)) return null;
  let score = task.score;
  if (focus.project && focus.project.toLowerCase() === project) score += 60;
  const source = (task.source || "").toLowerCase();
  if ((focus.boostTags ?? []).some((tag) => project.includes(tag.toLowerCase()) || source.includes(tag.toLowerCase()))) {
    score += 40;
  }
  if (focus.mode === "personal" && project !== "work") score += 25;
  if (focus.mode === "work" && project === "work") score += 25;
  return score;
}

/** Open tasks less the dismissed and focus-hidden ones, re-scored and deduplicated, in load order. */
export function visibleTasks(open: readonly Task[], dismissed: ReadonlySet<string>, focus: PanelFocus | null | undefined): Task[] {
  const scored: Task[] = [];
  for (const task of open) {
    if (isTaskDismissed(dismissed, task)) continue;
    const score = focusAdjustedScore(task, focus);
    if (score === null) continue;
    scored.push({ ...task, score });
  }
  return dedupeTasks(scored);
}

const urgentWords = /\b(blocker|critical|urgent|asap)\b/i;

export function isMustDoTask(task: Task, now: Date = new Date()): boolean {
  const today = toDateKey(now);
  const tomorrow = toDateKey(addDays(now, 1));
  if (task.taskDate && (task.taskDate === today || task.taskDate === tomorrow)) return true;
  return urgentWords.test(task.text);
}

export function isQuickWinTask(task: Task): boolean {
  return task.text.length <= 50 && !task.taskDate && task.score < 110;
}

function dueClass(task: Task, today: string): number {
  if (!task.taskDate) return 2;
  if (task.taskDate === today) return 0;
  return task.taskDate > today ? 1 : 3;
}

/** Due today, later, undated, past; dated by date, undated by score; stable. */
export function sortByDueClass(tasks: readonly Task[], now: Date = new Date()): Task[] {
  const today = toDateKey(now);
  return tasks
    .map((task, index) => ({ task, index, cls: dueClass(task, today) }))
    .sort((a, b) => {
      if (a.cls !== b.cls) return a.cls - b.cls;
      const da = a.task.taskDate;
      const db = b.task.taskDate;
      if (da && db) return da < db ? -1 : da > db ? 1 : a.index - b.index;
      if (!da && !db) return b.task.score - a.task.score || a.index - b.index;
      return a.index - b.index;
    })
    .map((e) => e.task);
}

export function groupTasks(visible: readonly Task[], plan: DailyPlanNote | null, now: Date = new Date()): TaskGroups {
  const dailyFocus = plan ? matchPlanToTasks(plan.focus, visible) : [];
  const planned = new Set(dailyFocus.map((pair) => taskDismissKey(pair.task)));
  const unplanned = visible.filter((t) => !planned.has(taskDismissKey(t)));
  const inProgress = unplanned.filter((t) => t.status === "in-progress");
  const mustDo: Task[] = [];
  const quick: Task[] = [];
  const week: Task[] = [];
  const backlog: Task[] = [];
  for (const task of unplanned) {
    if (task.status !== "open") continue;
    if (isMustDoTask(task, now)) mustDo.push(task);
    else if (isQuickWinTask(task)) quick.push(task);
    else if (task.docType === "weekly" || task.docType === "tracker") week.push(task);
    else backlog.push(task);
  }
  const quickWins = quick
    .map((task, index) => ({ task, index }))
    .sort((a, b) => a.task.text.length - b.task.text.length || a.index - b.index)
    .map((e) => e.task);
  return {
    dailyFocus,
    inProgress,
    mustDo: sortByDueClass(mustDo, now),
    quickWins,
    thisWeek: sortByDueClass(week, now),
    backlog,
  };
}

/** Done tasks stamped with the current plan day. */
export function doneTodayOf(loaded: readonly Task[], now: Date = new Date()): Task[] {
  const day = planDayKey(now);
  return loaded.filter((t) => t.status === "done" && t.completedOn === day);
}

/** Weekday, month name and day in US English, e.g. "Tuesday, March 4". */
export function todayLabel(now: Date = new Date()): string {
  return dayLabel(now);
}
