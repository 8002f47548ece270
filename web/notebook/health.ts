// Notebook health: a missing or stale weekly doc, project plans and trackers left idle,
// a backlog growing with nothing in progress — at most three findings, with the texts
// the screens and the companion use for each kind.
import { toDateKey } from "./dates";
import { isValidDateKey } from "./followups";
import type { Task } from "./grammar";
import type { RankedNote } from "./ranked";
import { latestWeeklyDoc, type Ritual } from "./rituals";

export type HealthSignalKind = "no-weekly" | "stale-weekly" | "idle-project" | "growing-backlog" | "past-dated";
export type HealthSeverity = "low" | "medium" | "high";

export interface HealthSignal {
  kind: HealthSignalKind;
  message: string;
  severity: HealthSeverity;
  /** The project's name; idle-project findings only. */
  subject?: string;
}

export const maxHealthSignals = 3;

function utcDay(dateKey: string): number {
  return Date.UTC(Number(dateKey.slice(0, 4)), Number(dateKey.slice(5, 7)) - 1, Number(dateKey.slice(8, 10)));
}

/** Whole days from the first date key to the second; null when either is not a date. */
export function daysBetween(from: string, to: string): number | null {
  if (!isValidDateKey(from) || !isValidDateKey(to)) return null;
  return Math.floor((utcDay(to) - utcDay(from)) / 86_400_000);
}

export function notebookHealthSignals(
  notes: readonly RankedNote[],
  tasks: readonly Pick<Task, "status">[],
  moment: Date = new Date(),
): HealthSignal[] {
  const today = toDateKey(moment);
  const out: HealthSignal[] = [];

  const weekly = latestWeeklyDoc(notes);
  if (!weekly) {
    out.push({
      kind: "no-weekly",
      message:
        moment.getDay() === 0
          ? "No weekly doc found — the coming week hasn't been set up yet."
          : "No weekly doc found — this week hasn't been set up yet.",
      severity: "medium",
    });
  } else if (weekly.meta.updated) {
    const age = daysBetween(weekly.meta.updated, today);
    if (age !== null && age >= 5) {
      out.push({
        kind: "stale-weekly",
        message: `Your weekly doc hasn't been updated in ${age} days.`,
        severity: age >= 7 ? "high" : "medium",
      });
    }
  }

  const idle = new Map<string, number>();
  for (const note of notes) {
    if ((note.meta.type !== "plan" && note.meta.type !== "tracker") || !note.meta.updated) continue;
    const age = daysBetween(note.meta.updated, today);
    if (age === null || age < 14) continue;
    const key = note.meta.project || note.name.replace(/\.md$/, "");
    idle.set(key, Math.max(idle.get(key) ?? 0, age));
  }
  for (const [subject, age] of idle) {
    out.push({
      kind: "idle-project",
      message: `${subject} hasn't been touched in ${age} days.`,
      severity: age >= 21 ? "high" : "low",
      subject,
    });
  }

  const open = tasks.filter((t) => t.status === "open").length;
  const inProgress = tasks.filter((t) => t.status === "in-progress").length;
  if (open > 20 && inProgress === 0) {
    out.push({
      kind: "growing-backlog",
      message: `${open} open tasks and nothing in progress — backlog may be drifting.`,
      severity: "medium",
    });
  }

  return out.slice(0, maxHealthSignals);
}

export const signalOffers: Readonly<Record<HealthSignalKind, string>> = {
  "no-weekly": "a brain dump — ask what's on their plate and help sort it into priorities",
  "stale-weekly": "a brain dump to refresh what actually matters this week",
  "idle-project": "a quick check-in on whether that project is still active or worth archiving",
  "growing-backlog": "a time-box — ask how much time they've got and pick what fits",
  "past-dated": "a quick sweep of the past-dated tasks — mark each one done or retire it",
};

const actionLabels: Readonly<Record<HealthSignalKind, string>> = {
  "no-weekly": "Set it up now",
  "stale-weekly": "Refresh it now",
  "idle-project": "Check in",
  "growing-backlog": "Sort it out",
  "past-dated": "Sweep them now",
};

export function signalActionLabel(signal: Pick<HealthSignal, "kind">): string {
  return actionLabels[signal.kind];
}

export function signalChatOpener(signal: HealthSignal, moment: Date = new Date()): string {
  switch (signal.kind) {
    case "no-weekly":
      return moment.getDay() === 0
        ? "The coming week hasn't been set up yet — let's set up the weekly doc for the week starting tomorrow."
        : "This week hasn't been set up yet — let's set up the weekly doc now.";
    case "stale-weekly":
      return "My weekly doc has gone stale — let's refresh what actually matters this week.";
    case "idle-project":
      return `${signal.message} Is it still moving, or should we archive it?`;
    case "growing-backlog":
      return "My backlog is drifting — help me pick what actually fits this week.";
    case "past-dated":
      return "Some of my tasks are dated in the past — help me mark each one done or retire it.";
  }
}

export function signalRitual(signal: Pick<HealthSignal, "kind">): Ritual | null {
  return signal.kind === "no-weekly" || signal.kind === "stale-weekly" ? "weekly" : null;
}

export function signalTaskLabel(signal: HealthSignal): string {
  switch (signal.kind) {
    case "no-weekly":
      return "Set up this week's doc";
    case "stale-weekly":
      return "Refresh the weekly doc";
    case "idle-project": {
      const subject = signal.subject ?? signal.message.split(" hasn't")[0];
      return `Check in on ${subject}`;
    }
    case "growing-backlog":
      return "Triage the backlog — pick what's actually in progress";
    case "past-dated":
      return "Sweep past-dated tasks — mark done or retire";
  }
}

/** The "## Notice: Notebook Health" block about the first finding; "" for none. */
export function formatHealthNotice(signals: readonly HealthSignal[]): string {
  const first = signals[0];
  if (!first) return "";
  return [
    "## Notice: Notebook Health",
    `You've noticed this about the notebook: ${first.message}`,
    `Check the conversation so far — if you haven't already mentioned this, work in one gentle, natural mention and offer ${signalOffers[first.kind]}. Don't nag, and don't force it when the conversation is already going somewhere else. If it was already brought up in this session, don't repeat it. One offer is enough — if the user declines or ignores it, drop it.`,
  ].join("\n");
}
