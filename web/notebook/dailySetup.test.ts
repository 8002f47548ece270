import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatDailyPlanNote, parseDailyPlanNote, writeDailyPlanNote } from "./dailyPlan";
import {
  buildDailyPlan,
  chooseDailySetupInputs,
  dailySetupSteps,
  dedupeByIdOrText,
  demoDailyInputs,
  emptyDailyInputs,
  focusBucket,
  gatherDailySetupInputs,
  isTaskDismissed,
  legacyTaskDismissKey,
  loadDismissedTasks,
  parseGoalNote,
  saveDismissedTasks,
  taskDismissKey,
  taskFlags,
  to12HourTime,
  undismissedTasks,
  urgencyScore,
  type DailySetupInputs,
} from "./dailySetup";
import { addDays, toDateKey } from "./dates";
import { setNotebookFs } from "./fs";
import type { Task } from "./grammar";
import { MemoryFs } from "./memoryFs";
import type { ScheduleNow, SourcesSnapshot } from "./sources";

// Monday 2026-12-14, 08:00 local time.
const now = new Date(2026, 11, 14, 8, 0);
const today = "2026-12-14";
const daysAgo = (n: number) => toDateKey(addDays(now, -n));

let fs: MemoryFs;

beforeEach(() => {
  fs = new MemoryFs();
  setNotebookFs(fs);
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(now);
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
  localStorage.clear();
});

const task = (text: string, extra: Partial<Task> = {}): Task => ({
  text,
  status: "open",
  source: "work",
  path: "/n/Projects/work.md",
  project: "",
  docType: "tracker",
  updated: today,
  score: 50,
  ...extra,
});

const schedule = (gapMinutes: number | null): ScheduleNow =>
  ({
    now,
    current: null,
    next: { title: "Dentist", start: "2026-12-14T09:00", end: "2026-12-14T09:45", all_day: false, calendar: "Home" },
    gapMinutes,
  }) as unknown as ScheduleNow;

const inputs = (extra: Partial<DailySetupInputs> = {}): DailySetupInputs => ({
  ...emptyDailyInputs(now),
  ...extra,
});

describe("the steps", () => {
  it("are the six steps in order with their texts", () => {
    expect(dailySetupSteps.map((s) => [s.id, s.working])).toEqual([
      ["reconcile", "Filing yesterday's completed tasks"],
      ["calendar", "Checking your calendar"],
      ["notebook", "Scanning your notebook"],
      ["doctor", "Running the task doctor"],
      ["prioritize", "Re-prioritizing for today"],
      ["classify", "Sorting by project and time"],
    ]);
  });
});

describe("building the plan", () => {
  const fixture = () =>
    inputs({
      tasks: [
        task("Finish the quarterly report ~2h", { score: 200, project: "work" }),
        task("Pay the overdue parking ticket ~10m", { score: 180, taskDate: daysAgo(1), project: "home" }),
        task("email the landlord ~10m", { score: 120, project: "home" }),
        task("Stretch and plan the week ~15m", { score: 110 }),
        task("Sketch the new logo ~45m", { score: 100, project: "design" }),
        task("Tidy the downloads folder ~1h", { score: 90 }),
        task("Read the onboarding notes ~20m", { score: 30 }),
      ],
      nowContext: schedule(60),
    });

  it("keeps overdue tasks out of the focus and picks three that fit a 60-minute gap", () => {
    const plan = buildDailyPlan(fixture());
    expect(plan.prioritize.ranked.map((t) => t.text)).not.toContain("Pay the overdue parking ticket ~10m");
    expect(plan.prioritize.fitsWindow).toBe(true);
    expect(plan.prioritize.windowMinutes).toBe(60);
    expect(plan.classify.items.map((i) => [i.task.text, i.bucket, i.minutes, i.project])).toEqual([
      ["email the landlord ~10m", "admin", 10, "home"],
      ["Stretch and plan the week ~15m", "quick-win", 15, "general"],
      ["Sketch the new logo ~45m", "focus-block", 45, "design"],
    ]);
    expect(plan.doctor.signals[0]).toMatchObject({ kind: "past-dated", severity: "medium", message: "1 task dated in the past — done, or retire?" });
    expect(plan.onYourPlate).toBe(
      "7 open tasks across 3 projects · 1 overdue. Picked 3 to focus on in your 60-min window.",
    );
  });

  it("writes the plan as a daily note that reads back", async () => {
    fs.addDir("/n");
    const plan = buildDailyPlan(fixture());
    await writeDailyPlanNote("/n", plan, today);
    const text = fs.text("/n/Journal/daily/2026-12-14.md")!;
    expect(text).toBe(formatDailyPlanNote(plan, today));
    expect(text).toContain("type: daily");
    expect(text).toContain("# Daily Plan — Monday, December 14\n");
    expect(text).toContain(
      "## Focus\n\n1. email the landlord ~10m — Admin · ~10m · home\n2. Stretch and plan the week ~15m — Quick win · ~15m · general\n3. Sketch the new logo ~45m — Focus block · ~45m · design\n",
    );
    const back = parseDailyPlanNote(text)!;
    expect(back.focus.map((f) => [f.text, f.bucket, f.minutes, f.project])).toEqual(
      plan.classify.items.map((i) => [i.task.text, i.bucket, i.minutes, i.project]),
    );
    expect(back.signals).toEqual(plan.doctor.signals.map((s) => s.message));
    expect(back.summary).toBe(plan.onYourPlate);
  });

  it("keeps the best-scored copy of a task and never merges an id with a text", () => {
    const withId = task("Call mom", { id: "t-aaaaaa", score: 10 });
    const { cleaned, removed } = dedupeByIdOrText([
      task("Plan the trip", { score: 40 }),
      task("Call Mom", { score: 60 }),
      task("plan  the TRIP", { score: 130 }),
      withId,
      task("call mom", { score: 60, source: "later" }),
    ]);
    expect(removed).toBe(2);
    expect(cleaned.map((t) => [t.text, t.score])).toEqual([
      ["plan  the TRIP", 130],
      ["Call Mom", 60],
      ["Call mom", 10],
    ]);
    expect(cleaned[1].source).toBe("work");
  });

  it("flags and scores tasks against the calendar date", () => {
    expect(taskFlags(task("A", { taskDate: daysAgo(1) }), now)).toEqual(["overdue"]);
    expect(taskFlags(task("Waiting on Sam", { taskDate: today }), now)).toEqual(["due-today", "blocked"]);
    expect(taskFlags(task("Old note task", { updated: daysAgo(21) }), now)).toEqual(["stale"]);
    expect(taskFlags(task("Fresher note task", { updated: daysAgo(20) }), now)).toEqual([]);
    expect(taskFlags(task("Unreadable date", { updated: "last spring" }), now)).toEqual([]);
    expect(urgencyScore(task("Due today", { taskDate: today, score: 50 }), now)).toBe(90);
    expect(urgencyScore(task("Waiting on the printer", { score: 50 }), now)).toBe(20);
    // Just after midnight the flags follow the new calendar date, not the plan day.
    expect(taskFlags(task("A", { taskDate: today }), new Date(2026, 11, 14, 1, 0))).toEqual(["due-today"]);
  });

  it("never ranks a past-dated task, whatever its score", () => {
    const plan = buildDailyPlan(inputs({ tasks: [task("Overdue thing", { taskDate: daysAgo(1), score: 999 }), task("Other")] }));
    expect(plan.doctor).toMatchObject({ pastDated: 1, flags: { overdue: 1, blocked: 0 } });
    expect(plan.doctor.signals[0].kind).toBe("past-dated");
    expect(plan.prioritize.top.map((t) => t.text)).toEqual(["Other"]);
    const two = buildDailyPlan(inputs({ tasks: [task("One", { taskDate: daysAgo(2) }), task("Two", { taskDate: daysAgo(3) })] }));
    expect(two.doctor.signals[0].message).toBe("2 tasks dated in the past — done, or retire?");
  });

  it.each([
    ["pay the rent", "admin", 30],
    ["pay the rent ~45m", "focus-block", 45],
    ["water the plants ~10m", "quick-win", 10],
    ["call the insurer ~1h", "focus-block", 60],
    ["draft the essay", "focus-block", 30],
    ["Submit the form ~ 2 hrs", "focus-block", 120],
  ])("buckets %j as %s with %i minutes", (text, bucket, minutes) => {
    expect(focusBucket(task(text))).toEqual({ bucket, minutes });
  });

  describe("the free window", () => {
    const tasks = [
      task("Deep work ~2h", { score: 100 }),
      task("Half an hour ~30m", { score: 90 }),
      task("Thirty-one ~31m", { score: 80 }),
      task("Forty ~40m", { score: 70 }),
    ];

    it("lets tasks up to 5 minutes over the window fit, and does not fill up with others", () => {
      const plan = buildDailyPlan(inputs({ tasks, nowContext: schedule(25) }));
      expect(plan.prioritize.top.map((t) => t.text)).toEqual(["Half an hour ~30m"]);
      expect(plan.prioritize.fitsWindow).toBe(true);
      expect(plan.onYourPlate).toBe("4 open tasks. Picked 1 to focus on in your 25-min window.");
    });

    it.each([
      ["a window nothing fits", schedule(10), 10],
      ["a gap of 0", schedule(0), 0],
      ["no gap", schedule(null), null],
      ["no schedule", null, null],
    ])("takes the first three by urgency for %s", (_, nowContext, windowMinutes) => {
      const plan = buildDailyPlan(inputs({ tasks, nowContext }));
      expect(plan.prioritize.top.map((t) => t.score)).toEqual([100, 90, 80]);
      expect(plan.prioritize).toMatchObject({ fitsWindow: false, windowMinutes });
      expect(plan.onYourPlate).toBe("4 open tasks. Picked 3 to focus on.");
    });
  });

  it("summarises the calendar with the first event on a 12-hour clock", () => {
    const apple = { todayLines: ["09:00 Dentist"], eventCount: 1, reminderCount: 4, issueCount: 0, issueRepo: "", failedSources: [] } as SourcesSnapshot;
    const plan = buildDailyPlan(inputs({ apple, nowContext: schedule(60) }));
    expect(plan.calendar).toEqual({ todayLines: ["09:00 Dentist"], firstEventTime: "9:00 AM", eventCount: 1, reminderCount: 4 });
    expect(plan.onYourPlate).toBe("0 open tasks · 1 event on the calendar. Nothing pressing — a clear day.");
    expect(buildDailyPlan(inputs()).calendar).toEqual({ todayLines: [], firstEventTime: null, eventCount: 0, reminderCount: 0 });
  });

  it.each([
    ["00:05", "12:05 AM"],
    ["09:30", "9:30 AM"],
    ["12:00", "12:00 PM"],
    ["23:59", "11:59 PM"],
    ["9:30", null],
  ])("shows %s as %s", (hhmm, shown) => {
    expect(to12HourTime(hhmm)).toBe(shown);
  });

  it("lists only the due follow-ups, at most two", () => {
    const f = (name: string, dueOn: string) => ({ path: `/n/${name}`, name, relativePath: name, title: name, cadence: "weekly", cadenceDays: 7, lastChecked: "", dueOn });
    const plan = buildDailyPlan(inputs({ followups: [f("c.md", today), f("a.md", "2026-12-20"), f("b.md", daysAgo(3)), f("d.md", daysAgo(1))] }));
    expect(plan.followups.map((x) => x.name)).toEqual(["b.md", "d.md"]);
  });
});

describe("the goal note", () => {
  const note = [
    "Intro without a heading",
    "## Next small steps",
    "- [x] Done step",
    "- [ ] First",
    "  - [~] Second",
    "- [X] Also done",
    "- [ ] Third",
    "- [ ] Fourth",
    "## Progress log",
    "- 2026-12-01 first users",
    "- no date here",
    "* 2026-12-02 not a dash bullet",
    "- week of 2026-12-08",
    "## Other",
    "- [ ] Not a step",
  ].join("\n");

  it("reads the steps and the dated log bullets", () => {
    expect(parseGoalNote(note)).toEqual({ headline: "Your north-star goal", nextSteps: ["First", "Second", "Third"], loggedProgress: 2 });
  });

  it("passes over steps, headings and log bullets in a code block or a comment", () => {
    const hidden = ["## Next small steps", "```", "- [ ] Fenced step", "# Fenced goal", "```", "<!--", "- [ ] Hidden step", "-->", "- [ ] Real step"].join("\n");
    expect(parseGoalNote(hidden)).toEqual({ headline: "Your north-star goal", nextSteps: ["Real step"], loggedProgress: 0 });
  });

  it("takes the level-one heading, unless the setting names the goal", () => {
    expect(parseGoalNote(`# Run a marathon\n${note}`).headline).toBe("Run a marathon");
    expect(parseGoalNote(`# Run a marathon\n${note}`, "  Write a book ").headline).toBe("Write a book");
  });

  it("gives the plan a goal from the note, else from the setting alone", () => {
    expect(buildDailyPlan(inputs({ goalContent: "# Learn Welsh" })).notebook.goal?.headline).toBe("Learn Welsh");
    expect(buildDailyPlan(inputs({ longTermGoal: "Learn Welsh" })).notebook.goal).toEqual({ headline: "Learn Welsh", nextSteps: [], loggedProgress: 0 });
    expect(buildDailyPlan(inputs({ longTermGoal: "  " })).notebook.goal).toBeNull();
  });
});

describe("choosing the inputs", () => {
  it("takes the sample day when standalone and nothing to plan from when nothing was fetched", () => {
    expect(chooseDailySetupInputs({ standalone: true, fetched: inputs({ tasks: [task("x1x1")] }) }).provenance).toBe("demo");
    const none = chooseDailySetupInputs({ standalone: false, fetched: null, now });
    expect(none.provenance).toBe("empty-notebook");
    expect(none.inputs).toMatchObject({ date: "Monday, December 14", tasks: [], apple: null, goalContent: null, nowContext: null });
  });

  it("counts reminders, follow-ups and the goal setting alone as an empty notebook", () => {
    const apple = { todayLines: [], eventCount: 0, reminderCount: 3, issueCount: 0, issueRepo: "", failedSources: [] } as SourcesSnapshot;
    const fetched = inputs({ apple, longTermGoal: "Learn Welsh", followups: [] });
    const chosen = chooseDailySetupInputs({ standalone: false, fetched });
    expect(chosen).toEqual({ provenance: "empty-notebook", inputs: fetched });
    expect(buildDailyPlan(inputs()).onYourPlate).toBe("0 open tasks. Nothing pressing — a clear day.");
  });

  it.each([
    ["a task", { tasks: [task("Water the plants")] }],
    ["an event", { apple: { todayLines: [], eventCount: 1, reminderCount: 0, issueCount: 0, issueRepo: "", failedSources: [] } as SourcesSnapshot }],
    ["goal text", { goalContent: "# Learn Welsh" }],
  ])("takes the notebook's inputs with %s", (_, extra) => {
    const chosen = chooseDailySetupInputs({ standalone: false, fetched: inputs(extra) });
    expect(chosen.provenance).toBe("notebook");
  });
});

describe("the sample day", () => {
  it("gives its summary line and picks", () => {
    const demo = demoDailyInputs(now);
    expect(demo.date).toBe("Monday, December 14");
    expect(demo.tasks).toHaveLength(8);
    const plan = buildDailyPlan(demo);
    expect(plan.onYourPlate).toBe(
      "7 open tasks across 4 projects · 1 overdue, 1 blocked, 1 duplicate merged · 3 events on the calendar. Picked 3 to focus on.",
    );
    expect(plan.classify.items.map((i) => [i.task, i.bucket, i.minutes])).toEqual([
      [demo.tasks[0], "focus-block", 90],
      [demo.tasks[2], "focus-block", 30],
      [demo.tasks[3], "quick-win", 10],
    ]);
    expect(focusBucket(demo.tasks[1]).bucket).toBe("admin");
    expect(focusBucket(demo.tasks[7]).bucket).toBe("admin");
    expect(taskFlags(demo.tasks[7], now)).toEqual(["stale"]);
    expect(plan.notebook.goal).toMatchObject({ headline: demo.longTermGoal, loggedProgress: 2 });
    expect(plan.notebook.goal?.nextSteps).toHaveLength(2);
  });
});

describe("task dismissals", () => {
  it("keeps a task dismissed under its legacy key after it gains an id", () => {
    const before = task("Water the plants", { source: "inbox" });
    const after = { ...before, id: "t-abc123" };
    expect(legacyTaskDismissKey(after)).toBe("inbox::Water the plants");
    expect(taskDismissKey(before)).toBe("inbox::Water the plants");
    expect(taskDismissKey(after)).toBe("t-abc123");
    const dismissed = new Set([taskDismissKey(before)]);
    expect(isTaskDismissed(dismissed, after)).toBe(true);
    expect(isTaskDismissed(new Set(["t-abc123"]), before)).toBe(false);
  });

  it("takes the first undismissed tasks in list order", () => {
    const list = ["A", "B", "C", "D", "E"].map((t, i) => task(`Task ${t}`, { id: `t-00000${i}` }));
    expect(undismissedTasks(list, new Set(["t-000001", "work::Task C"])).map((t) => t.text)).toEqual(["Task A", "Task D", "Task E"]);
    expect(undismissedTasks(list, new Set(), 2)).toHaveLength(2);
  });

  it("stores the set as a JSON array under its key", () => {
    expect(loadDismissedTasks()).toEqual(new Set());
    saveDismissedTasks(new Set(["t-abc123", "inbox::x"]));
    expect(JSON.parse(localStorage.getItem("orbel-dismissed-tasks")!)).toEqual(["t-abc123", "inbox::x"]);
    expect(loadDismissedTasks()).toEqual(new Set(["t-abc123", "inbox::x"]));
    localStorage.setItem("orbel-dismissed-tasks", '{"a":1}');
    expect(loadDismissedTasks()).toEqual(new Set());
    localStorage.setItem("orbel-dismissed-tasks", '["ok", 3, null]');
    expect(loadDismissedTasks()).toEqual(new Set(["ok"]));
  });
});

describe("gathering the inputs", () => {
  const settings = {
    orbelHome: "/n",
    externalNotebookPath: "",
    longTermGoal: "Learn Welsh",
    appleCalendarEnabled: false,
    appleRemindersEnabled: false,
    githubRepo: "",
  };

  it("loads tasks, notes, follow-ups and the goal note without a source switched on", async () => {
    fs.addFile("/n/Projects/work.md", "---\ntype: tracker\nproject: work\nupdated: 2026-12-10\n---\n- [ ] Draft the proposal\n- [x] Old one\n");
    fs.addFile("/n/Journal/followup-dentist.md", "---\ntype: followup\ncadence: weekly\nlast-checked: 2026-12-01\n---\n# Dentist\n");
    fs.addFile("/n/Profile/goals.md", "# Speak Welsh at the eisteddfod\n");
    const gathered = await gatherDailySetupInputs(settings);
    expect(gathered.date).toBe("Monday, December 14");
    expect(gathered.now.getTime()).toBe(now.getTime());
    expect(gathered.apple).toBeNull();
    expect(gathered.nowContext).toBeNull();
    expect(gathered.tasks.map((t) => t.text)).toEqual(["Draft the proposal"]);
    expect(gathered.files.map((f) => f.name)).toContain("work.md");
    expect(gathered.followups?.map((f) => f.title)).toEqual(["Dentist"]);
    expect(gathered.goalContent).toBe("# Speak Welsh at the eisteddfod\n");
    expect(gathered.longTermGoal).toBe("Learn Welsh");
    expect(chooseDailySetupInputs({ standalone: false, fetched: gathered }).provenance).toBe("notebook");
  });

  it("never fails: unreadable notes and a missing notebook give empty inputs", async () => {
    fs.addFile("/n/Profile/goals.md", "# Goal\n");
    fs.unreadable.add("/n/Profile/goals.md");
    fs.unreadable.add("/n");
    const gathered = await gatherDailySetupInputs(settings);
    expect(gathered).toMatchObject({ tasks: [], files: [], followups: [], goalContent: null, apple: null });
    const nowhere = await gatherDailySetupInputs({ ...settings, orbelHome: "" });
    expect(nowhere).toMatchObject({ tasks: [], files: [], goalContent: null });
    expect(chooseDailySetupInputs({ standalone: false, fetched: nowhere }).provenance).toBe("empty-notebook");
  });
});
