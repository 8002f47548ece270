// The coach message of the daily setup: the facts of the day sent to the companion, the
// closing that rotates with the day of the year, and the guard that keeps only the text
// of the latest stream on screen.
import type { DailyPlan } from "../../notebook/dailySetup";

export const coachClosings: readonly string[] = [
  "end by asking which single thing they'd feel best about finishing today",
  "end by naming the one thing you'd start with — a nudge, not a question",
  "end with a short, specific encouragement — a statement, no question",
  "end by asking what would make today feel like a win",
  "end by telling them the one thing you're keeping an eye on for them — no question",
  "end by asking whether the picked focus feels right, or if something's missing",
  "end with a light observation about the shape of the day — no question",
];

/** The local day of the year, 1 January being 1; counted on midnight dates so clock changes don't matter. */
export function dayOfYear(moment: Date): number {
  const day = Date.UTC(moment.getFullYear(), moment.getMonth(), moment.getDate());
  const lastOfPreviousYear = Date.UTC(moment.getFullYear(), 0, 0);
  return Math.round((day - lastOfPreviousYear) / 86_400_000);
}

export function coachClosingFor(moment: Date = new Date()): string {
  return coachClosings[dayOfYear(moment) % coachClosings.length];
}

function counted(n: number, noun: string): string {
  return `${n} ${n === 1 ? noun : `${noun}s`}`;
}

export type CoachPlan = Pick<DailyPlan, "date" | "calendar" | "notebook" | "doctor" | "classify" | "followups">;

/** The user text of the coach request: one line per fact of the day, then the writing instruction. */
export function dailyCoachPrompt(plan: CoachPlan, now: Date = new Date()): string {
  const lines: string[] = [`Today is ${plan.date}.`];
  const calendar = plan.calendar.todayLines;
  lines.push(calendar.length > 0 ? `Calendar: ${calendar.join("; ")}.` : "Calendar: nothing scheduled today.");
  if (plan.calendar.reminderCount !== 0) lines.push(`${counted(plan.calendar.reminderCount, "due reminder")}.`);
  const items = plan.classify.items;
  if (items.length > 0) {
    const focus = items.map((item) => `${item.task.text} (${item.bucket}${item.flags.includes("overdue") ? ", overdue" : ""})`);
    lines.push(`Today's focus: ${focus.join("; ")}.`);
  }
  const followups = plan.followups ?? [];
  if (followups.length > 0) {
    const due = followups.map((f) => `${f.title} (last checked ${f.lastChecked}, every ${f.cadence})`);
    lines.push(`Check-ins due: ${due.join("; ")}. Work one in as a light question — it's a nudge, not a task.`);
  }
  const watch: string[] = [];
  if (plan.doctor.flags.overdue > 0) watch.push(`${plan.doctor.flags.overdue} overdue`);
  if (plan.doctor.flags.blocked > 0) watch.push(`${plan.doctor.flags.blocked} blocked`);
  if (watch.length > 0) lines.push(`Watch: ${watch.join(", ")}.`);
  const goal = plan.notebook.goal;
  if (goal) {
    const step = goal.nextSteps[0];
    lines.push(`North-star goal: "${goal.headline}"${step ? ` — next step: ${step}.` : "."}`);
  }
  lines.push(`${counted(plan.notebook.openCount, "open task")} total.`);
  lines.push(
    [
      "The user just ran their morning setup.",
      `Give a short, warm framing of the day in your own voice — anchor on one concrete thing, keep it under 40 words, and ${coachClosingFor(now)}.`,
      "Vary your phrasing from day to day — never fall back on a stock line you'd use every morning.",
      "The structured plan is already on their screen; you're adding the human touch, not repeating the list.",
    ].join(" "),
  );
  return lines.join("\n");
}

export interface StreamGuard {
  /** Starts a new generation; its text starts empty. */
  begin(): number;
  /** The whole text of the generation after the chunk, or null when the generation is not the latest. */
  append(generation: number, chunk: string): string | null;
  isCurrent(generation: number): boolean;
  readonly text: string;
}

export function createStreamGuard(): StreamGuard {
  let generation = 0;
  let text = "";
  return {
    begin() {
      generation += 1;
      text = "";
      return generation;
    },
    append(gen, chunk) {
      if (gen !== generation) return null;
      text += chunk;
      return text;
    },
    isCurrent(gen) {
      return gen === generation;
    },
    get text() {
      return text;
    },
  };
}
