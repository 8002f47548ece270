// The daily setup pipeline: gathering the day's inputs (tasks, notes, follow-ups, the
// calendar snapshot, the goal note), the task doctor, the urgency ranking, the pick of at
// most three focus tasks against the free window, their time buckets and the one-line
// "on your plate" summary. Only the gathering touches files; the rest is pure.
import { addDays, dayLabel, toDateKey } from "./dates";
import { notebookRootsOf } from "./files";
import { dueFollowups, findFollowupsInSlices, followupsOf, type FollowUp } from "./followups";
import { notebookFs } from "./fs";
import { markdownTextLines, normalizeTaskText, type FocusBucket, type FocusFlag, type Task } from "./grammar";
import { daysBetween, notebookHealthSignals, type HealthSignal } from "./health";
import { rankedNotesOf, tasksOf, type RankedNote } from "./ranked";
import { freshSnapshot, turnBetweenPasses, type NotebookSnapshot } from "./snapshot";
import { refreshSources, scheduleNow, taskMinutes, type ScheduleNow, type SourceSettings, type SourcesSnapshot } from "./sources";
import { defaultTaskCategories, guessTaskCategory } from "./taskCategories";

// ---- records ----------------------------------------------------------------------------------

export interface DailySetupInputs {
  /** The day's label, e.g. "Monday, December 14". */
  date: string;
  /** The moment the inputs were gathered; every date rule measures against it. */
  now: Date;
  apple: SourcesSnapshot | null;
  tasks: Task[];
  files: RankedNote[];
  goalContent: string | null;
  nowContext: ScheduleNow | null;
  longTermGoal?: string;
  followups?: FollowUp[];
}

export type SetupProvenance = "demo" | "empty-notebook" | "notebook";

export type TaskFlag = FocusFlag;

export interface GoalSummary {
  headline: string;
  nextSteps: string[];
  loggedProgress: number;
}

export interface PlanCalendarSummary {
  todayLines: string[];
  firstEventTime: string | null;
  eventCount: number;
  reminderCount: number;
}

export interface PlanNotebookSummary {
  openCount: number;
  projects: string[];
  goal: GoalSummary | null;
}

export interface TaskDoctorReport {
  signals: HealthSignal[];
  duplicatesRemoved: number;
  flags: { overdue: number; blocked: number };
  pastDated: number;
  cleanedTasks: Task[];
}

export interface PrioritizedTasks {
  top: Task[];
  ranked: Task[];
  fitsWindow: boolean;
  windowMinutes: number | null;
}

export interface FocusItem {
  task: Task;
  /** The task's project, "general" when it has none. */
  project: string;
  bucket: FocusBucket;
  minutes: number;
  flags: TaskFlag[];
  /** The task's own category, else the one guessed from the default list. */
  category?: string;
}

export interface DailyPlan {
  date: string;
  calendar: PlanCalendarSummary;
  notebook: PlanNotebookSummary;
  doctor: TaskDoctorReport;
  prioritize: PrioritizedTasks;
  classify: { items: FocusItem[] };
  followups: FollowUp[];
  onYourPlate: string;
}

// ---- the steps the screen shows -----------------------------------------------------------------

export type DailySetupStepId = "reconcile" | "calendar" | "notebook" | "doctor" | "prioritize" | "classify";

export const dailySetupSteps: readonly { id: DailySetupStepId; working: string }[] = [
  { id: "reconcile", working: "Filing yesterday's completed tasks" },
  { id: "calendar", working: "Checking your calendar" },
  { id: "notebook", working: "Scanning your notebook" },
  { id: "doctor", working: "Running the task doctor" },
  { id: "prioritize", working: "Re-prioritizing for today" },
  { id: "classify", working: "Sorting by project and time" },
];

// ---- constants ----------------------------------------------------------------------------------

export const goalNotePath = "Profile/goals.md";
export const defaultGoalHeadline = "Your north-star goal";
export const maxFocusTasks = 3;
export const staleTaskDays = 21;
export const dueTodayBoost = 40;
export const blockedPenalty = 30;
/** Minutes by which a task may exceed the free window and still fit. */
export const windowSlackMinutes = 5;

export const blockedPattern = /\b(blocked|waiting on|waiting for|stuck|depends on|pending)\b/i;
export const adminPattern = /\b(email|reply|respond|call|pay|invoice|expense|book|schedule|submit|send|file|form|renew|cancel)\b/i;

// ---- gathering and choosing inputs --------------------------------------------------------------

export type DailySetupSettings = SourceSettings & {
  externalNotebookPath?: string;
  longTermGoal?: string;
};

/**
 * The day's inputs from the notebook and the sources. Never fails: a failed refresh
 * leaves `apple` null, a failed load an empty list, a missing goal note `goalContent` null.
 */
export async function gatherDailySetupInputs(settings: DailySetupSettings): Promise<DailySetupInputs> {
  const now = new Date();
  const date = dayLabel(now);
  const roots = notebookRootsOf(settings);

  // The refresh also fills the calendar cache that the schedule is read from.
  let apple: SourcesSnapshot | null = null;
  try {
    apple = (await refreshSources(settings)) ?? null;
  } catch {
    apple = null;
  }

  // One refresh of the snapshot serves the tasks, the notes, the follow-ups and the goal note.
  let snapshot: NotebookSnapshot | null = null;
  try {
    snapshot = await freshSnapshot(roots);
  } catch {
    snapshot = null;
  }
  // The pass over every note's text for follow-ups goes in slices; the lists below take them as found.
  if (snapshot) await findFollowupsInSlices(snapshot, roots).catch(() => undefined);
  const quietly = <T>(f: (s: NotebookSnapshot) => T, empty: T): T => {
    try {
      return snapshot ? f(snapshot) : empty;
    } catch {
      return empty;
    }
  };
  const tasks = quietly((s) => tasksOf(s, roots, {}, now), [] as Task[]);
  if (snapshot) await turnBetweenPasses(snapshot);
  const files = quietly((s) => rankedNotesOf(s, roots, now), [] as RankedNote[]);
  if (snapshot) await turnBetweenPasses(snapshot);
  const followups = quietly((s) => followupsOf(s, roots), [] as FollowUp[]);

  let goalContent: string | null = null;
  if (settings.orbelHome) {
    const goalPath = `${settings.orbelHome.replace(/\/+$/, "")}/${goalNotePath}`;
    const listed = snapshot?.note(goalPath);
    if (listed) {
      goalContent = listed.text;
    } else {
      try {
        goalContent = await notebookFs().readTextFile(goalPath);
      } catch {
        goalContent = null;
      }
    }
  }

  let nowContext: ScheduleNow | null = null;
  try {
    nowContext = scheduleNow(now) ?? null;
  } catch {
    nowContext = null;
  }

  const inputs: DailySetupInputs = { date, now, apple, tasks, files, goalContent, nowContext, followups };
  if (settings.longTermGoal !== undefined) inputs.longTermGoal = settings.longTermGoal;
  return inputs;
}

function hasGoalText(goalContent: string | null | undefined): goalContent is string {
  return typeof goalContent === "string" && goalContent.trim() !== "";
}

/** Nothing to plan from: no tasks, no events, no goal text (reminders and follow-ups don't count). */
export function isEmptyDailyInputs(inputs: DailySetupInputs): boolean {
  return inputs.tasks.length === 0 && (inputs.apple?.eventCount ?? 0) === 0 && !hasGoalText(inputs.goalContent);
}

export function emptyDailyInputs(now: Date = new Date()): DailySetupInputs {
  return { date: dayLabel(now), now, apple: null, tasks: [], files: [], goalContent: null, nowContext: null };
}

export function chooseDailySetupInputs(options: {
  standalone: boolean;
  fetched?: DailySetupInputs | null;
  now?: Date;
}): { provenance: SetupProvenance; inputs: DailySetupInputs } {
  const now = options.now ?? new Date();
  if (options.standalone) return { provenance: "demo", inputs: demoDailyInputs(now) };
  const fetched = options.fetched;
  if (!fetched) return { provenance: "empty-notebook", inputs: emptyDailyInputs(now) };
  if (isEmptyDailyInputs(fetched)) return { provenance: "empty-notebook", inputs: fetched };
  return { provenance: "notebook", inputs: fetched };
}

// ---- flags, buckets, urgency ---------------------------------------------------------------------

/** The task's flags against the calendar date of `now` (not the plan day). */
export function taskFlags(task: Task, now: Date = new Date()): TaskFlag[] {
  const today = toDateKey(now);
  const flags: TaskFlag[] = [];
  if (task.taskDate && task.taskDate < today) flags.push("overdue");
  if (task.taskDate && task.taskDate === today) flags.push("due-today");
  if (blockedPattern.test(task.text)) flags.push("blocked");
  if (task.updated) {
    const age = daysBetween(task.updated, today);
    if (age !== null && age >= staleTaskDays) flags.push("stale");
  }
  return flags;
}

/** A task is past-dated exactly when it is overdue. */
export function isPastDated(task: Task, now: Date = new Date()): boolean {
  return !!task.taskDate && task.taskDate < toDateKey(now);
}

export function focusBucket(task: Pick<Task, "text">): { bucket: FocusBucket; minutes: number } {
  const minutes = taskMinutes(task);
  if (adminPattern.test(task.text) && minutes <= 30) return { bucket: "admin", minutes };
  if (minutes <= 15) return { bucket: "quick-win", minutes };
  return { bucket: "focus-block", minutes };
}

export function urgencyScore(task: Task, now: Date = new Date()): number {
  const today = toDateKey(now);
  let score = task.score;
  if (task.taskDate === today) score += dueTodayBoost;
  if (blockedPattern.test(task.text)) score -= blockedPenalty;
  return score;
}

/** A stable sort, highest key first. */
function sortedDescending<T>(items: readonly T[], key: (item: T) => number): T[] {
  return items
    .map((item, i) => ({ item, i, k: key(item) }))
    .sort((a, b) => b.k - a.k || a.i - b.i)
    .map((e) => e.item);
}

// ---- the task doctor -------------------------------------------------------------------------------

/** One task per id, else per normalised text; the best-scored copy stays. */
export function dedupeByIdOrText(tasks: readonly Task[]): { cleaned: Task[]; removed: number } {
  const kept = new Map<string, Task>();
  for (const task of tasks) {
    // Ids and texts live in separate key spaces, so they never merge.
    const key = task.id ? `id:${task.id}` : `text:${normalizeTaskText(task.text)}`;
    const held = kept.get(key);
    if (!held || task.score > held.score) kept.set(key, task);
  }
  const cleaned = sortedDescending([...kept.values()], (t) => t.score);
  return { cleaned, removed: tasks.length - cleaned.length };
}

export function runTaskDoctor(inputs: DailySetupInputs): TaskDoctorReport {
  const { cleaned, removed } = dedupeByIdOrText(inputs.tasks);
  let overdue = 0;
  let blocked = 0;
  for (const task of cleaned) {
    const flags = taskFlags(task, inputs.now);
    if (flags.includes("overdue")) overdue++;
    if (flags.includes("blocked")) blocked++;
  }
  const signals: HealthSignal[] = [...notebookHealthSignals(inputs.files, cleaned, inputs.now)];
  const pastDated = cleaned.filter((t) => isPastDated(t, inputs.now)).length;
  if (pastDated > 0) {
    signals.unshift({
      kind: "past-dated",
      severity: "medium",
      message: `${pastDated} ${pastDated === 1 ? "task" : "tasks"} dated in the past — done, or retire?`,
    });
  }
  return { signals, duplicatesRemoved: removed, flags: { overdue, blocked }, pastDated, cleanedTasks: cleaned };
}

// ---- prioritising and classifying -----------------------------------------------------------------

export function prioritizeTasks(inputs: DailySetupInputs, cleaned: readonly Task[]): PrioritizedTasks {
  const now = inputs.now;
  const ranked = sortedDescending(
    cleaned.filter((t) => !isPastDated(t, now)),
    (t) => urgencyScore(t, now),
  );
  const windowMinutes = inputs.nowContext?.gapMinutes ?? null;
  if (windowMinutes !== null && windowMinutes > 0) {
    const fitting = ranked.filter((t) => taskMinutes(t) <= windowMinutes + windowSlackMinutes);
    if (fitting.length > 0) return { top: fitting.slice(0, maxFocusTasks), ranked, fitsWindow: true, windowMinutes };
  }
  return { top: ranked.slice(0, maxFocusTasks), ranked, fitsWindow: false, windowMinutes };
}

export function classifyFocusTasks(tasks: readonly Task[], now: Date = new Date()): { items: FocusItem[] } {
  return {
    items: tasks.map((task) => {
      const { bucket, minutes } = focusBucket(task);
      const item: FocusItem = { task, project: task.project || "general", bucket, minutes, flags: taskFlags(task, now) };
      const category = task.category ?? guessTaskCategory(task, defaultTaskCategories);
      if (category !== undefined) item.category = category;
      return item;
    }),
  };
}

// ---- summaries --------------------------------------------------------------------------------------

/** "HH:MM" on the 12-hour clock ("9:30 AM", "12:05 PM"); null when it isn't a clock time. */
export function to12HourTime(hhmm: string): string | null {
  const m = /^(\d{2}):(\d{2})/.exec(hhmm ?? "");
  if (!m) return null;
  const hour = Number(m[1]);
  if (hour > 23 || Number(m[2]) > 59) return null;
  return `${hour % 12 === 0 ? 12 : hour % 12}:${m[2]} ${hour < 12 ? "AM" : "PM"}`;
}

export function summarizeCalendar(inputs: DailySetupInputs): PlanCalendarSummary {
  const event = inputs.nowContext?.current ?? inputs.nowContext?.next ?? null;
  const clock = event ? /T(\d{2}:\d{2})/.exec(event.start ?? "") : null;
  return {
    todayLines: inputs.apple ? [...inputs.apple.todayLines] : [],
    firstEventTime: clock ? to12HourTime(clock[1]) : null,
    eventCount: inputs.apple?.eventCount ?? 0,
    reminderCount: inputs.apple?.reminderCount ?? 0,
  };
}

export function parseGoalNote(goalContent: string, longTermGoal?: string | null): GoalSummary {
  let headline = (longTermGoal ?? "").trim();
  const nextSteps: string[] = [];
  let loggedProgress = 0;
  let section: "steps" | "log" | null = null;
  const isText = markdownTextLines(goalContent);
  for (const [i, raw] of goalContent.split("\n").entries()) {
    // A heading or a step in a code block or a comment is none.
    if (!isText[i]) continue;
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const heading = /^#\s+(.+)/.exec(line);
    if (heading && headline === "") {
      headline = heading[1].trim();
      continue;
    }
    if (/^##\s+Next small steps/i.test(line)) {
      section = "steps";
      continue;
    }
    if (/^##\s+Progress log/i.test(line)) {
      section = "log";
      continue;
    }
    if (line.startsWith("##")) {
      section = null;
      continue;
    }
    if (section === "steps") {
      const step = /^\s*-\s+\[([ xX~])\]\s+(.+)$/.exec(line);
      if (step && step[1] !== "x" && step[1] !== "X") nextSteps.push(step[2].trim());
    } else if (section === "log") {
      if (/^\s*-/.test(line) && /\b\d{4}-\d{2}-\d{2}\b/.test(line)) loggedProgress++;
    }
  }
  return { headline: headline || defaultGoalHeadline, nextSteps: nextSteps.slice(0, 3), loggedProgress };
}

export function summarizeNotebook(inputs: DailySetupInputs): PlanNotebookSummary {
  const openCount = inputs.tasks.filter((t) => t.status === "open").length;
  const projects: string[] = [];
  for (const t of inputs.tasks) if (t.project && !projects.includes(t.project)) projects.push(t.project);
  let goal: GoalSummary | null = null;
  const longTermGoal = (inputs.longTermGoal ?? "").trim();
  if (hasGoalText(inputs.goalContent)) goal = parseGoalNote(inputs.goalContent, inputs.longTermGoal);
  else if (longTermGoal !== "") goal = { headline: longTermGoal, nextSteps: [], loggedProgress: 0 };
  return { openCount, projects, goal };
}

function counted(n: number, noun: string): string {
  return `${n} ${n === 1 ? noun : `${noun}s`}`;
}

export function onYourPlateLine(
  calendar: PlanCalendarSummary,
  notebook: PlanNotebookSummary,
  doctor: TaskDoctorReport,
  prioritize: PrioritizedTasks,
): string {
  const parts: string[] = [];
  let first = counted(notebook.openCount, "open task");
  if (notebook.projects.length > 0) first += ` across ${counted(notebook.projects.length, "project")}`;
  parts.push(first);
  const watch: string[] = [];
  if (doctor.flags.overdue > 0) watch.push(`${doctor.flags.overdue} overdue`);
  if (doctor.flags.blocked > 0) watch.push(`${doctor.flags.blocked} blocked`);
  if (doctor.duplicatesRemoved > 0) watch.push(`${counted(doctor.duplicatesRemoved, "duplicate")} merged`);
  if (watch.length > 0) parts.push(watch.join(", "));
  if (calendar.eventCount !== 0) parts.push(`${counted(calendar.eventCount, "event")} on the calendar`);
  let closing: string;
  if (prioritize.top.length === 0) {
    closing = "Nothing pressing — a clear day.";
  } else {
    const window = prioritize.fitsWindow && prioritize.windowMinutes ? ` in your ${prioritize.windowMinutes}-min window` : "";
    closing = `Picked ${prioritize.top.length} to focus on${window}.`;
  }
  return `${parts.join(" · ")}. ${closing}`;
}

/** The day's plan from its inputs; pure, and the same inputs always give the same plan. */
export function buildDailyPlan(inputs: DailySetupInputs): DailyPlan {
  const calendar = summarizeCalendar(inputs);
  const notebook = summarizeNotebook(inputs);
  const doctor = runTaskDoctor(inputs);
  const prioritize = prioritizeTasks(inputs, doctor.cleanedTasks);
  const classify = classifyFocusTasks(prioritize.top, inputs.now);
  const followups = dueFollowups(inputs.followups ?? [], inputs.now);
  const onYourPlate = onYourPlateLine(calendar, notebook, doctor, prioritize);
  return { date: inputs.date, calendar, notebook, doctor, prioritize, classify, followups, onYourPlate };
}

// ---- task dismissals ---------------------------------------------------------------------------------

/** Local-storage key of the dismissed-task list (a JSON array of keys), shared by the screens. */
export const dismissedTasksStorageKey = "orbel-dismissed-tasks";

export function legacyTaskDismissKey(task: Pick<Task, "source" | "text">): string {
  return `${task.source}::${task.text}`;
}

export function taskDismissKey(task: Pick<Task, "source" | "text" | "id">): string {
  return task.id ? task.id : legacyTaskDismissKey(task);
}

export function isTaskDismissed(dismissed: ReadonlySet<string>, task: Pick<Task, "source" | "text" | "id">): boolean {
  return dismissed.has(taskDismissKey(task)) || dismissed.has(legacyTaskDismissKey(task));
}

export function undismissedTasks<T extends Pick<Task, "source" | "text" | "id">>(
  tasks: readonly T[],
  dismissed: ReadonlySet<string>,
  n = maxFocusTasks,
): T[] {
  const out: T[] = [];
  for (const task of tasks) {
    if (out.length >= n) break;
    if (!isTaskDismissed(dismissed, task)) out.push(task);
  }
  return out;
}

/** The dismissed-task set; empty when absent, unreadable or not a JSON array. */
export function loadDismissedTasks(storage: Storage | null = safeLocalStorage()): Set<string> {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(dismissedTasksStorageKey) ?? "[]");
    return Array.isArray(parsed) ? new Set(parsed.filter((k): k is string => typeof k === "string")) : new Set();
  } catch {
    return new Set();
  }
}

/** Stores the dismissed-task set; a failed write is ignored. */
export function saveDismissedTasks(keys: Iterable<string>, storage: Storage | null = safeLocalStorage()): void {
  try {
    storage?.setItem(dismissedTasksStorageKey, JSON.stringify([...keys]));
  } catch {
    // Storage full or unavailable: the dismissal lasts for this session only.
  }
}

function safeLocalStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// ---- the sample day ----------------------------------------------------------------------------------

/** A fixed sample day relative to `now`, for running the flow without a notebook. */
export function demoDailyInputs(now: Date = new Date()): DailySetupInputs {
  const today = toDateKey(now);
  const yesterday = toDateKey(addDays(now, -1));
  const longAgo = toDateKey(addDays(now, -45));
  const headline = "1,000 people using Orbelin every week";
  const base: Task = {
    text: "",
    status: "open",
    source: "demo",
    path: "",
    project: "",
    docType: "tracker",
    updated: today,
    score: 50,
  };
  const t = (extra: Partial<Task>): Task => ({ ...base, ...extra });
  const prototype = "Build the share-sheet prototype ~90m";
  const tasks: Task[] = [
    t({ text: prototype, status: "in-progress", project: "Orbelin", score: 130, taskDate: today }),
    t({ text: "Reply to Dana's investor e-mail ~15m", project: "fundraising", score: 95, taskDate: yesterday }),
    t({ text: "Fix the sync edge case on first launch", project: "Orbelin", score: 88 }),
    t({ text: "Write the launch post draft ~10m", project: "marketing", score: 70 }),
    t({ text: "Waiting on Priya for the demo video", project: "marketing", score: 60 }),
    t({ text: prototype, project: "Orbelin", score: 40, taskDate: today }),
    t({ text: "Look over the onboarding pull request ~30m", project: "Orbelin", score: 55 }),
    t({ text: "Renew the developer certificate", project: "ops", score: 45, updated: longAgo }),
  ];
  const goalContent = [
    "---",
    "type: reference",
    `updated: ${today}`,
    "---",
    "",
    `# ${headline}`,
    "",
    "## Next small steps",
    "",
    "- [ ] Ship the share sheet to the beta group",
    "- [ ] Ask ten beta users what made them come back",
    "",
    "## Progress log",
    "",
    `- ${toDateKey(addDays(now, -9))} — 120 weekly users`,
    `- ${toDateKey(addDays(now, -2))} — 180 weekly users`,
    "",
  ].join("\n");
  return {
    date: dayLabel(now),
    now,
    apple: {
      todayLines: ["09:30 Team stand-up", "14:00 Design review", "16:30 One-to-one with Sam"],
      eventCount: 3,
      reminderCount: 2,
      issueCount: 0,
      issueRepo: "",
      failedSources: [],
    },
    tasks,
    files: [],
    goalContent,
    nowContext: null,
    longTermGoal: headline,
  };
}
