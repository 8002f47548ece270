import { describe, expect, it } from "vitest";
import { emptyNoteMeta, type TaskStatus } from "./grammar";
import {
  daysBetween,
  formatHealthNotice,
  notebookHealthSignals,
  signalActionLabel,
  signalChatOpener,
  signalRitual,
  signalTaskLabel,
  type HealthSignal,
} from "./health";
import type { RankedNote } from "./ranked";

// 2025-03-12 is a Wednesday, 2025-03-09 a Sunday.
const wednesday = new Date(2025, 2, 12, 9, 0);
const sunday = new Date(2025, 2, 9, 9, 0);

function note(name: string, type: string, updated = "", project = ""): RankedNote {
  return { path: `/n/${name}`, name, content: "", meta: { ...emptyNoteMeta(), type, updated, project }, score: 0 };
}
const weekly = (updated: string) => note("w.md", "weekly", updated);
const tasks = (open: number, inProgress = 0) =>
  [...Array<TaskStatus>(open).fill("open"), ...Array<TaskStatus>(inProgress).fill("in-progress"), "done" as TaskStatus].map((status) => ({ status }));

describe("daysBetween", () => {
  it("counts calendar days and refuses what isn't a date", () => {
    expect(daysBetween("2025-02-26", "2025-03-12")).toBe(14);
    expect(daysBetween("2025-03-13", "2025-03-12")).toBe(-1);
    expect(daysBetween("2025-03-30", "2025-03-31")).toBe(1);
    expect(daysBetween("soon", "2025-03-12")).toBeNull();
    expect(daysBetween("2025-02-30", "2025-03-12")).toBeNull();
  });
});

describe("notebookHealthSignals", () => {
  it("finds a missing weekly doc first, worded by the day", () => {
    const [first] = notebookHealthSignals([], tasks(25), wednesday);
    expect(first).toEqual({ kind: "no-weekly", message: "No weekly doc found — this week hasn't been set up yet.", severity: "medium" });
    expect(notebookHealthSignals([], [], sunday)[0].message).toBe("No weekly doc found — the coming week hasn't been set up yet.");
    expect(notebookHealthSignals([], tasks(25), wednesday).map((s) => s.kind)).toEqual(["no-weekly", "growing-backlog"]);
  });

  it.each([
    ["2025-03-08", null],
    ["2025-03-07", { kind: "stale-weekly", message: "Your weekly doc hasn't been updated in 5 days.", severity: "medium" }],
    ["2025-03-05", { kind: "stale-weekly", message: "Your weekly doc hasn't been updated in 7 days.", severity: "high" }],
    ["2025-03-20", null],
    ["", null],
    ["next week", null],
  ])("a weekly doc updated %j gives %j", (updated, finding) => {
    const found = notebookHealthSignals([weekly(updated)], [], wednesday);
    expect(found).toEqual(finding ? [finding] : []);
  });

  it.each([
    ["2025-02-27", []],
    ["2025-02-26", [["Alpha hasn't been touched in 14 days.", "low"]]],
    ["2025-02-19", [["Alpha hasn't been touched in 21 days.", "high"]]],
    ["2025-04-01", []],
    ["whenever", []],
  ])("a plan updated %j gives %j", (updated, expected) => {
    const found = notebookHealthSignals([weekly("2025-03-11"), note("plan.md", "plan", updated, "Alpha")], [], wednesday);
    expect(found.map((s) => [s.message, s.severity])).toEqual(expected);
    if (expected.length) expect(found[0]).toMatchObject({ kind: "idle-project", subject: "Alpha" });
  });

  it("keeps the greatest age per project, in first-qualified order, names a tracker by its file", () => {
    const found = notebookHealthSignals(
      [
        weekly("2025-03-11"),
        note("a.md", "tracker", "2025-02-25", "Alpha"),
        note("Side Quest.md", "tracker", "2025-02-20"),
        note("b.md", "plan", "2025-02-10", "Alpha"),
        note("ref.md", "reference", "2024-01-01", "Old"),
      ],
      [],
      wednesday,
    );
    expect(found).toEqual([
      { kind: "idle-project", message: "Alpha hasn't been touched in 30 days.", severity: "high", subject: "Alpha" },
      { kind: "idle-project", message: "Side Quest hasn't been touched in 20 days.", severity: "low", subject: "Side Quest" },
    ]);
  });

  it.each([
    [21, 0, "21 open tasks and nothing in progress — backlog may be drifting."],
    [20, 0, null],
    [25, 1, null],
  ])("%i open and %i in progress", (open, inProgress, message) => {
    const found = notebookHealthSignals([weekly("2025-03-11")], tasks(open, inProgress), wednesday);
    expect(found).toEqual(message ? [{ kind: "growing-backlog", message, severity: "medium" }] : []);
  });

  it("returns at most three findings: weekly, then idle projects, then backlog", () => {
    const notes = ["A", "B", "C", "D"].map((p) => note(`${p}.md`, "plan", "2025-01-01", p));
    expect(notebookHealthSignals(notes, tasks(30), wednesday).map((s) => s.subject ?? s.kind)).toEqual(["no-weekly", "A", "B"]);
    expect(notebookHealthSignals([weekly("2025-03-11"), ...notes], tasks(30), wednesday).map((s) => s.subject)).toEqual(["A", "B", "C"]);
  });
});

describe("per-kind texts", () => {
  const idle: HealthSignal = { kind: "idle-project", message: "Alpha hasn't been touched in 30 days.", severity: "high", subject: "Alpha" };
  const of = (kind: HealthSignal["kind"]): HealthSignal => ({ kind, message: "m", severity: "medium" });

  it("gives labels, openers, rituals and task labels", () => {
    expect(signalActionLabel(of("growing-backlog"))).toBe("Sort it out");
    expect(signalChatOpener(of("no-weekly"), sunday)).toBe(
      "The coming week hasn't been set up yet — let's set up the weekly doc for the week starting tomorrow.",
    );
    expect(signalChatOpener(of("no-weekly"), wednesday)).toBe("This week hasn't been set up yet — let's set up the weekly doc now.");
    expect(signalChatOpener(idle)).toBe("Alpha hasn't been touched in 30 days. Is it still moving, or should we archive it?");
    expect([signalRitual(of("stale-weekly")), signalRitual(of("no-weekly")), signalRitual(idle)]).toEqual(["weekly", "weekly", null]);
    expect(signalTaskLabel(idle)).toBe("Check in on Alpha");
    expect(signalTaskLabel({ ...idle, subject: undefined })).toBe("Check in on Alpha");
    expect(signalTaskLabel(of("past-dated"))).toBe("Sweep past-dated tasks — mark done or retire");
  });

  it("builds the notice about the first finding only", () => {
    expect(formatHealthNotice([])).toBe("");
    const notice = formatHealthNotice([{ kind: "past-dated", message: "3 tasks are dated in the past.", severity: "medium" }, idle]).split("\n");
    expect(notice).toHaveLength(3);
    expect(notice[0]).toBe("## Notice: Notebook Health");
    expect(notice[1]).toBe("You've noticed this about the notebook: 3 tasks are dated in the past.");
    expect(notice[2].startsWith(
      "Check the conversation so far — if you haven't already mentioned this, work in one gentle, natural mention and offer a quick sweep of the past-dated tasks — mark each one done or retire it. ",
    )).toBe(true);
  });
});
