import { describe, expect, it, vi } from "vitest";
import { buildDailyPlan, demoDailyInputs, emptyDailyInputs, type DailyPlan } from "../../notebook/dailySetup";
import { classifyInstruction, classifyTasks, parseClassification } from "./classifyTasks";
import { coachClosingFor, coachClosings, createStreamGuard, dailyCoachPrompt } from "./coach";
import { companionNameFor, setupStepSummaries } from "./summaries";

const wednesday = new Date(2026, 11, 16, 9, 0);

describe("dailyCoachPrompt", () => {
  it("writes the facts of a full day, one group per line, and the day's closing", () => {
    const plan = buildDailyPlan(demoDailyInputs(wednesday));
    plan.followups = [
      { path: "", name: "", relativePath: "", title: "Dentist", cadence: "monthly", cadenceDays: 30, lastChecked: "2026-11-01", dueOn: "" },
    ];
    const lines = dailyCoachPrompt(plan, wednesday).split("\n");
    expect(lines[0]).toBe("Today is Wednesday, December 16.");
    expect(lines[1]).toBe("Calendar: 09:30 Team stand-up; 14:00 Design review; 16:30 One-to-one with Sam.");
    expect(lines[2]).toBe("2 due reminders.");
    expect(lines[3]).toMatch(/^Today's focus: .+ \((admin|quick-win|focus-block)(, overdue)?\)(; .+)*\.$/);
    expect(lines[4]).toBe("Check-ins due: Dentist (last checked 2026-11-01, every monthly). Work one in as a light question — it's a nudge, not a task.");
    expect(lines).toContain('North-star goal: "1,000 people using Orbelin every week" — next step: Ship the share sheet to the beta group.');
    expect(lines.at(-2)).toMatch(/^\d+ open tasks total\.$/);
    expect(lines.at(-1)).toContain(`keep it under 40 words, and ${coachClosingFor(wednesday)}.`);
  });

  it("leaves out what the day doesn't have", () => {
    const plan: DailyPlan = buildDailyPlan(emptyDailyInputs(wednesday));
    plan.calendar.reminderCount = 1;
    plan.notebook.openCount = 1;
    plan.notebook.goal = { headline: "Write a book", nextSteps: [], loggedProgress: 0 };
    const text = dailyCoachPrompt(plan, wednesday);
    expect(text).toContain("Calendar: nothing scheduled today.\n1 due reminder.\n");
    expect(text).toContain('North-star goal: "Write a book".\n1 open task total.\n');
    expect(text).not.toMatch(/Today's focus|Watch:|Check-ins due/);
  });

  it.each([
    [new Date(2027, 0, 1, 12), 1],
    [new Date(2027, 0, 7, 12), 0],
    [new Date(2027, 0, 8, 0, 5), 1],
    [new Date(2026, 2, 29, 23, 30), (31 + 28 + 29) % 7],
  ])("the closing of %s is number %i", (date, index) => {
    expect(coachClosingFor(date)).toBe(coachClosings[index]);
  });
});

describe("createStreamGuard", () => {
  it("keeps only the latest generation's text", () => {
    const guard = createStreamGuard();
    const first = guard.begin();
    expect(guard.append(first, "Hel")).toBe("Hel");
    const second = guard.begin();
    expect(guard.text).toBe("");
    expect(guard.append(first, "lo")).toBeNull();
    expect(guard.append(second, "New")).toBe("New");
    expect(guard.isCurrent(first)).toBe(false);
    expect(guard.text).toBe("New");
  });
});

describe("classifyTasks", () => {
  it.each([
    ["Sure! {\"t-1\": \"Chores\", \"t-2\": \"gardening\", \"t-3\": 4}", { "t-1": "chores" }],
    ["no braces here", {}],
    ["{ broken: json }", {}],
    ["[\"chores\"]", {}],
  ])("reads %j", (reply, expected) => {
    expect(parseClassification(reply, ["chores", "work"])).toEqual(expected);
  });

  it("names the categories and the example in its instruction, and makes no call for no tasks", async () => {
    expect(classifyInstruction(["health", "work"])).toBe(
      'Classify personal tasks into exactly one category each. Categories: health, work. Reply with ONLY a JSON object mapping task id to category, e.g. {"t-abc123":"chores"}. Use only the listed categories; omit a task rather than guessing wildly.',
    );
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    expect(await classifyTasks({ mode: "local", localEndpoint: "http://127.0.0.1:9", model: "m" } as never, [], ["work"])).toEqual({});
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});

describe("setupStepSummaries", () => {
  it("counts in the singular and plural", () => {
    const plan = buildDailyPlan(emptyDailyInputs(wednesday));
    plan.calendar = { todayLines: ["x"], firstEventTime: "9:30 AM", eventCount: 1, reminderCount: 1 };
    plan.notebook = { openCount: 1, projects: ["a"], goal: null };
    plan.doctor = { ...plan.doctor, duplicatesRemoved: 1, pastDated: 2, flags: { overdue: 2, blocked: 1 } };
    plan.prioritize = { ...plan.prioritize, top: [{} as never], fitsWindow: true, windowMinutes: 45 };
    const lines = setupStepSummaries(plan);
    expect(lines.calendar).toBe("1 event today, first at 9:30 AM · 1 reminder due");
    expect(lines.notebook).toBe("1 open task across 1 project");
    expect(lines.doctor).toBe("1 duplicate merged, 2 dated in the past, 1 blocked");
    expect(lines.prioritize).toBe("Picked 1 that fit your 45-min window");
    plan.calendar = { todayLines: [], firstEventTime: null, eventCount: 0, reminderCount: 3 };
    expect(setupStepSummaries(plan).calendar).toBe("No events today · 3 reminders due");
  });
});

describe("companionNameFor", () => {
  const custom = { id: "c-1", name: "Quill" } as never;
  it.each([
    [{}, "journal", "Orbel"],
    [{ companionConfigs: { journal: { name: "Bea" } } }, "journal", "Bea"],
    [{ customCompanions: { "c-1": custom } }, "c-1", "Quill"],
    [{ customCompanions: { "c-1": custom }, companionConfigs: { "c-1": { name: "Q" } } }, "c-1", "Q"],
    [{ customCompanions: { "c-1": { id: "c-1", name: "" } as never } }, "c-1", "Unnamed companion"],
    [{}, "gone", "your companion"],
    [{}, "constructor", "your companion"],
  ])("%j %s → %s", (settings, id, name) => {
    expect(companionNameFor(settings, id)).toBe(name);
  });
});
