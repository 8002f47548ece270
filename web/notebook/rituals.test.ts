import { describe, expect, it } from "vitest";
import type { FollowUp } from "./followups";
import { emptyNoteMeta, type Task } from "./grammar";
import type { RankedNote } from "./ranked";
import {
  buildRecalibrationPrompt,
  carriedOverSection,
  formatDueCheckins,
  isoWeekNumber,
  isWeeklyWindow,
  latestWeeklyDoc,
  mondayKey,
  openingContext,
  pickRitual,
  ritualPrompt,
  weekStartKey,
  weeklyDocPath,
  weeklyDoneRollup,
} from "./rituals";

// 2025-03-09 is a Sunday.
const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

function note(name: string, type: string, updated = ""): RankedNote {
  return { path: `/n/${name}`, name, content: "", meta: { ...emptyNoteMeta(), type, updated }, score: 0 };
}

function followUp(title: string): FollowUp {
  return {
    path: `/n/Followups/${title}.md`,
    name: `${title}.md`,
    relativePath: `Followups/${title}.md`,
    title,
    cadence: "weekly",
    cadenceDays: 7,
    lastChecked: "2025-03-01",
    dueOn: "2025-03-08",
  };
}

function task(text: string, status: Task["status"], completedOn?: string): Task {
  return { text, status, source: "", path: "", project: "", docType: "", updated: "", score: 0, completedOn };
}

describe("weeks", () => {
  it("counts the coming week on Sundays", () => {
    expect(weekStartKey(at(2025, 3, 9))).toBe("2025-03-10");
    expect(mondayKey(at(2025, 3, 9))).toBe("2025-03-03");
    expect(weekStartKey(at(2025, 3, 12))).toBe("2025-03-10");
    expect(mondayKey(at(2025, 3, 10, 0, 0))).toBe("2025-03-10");
  });

  it.each([
    [at(2025, 12, 29), 1],
    [at(2026, 1, 1), 1],
    [at(2021, 1, 3), 53],
    [at(2020, 12, 31), 53],
    [at(2025, 3, 12), 11],
  ])("ISO week of %s is %i", (date, week) => {
    expect(isoWeekNumber(date)).toBe(week);
  });

  it("names the weekly doc after the week that matters, across the year end", () => {
    expect(weeklyDocPath(at(2025, 12, 28, 10))).toBe("Weekly/2026-W01.md");
    expect(weeklyDocPath(at(2025, 12, 29, 10))).toBe("Weekly/2026-W01.md");
    expect(weeklyDocPath(at(2025, 3, 12))).toBe("Weekly/2025-W11.md");
  });

  it("is the weekly window all Sunday and Monday morning", () => {
    expect([at(2025, 3, 9, 0), at(2025, 3, 10, 11, 59), at(2025, 3, 10, 12), at(2025, 3, 8, 23)].map((d) => isWeeklyWindow(d))).toEqual([
      true,
      true,
      false,
      false,
    ]);
  });

  it("takes the latest weekly doc by updated, then by file name", () => {
    const docs = [note("a.md", "weekly", "2025-03-02"), note("c.md", "weekly", "2025-03-09"), note("b.md", "weekly", "2025-03-09"), note("x.md", "plan", "2025-04-01")];
    expect(latestWeeklyDoc(docs)?.name).toBe("c.md");
    expect(latestWeeklyDoc([note("x.md", "plan")])).toBeNull();
  });
});

describe("pickRitual", () => {
  it.each([
    ["Sunday 02:00, no doc", at(2025, 3, 9, 2), [], "weekly"],
    ["Sunday 10:00, doc of that Sunday", at(2025, 3, 9, 10), [note("w.md", "weekly", "2025-03-09")], "morning"],
    ["Sunday 20:00, doc of Saturday", at(2025, 3, 9, 20), [note("w.md", "weekly", "2025-03-08")], "weekly"],
    ["Sunday 14:00, fresh doc", at(2025, 3, 9, 14), [note("w.md", "weekly", "2025-03-09")], null],
    ["Monday 11:59, doc of Saturday", at(2025, 3, 10, 11, 59), [note("w.md", "weekly", "2025-03-08")], "weekly"],
    ["Monday 12:00, doc of Saturday", at(2025, 3, 10, 12), [note("w.md", "weekly", "2025-03-08")], null],
    ["Monday 09:00, doc of Sunday", at(2025, 3, 10, 9), [note("w.md", "weekly", "2025-03-09")], "morning"],
    ["Monday 09:00, undated doc", at(2025, 3, 10, 9), [note("w.md", "weekly")], "weekly"],
    ["Tuesday 04:59", at(2025, 3, 11, 4, 59), [], null],
    ["Tuesday 05:00", at(2025, 3, 11, 5), [], "morning"],
    ["Tuesday 08:00", at(2025, 3, 11, 8), [], "morning"],
    ["Tuesday 14:00", at(2025, 3, 11, 14), [], null],
    ["Tuesday 16:59", at(2025, 3, 11, 16, 59), [], null],
    ["Tuesday 17:00", at(2025, 3, 11, 17), [], "evening"],
  ])("%s", (_name, moment, notes, ritual) => {
    expect(pickRitual(notes as RankedNote[], moment as Date)).toBe(ritual);
  });
});

describe("openingContext", () => {
  it("joins first part, health notes, check-ins and last part", () => {
    expect(openingContext("morning", [{ message: "A." }, { message: "B." }], at(2025, 3, 11, 8), [followUp("Call mum")])).toBe(
      "It's morning. The user is starting their day.\n\n" +
        "Notebook health notes:\n- A.\n- B.\n\n" +
        "Recurring check-ins that are due:\n- Call mum — last checked 2025-03-01, every weekly\n\n" +
        "Open with a warm morning brief — what's on their plate today, what needs attention. Keep it specific and short.",
    );
  });

  it("speaks of the coming week on Sunday and of a new week on Monday", () => {
    expect(openingContext("weekly", [], at(2025, 3, 9, 10))).toMatch(/^It's Sunday — the coming week starts tomorrow\.\n\nOpen by acknowledging a new week is about to start\./);
    expect(openingContext("weekly", [], at(2025, 3, 10, 9))).toMatch(/^It's Monday morning — start of a new week\.\n\nOpen by acknowledging it's a new week\./);
    expect(openingContext("evening", [], at(2025, 3, 11, 18))).toBe(
      "It's the end of the workday.\n\nOpen with a gentle evening check-in — what got done, what's carrying over. Offer to log a quick end-of-day note to the notebook.",
    );
  });
});

describe("ritualPrompt", () => {
  const stepNumbers = (block: string) => block.split("\n").filter((l) => /^\d+\. /.test(l)).map((l) => l.slice(0, l.indexOf(".")));

  it.each([
    [false, "", ["1", "2", "3"]],
    [true, "", ["1", "2", "3", "4"]],
    [false, "## Carried over\n- [ ] x", ["1", "2", "3", "4"]],
    [true, "## Carried over\n- [ ] x", ["1", "2", "3", "4", "5"]],
  ])("weekly with feedback %s and carryover %j numbers its steps", (feedback, carryover, numbers) => {
    const block = ritualPrompt("weekly", feedback, { now: at(2025, 3, 12, 9), carryover });
    expect(stepNumbers(block)).toEqual(numbers);
    const doc = block.split("\n").find((l) => l.includes("Offer to create"))!;
    expect(doc).toBe(
      `${numbers[carryover ? 3 : 2]}. Offer to create this week's doc using create_note at Weekly/2025-W11.md — frontmatter: type: weekly, updated: 2025-03-12`,
    );
    expect(block.split("\n").pop()).toBe("Keep it energising — this should feel like setting up for a good week, not an audit.");
    expect(block.includes("send_feedback")).toBe(feedback);
    if (carryover) expect(block).toMatch(/:\n## Carried over\n- \[ \] x\n4\. Offer/);
  });

  it("puts the roll-up first and names the coming week's doc on Sunday", () => {
    const block = ritualPrompt("weekly", false, { now: at(2025, 12, 28, 10), doneRollup: "Completed this week (1):\n- a (2025-12-27)" });
    expect(block.startsWith("## Ritual: Weekly Review\nCompleted this week (1):\n- a (2025-12-27)\n\nGuide a brief weekly review (under 10 minutes). Steps:\n1. ")).toBe(true);
    expect(block).toContain(
      "3. Offer to create the coming week's doc (the week starting tomorrow) using create_note at Weekly/2026-W01.md — frontmatter: type: weekly, updated: 2025-12-28",
    );
  });

  it("writes the evening steps and appends due check-ins after an empty line", () => {
    expect(ritualPrompt("evening", false, { now: at(2025, 3, 11, 18) })).toBe(
      [
        "## Ritual: Evening Wrap-up",
        "Guide a brief end-of-day capture. Steps:",
        "1. Ask what got done today (one or two things — keep it light)",
        "2. Ask what's carrying over to tomorrow",
        "3. When you have enough, propose writing a brief journal entry using create_note to Journal/2025-03-11.md — frontmatter: type: journal, updated: 2025-03-11",
        "Aim for under 5 minutes. Don't over-complicate it.",
      ].join("\n"),
    );
    const withCheckins = ritualPrompt("morning", false, { now: at(2025, 3, 11, 8), followups: [followUp("Plants")] });
    expect(withCheckins.startsWith("## Ritual: Morning Brief\n")).toBe(true);
    expect(withCheckins).toContain("\n\n## Due check-ins\n");
    expect(withCheckins).toContain('- "Plants" — every weekly, last checked 2025-03-01 (relativePath: Followups/Plants.md)');
    expect(withCheckins).toContain("check_followup");
    expect(formatDueCheckins([])).toBe("");
  });
});

describe("weeklyDoneRollup", () => {
  it("lists up to ten tasks done in the last seven days and counts the rest", () => {
    const tasks = [
      ...Array.from({ length: 12 }, (_, i) => task(`t${i}`, "done", "2025-03-12")),
      task("edge", "done", "2025-03-05"),
      task("too old", "done", "2025-03-04"),
      task("open", "open", "2025-03-12"),
      task("undated", "done"),
    ];
    const rollup = weeklyDoneRollup(tasks, at(2025, 3, 12, 9)).split("\n");
    expect(rollup[0]).toBe("Completed this week (13):");
    expect(rollup.slice(1, 11)).toEqual(Array.from({ length: 10 }, (_, i) => `- t${i} (2025-03-12)`));
    expect(rollup[11]).toBe("…and 3 more");
    expect(rollup).toHaveLength(12);
    expect(weeklyDoneRollup([task("edge", "done", "2025-03-05")], at(2025, 3, 12, 9))).toBe("Completed this week (1):\n- edge (2025-03-05)");
    expect(weeklyDoneRollup([task("old", "done", "2025-03-04")], at(2025, 3, 12, 9))).toBe("");
  });
});

describe("carriedOverSection", () => {
  it("keeps unfinished items once, top-level, in doc order", () => {
    const doc = "---\ntype: weekly\n---\n- [X] Shipped it\n    - [~] Plan trip ^t-abc123\n- [ ] plan  TRIP ^t-abc123\n- [ ]  Call Ana — due Fri 3/14 #cat/home\r\n* [ ] star bullet\n";
    expect(carriedOverSection(doc)).toBe("## Carried over\n- [~] Plan trip ^t-abc123\n- [ ] Call Ana — due Fri 3/14 #cat/home");
    expect(carriedOverSection("- [x] done\n")).toBe("");
    expect(carriedOverSection("~~~\n- [ ] in a fence\n~~~\n<!--\n- [ ] in a comment\n-->\n\n    - [ ] in code\n")).toBe("");
  });
});

describe("recalibration prompt", () => {
  it("has its heading, four questions and the manifest structure dated at start-up", () => {
    const text = buildRecalibrationPrompt(at(2025, 12, 3));
    const lines = text.split("\n");
    expect(lines[0]).toBe("## Session: Project Recalibration");
    expect(lines.filter((l) => /^[1-4]\. "/.test(l))).toHaveLength(4);
    expect(text).toContain(
      "---\ntype: reference\nstatus: active\nupdated: 2025-12-03\nproject: personal\ntags: [orbel, priorities]\n---\n\n# Projects\n\n## Active — High Priority\n- [project-name] — [one phrase]\n\n## Active — Background\n- [project-name]\n\n## Deprioritize\n- [project-name]\n\n## Focus: December 2025\n[their 30-day goal]\n\nAfter the file is approved, tell them Orbel will now prioritize these projects automatically.",
    );
    expect(text).toContain('"Journal/orbel-projects.md"');
  });
});
