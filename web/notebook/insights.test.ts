import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addDays, toDateKey } from "./dates";
import type { Task } from "./grammar";
import { completionInsights } from "./insights";

// Noon on Thursday 2026-03-12, local time.
const noon = new Date(2026, 2, 12, 12, 0);
const key = (daysBack: number, from: Date = noon) => toDateKey(addDays(from, -daysBack));

type T = Pick<Task, "status" | "completedOn" | "category">;
const done = (daysBack: number | null, category?: string, from: Date = noon): T => ({
  status: "done",
  ...(daysBack === null ? {} : { completedOn: key(daysBack, from) }),
  ...(category ? { category } : {}),
});
const open = (category?: string, status: T["status"] = "open"): T => ({ status, ...(category ? { category } : {}) });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(noon);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("completion insights", () => {
  it("gives zeros and 14 empty days for no tasks", () => {
    const s = completionInsights([]);
    expect(s).toMatchObject({ totalDone: 0, beforeTracking: 0, byCategory: [], streak: 0 });
    expect(s.byDay).toHaveLength(14);
    expect(s.byDay[0]).toEqual({ day: "2026-02-27", count: 0 });
    expect(s.byDay[13]).toEqual({ day: "2026-03-12", count: 0 });
  });

  it("counts a streak of 4 for today and the three days before, ignoring a completion dated tomorrow", () => {
    const tasks = [done(0), done(1), done(1), done(2), done(3), done(5), done(-1)];
    const s = completionInsights(tasks);
    expect(s.streak).toBe(4);
    expect(s.totalDone).toBe(6);
    expect(s.byDay.slice(-6).map((d) => d.count)).toEqual([1, 0, 1, 1, 2, 1]);
    expect(s.byDay.reduce((sum, d) => sum + d.count, 0)).toBe(6);
  });

  it.each([
    ["yesterday and the day before, not today", [1, 2], 2],
    ["today only", [0], 1],
    ["today and the day before yesterday", [0, 2], 1],
    ["nothing since three days ago", [3, 4], 0],
  ])("counts the streak for %s", (_, backs, streak) => {
    expect(completionInsights(backs.map((b) => done(b))).streak).toBe(streak);
  });

  it("lets a completion just outside the window extend the streak without counting it", () => {
    const tasks = Array.from({ length: 15 }, (_, i) => done(i, "work"));
    const s = completionInsights(tasks);
    expect(s.streak).toBe(15);
    expect(s.totalDone).toBe(14);
    expect(s.byCategory).toEqual([{ category: "work", done: 14, open: 0 }]);
  });

  it("ends the window at the plan day: before 04:00 today's completions wait", () => {
    const early = new Date(2026, 2, 12, 1, 0);
    const s = completionInsights([done(0, "chores", early), done(1, "chores", early)], early);
    expect(s.streak).toBe(2);
    expect(s.totalDone).toBe(1);
    expect(s.byDay[13]).toEqual({ day: "2026-03-12", count: 0 });
    expect(s.byDay[12]).toEqual({ day: "2026-03-11", count: 1 });
    expect(s.byCategory).toEqual([{ category: "chores", done: 1, open: 0 }]);
  });

  it("counts done tasks without a stamp only as before tracking", () => {
    const s = completionInsights([done(null, "work"), done(null)]);
    expect(s).toMatchObject({ totalDone: 0, beforeTracking: 2, byCategory: [], streak: 0 });
  });

  it("orders categories by done, then open, then name, with uncategorized last", () => {
    const tasks = [
      done(0),
      done(1),
      done(2),
      done(0, "work"),
      open("work"),
      done(0, "money"),
      open("money"),
      open("money", "in-progress"),
      done(1, "chores"),
      open("chores"),
      done(30, "learning"),
      open("family"),
    ];
    expect(completionInsights(tasks).byCategory).toEqual([
      { category: "money", done: 1, open: 2 },
      { category: "chores", done: 1, open: 1 },
      { category: "work", done: 1, open: 1 },
      { category: "family", done: 0, open: 1 },
      { category: "uncategorized", done: 3, open: 0 },
    ]);
  });

  it("takes a shorter window when asked", () => {
    const s = completionInsights([done(0), done(3)], noon, 3);
    expect(s.byDay.map((d) => d.day)).toEqual(["2026-03-10", "2026-03-11", "2026-03-12"]);
    expect(s.totalDone).toBe(1);
  });
});
