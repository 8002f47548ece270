// The opening of the first chat tab: the day's facts from the notebook, then a greeting
// streamed from the model, a canned line without a connection, or the default opening.
// The same pass picks the ritual (and names the tab after it), fills the On deck list and
// keeps the due follow-ups for later turns. Also the On deck selection itself.
import { isAiConnected, notebookRoots, type AppSettings } from "../settings/settings";
import { defaultOpening } from "../companion/chatSession";
import { companionDisplayName } from "../companion/registry";
import { dayLabel } from "../notebook/dates";
import type { FollowUp } from "../notebook/followups";
import type { Task } from "../notebook/grammar";
import type { ScreenServices, Ritual, SourcesSnapshot } from "./screenServices";
import { ritualTitles } from "./sessions";

export const onDeckLimit = 5;
export const factTasksPerKind = 2;
export const habitMilestones: readonly number[] = [7, 14, 21, 30, 50, 100, 365];

/** Where the opening writes; every write is skipped once `cancelled` answers true. */
export interface OpeningTarget {
  cancelled(): boolean;
  /** Sets the first message's text and ends its streaming. */
  setGreeting(text: string): void;
  /** Appends to the first message while it is streaming. */
  appendGreeting(text: string): void;
  /** Ends the first message's streaming, keeping its text. */
  endGreeting(): void;
  setTitle(title: string): void;
  setRitual(ritual: Ritual): void;
  setOnDeck(tasks: Task[]): void;
  setOpeningFollowups(followups: FollowUp[]): void;
  onNotebookWrite(): void;
}

type OpeningServices = Pick<
  ScreenServices,
  | "refreshSources"
  | "loadTasksAndRankedNotes"
  | "loadFollowups"
  | "dueFollowups"
  | "pickRitual"
  | "notebookHealthSignals"
  | "openingContext"
  | "loadDailyPlan"
  | "dailyPlanContext"
  | "habitStreak"
  | "scheduleNowLine"
  | "loadSupportTunings"
  | "formatSupportBlock"
  | "toDateKey"
  | "addDays"
  | "streamGreeting"
>;

/** The first five tasks, in order, that are in progress or due today or tomorrow. */
export function onDeckSelection(
  tasks: readonly Task[],
  now: Date,
  services: Pick<ScreenServices, "toDateKey" | "addDays">,
): Task[] {
  const today = services.toDateKey(now);
  const tomorrow = services.toDateKey(services.addDays(now, 1));
  return tasks
    .filter((t) => t.status === "in-progress" || t.taskDate === today || t.taskDate === tomorrow)
    .slice(0, onDeckLimit);
}

/** "Today is Monday, March 3." */
export function todayFact(now: Date): string {
  return `Today is ${dayLabel(now)}.`;
}

export function sourceLines(snapshot: SourcesSnapshot | null | undefined): string[] {
  if (!snapshot) return [];
  const lines: string[] = [];
  const today = snapshot.todayLines ?? [];
  if (today.length > 0) lines.push(`Today's calendar: ${today.join("; ")}.`);
  const reminders = snapshot.reminderCount ?? 0;
  if (reminders > 0) lines.push(`${reminders} open ${reminders === 1 ? "reminder" : "reminders"} in Apple Reminders.`);
  const issues = snapshot.issueCount ?? 0;
  if (issues > 0) lines.push(`${issues} open GitHub ${issues === 1 ? "issue" : "issues"} in ${snapshot.issueRepo ?? ""}.`);
  return lines;
}

async function quietly<T>(work: () => Promise<T> | T, fallback: T): Promise<T> {
  try {
    return await work();
  } catch {
    return fallback;
  }
}

/** Runs the opening once. Never rejects. */
export async function runOpening(
  settings: AppSettings,
  companion: string,
  services: OpeningServices,
  target: OpeningTarget,
  now: Date = new Date(),
): Promise<void> {
  const fallBack = () => {
    if (!target.cancelled()) target.setGreeting(defaultOpening);
  };
  try {
    await openingSteps(settings, companion, services, target, now);
  } catch {
    fallBack();
  }
}

async function openingSteps(
  settings: AppSettings,
  companion: string,
  services: OpeningServices,
  target: OpeningTarget,
  now: Date,
): Promise<void> {
  const roots = notebookRoots(settings);
  if (roots.length === 0) {
    target.setGreeting(defaultOpening);
    return;
  }

  const snapshot = await quietly(() => services.refreshSources(settings), null);
  if (snapshot && !target.cancelled()) target.onNotebookWrite();

  // The open and in-progress tasks (no done ones) and the ranked notes, from one pass.
  const [{ tasks, notes }, followups] = await Promise.all([
    services.loadTasksAndRankedNotes(roots),
    quietly(() => services.loadFollowups(roots), [] as FollowUp[]),
  ]);
  if (target.cancelled()) return;

  const today = services.toDateKey(now);
  const tomorrow = services.toDateKey(services.addDays(now, 1));
  const inProgress = tasks.filter((t) => t.status === "in-progress").slice(0, factTasksPerKind);
  const dueToday = tasks.filter((t) => t.taskDate === today).slice(0, factTasksPerKind);
  const dueTomorrow = tasks.filter((t) => t.taskDate === tomorrow).slice(0, factTasksPerKind);
  const openCount = tasks.filter((t) => t.status === "open").length;
  target.setOnDeck(onDeckSelection(tasks, now, services));

  const ritual = services.pickRitual(notes, now);
  const signals = services.notebookHealthSignals(notes, tasks, now);
  const due = services.dueFollowups(followups, now);
  target.setOpeningFollowups(due);
  const framing = services.openingContext(ritual ?? "morning", signals, now, due);
  if (ritual) {
    target.setRitual(ritual);
    target.setTitle(ritualTitles[ritual]);
  }

  const sources = sourceLines(snapshot);

  let planLine = "";
  if (settings.orbelHome) {
    const plan = await quietly(() => services.loadDailyPlan(settings.orbelHome), null);
    planLine = plan ? services.dailyPlanContext(plan) : "";
  }

  let milestone = 0;
  let habitLine = "";
  if (settings.habitGoal && settings.orbelHome) {
    const streak = await quietly(() => services.habitStreak(settings.orbelHome), 0);
    if (streak > 0) {
      milestone = habitMilestones.includes(streak) ? streak : 0;
      habitLine = milestone
        ? `The user just hit a ${streak}-day streak on their habit "${settings.habitGoal}" — a real milestone. Open by celebrating it warmly and specifically, before anything else.`
        : `Habit streak: ${streak} days on "${settings.habitGoal}".`;
    }
  }
  if (target.cancelled()) return;

  const nothingToSay =
    inProgress.length === 0 &&
    dueToday.length === 0 &&
    dueTomorrow.length === 0 &&
    signals.length === 0 &&
    sources.length === 0 &&
    due.length === 0 &&
    milestone === 0 &&
    planLine === "";
  if (nothingToSay) {
    target.setGreeting(defaultOpening);
    return;
  }

  const texts = (list: readonly Task[]) => list.map((t) => t.text).join("; ");
  const facts: string[] = [todayFact(now), ...sources];
  const schedule = services.scheduleNowLine(now);
  if (schedule) facts.push(schedule);
  if (habitLine) facts.push(habitLine);
  if (settings.longTermGoal) {
    facts.push(
      `Long-term goal the user is working toward: "${settings.longTermGoal}". Only weave it in if it connects naturally to today — don't force it.`,
    );
  }
  if (planLine) facts.push(planLine);
  if (dueToday.length > 0) facts.push(`Due today: ${texts(dueToday)}.`);
  if (inProgress.length > 0) facts.push(`In progress: ${texts(inProgress)}.`);
  if (dueTomorrow.length > 0) facts.push(`Due tomorrow: ${texts(dueTomorrow)}.`);
  facts.push(`${openCount} open tasks total.`);
  if (framing) facts.push(framing);

  if (!isAiConnected(settings)) {
    const first = dueToday[0] ?? inProgress[0] ?? dueTomorrow[0];
    let line = defaultOpening;
    if (milestone > 0) line = `${milestone} days straight on "${settings.habitGoal}" — that's a real milestone. Nice work.`;
    else if (first) line = `Looks like ${first.text} is on the agenda. ${openCount} open tasks — want to work through priorities?`;
    else if (signals.length > 0) line = signals[0].message;
    target.setGreeting(line);
    return;
  }

  const support = settings.orbelHome
    ? services.formatSupportBlock(await quietly(() => services.loadSupportTunings(settings.orbelHome), []))
    : "";
  if (target.cancelled()) return;

  let failed = false;
  let ended = false;
  await services.streamGreeting(
    settings,
    facts.join("\n"),
    companionDisplayName(settings, companion),
    (event) => {
      if (target.cancelled() || failed || ended) return;
      if (event.type === "delta") target.appendGreeting(event.text);
      else if (event.type === "done") {
        ended = true;
        target.endGreeting();
      } else if (event.type === "error") {
        failed = true;
        target.setGreeting(defaultOpening);
      }
    },
    companion,
    support,
  );
  // A stream that stopped without its last event must not leave the caret running.
  if (!failed && !ended && !target.cancelled()) target.endGreeting();
}

/** The On deck refresh: keeps the old list when there are no roots or the load fails. */
export async function refreshOnDeckList(
  settings: AppSettings,
  services: Pick<ScreenServices, "loadTasks" | "toDateKey" | "addDays">,
  apply: (tasks: Task[]) => void,
  now: () => Date = () => new Date(),
): Promise<void> {
  const roots = notebookRoots(settings);
  if (roots.length === 0) return;
  try {
    const { tasks } = await services.loadTasks(roots);
    apply(onDeckSelection(tasks, now(), services));
  } catch {
    // The strip keeps what it had.
  }
}
