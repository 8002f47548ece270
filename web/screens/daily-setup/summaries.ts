// The daily setup's constants, the companion's name as the overlay shows it, and the
// result line of each pipeline step.
import { companionNames, isBuiltinCompanion } from "../../companion/registry";
import { customCompanionName, type CustomCompanion } from "../../settings/customCompanions";
import { dayLabel } from "../../notebook/dates";
import { focusBucketLabels } from "../../notebook/grammar";
import type { DailyPlan, DailySetupStepId } from "../../notebook/dailySetup";

export const stepMinimumMs = 620;
export const stepPauseMs = 140;
export const planDelayMs = 260;
export const waitTextPeriodMs = 2600;

/** Shown as the calendar line and in the calendar card where the platform has no calendar source. */
export const calendarNotice = "Apple Calendar and Reminders aren't available on Linux yet.";
export const calendarNoAnswer = "Calendar didn't answer — moving on without it";

export const waitTexts: readonly string[] = [
  "Asking Calendar.app about today…",
  "Collecting your reminders…",
  "Reading the notebook while we wait…",
  "macOS can be slow to answer the first time — still on it…",
  "Almost there…",
];

/** The longest number of tasks one classification request carries. */
export const maxClassifiedTasks = 40;

export interface CompanionNameSettings {
  companionConfigs?: Record<string, { name?: string } | undefined> | null;
  customCompanions?: Record<string, CustomCompanion | null | undefined> | null;
}

function own<T>(map: Record<string, T> | null | undefined, key: string): T | undefined {
  return map && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

/**
 * The companion's name: the configured one, else the built-in or custom companion's own (a
 * nameless one's as it shows in the lists), else "your companion".
 */
export function companionNameFor(settings: CompanionNameSettings, companion: string): string {
  const configured = own(settings.companionConfigs, companion)?.name;
  if (configured) return configured;
  if (isBuiltinCompanion(companion)) return companionNames[companion];
  const custom = own(settings.customCompanions, companion);
  return custom ? customCompanionName(custom) : "your companion";
}

/** The custom companion's record for an id that is not built in. */
export function customCompanionFor(settings: CompanionNameSettings, companion: string): CustomCompanion | undefined {
  return isBuiltinCompanion(companion) ? undefined : (own(settings.customCompanions, companion) ?? undefined);
}

export function plural(n: number, noun: string): string {
  return `${n} ${n === 1 ? noun : `${noun}s`}`;
}

export function reminderTail(reminders: number): string {
  return reminders > 0 ? ` · ${plural(reminders, "reminder")} due` : "";
}

export function reconcileSummary(moved: number): string {
  return moved > 0
    ? `Filed ${plural(moved, "completed task")} into your daily notes`
    : "Nothing to file — completed tasks are already tidy";
}

/** The six result lines of a plan, keyed by step; the reconcile line is left for the run. */
export function setupStepSummaries(plan: DailyPlan): Record<DailySetupStepId, string> {
  const { calendar, notebook, doctor, prioritize, classify } = plan;
  const calendarLine =
    calendar.eventCount > 0
      ? `${plural(calendar.eventCount, "event")} today${calendar.firstEventTime ? `, first at ${calendar.firstEventTime}` : ""}`
      : "No events today";
  const notebookLine =
    `${plural(notebook.openCount, "open task")} across ${plural(notebook.projects.length, "project")}` +
    (notebook.goal ? " · north star found" : "");
  const doctorParts: string[] = [];
  if (doctor.duplicatesRemoved > 0) doctorParts.push(`${plural(doctor.duplicatesRemoved, "duplicate")} merged`);
  if (doctor.pastDated > 0) doctorParts.push(`${doctor.pastDated} dated in the past`);
  if (doctor.flags.blocked > 0) doctorParts.push(`${doctor.flags.blocked} blocked`);
  const picks = prioritize.top.length;
  const prioritizeLine =
    picks === 0
      ? "Nothing needs picking"
      : `Picked ${picks}${prioritize.fitsWindow && prioritize.windowMinutes ? ` that fit your ${prioritize.windowMinutes}-min window` : " for today"}`;
  return {
    reconcile: "",
    calendar: calendarLine + reminderTail(calendar.reminderCount),
    notebook: notebookLine,
    doctor: doctorParts.length > 0 ? doctorParts.join(", ") : "Nothing stale or blocked — clean list",
    prioritize: prioritizeLine,
    classify: classify.items.length > 0 ? classify.items.map((item) => focusBucketLabels[item.bucket]).join(", ") : "Clear day",
  };
}

/** The date label of the header: "Monday, March 3". */
export function headerDateLabel(now: Date): string {
  return dayLabel(now);
}
