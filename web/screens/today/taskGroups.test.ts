import { describe, expect, it } from "vitest";
import type { DailyPlanNote } from "../../notebook/dailyPlan";
import type { Task } from "../../notebook/grammar";
import {
  clampPanelWidth,
  doneTodayOf,
  focusAdjustedScore,
  groupTasks,
  isMustDoTask,
  isQuickWinTask,
  sortByDueClass,
  todayLabel,
  visibleTasks,
} from "./taskGroups";

// A fixed Wednesday noon, local time.
const now = new Date(2025, 2, 5, 12, 0);
const today = "2025-03-05";
const tomorrow = "2025-03-06";
const yesterday = "2025-03-04";

function task(text: string, patch: Partial<Task> = {}): Task {
  return { text, status: "open", source: "note", path: "/nb/note.md", project: "", docType: "", updated: "", score: 50, ...patch };
}

describe("focusAdjustedScore", () => {
  it.each([
    ["no focus", null, task("x", { project: "Work" }), 50],
    ["work mode, work project any case", { mode: "work" as const }, task("x", { project: "WORK" }), 75],
    ["work mode, other project", { mode: "work" as const }, task("x", { project: "home" }), 50],
    ["personal mode, no project", { mode: "personal" as const }, task("x"), 75],
    ["personal mode, work project", { mode: "personal" as const }, task("x", { project: "work" }), 50],
    ["project match", { project: "Garden" }, task("x", { project: "garden" }), 110],
    ["boost tag in source", { boostTags: ["Q3"] }, task("x", { source: "2024-q3-plan" }), 90],
    ["suppressed", { suppressProjects: ["garden"] }, task("x", { project: "Garden" }), null],
  ])("%s", (_name, focus, t, expected) => {
    expect(focusAdjustedScore(t, focus)).toBe(expected);
  });
});

describe("must-do and quick-win tests", () => {
  it.each([
    ["due today", task("pay rent", { taskDate: today }), true],
    ["due tomorrow", task("pay rent", { taskDate: tomorrow }), true],
    ["due yesterday", task("pay rent", { taskDate: yesterday }), false],
    ["ASAP in capitals", task("fix the door ASAP"), true],
    ["asaps is not a whole word", task("collect asaps"), false],
    ["blocker", task("Blocker: release"), true],
  ])("must-do: %s", (_name, t, expected) => {
    expect(isMustDoTask(t, now)).toBe(expected);
  });

  it.each([
    ["50 chars, score 109", task("a".repeat(50), { score: 109 }), true],
    ["51 chars", task("a".repeat(51), { score: 109 }), false],
    ["score 110", task("a".repeat(50), { score: 110 }), false],
    ["dated", task("short", { taskDate: yesterday }), false],
  ])("quick win: %s", (_name, t, expected) => {
    expect(isQuickWinTask(t)).toBe(expected);
  });
});

describe("sortByDueClass", () => {
  it("puts today, later, undated (by score) and past, dated ones by date, stably", () => {
    const list = [
      task("past", { taskDate: yesterday }),
      task("undated low", { score: 10 }),
      task("later b", { taskDate: "2025-03-09" }),
      task("today", { taskDate: today }),
      task("later a", { taskDate: tomorrow }),
      task("undated high", { score: 90 }),
      task("later b2", { taskDate: "2025-03-09" }),
    ];
    expect(sortByDueClass(list, now).map((t) => t.text)).toEqual([
      "today",
      "later a",
      "later b",
      "later b2",
      "undated high",
      "undated low",
      "past",
    ]);
  });
});

describe("visible tasks and groups", () => {
  const plan: DailyPlanNote = {
    day: today,
    dateLabel: "",
    focus: [{ text: "write the report", bucket: "focus-block", minutes: 45, project: "", flags: [] }],
    calendar: [],
    signals: [],
    summary: "",
  };

  it("sorts each task into exactly one group", () => {
    const list = [
      task("write the report"),
      task("draft the slides", { status: "in-progress" }),
      task("renew passport", { taskDate: tomorrow }),
      task("call the bank today urgent", { taskDate: undefined }),
      task("tidy desk"),
      task("water plants"),
      task("a long weekly item that certainly has more than fifty chars", { docType: "weekly" }),
      task("old weekly item", { docType: "tracker", taskDate: yesterday }),
      task("an old undated backlog item with a long enough text to skip quick", { docType: "plan" }),
    ];
    const g = groupTasks(visibleTasks(list, new Set(), null), plan, now);
    expect(g.dailyFocus.map((p) => [p.task.text, p.item.minutes])).toEqual([["write the report", 45]]);
    expect(g.inProgress.map((t) => t.text)).toEqual(["draft the slides"]);
    expect(g.mustDo.map((t) => t.text)).toEqual(["renew passport", "call the bank today urgent"]);
    expect(g.quickWins.map((t) => t.text)).toEqual(["tidy desk", "water plants"]);
    expect(g.thisWeek.map((t) => t.text)).toEqual([
      "a long weekly item that certainly has more than fifty chars",
      "old weekly item",
    ]);
    expect(g.backlog.map((t) => t.text)).toEqual(["an old undated backlog item with a long enough text to skip quick"]);
  });

  it("drops dismissed, suppressed and duplicate tasks, also from the focus list", () => {
    const list = [
      task("write the report", { project: "Garden" }),
      task("first copy", { id: "t-aaaaaa" }),
      task("second copy", { id: "t-aaaaaa" }),
      task("hidden one", { source: "inbox" }),
      task("hidden by id", { id: "t-bbbbbb" }),
    ];
    const dismissed = new Set(["inbox::hidden one", "t-bbbbbb"]);
    const visible = visibleTasks(list, dismissed, { suppressProjects: ["garden"] });
    expect(visible.map((t) => t.text)).toEqual(["first copy"]);
    expect(groupTasks(visible, plan, now).dailyFocus).toEqual([]);
  });
});

describe("small helpers", () => {
  it.each([
    [900, 560],
    [100, 280],
    [344, 344],
  ])("clampPanelWidth(%d) = %d", (w, expected) => expect(clampPanelWidth(w)).toBe(expected));

  it("counts a completion of the previous calendar day as done today before 04:00", () => {
    const early = new Date(2025, 2, 6, 2, 0);
    const list = [
      task("yesterday's", { status: "done", completedOn: "2025-03-05" }),
      task("after midnight", { status: "done", completedOn: "2025-03-06" }),
    ];
    expect(doneTodayOf(list, early).map((t) => t.text)).toEqual(["yesterday's"]);
    expect(doneTodayOf(list, new Date(2025, 2, 6, 5, 0)).map((t) => t.text)).toEqual(["after midnight"]);
  });

  it("writes the date line in US English", () => {
    expect(todayLabel(new Date(2025, 2, 4, 9))).toBe("Tuesday, March 4");
  });
});
