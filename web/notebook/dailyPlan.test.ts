import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  dailyPlanContext,
  dailyPlanPath,
  formatDailyPlanNote,
  loadDailyPlan,
  matchPlanToTasks,
  parseDailyPlanNote,
  writeDailyPlanNote,
  type DailyPlanSource,
} from "./dailyPlan";
import type { FocusItem } from "./dailySetup";
import { dayLabel, planDayKey } from "./dates";
import { setNotebookFs } from "./fs";
import type { SavedFocusItem, Task } from "./grammar";
import { MemoryFs } from "./memoryFs";
import { fileRecordStore, memoryRecordStore, setPlanRecordStore } from "./planRecord";
import { reconcileInbox } from "./taskEdits";
import { setAppLogSink } from "../services/appLog";

const root = "/n";
let fs: MemoryFs;

beforeEach(() => {
  fs = new MemoryFs();
  fs.addDir(root);
  setNotebookFs(fs);
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(2026, 11, 14, 8, 0));
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
});

const task = (text: string, extra: Partial<Task> = {}): Task => ({
  text,
  status: "open",
  source: "work",
  path: "/n/Projects/work.md",
  project: "",
  docType: "tracker",
  updated: "",
  score: 50,
  ...extra,
});

const item = (t: Task, extra: Partial<FocusItem> = {}): FocusItem => ({
  task: t,
  project: t.project || "general",
  bucket: "focus-block",
  minutes: 30,
  flags: [],
  ...extra,
});

const plan = (extra: Partial<DailyPlanSource> = {}): DailyPlanSource => ({
  date: "Monday, December 14",
  onYourPlate: "4 open tasks across 2 projects · 1 overdue. Picked 2 to focus on.",
  classify: {
    items: [
      item(task("Draft the grant report ~90m", { id: "t-abc123", project: "grants" }), {
        minutes: 90,
        flags: ["overdue", "stale"],
      }),
      item(task("Water the plants"), { bucket: "quick-win", minutes: 15, flags: ["due-today"] }),
    ],
  },
  calendar: { todayLines: ["09:30 Stand-up", "Company holiday"] },
  doctor: { signals: [{ message: "1 task dated in the past — done, or retire?" }] },
  ...extra,
});

const fullNote = [
  "---",
  "type: daily",
  "status: active",
  "updated: 2026-12-14",
  "---",
  "",
  "# Daily Plan — Monday, December 14",
  "",
  "## Focus",
  "",
  "1. Draft the grant report ~90m — Focus block · ~90m · grants · overdue · stale · ^t-abc123",
  "2. Water the plants — Quick win · ~15m · general · due-today",
  "",
  "## Calendar",
  "",
  "- 09:30 Stand-up",
  "- Company holiday",
  "",
  "## Signals",
  "",
  "- 1 task dated in the past — done, or retire?",
  "",
  "## Summary",
  "",
  "4 open tasks across 2 projects · 1 overdue. Picked 2 to focus on.",
  "",
].join("\n");

describe("the daily plan note", () => {
  it("is written under Journal/daily/ in the exact layout", () => {
    expect(dailyPlanPath("2026-12-14")).toBe("Journal/daily/2026-12-14.md");
    expect(formatDailyPlanNote(plan(), "2026-12-14")).toBe(fullNote);
  });

  it("has only frontmatter, title and summary for an empty plan", () => {
    const text = formatDailyPlanNote(
      plan({ classify: { items: [] }, calendar: { todayLines: [] }, doctor: { signals: [] }, onYourPlate: "0 open tasks. Nothing pressing — a clear day." }),
      "2026-12-14",
    );
    expect(text).toBe(
      "---\ntype: daily\nstatus: active\nupdated: 2026-12-14\n---\n\n# Daily Plan — Monday, December 14\n\n## Summary\n\n0 open tasks. Nothing pressing — a clear day.\n",
    );
  });

  it("titles a plan made before 04:00 with the plan day it is filed under", () => {
    const lateNight = new Date(2026, 11, 16, 1, 30);
    const day = planDayKey(lateNight);
    const text = formatDailyPlanNote(plan({ date: dayLabel(lateNight) }), day);
    expect(dailyPlanPath(day)).toBe("Journal/daily/2026-12-15.md");
    expect(text).toContain("updated: 2026-12-15\n");
    expect(parseDailyPlanNote(text)!.dateLabel).toBe("Tuesday, December 15");
  });

  it("reads a written plan back with the same items", () => {
    const note = parseDailyPlanNote(formatDailyPlanNote(plan(), "2026-12-14"))!;
    expect(note).toEqual({
      day: "2026-12-14",
      dateLabel: "Monday, December 14",
      focus: [
        { text: "Draft the grant report ~90m", bucket: "focus-block", minutes: 90, project: "grants", flags: ["overdue", "stale"], id: "t-abc123" },
        { text: "Water the plants", bucket: "quick-win", minutes: 15, project: "general", flags: ["due-today"] },
      ],
      calendar: ["09:30 Stand-up", "Company holiday"],
      signals: ["1 task dated in the past — done, or retire?"],
      summary: "4 open tasks across 2 projects · 1 overdue. Picked 2 to focus on.",
    });
    expect(parseDailyPlanNote(fullNote.replace(/\n/g, "\r\n"))).toEqual(note);
  });

  it.each([
    ["another type", fullNote.replace("type: daily", "type: journal")],
    ["no type", fullNote.replace("type: daily\n", "")],
    ["frontmatter not at the very start", `\n${fullNote}`],
    ["no frontmatter", "# Daily Plan — Monday\n\n## Focus\n\n1. A — Admin · ~5m\n"],
  ])("reads a note with %s as no plan", (_, text) => {
    expect(parseDailyPlanNote(text)).toBeNull();
  });

  it("reads the plan's own block only, line by line", () => {
    const text = [
      "---",
      "type: daily",
      "---",
      "```",
      "# Daily Plan — a title inside a code block",
      "```",
      "## Focus",
      "1. A user's list above the plan — Admin · ~5m · general",
      "# Daily Plan — Monday",
      "stray line before any section",
      "## FOCUS",
      "### a third-level heading",
      "1. Loose focus line without annotation",
      "   2. Indented line — Admin · ~5m",
      "- a bullet in focus",
      "## Calendar",
      "  - indented event",
      "-   10:00 Call   ",
      "## Summary",
      "",
      "First part",
      "a line of the user's under it",
      "## Focus",
      "1. A user's own list named like the plan's — Admin · ~5m · general",
      "# Daily Plan — Sunday",
      "## Signals",
      "- an older plan's signal",
    ].join("\n");
    const note = parseDailyPlanNote(text)!;
    expect(note.day).toBe("");
    expect(note.dateLabel).toBe("Monday");
    expect(note.focus).toEqual([{ text: "Loose focus line without annotation", bucket: "focus-block", minutes: 30, project: "", flags: [] }]);
    expect(note.calendar).toEqual(["10:00 Call"]);
    expect(note.signals).toEqual([]);
    expect(note.summary).toBe("First part");
    // A heading of the user's, or a plan section out of the plan's order, ends the block.
    const cut = (lines: string[]) => parseDailyPlanNote(["---", "type: daily", "---", "# Daily Plan — Monday", ...lines].join("\n"))!;
    expect(cut(["## Notes", "## Calendar", "- not the plan's"]).calendar).toEqual([]);
    expect(cut(["## Calendar", "- a", "## Focus", "1. not the plan's"]).focus).toEqual([]);
    expect(cut(["## Calendar", "- a", "# Evening", "## Signals", "- not the plan's"]).signals).toEqual([]);
    expect(cut([]).focus).toEqual([]);
  });
});

describe("writing the plan note", () => {
  it("keeps a Done section that inbox reconciliation filed into the note", async () => {
    fs.addFile(
      "/n/Journal/inbox.md",
      "---\ntype: tracker\n---\n# Inbox\n- [x] Call the bank ✅ 2026-12-14 ^t-done01\n- [ ] Still open ^t-open01\n",
    );
    // The first run of the day writes the plan, then reconciliation the next day files into it.
    await writeDailyPlanNote(root, plan(), "2026-12-14");
    expect(fs.text("/n/Journal/daily/2026-12-14.md")).toBe(fullNote);
    await reconcileInbox(root, "2026-12-15");
    expect(fs.text("/n/Journal/daily/2026-12-14.md")).toContain("## Done\n\n- [x] Call the bank ✅ 2026-12-14 ^t-done01");

    const second = plan({ onYourPlate: "3 open tasks. Picked 1 to focus on.", classify: { items: [plan().classify.items[1]] } });
    await writeDailyPlanNote(root, second, "2026-12-14");
    const text = fs.text("/n/Journal/daily/2026-12-14.md")!;
    expect(text.startsWith(formatDailyPlanNote(second, "2026-12-14"))).toBe(true);
    expect(text).toContain("\n## Done\n\n- [x] Call the bank ✅ 2026-12-14 ^t-done01\n");
    expect(text).not.toContain("Draft the grant report");
    const back = parseDailyPlanNote(text)!;
    expect(back.focus.map((f) => f.text)).toEqual(["Water the plants"]);
    expect(back.summary).toBe("3 open tasks. Picked 1 to focus on.");
  });

  it("replaces a reconcile-made daily note and keeps its Done lines and the user's own section in order", async () => {
    fs.addFile(
      "/n/Journal/daily/2026-12-14.md",
      "---\r\ntype: daily\r\nupdated: 2026-12-14\r\n---\r\n\r\n# 2026-12-14\r\n\r\n## Done\r\n\r\n- [x] One ^t-aaaaaa\r\n- [x] Two ^t-bbbbbb\r\n\r\n## Notes\r\n\r\nscratch\r\n",
    );
    await writeDailyPlanNote(root, plan(), "2026-12-14");
    // The note keeps its own line ends: the plan's lines take the note's.
    expect(fs.text("/n/Journal/daily/2026-12-14.md")).toBe(
      `${fullNote}\n## Done\n\n- [x] One ^t-aaaaaa\n- [x] Two ^t-bbbbbb\n\n## Notes\n\nscratch\n`.replace(/\n/g, "\r\n"),
    );
  });

  it("keeps the lines the user wrote under the title and in sections of their own, run after run", async () => {
    const own = "---\ntype: daily\nupdated: 2026-12-14\n---\n\n# 2026-12-14\n\nRainy morning.\n\n## Focus\n\n1. An old pick\n\n## Notes\n\nAsk Ada.\n### Later\nferry\n\n# Evening\n\nQuiet.\n";
    fs.addFile("/n/Journal/daily/2026-12-14.md", own);
    await writeDailyPlanNote(root, plan(), "2026-12-14");
    // The note was never a plan: the plan goes under the frontmatter, the day's title that filing
    // gave it is the plan's, and the user's lines follow as they were, their Focus list too.
    const expected = `${fullNote}\nRainy morning.\n\n## Focus\n\n1. An old pick\n\n## Notes\n\nAsk Ada.\n### Later\nferry\n\n# Evening\n\nQuiet.\n`;
    expect(fs.text("/n/Journal/daily/2026-12-14.md")).toBe(expected);
    // The plan read back is the new one and only it; a second run leaves the note as it is.
    expect(parseDailyPlanNote(expected)!.summary).toBe(plan().onYourPlate);
    expect(parseDailyPlanNote(expected)!.focus.map((f) => f.text)).toEqual(["Draft the grant report ~90m", "Water the plants"]);
    await writeDailyPlanNote(root, plan(), "2026-12-14");
    expect(fs.text("/n/Journal/daily/2026-12-14.md")).toBe(expected);
  });

  it("does not overwrite a note it cannot read", async () => {
    fs.addFile("/n/Journal/daily/2026-12-14.md", "## Done\n- [x] keep me\n");
    fs.unreadable.add("/n/Journal/daily/2026-12-14.md");
    await expect(writeDailyPlanNote(root, plan(), "2026-12-14")).rejects.toThrow();
    fs.unreadable.clear();
    expect(fs.text("/n/Journal/daily/2026-12-14.md")).toBe("## Done\n- [x] keep me\n");
  });
});

describe("the plan write keeps every line the user wrote", () => {
  const next = plan({
    classify: { items: [item(task("Call the bank"), { bucket: "admin", minutes: 10 })] },
    doctor: { signals: [] },
    onYourPlate: "3 open tasks. Picked 1 to focus on.",
  });
  const lines = (text: string) => text.split("\n").filter((l) => l.trim() !== "");
  const isSubsequence = (wanted: string[], all: string[]) => {
    let at = 0;
    for (const line of all) if (at < wanted.length && line === wanted[at]) at++;
    return at === wanted.length;
  };
  const withUserLines = fullNote
    .replace("due-today\n", "due-today\nFelt ok about these.\n")
    .replace("- Company holiday\n", "- Company holiday\n- [ ] bring an umbrella\n\nBetween calendar and signals.\n")
    .replace("retire?\n", "retire?\n\nKeep an eye on this.\n")
    .replace("to focus on.\n", "to focus on.\n\nA line after the summary.\n");
  const withThirdLevel = fullNote
    .replace("due-today\n", "due-today\n\n### Morning\n\nwalk the dog\n")
    .replace("to focus on.\n", "to focus on.\n### Evening\nread\n");

  // An older plan of the same day that a heading the user typed into it made theirs: the plan
  // written over the note goes in front of it, and every one of its lines is the user's.
  const olderPlan = fullNote.split("---\n\n")[1].replace("due-today\n", "due-today\n\n## Notes\n\nbring the forms\n");
  const olderLines = lines(olderPlan);

  // `own`: the user's lines, in their order; `gone`: what only the earlier plan wrote. With
  // `edit`, this device first writes `plan()` over the note and the user then edits what it wrote.
  const cases: { name: string; note: string; edit?: (text: string) => string; own: string[]; gone?: string[] }[] = [
    {
      name: "its own frontmatter fields",
      note: "---\nmood: calm\ntype: daily\nweather: rain\n---\n\nSlept well.\n",
      own: ["mood: calm", "weather: rain", "Slept well."],
    },
    { name: "its own title", note: "# Rainy Monday\n\nWent for a walk.\n", own: ["# Rainy Monday", "Went for a walk."] },
    {
      name: "a Summary of its own in a note that was never a plan",
      note: "---\ntype: journal\n---\n\n# My day\n\n## Summary\n\nGood day overall.\n\n## Done\n\n- [x] Call ^t-aaaaaa\n",
      own: ["# My day", "## Summary", "Good day overall.", "## Done", "- [x] Call ^t-aaaaaa"],
    },
    { name: "third-level sections under the plan's headings", note: withThirdLevel, own: ["### Morning", "walk the dog", "### Evening", "read"] },
    {
      name: "a code block holding a plan heading",
      note: "# Notes\n\n```md\n## Focus\n1. Not a plan — Admin · ~5m · general\n```\n\nAfter the fence.\n",
      own: ["# Notes", "```md", "## Focus", "1. Not a plan — Admin · ~5m · general", "```", "After the fence."],
    },
    {
      name: "an unclosed fence",
      note: "Before.\n\n```\n## Summary\nraw text\n# not a title\n",
      own: ["Before.", "```", "## Summary", "raw text", "# not a title"],
    },
    {
      name: "an earlier plan with lines added under and between its sections",
      note: withUserLines,
      own: ["Felt ok about these.", "- [ ] bring an umbrella", "Between calendar and signals.", "Keep an eye on this.", "A line after the summary."],
      gone: ["Draft the grant report", "Water the plants", "- 1 task dated", "4 open tasks across"],
    },
    {
      name: "an older plan, under a changed plan line",
      note: olderPlan,
      edit: (text) => text.replace("- Company holiday\n", "- Company holiday (moved to Friday)\n"),
      own: ["- Company holiday (moved to Friday)", ...olderLines],
    },
    {
      name: "an older plan, under a fenced plan title",
      note: olderPlan,
      edit: (text) => text.replace("# Daily Plan", "```\n# Daily Plan").replace("## Focus\n", "## Focus\n```\n"),
      own: ["```", "# Daily Plan — Monday, December 14", "## Focus", "```", ...olderLines],
    },
    {
      name: "an older plan, under a fence in the plan",
      note: olderPlan.replace(/\n/g, "\r\n"),
      edit: (text) => text.replace("## Focus\r\n", "## Focus\r\n~~~\r\ncode\r\n").replace("\r\n## Summary", "~~~\r\n\r\n## Summary"),
      own: ["~~~", "code", ...lines(fullNote.split("## Focus\n")[1].split("## Summary")[0]), "~~~", ...olderLines],
    },
    {
      name: "a plan title of its own above the plan",
      note: "# My day\n",
      edit: (text) => text.replace("# Daily Plan", "# Daily Plan — Sunday, December 13\n\n- [ ] left over\n\n# Daily Plan"),
      own: ["# Daily Plan — Sunday, December 13", "- [ ] left over", "# My day"],
    },
  ];

  it.each(cases)("keeps $name", async ({ note, edit, own, gone }) => {
    fs.addFile("/n/Journal/daily/2026-12-14.md", note);
    if (edit) {
      await writeDailyPlanNote(root, plan(), "2026-12-14");
      fs.addFile("/n/Journal/daily/2026-12-14.md", edit(fs.text("/n/Journal/daily/2026-12-14.md")!));
    }
    await writeDailyPlanNote(root, next, "2026-12-14");
    const text = fs.text("/n/Journal/daily/2026-12-14.md")!;
    const lf = text.replace(/\r\n/g, "\n");
    expect(isSubsequence(own, lines(lf)), text).toBe(true);
    expect(isSubsequence(lines(formatDailyPlanNote(next, "2026-12-14")), lines(lf)), text).toBe(true);
    for (const heading of ["## Focus", "## Calendar", "## Summary"]) {
      const count = (all: string[]) => all.filter((l) => l === heading).length;
      expect(count(lines(lf)), `${heading} in\n${text}`).toBe(1 + count(own));
    }
    for (const old of gone ?? []) expect(lf).not.toContain(old);
    expect(parseDailyPlanNote(text)).toEqual(parseDailyPlanNote(formatDailyPlanNote(next, "2026-12-14")));
    // A second run of the same plan leaves the note as it is.
    await writeDailyPlanNote(root, next, "2026-12-14");
    expect(fs.text("/n/Journal/daily/2026-12-14.md")).toBe(text);
  });
});

describe("the plan write knows its own lines", () => {
  const path = "/n/Journal/daily/2026-12-14.md";
  const quiet = plan({ calendar: { todayLines: [] }, doctor: { signals: [] } });
  const write = async (p: DailyPlanSource = quiet) => {
    await writeDailyPlanNote(root, p, "2026-12-14");
    return fs.text(path)!;
  };
  const block = (p: DailyPlanSource) => formatDailyPlanNote(p, "2026-12-14").split("---\n\n")[1];

  it("keeps the user's Calendar bullet when the same plan is written twice", async () => {
    fs.addFile(path, "# My day\n\n## Calendar\n\n- dentist 3pm\n");
    const once = await write();
    expect(once).toBe(`${formatDailyPlanNote(quiet, "2026-12-14")}\n# My day\n\n## Calendar\n\n- dentist 3pm\n`);
    expect(await write()).toBe(once);
    expect(parseDailyPlanNote(once)!.calendar).toEqual([]);
    // Another device, with no record of this one's writes, knows the plan by its form.
    setPlanRecordStore(memoryRecordStore());
    expect(await write()).toBe(once);
  });

  it("keeps a template note's Calendar and Signals bullets on the first write", async () => {
    const template = "---\ntype: daily\nstatus: active\n---\n\n## Calendar\n\n- dentist 3pm\n\n## Signals\n\n- slept badly\n";
    fs.addFile(path, template);
    const text = await write(plan());
    expect(text).toBe(`---\ntype: daily\nstatus: active\nupdated: 2026-12-14\n---\n\n${block(plan())}\n## Calendar\n\n- dentist 3pm\n\n## Signals\n\n- slept badly\n`);
    const back = parseDailyPlanNote(text)!;
    expect(back.calendar).toEqual(["09:30 Stand-up", "Company holiday"]);
    expect(back.signals).toEqual(["1 task dated in the past — done, or retire?"]);
    expect(await write(plan())).toBe(text);
  });

  it("keeps a comment typed under focus line 1 and reads back only the new plan", async () => {
    await write(plan());
    const typed = fs.text(path)!.replace("^t-abc123\n", "^t-abc123\nDo this one before lunch.\n");
    fs.addFile(path, typed);
    const next = plan({ classify: { items: [item(task("Call the bank"), { bucket: "admin", minutes: 10 })] } });
    const text = await write(next);
    expect(text).toBe(`${formatDailyPlanNote(next, "2026-12-14")}\nDo this one before lunch.\n`);
    const back = parseDailyPlanNote(text)!;
    expect(back.focus.map((f) => f.text)).toEqual(["Call the bank"]);
    expect(dailyPlanContext(back)).not.toContain("Water the plants");
    expect(await write(next)).toBe(text);
  });

  it("keeps a line of the plan's the user changed, and their own lines inside the block, in order", async () => {
    await write(plan());
    const edited = fs
      .text(path)!
      .replace("2. Water the plants — Quick win · ~15m · general · due-today", "2. Water the plants — Quick win · ~15m · general · due-today (moved to Friday)")
      .replace("- Company holiday\n", "- Company holiday\n- [ ] bring an umbrella\n\n\n### Evening\n");
    fs.addFile(path, edited.replace(/\n/g, "\r\n"));
    const text = await write(quiet);
    expect(text).toBe(
      `${formatDailyPlanNote(quiet, "2026-12-14")}\n2. Water the plants — Quick win · ~15m · general · due-today (moved to Friday)\n- [ ] bring an umbrella\n\n\n### Evening\n`.replace(/\n/g, "\r\n"),
    );
  });

  it.each([
    ["a code block holding a rule", "---\nmood: calm\n\n# My day\n\n```\n---\n```\n\nText.\n"],
    ["a rule under a heading", "---\nmood: calm\n\n# My day\n\nText.\n\n---\n\nMore.\n"],
    ["a task before the rule", "---\n- [ ] Call mom\n---\n"],
  ])("writes its frontmatter in front of a note whose block is never closed before %s", async (_, note) => {
    fs.addFile(path, note);
    const text = await write();
    expect(text).toBe(`${formatDailyPlanNote(quiet, "2026-12-14")}\n${note}`);
    expect(parseDailyPlanNote(text)!.summary).toBe(quiet.onYourPlate);
    expect(await write()).toBe(text);
  });

  it("keeps a byte-order mark and writes the plan's keys into the frontmatter after it", async () => {
    fs.addFile(path, "\uFEFF---\nmood: calm\n---\n\nSlept well.\n");
    const text = await write();
    expect(text).toBe(`\uFEFF---\ntype: daily\nstatus: active\nupdated: 2026-12-14\nmood: calm\n---\n\n${block(quiet)}\nSlept well.\n`);
    expect(parseDailyPlanNote(text)!.day).toBe("2026-12-14");
  });

  it("keeps what it wrote in this device's application-data folder, never in the notebook", async () => {
    const files = new Map<string, string>();
    const store = fileRecordStore({
      file: async () => "/home/me/.local/share/orbelin/daily-plan-lines.json",
      readText: async (file) => {
        if (!files.has(file)) throw new Error("not found");
        return { text: files.get(file)!, expect: { sha256: "0".repeat(64) } };
      },
      writePrivateText: async (file, text) => {
        files.set(file, text);
      },
      changed: () => false,
    });
    setPlanRecordStore(store);
    fs.addFile(path, "# My day\n");
    await write(plan());
    expect([...files.keys()]).toEqual(["/home/me/.local/share/orbelin/daily-plan-lines.json"]);
    expect((await store.read(path))!.lines).toEqual(["", ...block(plan()).trimEnd().split("\n"), ""]);
    expect(fs.writes).toEqual([path]);
  });
});

describe("the plan write keeps every user line in its place", () => {
  const path = "/n/Journal/daily/2026-12-14.md";
  const quiet = plan({ calendar: { todayLines: [] }, doctor: { signals: [] } });
  const next = plan({
    classify: { items: [item(task("Call the bank"), { bucket: "admin", minutes: 10 })] },
    calendar: { todayLines: [] },
    doctor: { signals: [] },
    onYourPlate: "3 open tasks. Picked 1 to focus on.",
  });
  const nextNote = formatDailyPlanNote(next, "2026-12-14");
  const write = async (p: DailyPlanSource) => {
    await writeDailyPlanNote(root, p, "2026-12-14");
    return fs.text(path)!;
  };
  beforeEach(() => setPlanRecordStore(memoryRecordStore()));
  afterEach(() => setPlanRecordStore(null));

  // `edit` changes the note this device's plan (`quiet`) left; `wanted` is the note after the next plan.
  it.each([
    {
      name: "a comment under pick 1 stays under the title the user annotated",
      edit: (text: string) =>
        text.replace("December 14\n", "December 14 (rough day)\n").replace("^t-abc123\n", "^t-abc123\n   called them, waiting\n"),
      wanted: `${nextNote}\n# Daily Plan — Monday, December 14 (rough day)\n   called them, waiting\n`,
    },
    {
      name: "a plan title of the user's above the plan keeps the lines above it in place",
      edit: (text: string) => text.replace("\n# Daily Plan", "\nMorning notes.\n\n# Daily Plan — yesterday's, kept\nstill open\n\n# Daily Plan"),
      wanted: nextNote.replace("\n\n# Daily Plan", "\n\nMorning notes.\n\n# Daily Plan") + "\n# Daily Plan — yesterday's, kept\nstill open\n",
    },
    {
      name: "the user's copy of a pick in another line end, above the plan's own",
      edit: (text: string) => text.replace("2. Water", "2. Water the plants — Quick win · ~15m · general · due-today\r\n2. Water"),
      wanted: `${nextNote}\n2. Water the plants — Quick win · ~15m · general · due-today\r\n`,
    },
    {
      name: "a blank line the user typed beside a blank of the plan's, in another line end",
      edit: (text: string) => text.replace("## Focus\n", "## Focus\n\r\n"),
      wanted: `${nextNote}\r\n`,
    },
  ])("$name", async ({ edit, wanted }) => {
    await write(quiet);
    fs.addFile(path, edit(fs.text(path)!));
    const text = await write(next);
    expect(text).toBe(wanted);
    expect(parseDailyPlanNote(text)).toEqual(parseDailyPlanNote(nextNote));
    expect(await write(next)).toBe(text);
  });

  it.each([
    {
      name: "an annotated title, with no record",
      note: "---\ntype: daily\n---\n\n# Daily Plan — Monday, December 14 (moved)\n\n## Focus\n\n1. Call the bank — Admin · ~10m · general\n\n## Summary\n\n3 open tasks. Picked 1 to focus on.\n",
      wanted: `${nextNote}\n# Daily Plan — Monday, December 14 (moved)\n\n## Focus\n\n1. Call the bank — Admin · ~10m · general\n\n## Summary\n\n3 open tasks. Picked 1 to focus on.\n`,
    },
    {
      name: "keys the user wrote twice, the plan's value first",
      note: "---\ntype: daily\nstatus: active\nstatus: draft\nupdated: 2026-12-14\nupdated: 2026-12-15\n---\n\nSlept well.\n",
      wanted: `---\ntype: daily\nstatus: active\nstatus: draft\nupdated: 2026-12-14\nupdated: 2026-12-15\n---\n\n${nextNote.split("---\n\n")[1]}\nSlept well.\n`,
    },
    {
      name: "a key the user wrote twice with another value: only the first is set",
      note: "---\ntype: daily\nstatus: draft\nmood: calm\nstatus: draft\n---\n\nSlept well.\n",
      wanted: `---\ntype: daily\nstatus: active\nupdated: 2026-12-14\nmood: calm\nstatus: draft\n---\n\n${nextNote.split("---\n\n")[1]}\nSlept well.\n`,
    },
  ])("keeps $name", async ({ note, wanted }) => {
    fs.addFile(path, note);
    const text = await write(next);
    expect(text).toBe(wanted);
    expect(parseDailyPlanNote(text)).toEqual(parseDailyPlanNote(nextNote));
  });

  it("logs a failed record write, and the next write then knows the plan by its form, not by an earlier record", async () => {
    const files = new Map<string, string>();
    let full = false;
    setPlanRecordStore(
      fileRecordStore({
        file: async () => "/home/me/.local/share/orbelin/daily-plan-lines.json",
        readText: async (file) => {
          if (!files.has(file)) throw new Error("not found");
          return { text: files.get(file)!, expect: { sha256: "0".repeat(64) } };
        },
        writePrivateText: async (file, text) => {
          if (full) throw new Error("No space left on device");
          files.set(file, text);
        },
        changed: () => false,
      }),
    );
    const logged: string[] = [];
    setAppLogSink((_at, level, message) => void logged.push(`${level}: ${message}`));
    try {
      await write(plan());
      full = true;
      await write(plan({ classify: { items: [item(task("Book the ferry"), { bucket: "admin", minutes: 10 })] } }));
      expect(logged).toEqual([expect.stringMatching(/^error: .*Journal\/daily\/2026-12-14\.md.*No space left on device/)]);
      // The file still holds the first write's record: the third write must not follow it.
      expect(await write(next)).toBe(nextNote);
    } finally {
      setAppLogSink(null);
    }
  });
});

describe("loading the saved plan", () => {
  it("reads the plan day's note, which before 04:00 is yesterday's", async () => {
    fs.addFile("/n/Journal/daily/2026-12-13.md", fullNote.replace("updated: 2026-12-14", "updated: 2026-12-13"));
    const early = new Date(2026, 11, 14, 1, 30);
    expect(planDayKey(early)).toBe("2026-12-13");
    expect((await loadDailyPlan(root, early))?.day).toBe("2026-12-13");
    expect(await loadDailyPlan(root)).toBeNull();
    fs.addFile("/n/Journal/daily/2026-12-14.md", fullNote);
    expect((await loadDailyPlan(root))?.focus).toHaveLength(2);
  });

  it("answers null without a root, for an unreadable note and for a note of another type", async () => {
    expect(await loadDailyPlan("")).toBeNull();
    fs.addFile("/n/Journal/daily/2026-12-14.md", fullNote);
    fs.unreadable.add("/n/Journal/daily/2026-12-14.md");
    expect(await loadDailyPlan(root)).toBeNull();
    fs.unreadable.clear();
    fs.addFile("/n/Journal/daily/2026-12-14.md", fullNote.replace("type: daily", "type: weekly"));
    expect(await loadDailyPlan(root)).toBeNull();
  });
});

describe("the chat context of a saved plan", () => {
  it("gives the exact lines", () => {
    expect(dailyPlanContext(parseDailyPlanNote(fullNote)!)).toBe(
      [
        "The user already ran their daily setup — this is today's committed plan. Focus: 1. Draft the grant report ~90m (Focus block, ~90m, overdue/stale); 2. Water the plants (Quick win, ~15m, due-today).",
        "Noted during setup: 1 task dated in the past — done, or retire?.",
        "Ground anything you say about today's priorities in this committed plan — don't re-derive a different list.",
      ].join("\n"),
    );
  });

  it("leaves out the signals line without signals, and is empty without focus items", () => {
    const note = parseDailyPlanNote(fullNote)!;
    expect(dailyPlanContext({ ...note, focus: [note.focus[1]], signals: [] })).toBe(
      "The user already ran their daily setup — this is today's committed plan. Focus: 1. Water the plants (Quick win, ~15m, due-today).\nGround anything you say about today's priorities in this committed plan — don't re-derive a different list.",
    );
    expect(dailyPlanContext({ ...note, focus: [] })).toBe("");
  });
});

describe("matching a saved plan to tasks", () => {
  const saved = (text: string, id?: string): SavedFocusItem => ({ text, bucket: "admin", minutes: 10, project: "", flags: [], ...(id ? { id } : {}) });

  it("pairs by id, else by normalised text, each key once, in plan order", () => {
    const a = task("Renamed since the plan", { id: "t-aaaaaa" });
    const b = task("Water  the Plants");
    const b2 = task("water the plants", { source: "other" });
    const c = task("Call the bank", { id: "t-cccccc" });
    const pairs = matchPlanToTasks(
      [
        saved("Call the bank", "t-missing"),
        saved("Old text", "t-aaaaaa"),
        saved("water the plants"),
        saved("WATER the plants"),
        saved("Old text again", "t-aaaaaa"),
        saved("A task whose text has since changed"),
      ],
      [a, b, b2, c],
    );
    expect(pairs.map((p) => [p.item.text, p.task])).toEqual([
      ["Call the bank", c],
      ["Old text", a],
      ["water the plants", b],
    ]);
  });
});
