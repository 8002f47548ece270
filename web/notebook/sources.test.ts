import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNotebookFs } from "./fs";
import type { Task } from "./grammar";
import { MemoryFs } from "./memoryFs";
import {
  cacheCalendarEvents,
  calendarEventLine,
  createCalendarEvent,
  createGithubIssue,
  createReminder,
  formatCalendarSnapshot,
  formatClockTime,
  formatIssuesSnapshot,
  formatRemindersSnapshot,
  newlyEnabledAppleSources,
  refreshSources,
  resetCalendarCache,
  scheduleNow,
  scheduleNowLine,
  setSourceInvoke,
  sourcesFailureNotice,
  taskMinutes,
  tasksFittingWindow,
  type CalendarEvent,
  type SourceSettings,
} from "./sources";

const root = "/home/user/Notes";
// 2025-12-14 is a Sunday.
const now = new Date(2025, 11, 14, 14, 5);
const linuxRefusal = "Apple Calendar and Reminders aren't available on Linux yet.";

const settings = (over: Partial<SourceSettings> = {}): SourceSettings => ({
  orbelHome: root,
  appleCalendarEnabled: true,
  appleRemindersEnabled: true,
  githubRepo: "kestrum/orbelin",
  ...over,
});

const event = (title: string, start: string, end: string, all_day = false, calendar = "Work"): CalendarEvent => ({ title, start, end, all_day, calendar });

function task(text: string, status: Task["status"] = "open", score = 0): Task {
  return { text, status, source: "", path: "", project: "", docType: "", updated: "", score };
}

let fs: MemoryFs;
let answers: Record<string, (args?: Record<string, unknown>) => Promise<unknown>>;
let calls: [string, Record<string, unknown> | undefined][];

beforeEach(() => {
  fs = new MemoryFs();
  fs.addDir(root);
  setNotebookFs(fs);
  calls = [];
  answers = {};
  setSourceInvoke(async (cmd, args) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    if (!answer) throw `unknown command ${cmd}`;
    return answer(args);
  });
  resetCalendarCache();
  vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
  vi.setSystemTime(now);
});

afterEach(() => {
  vi.useRealTimers();
  setSourceInvoke(null);
  setNotebookFs(null);
});

describe("refreshSources", () => {
  it("writes the issues snapshot and lists the Apple sources that fail on this build", async () => {
    answers.get_calendar_events = async () => {
      throw linuxRefusal;
    };
    answers.get_reminders = async () => {
      throw linuxRefusal;
    };
    answers.get_github_issues = async () => [
      { number: 12, title: "Crash on start", labels: ["bug"], url: "https://example.invalid/12" },
      { number: 7, title: "Dark mode", labels: ["design", "ui"] },
    ];
    const snapshot = await refreshSources(settings());
    expect(snapshot).toEqual({
      todayLines: [],
      eventCount: 0,
      reminderCount: 0,
      issueCount: 2,
      issueRepo: "kestrum/orbelin",
      failedSources: ["Calendar", "Reminders"],
    });
    expect(calls).toEqual([
      ["get_calendar_events", { days: 3 }],
      ["get_reminders", undefined],
      ["get_github_issues", { repo: "kestrum/orbelin" }],
    ]);
    expect(fs.text(`${root}/Sources/github-issues.md`)).toBe(
      [
        "---",
        "type: tracker",
        "status: active",
        "updated: 2025-12-14",
        "project: orbelin",
        "tags: [github, issues]",
        "---",
        "",
        "# GitHub Issues — kestrum/orbelin",
        "",
        "*Snapshot via gh CLI at Dec 14, 2:05 PM. Refreshed on app open. Read-only — close issues on GitHub.*",
        "",
        "- [ ] #12 Crash on start (bug)",
        "- [ ] #7 Dark mode (design, ui)",
        "",
      ].join("\n"),
    );
    expect(fs.text(`${root}/Sources/calendar.md`)).toBeUndefined();
    expect(scheduleNow()).toBeNull();
    expect(sourcesFailureNotice(newlyEnabledAppleSources(settings({ appleCalendarEnabled: false, appleRemindersEnabled: false }), settings()), snapshot)).toMatch(
      /^Calendar and Reminders couldn't be read yet\. /,
    );
  });

  it("does nothing without a notebook folder or without any source", async () => {
    expect(await refreshSources(settings({ orbelHome: "" }))).toBeNull();
    expect(await refreshSources(settings({ appleCalendarEnabled: false, appleRemindersEnabled: false, githubRepo: "" }))).toBeNull();
    expect(calls).toEqual([]);
    expect(fs.writes).toEqual([]);
  });

  it("writes calendar and reminders, caches the events and gives today's lines", async () => {
    answers.get_calendar_events = async () => [
      event("Dentist", "2025-12-15T09:00", "2025-12-15T09:30"),
      event("Standup", "2025-12-14T09:30", "2025-12-14T10:15"),
      event("Holiday", "2025-12-14T00:00", "2025-12-15T00:00", true, "Home"),
    ];
    answers.get_reminders = async () => [{ title: "Buy milk", due: "2025-12-15T18:00:00" }, { title: "Call Ana" }];
    const snapshot = await refreshSources(settings({ githubRepo: "" }));
    expect(snapshot).toMatchObject({ todayLines: ["09:30 Standup", "Holiday"], eventCount: 3, reminderCount: 2, failedSources: [] });
    expect(fs.text(`${root}/Sources/calendar.md`)).toContain("## 2025-12-14 (today)\n\n- 09:30–10:15 — Standup (Work)\n- all day — Holiday (Home)\n\n## 2025-12-15\n\n- 09:00–09:30 — Dentist (Work)\n");
    expect(fs.text(`${root}/Sources/reminders.md`)).toContain("- [ ] Buy milk (due 2025-12-15)\n- [ ] Call Ana\n");
    expect(scheduleNow()).not.toBeNull();
  });

  it("keeps the old calendar note when the calendar fails and still writes reminders", async () => {
    fs.addFile(`${root}/Sources/calendar.md`, "old");
    answers.get_calendar_events = async () => {
      throw linuxRefusal;
    };
    answers.get_reminders = async () => [];
    const snapshot = await refreshSources(settings({ githubRepo: "" }));
    expect(snapshot?.failedSources).toEqual(["Calendar"]);
    expect(fs.text(`${root}/Sources/calendar.md`)).toBe("old");
    expect(fs.text(`${root}/Sources/reminders.md`)).toContain("*No open reminders.*\n");
  });

  it("gives up on a silent gh after ten seconds and keeps the old issues note", async () => {
    fs.addFile(`${root}/Sources/github-issues.md`, "old issues");
    answers.get_github_issues = () => new Promise(() => {});
    const pending = refreshSources(settings({ appleCalendarEnabled: false, appleRemindersEnabled: false }));
    await vi.advanceTimersByTimeAsync(9_999);
    let done = false;
    void pending.then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toMatchObject({ issueCount: 0, issueRepo: "", failedSources: [] });
    expect(fs.text(`${root}/Sources/github-issues.md`)).toBe("old issues");
  });

  it("ends with the error of a failed calendar write and asks no later source", async () => {
    fs.addDir(`${root}/Sources`);
    fs.unwritable.add(`${root}/Sources/calendar.md`);
    answers.get_calendar_events = async () => [];
    answers.get_reminders = async () => [];
    await expect(refreshSources(settings())).rejects.toThrow(`Could not write ${root}/Sources/calendar.md: Permission denied.`);
    expect(calls.map((c) => c[0])).toEqual(["get_calendar_events"]);
  });

  it("swallows a failed issues write", async () => {
    fs.addDir(`${root}/Sources`);
    fs.unwritable.add(`${root}/Sources/github-issues.md`);
    answers.get_github_issues = async () => [{ number: 1, title: "x", labels: [] }];
    expect(await refreshSources(settings({ appleCalendarEnabled: false, appleRemindersEnabled: false }))).toMatchObject({
      issueCount: 1,
      issueRepo: "kestrum/orbelin",
    });
  });
});

describe("snapshot texts", () => {
  it("writes an empty calendar, reminders and issues list with their placeholders", () => {
    expect(formatCalendarSnapshot([], now)).toBe(
      [
        "---",
        "type: reference",
        "status: active",
        "updated: 2025-12-14",
        "project: personal",
        "tags: [calendar, apple]",
        "---",
        "",
        "# Calendar — next 3 days",
        "",
        "*Snapshot from Apple Calendar at Dec 14, 2:05 PM. Refreshes on app open and every 15 minutes.*",
        "",
        "*No events in the next few days.*",
        "",
      ].join("\n"),
    );
    expect(formatRemindersSnapshot([], now)).toBe(
      "---\ntype: reference\nstatus: active\nupdated: 2025-12-14\nproject: personal\ntags: [reminders, apple]\n---\n\n# Apple Reminders\n\n*Snapshot from Apple Reminders at Dec 14, 2:05 PM. Refreshed on app open.*\n\n*No open reminders.*\n",
    );
    expect(formatIssuesSnapshot("solo", [], now)).toContain("project: solo\n");
    expect(formatIssuesSnapshot("solo", [], now)).toContain("\n\n*No open issues.*\n");
    expect(formatIssuesSnapshot("a/b", [{ number: 3, title: "t", labels: [] }], now)).toContain("\n- [ ] #3 t\n");
  });

  it("orders day blocks by date and keeps each day's events in the order received", () => {
    const text = formatCalendarSnapshot([event("B", "2025-12-16T08:00", "2025-12-16T09:00"), event("A2", "2025-12-14T11:00", "2025-12-14T12:00"), event("A1", "2025-12-14T10:00:00", "2025-12-14T10:30:00")], now);
    expect(text.slice(text.indexOf("## "))).toBe(
      "## 2025-12-14 (today)\n\n- 11:00–12:00 — A2 (Work)\n- 10:00–10:30 — A1 (Work)\n\n## 2025-12-16\n\n- 08:00–09:00 — B (Work)\n",
    );
    expect(calendarEventLine(event("Off", "2025-12-14", "2025-12-15", true, "Home"))).toBe("- all day — Off (Home)");
  });
});

describe("Schedule Now", () => {
  const day = [event("Review", "2025-12-14T09:30", "2025-12-14T10:30"), event("Lunch", "2025-12-14T11:00", "2025-12-14T11:30"), event("All", "2025-12-14T00:00", "2025-12-15T00:00", true)];
  const at = (h: number, m: number) => new Date(2025, 11, 14, h, m);

  it("is none before the first calendar read, then works from the cache", () => {
    expect(scheduleNow(at(10, 0))).toBeNull();
    expect(scheduleNowLine(at(10, 0))).toBeNull();
    cacheCalendarEvents([]);
    expect(scheduleNow(at(10, 0))).toEqual({ now: at(10, 0), current: null, next: null, gapMinutes: null });
  });

  it.each([
    [at(10, 0), "Review", "Lunch", null, 'In "Review" until 10:30 AM. Next after that: "Lunch" at 11:00 AM.'],
    [at(10, 40), null, "Lunch", 20, 'Free until "Lunch" at 11:00 AM — about 20 minutes available.'],
    [at(11, 15), "Lunch", null, null, 'In "Lunch" until 11:30 AM.'],
    [at(12, 0), null, null, null, "No more events today — the rest of the day is open."],
    [at(10, 30), null, "Lunch", 30, 'Free until "Lunch" at 11:00 AM — about 30 minutes available.'],
    [at(9, 30), "Review", "Lunch", null, 'In "Review" until 10:30 AM. Next after that: "Lunch" at 11:00 AM.'],
  ])("at %s", (moment, current, next, gap, sentence) => {
    cacheCalendarEvents([...day].reverse());
    const state = scheduleNow(moment)!;
    expect([state.current?.title ?? null, state.next?.title ?? null, state.gapMinutes]).toEqual([current, next, gap]);
    expect(scheduleNowLine(moment)).toBe(
      `## Schedule Now\n\nIt is ${formatClockTime(moment)}. ${sentence}\nWhen recommending what to do, prefer tasks that fit this window (tasks may carry a "~30m" size hint; without one assume ~30 minutes).`,
    );
  });

  it("ignores other days' events and rounds the gap to whole minutes", () => {
    cacheCalendarEvents([event("Tomorrow", "2025-12-15T09:00", "2025-12-15T10:00"), event("Call", "2025-12-14T15:00", "2025-12-14T15:30")]);
    expect(scheduleNow(new Date(2025, 11, 14, 14, 20, 40))).toMatchObject({ next: { title: "Call" }, gapMinutes: 39 });
  });

  it.each([
    [new Date(2025, 0, 1, 9, 5), "9:05 AM"],
    [new Date(2025, 0, 1, 0, 0), "12:00 AM"],
    [new Date(2025, 0, 1, 12, 30), "12:30 PM"],
    [new Date(2025, 0, 1, 23, 59), "11:59 PM"],
  ])("formatClockTime(%s) is %j with a plain space", (moment, text) => {
    expect(formatClockTime(moment)).toBe(text);
  });
});

describe("task sizes", () => {
  it.each([
    ["write intro ~45m", 45],
    ["deep work ~ 2 hrs", 120],
    ["call ~1h", 60],
    ["tidy ~30min", 30],
    ["odd ~1.5h", 30],
    ["no hint", 30],
    ["big ~3H then ~10m", 180],
    ["~5mins", 5],
  ])("%j takes %i minutes", (text, minutes) => {
    expect(taskMinutes(task(text))).toBe(minutes);
  });

  it("fits tasks to the window with five minutes' slack, in-progress first then by score", () => {
    const list = [task("a ~25m", "open", 90), task("b ~26m", "open", 99), task("c ~10m", "in-progress", 10), task("d ~5m", "open", 50), task("e ~5m", "open", 50)];
    expect(tasksFittingWindow(list, 20).map((t) => t.text)).toEqual(["c ~10m", "a ~25m", "d ~5m"]);
    expect(tasksFittingWindow(list, 20, 10).map((t) => t.text)).toEqual(["c ~10m", "a ~25m", "d ~5m", "e ~5m"]);
  });
});

describe("create wrappers and notices", () => {
  it("pass their arguments with nulls and empty lists for what is missing, and errors unchanged", async () => {
    answers.create_calendar_event = async () => "Created.";
    answers.create_reminder = async () => "Added.";
    answers.create_github_issue = async () => {
      throw "the issue needs a title";
    };
    expect(await createCalendarEvent("Dentist", "2025-12-15T09:00", "2025-12-15T09:30")).toBe("Created.");
    expect(await createReminder("Milk")).toBe("Added.");
    await expect(createGithubIssue("a/b", "", "body")).rejects.toBe("the issue needs a title");
    expect(calls).toEqual([
      ["create_calendar_event", { title: "Dentist", start: "2025-12-15T09:00", end: "2025-12-15T09:30", calendar: null }],
      ["create_reminder", { title: "Milk", due: null }],
      ["create_github_issue", { repo: "a/b", title: "", body: "body", labels: [] }],
    ]);
  });

  it("names the newly enabled sources that failed, or all of them without a snapshot", () => {
    const off = settings({ appleCalendarEnabled: false, appleRemindersEnabled: false });
    expect(newlyEnabledAppleSources(off, settings())).toEqual(["Calendar", "Reminders"]);
    expect(newlyEnabledAppleSources(settings(), settings())).toEqual([]);
    const snapshot = { failedSources: ["Calendar"] };
    expect(sourcesFailureNotice(["Calendar", "Reminders"], snapshot)).toBe(
      "Calendar couldn't be read yet. If macOS just asked for permission, grant it and the next refresh picks it up — otherwise allow Orbelin in System Settings → Privacy & Security → Automation.",
    );
    expect(sourcesFailureNotice(["Reminders"], snapshot)).toBeNull();
    expect(sourcesFailureNotice(["Reminders"], null)).toMatch(/^Reminders couldn't/);
  });
});
