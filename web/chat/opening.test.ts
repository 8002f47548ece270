import { afterEach, describe, expect, it, vi } from "vitest";

// Each scoring of a note goes through the note score: counted, it tells how many passes ran over the notes.
const { scoring, countedGrammar } = await vi.hoisted(() => import("../notebook/testing/countedScoring"));
vi.mock("../notebook/grammar", countedGrammar);

import { defaultSettings, type AppSettings } from "../settings/settings";
import { defaultOpening } from "../companion/chatSession";
import type { StreamCallback } from "../companion/stream";
import { addDays, toDateKey } from "../notebook/dates";
import { setNotebookFs } from "../notebook/fs";
import type { Task } from "../notebook/grammar";
import { MemoryFs } from "../notebook/memoryFs";
import { loadTasks, loadTasksAndRankedNotes } from "../notebook/ranked";
import { resetNotebookSnapshot } from "../notebook/snapshot";
import { onDeckSelection, runOpening, type OpeningTarget } from "./opening";
import { screenServices, type ScreenServices } from "./screenServices";

const wednesday2pm = new Date(2026, 5, 3, 14, 0);

function taskOf(text: string, patch: Partial<Task> = {}): Task {
  return { text, status: "open", source: "s", path: "/nb/s.md", project: "", docType: "", updated: "", score: 1, ...patch };
}

interface Recorded {
  greeting: string;
  streaming: boolean;
  title?: string;
  ritual?: string;
  onDeck?: Task[];
  facts?: string;
}

function setup(patch: Partial<ScreenServices> = {}, tasks: Task[] = []) {
  const rec: Recorded = { greeting: "", streaming: true };
  const target: OpeningTarget = {
    cancelled: () => false,
    setGreeting: (t) => Object.assign(rec, { greeting: t, streaming: false }),
    appendGreeting: (t) => {
      if (rec.streaming) rec.greeting += t;
    },
    endGreeting: () => (rec.streaming = false),
    setTitle: (t) => (rec.title = t),
    setRitual: (r) => (rec.ritual = r),
    setOnDeck: (t) => (rec.onDeck = t),
    setOpeningFollowups: () => {},
    onNotebookWrite: () => {},
  };
  const services: ScreenServices = {
    ...screenServices,
    refreshSources: async () => null,
    loadTasksAndRankedNotes: async () => ({ tasks, notes: [], errors: [], unreadable: [] }),
    loadFollowups: async () => [],
    loadDailyPlan: async () => null,
    habitStreak: async () => 0,
    loadSupportTunings: async () => [],
    notebookHealthSignals: () => [],
    scheduleNowLine: () => null,
    pickRitual: () => null,
    streamGreeting: vi.fn(async (_s, facts: string, _n, onEvent: StreamCallback) => {
      rec.facts = facts;
      onEvent({ type: "delta", text: "Hey." });
      onEvent({ type: "done" });
    }),
    ...patch,
  };
  return { rec, target, services };
}

const settings = (patch: Partial<AppSettings> = {}): AppSettings => ({
  ...defaultSettings,
  orbelHome: "/nb",
  mode: "local",
  localEndpoint: "http://127.0.0.1:9",
  ...patch,
});
const offline = { mode: "claude" as const, apiKey: "" };
const today = toDateKey(wednesday2pm);
const tomorrow = toDateKey(addDays(wednesday2pm, 1));

describe("runOpening", () => {
  it("nine tasks in progress: the facts name two, On deck holds five; no ritual in the afternoon, morning framing", async () => {
    const tasks = Array.from({ length: 9 }, (_, i) => taskOf(`Task ${i + 1}`, { status: "in-progress" }));
    const { rec, target, services } = setup({ openingContext: (ritual) => `framing:${ritual}` }, [
      ...tasks,
      taskOf("Due one", { taskDate: today }),
    ]);
    await runOpening(settings(), "journal", services, target, wednesday2pm);
    expect(rec.onDeck?.map((t) => t.text)).toEqual(["Task 1", "Task 2", "Task 3", "Task 4", "Task 5"]);
    expect(rec.title).toBeUndefined();
    expect(rec.ritual).toBeUndefined();
    expect(rec.facts!.split("\n")).toEqual([
      "Today is Wednesday, June 3.",
      "Due today: Due one.",
      "In progress: Task 1; Task 2.",
      "1 open tasks total.",
      "framing:morning",
    ]);
    expect(rec.greeting).toBe("Hey.");
    expect(rec.streaming).toBe(false);
  });

  it("sources, schedule, habit, goal and plan lines come in their order", async () => {
    const { rec, target, services } = setup(
      {
        refreshSources: async () => ({ todayLines: ["09:00 Standup", "Lunch"], reminderCount: 1, issueCount: 2, issueRepo: "me/app", eventCount: 2, failedSources: [] }),
        scheduleNowLine: () => "## Schedule Now\n\nIt is 2:00 PM.",
        habitStreak: async () => 3,
        loadDailyPlan: async () => ({ focus: [] }) as never,
        dailyPlanContext: () => "The user already ran their daily setup.",
        openingContext: () => "",
      },
      [taskOf("Pack", { taskDate: tomorrow })],
    );
    await runOpening(settings({ habitGoal: "run", longTermGoal: "a marathon" }), "journal", services, target, wednesday2pm);
    expect(rec.facts!.split("\n")).toEqual([
      "Today is Wednesday, June 3.",
      "Today's calendar: 09:00 Standup; Lunch.",
      "1 open reminder in Apple Reminders.",
      "2 open GitHub issues in me/app.",
      "## Schedule Now",
      "",
      "It is 2:00 PM.",
      'Habit streak: 3 days on "run".',
      'Long-term goal the user is working toward: "a marathon". Only weave it in if it connects naturally to today — don\'t force it.',
      "The user already ran their daily setup.",
      "Due tomorrow: Pack.",
      "1 open tasks total.",
    ]);
  });

  it("nothing to say gives the default opening, even with a goal and a 3-day streak", async () => {
    const { rec, target, services } = setup({ habitStreak: async () => 3 }, [taskOf("Someday")]);
    await runOpening(settings({ habitGoal: "run", longTermGoal: "a marathon" }), "journal", services, target, wednesday2pm);
    expect(rec.greeting).toBe(defaultOpening);
    expect(services.streamGreeting).not.toHaveBeenCalled();
  });

  it.each([
    [14, [], [], '14 days straight on "run" — that\'s a real milestone. Nice work.'],
    [15, [taskOf("Write", { status: "in-progress" })], [], "Looks like Write is on the agenda. 0 open tasks — want to work through priorities?"],
    [0, [taskOf("Later")], [{ kind: "no-weekly", message: "No weekly doc found — this week hasn't been set up yet.", severity: "medium" }], "No weekly doc found — this week hasn't been set up yet."],
  ] as const)("not connected with a %i-day streak gives a canned line", async (streak, tasks, signals, line) => {
    const { rec, target, services } = setup(
      { habitStreak: async () => streak, notebookHealthSignals: () => [...signals] as never },
      [...tasks],
    );
    await runOpening(settings({ ...offline, habitGoal: "run" }), "journal", services, target, wednesday2pm);
    expect(rec.greeting).toBe(line);
    expect(services.streamGreeting).not.toHaveBeenCalled();
  });

  it("a picked ritual names the tab even when the greeting falls back", async () => {
    const { rec, target, services } = setup({
      pickRitual: () => "evening",
      streamGreeting: async (_s, _f, _n, onEvent) => {
        onEvent({ type: "delta", text: "Half" });
        onEvent({ type: "error", message: "boom" });
      },
    }, [taskOf("Today thing", { taskDate: today })]);
    await runOpening(settings(), "journal", services, target, wednesday2pm);
    expect(rec.title).toBe("Evening Wrap-up");
    expect(rec.ritual).toBe("evening");
    expect(rec.greeting).toBe(defaultOpening);
  });

  it("a failed task load leaves On deck and the title untouched and shows the default opening", async () => {
    const { rec, target, services } = setup({
      pickRitual: () => "morning",
      loadTasksAndRankedNotes: async () => {
        throw new Error("disk");
      },
    });
    await runOpening(settings(), "journal", services, target, wednesday2pm);
    expect(rec.onDeck).toBeUndefined();
    expect(rec.title).toBeUndefined();
    expect(rec.greeting).toBe(defaultOpening);
  });

  describe("over the notebook", () => {
    afterEach(() => {
      vi.useRealTimers();
      setNotebookFs(null);
      resetNotebookSnapshot();
    });

    it("scores the notes once for its tasks and ranked notes, and takes the open tasks only", async () => {
      vi.useFakeTimers({ toFake: ["Date"] });
      vi.setSystemTime(wednesday2pm);
      setNotebookFs(
        new MemoryFs({
          "/nb/Journal/inbox.md": "---\ntype: tracker\n---\n- [ ] Ship the report — Wed 6/3\n- [x] Sent the invoice — Wed 6/3\n- [~] Fix the fence\n",
          "/nb/Projects/garden.md": "# Garden\n\n- [ ] Water the ferns — Thu 6/4\n",
          "/nb/Weekly/week.md": "---\ntype: weekly\nupdated: 2026-06-01\n---\n# This week\n",
        }),
      );
      const { rec, target, services } = setup({
        loadTasksAndRankedNotes,
        pickRitual: screenServices.pickRitual,
        notebookHealthSignals: screenServices.notebookHealthSignals,
      });
      scoring.calls = 0;
      await runOpening(settings(), "journal", services, target, wednesday2pm);
      expect(scoring.calls).toBe(3);
      expect(rec.facts!.split("\n").slice(1, 5)).toEqual([
        "Due today: Ship the report — Wed 6/3.",
        "In progress: Fix the fence.",
        "Due tomorrow: Water the ferns — Thu 6/4.",
        "2 open tasks total.",
      ]);
      // On deck: exactly what the tasks alone, without the done ones, give.
      expect(rec.onDeck).toEqual(onDeckSelection((await loadTasks("/nb")).tasks, wednesday2pm, services));
      expect(rec.onDeck).toHaveLength(3);
    });
  });

  it("a stream that ends without text leaves the message empty and no longer streaming", async () => {
    const { rec, target, services } = setup(
      { streamGreeting: async (_s, _f, _n, onEvent) => onEvent({ type: "done" }) },
      [taskOf("X", { status: "in-progress" })],
    );
    await runOpening(settings(), "journal", services, target, wednesday2pm);
    expect(rec).toMatchObject({ greeting: "", streaming: false });
  });

  it("the greeting goes out with the support block and the display name", async () => {
    const { target, services } = setup(
      { loadSupportTunings: async () => [{ style: "direct", body: "Be blunt.", author: "self", editable_by: "self", created: "" }] },
      [taskOf("X", { status: "in-progress" })],
    );
    await runOpening(settings({ companionConfigs: { journal: { name: "Quill" } } }), "journal", services, target, wednesday2pm);
    const call = (services.streamGreeting as ReturnType<typeof vi.fn>).mock.calls[0];
    expect(call[2]).toBe("Quill");
    expect(call[4]).toBe("journal");
    expect(call[5]).toContain("- (Direct & firm) Be blunt.");
  });
});
