// Completion insights: what was finished in the last days, per day and per category, and
// the current run of days with at least one completion.
import { addDays, planDayKey, toDateKey } from "./dates";
import type { Task } from "./grammar";

export const insightsWindowDays = 14;
export const uncategorized = "uncategorized";

export interface InsightsDay {
  day: string;
  count: number;
}

export interface InsightsCategory {
  category: string;
  done: number;
  open: number;
}

export interface InsightsSummary {
  totalDone: number;
  beforeTracking: number;
  byDay: InsightsDay[];
  byCategory: InsightsCategory[];
  streak: number;
}

type InsightTask = Pick<Task, "status" | "completedOn" | "category">;

/**
 * The figures of the Insights view over a task list that includes done tasks. The window
 * holds the calendar days of `now` and the days before it, but ends at the plan day, so a
 * completion stamped after midnight counts only from 04:00 on (the streak counts it at once).
 */
export function completionInsights(
  tasks: readonly InsightTask[],
  now: Date = new Date(),
  days: number = insightsWindowDays,
): InsightsSummary {
  const byDay: InsightsDay[] = [];
  for (let k = days - 1; k >= 0; k--) byDay.push({ day: toDateKey(addDays(now, -k)), count: 0 });
  const start = byDay.length > 0 ? byDay[0].day : toDateKey(now);
  const end = planDayKey(now);
  const dayIndex = new Map(byDay.map((d, i) => [d.day, i]));

  let totalDone = 0;
  let beforeTracking = 0;
  const completionDates = new Set<string>();
  const categories = new Map<string, InsightsCategory>();
  const entry = (task: InsightTask): InsightsCategory => {
    const name = task.category || uncategorized;
    let e = categories.get(name);
    if (!e) {
      e = { category: name, done: 0, open: 0 };
      categories.set(name, e);
    }
    return e;
  };

  for (const task of tasks) {
    if (task.status !== "done") {
      entry(task).open++;
      continue;
    }
    const on = task.completedOn;
    if (!on) {
      beforeTracking++;
      continue;
    }
    completionDates.add(on);
    if (on < start || on > end) continue;
    totalDone++;
    const i = dayIndex.get(on);
    if (i !== undefined) byDay[i].count++;
    entry(task).done++;
  }

  const byCategory = [...categories.values()].sort((a, b) => {
    if (a.category === uncategorized) return b.category === uncategorized ? 0 : 1;
    if (b.category === uncategorized) return -1;
    return b.done - a.done || b.open - a.open || a.category.localeCompare(b.category);
  });

  let streak = 0;
  for (let k = 0; ; k++) {
    if (completionDates.has(toDateKey(addDays(now, -k)))) streak++;
    else if (k > 0) break;
  }

  return { totalDone, beforeTracking, byDay, byCategory, streak };
}
