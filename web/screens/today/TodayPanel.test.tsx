import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { readFileSync } from "node:fs";

const completion = vi.hoisted(() => ({ notify: vi.fn() }));
vi.mock("../../chat/completionFeedback", () => ({ notifyTaskCompleted: completion.notify }));
const reload = vi.hoisted(() => ({ fail: false, hold: null as Promise<void> | null }));
// Every note's score, counted: a big notebook pays for each pass over its notes.
const { scoring, countedGrammar } = await vi.hoisted(() => import("../../notebook/testing/countedScoring"));
vi.mock("../../notebook/grammar", countedGrammar);
vi.mock("../../notebook/ranked", async (original) => {
  const real = await original<typeof import("../../notebook/ranked")>();
  return {
    ...real,
    loadTasks: (...args: Parameters<typeof real.loadTasks>) =>
      reload.fail ? Promise.reject(new Error("the disk went away")) : real.loadTasks(...args),
    loadTasksAndRankedNotes: async (...args: Parameters<typeof real.loadTasksAndRankedNotes>) => {
      if (reload.hold) await reload.hold;
      return reload.fail ? Promise.reject(new Error("the disk went away")) : real.loadTasksAndRankedNotes(...args);
    },
  };
});

import { defaultSettings, type AppSettings } from "../../settings/settings";
import type { TodayPanelProps } from "../screenProps";
import { todayPanelProps } from "./testing/panelProps";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { cacheCalendarEvents, resetCalendarCache } from "../../notebook/sources";
import { onTaskEvent, type TaskEvent } from "../../notebook/taskEvents";
import { setAppLogSink } from "../../services/appLog";
import { createStarterNotebook } from "../../notebook/starter";
import { loadTasks } from "../../notebook/ranked";
import { notebookSnapshot } from "../../notebook/snapshot";
import { setTurnHost, type TurnHost } from "../../notebook/slices";
import { TodayPanel } from "./TodayPanel";

configure({ asyncUtilTimeout: 5000 });

// Wednesday 5 March 2025, 12:00 local time; only the clock is faked, timers run for real.
const now = new Date(2025, 2, 5, 12, 0);
const root = "/nb";
const weeklyPath = `${root}/Journal/week-10.md`;

const weekly = [
  "---",
  "type: weekly",
  "updated: 2025-03-05",
  "---",
  "# Week 10",
  "- [ ] Write the quarterly report for the board meeting next month ^t-aaaaaa",
  "- [~] Draft slides",
  "- [ ] Tidy desk",
  "- [ ] Renew passport - due Thu 3/6",
  "- [x] Pay rent ✅ 2025-03-05 ^t-dddddd",
  "",
].join("\n");

const plan = [
  "---",
  "type: daily",
  "status: active",
  "updated: 2025-03-05",
  "---",
  "",
  "# Daily Plan — Wednesday, March 5",
  "",
  "## Focus",
  "",
  "1. Write the quarterly report for the board meeting next month — Focus block · ~45m · general · ^t-aaaaaa",
  "",
  "## Summary",
  "",
  "Plenty.",
  "",
].join("\n");

let fs: MemoryFs;
let events: TaskEvent[];
let stopEvents: () => void;

function settingsWith(patch: Partial<AppSettings> = {}): AppSettings {
  return { ...defaultSettings, onboardingComplete: true, orbelHome: root, ...patch };
}

function props(patch: Partial<TodayPanelProps> = {}): TodayPanelProps {
  return todayPanelProps(settingsWith(), patch);
}

function section(label: string) {
  return screen.getByRole("region", { name: label });
}

function rowOf(text: string) {
  return screen.getByText(text).closest("[data-testid='task-row']") as HTMLElement;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"], now });
  localStorage.clear();
  fs = new MemoryFs({ [weeklyPath]: weekly, [`${root}/Journal/daily/2025-03-05.md`]: plan });
  setNotebookFs(fs);
  setAppLogSink(() => undefined);
  events = [];
  stopEvents = onTaskEvent((e) => events.push(e));
  completion.notify.mockReset();
});

afterEach(() => {
  cleanup();
  stopEvents();
  resetCalendarCache();
  setNotebookFs(null);
  setAppLogSink(null);
  vi.useRealTimers();
});

describe("TodayPanel: the Today view over a notebook", () => {
  it("shows the header, the morning focus, the groups and today's completions", async () => {
    render(<TodayPanel {...props()} />);
    await screen.findByText("Draft slides");
    expect(screen.getByText("Wednesday, March 5")).toBeTruthy();
    const focus = section("Today's Focus");
    expect(within(focus).getByText("Focus block · ~45m")).toBeTruthy();
    expect(within(section("In Progress")).getByText("Draft slides")).toBeTruthy();
    expect(within(section("Must Do")).getByText("Renew passport - due Thu 3/6")).toBeTruthy();
    expect(within(section("Quick Wins")).getByText("Tidy desk")).toBeTruthy();
    // The planned task shows only in the focus list.
    expect(screen.getAllByText("Write the quarterly report for the board meeting next month")).toHaveLength(1);
    expect(within(section("Done today")).getByText("Pay rent")).toBeTruthy();
  });

  it("says nothing of the plan's focus while its tasks are still coming: none of it reads as handled", async () => {
    let release = () => {};
    reload.hold = new Promise<void>((resolve) => (release = resolve));
    onTestFinished(() => {
      reload.hold = null;
      release();
    });
    render(<TodayPanel {...props()} />);
    await waitFor(() => expect(fs.reads).toContain(`${root}/Journal/daily/2025-03-05.md`));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(screen.queryByRole("region", { name: "Today's Focus" })).toBeNull();
    expect(screen.queryByText("Focus list clear — everything you picked this morning is handled.")).toBeNull();
    release();
    const focus = await waitFor(() => section("Today's Focus"));
    expect(within(focus).getByText("Focus block · ~45m")).toBeTruthy();
  });

  it("shows the plan's focus once a refresh has taken in the notes, not once the index has too", async () => {
    // Enough notes changed that the index takes them in a slice at a time, each slice after a
    // turn of the page; here the turns are held, so the index cannot become whole.
    const notes = Array.from({ length: 450 }, (_, i) => `${root}/Memory/note-${i}.md`);
    for (const p of notes) fs.addFile(p, `# Note ${p}\n\nplain words\n`);
    const snapshot = notebookSnapshot();
    await snapshot.refresh(root);
    const held: (() => void)[] = [];
    const turns: TurnHost = {
      now: () => performance.now(),
      message: (go) => held.push(go),
      timeout: (go) => held.push(go),
      frame: () => undefined,
    };
    setTurnHost(turns);
    onTestFinished(() => setTurnHost(null));
    for (const p of notes) fs.addFile(p, `# Note ${p}\n\nother plain words\n`);
    const refreshing = snapshot.refresh(root);
    render(<TodayPanel {...props()} />);
    const focus = await waitFor(() => section("Today's Focus"));
    expect(within(focus).getByText("Focus block · ~45m")).toBeTruthy();
    expect(snapshot.settled).toBe(false);
    // The index goes on as the turns come, and then holds the new texts.
    while (!snapshot.settled) {
      for (const go of held.splice(0)) go();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await refreshing;
    expect(snapshot.index.search("other").length).toBeGreaterThan(0);
  });

  it("scores the notebook's notes once for both its task list and its ranked notes", async () => {
    fs.addFile(`${root}/Projects/van.md`, "---\ntype: project\n---\n- [ ] Book the van\n");
    scoring.calls = 0;
    render(<TodayPanel {...props()} />);
    await screen.findByText("Book the van");
    await waitFor(() => expect(within(section("Today's Focus")).getAllByTestId("task-row").length).toBeGreaterThan(0));
    expect(scoring.calls).toBe(3);
  });

  it("reads notes that begin with a byte-order mark like any other: their tasks and the plan's focus", async () => {
    fs.addFile(weeklyPath, `\uFEFF${weekly}`);
    fs.addFile(`${root}/Journal/daily/2025-03-05.md`, `\uFEFF${plan}`);
    render(<TodayPanel {...props()} />);
    await screen.findByText("Draft slides");
    expect(within(section("Today's Focus")).getByText("Focus block · ~45m")).toBeTruthy();
    expect(within(section("Must Do")).getByText("Renew passport - due Thu 3/6")).toBeTruthy();
    expect(screen.getAllByText("Write the quarterly report for the board meeting next month")).toHaveLength(1);
    fireEvent.click(within(rowOf("Tidy desk")).getByTitle("Mark done (writes to notebook)"));
    await waitFor(() => expect(fs.text(weeklyPath)).toMatch(/- \[x\] Tidy desk ✅ 2025-03-05/));
    expect(fs.text(weeklyPath)!.startsWith("\uFEFF---\ntype: weekly\n")).toBe(true);
  });

  it("checks a task off in its file, announces it and notifies the completion", async () => {
    render(<TodayPanel {...props()} />);
    fireEvent.click(within(await waitFor(() => rowOf("Tidy desk"))).getByTitle("Mark done (writes to notebook)"));
    await waitFor(() => expect(events.map((e) => e.kind)).toEqual(["done"]));
    expect(events[0]).toMatchObject({ surface: "today-panel", text: "Tidy desk" });
    expect(fs.text(weeklyPath)).toMatch(/- \[x\] Tidy desk ✅ 2025-03-05/);
    expect(completion.notify).toHaveBeenCalledWith("Tidy desk");
  });

  it("shows the banner when a check-off finds no line, and the next success clears it", async () => {
    render(<TodayPanel {...props()} />);
    const row = await waitFor(() => rowOf("Tidy desk"));
    // The line went away after the panel read the note.
    fs.addFile(weeklyPath, weekly.replace("- [ ] Tidy desk\n", ""));
    fireEvent.click(within(row).getByTitle("Mark done (writes to notebook)"));
    const banner = await screen.findByRole("alert");
    expect(banner.textContent).toContain(
      'Couldn\'t mark "Tidy desk" done — the line may have changed in the file. Try again or ask your companion.',
    );
    expect(events[0]).toMatchObject({ kind: "failed", surface: "today-panel", text: "Tidy desk" });
    expect(completion.notify).not.toHaveBeenCalled();
    fireEvent.click(within(rowOf("Draft slides")).getByTitle("Mark done (writes to notebook)"));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("hides a task at once and remembers it; a reopen removes both of its keys", async () => {
    localStorage.setItem("orbel-dismissed-tasks", JSON.stringify(["t-dddddd", "week-10::Pay rent", "other"]));
    render(<TodayPanel {...props()} />);
    fireEvent.click(within(await waitFor(() => rowOf("Tidy desk"))).getByTitle("Hide from view"));
    expect(screen.queryByText("Tidy desk")).toBeNull();
    expect(JSON.parse(localStorage.getItem("orbel-dismissed-tasks") ?? "[]")).toContain("week-10::Tidy desk");
    expect(events).toEqual([]);

    fireEvent.click(within(section("Done today")).getByTitle("Reopen — back to [ ], done-stamp removed"));
    await waitFor(() => expect(events.map((e) => e.kind)).toEqual(["reopened"]));
    expect(fs.text(weeklyPath)).toContain("- [ ] Pay rent ^t-dddddd");
    expect(JSON.parse(localStorage.getItem("orbel-dismissed-tasks") ?? "[]")).toEqual(["other", "week-10::Tidy desk"]);
  });

  it("reaches the undo of a task done today from the keyboard: named for its task and drawn while focused", async () => {
    render(<TodayPanel {...props()} />);
    const undo = await waitFor(() => within(section("Done today")).getByRole("button", { name: "Undo: reopen “Pay rent”" }));
    expect(undo.textContent).toBe("undo");
    // Hidden until hovered, it must stay in the tab order and show itself when focused.
    const rules = [...readFileSync("web/screens/today/today.css", "utf8").matchAll(/([^{}]+)\{([^}]*)\}/g)]
      .map(([, selector, body]) => ({ selector: selector.trim(), body }))
      .filter((rule) => rule.selector.includes(".done-undo"));
    for (const rule of rules) expect(rule.body, rule.selector).not.toMatch(/visibility:\s*hidden|display:\s*none/);
    expect(rules.some((rule) => /\.done-undo:focus-visible/.test(rule.selector) && /opacity/.test(rule.body))).toBe(true);
    undo.focus();
    fireEvent.click(undo);
    await waitFor(() => expect(events.map((e) => e.kind)).toEqual(["reopened"]));
  });

  it("keeps suppressed projects out of every group but counts them as loaded", async () => {
    fs.addFile(weeklyPath, weekly.replace("type: weekly", "type: weekly\nproject: Garden"));
    render(
      <TodayPanel
        {...props({ settings: settingsWith({ devMode: true }), focusSignal: { suppressProjects: ["garden"], mode: "work" } })}
      />,
    );
    await screen.findByRole("button", { name: "4 tasks loaded — show notebook file list" });
    expect(screen.queryByText("Tidy desk")).toBeNull();
    expect(within(section("Today's Focus")).getByText(
      "Focus list clear — everything you picked this morning is handled.",
    )).toBeTruthy();
    expect(screen.getByText("work")).toBeTruthy();
  });

  it("drops today's completions when a reload fails", async () => {
    const view = render(<TodayPanel {...props()} />);
    await waitFor(() => expect(within(section("Done today")).getByText("Pay rent")).toBeTruthy());
    reload.fail = true;
    try {
      view.rerender(<TodayPanel {...props({ notebookVersion: 1 })} />);
      await waitFor(() => expect(screen.queryByText("Tidy desk")).toBeNull());
      expect(screen.queryByRole("region", { name: "Done today" })).toBeNull();
    } finally {
      reload.fail = false;
    }
  });

  it("keeps every task of a notebook whose scan fails and lists the folders it could not read", async () => {
    fs.addFile(`${root}/Projects/move.md`, "# Move\n- [ ] Book the van\n");
    const settings = settingsWith({ devMode: true });
    const view = render(<TodayPanel {...props({ settings })} />);
    await screen.findByText("Book the van");
    fs.unreadable.add(`${root}/Projects`);
    view.rerender(<TodayPanel {...props({ settings, notebookVersion: 1 })} />);
    await waitFor(() => expect(screen.queryByText("Book the van")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: /tasks loaded — show notebook file list/ }));
    // Said once where everyone sees it; developer mode shows the error once.
    expect(screen.getByTestId("unreadable-notice").textContent).toBe(`Some notes couldn't be read, so they are missing here: ${root}/Projects.`);
    const folderError = `Could not read the folder ${root}/Projects: Permission denied.`;
    expect(within(screen.getByTestId("debug-files")).getAllByText(folderError)).toHaveLength(1);
    expect(screen.getByText("Tidy desk")).toBeTruthy();
    // The whole notebook unreadable: what it last held stays, with the notebook's error.
    fs.unreadable.delete(`${root}/Projects`);
    fs.unreadable.add(root);
    view.rerender(<TodayPanel {...props({ settings, notebookVersion: 2 })} />);
    await waitFor(() => expect(screen.getAllByText(`Could not read the folder ${root}: Permission denied.`)).toHaveLength(1));
    expect(screen.getByTestId("unreadable-notice").textContent).toBe(`Some notes couldn't be read, so they are missing here: ${root}.`);
    expect(screen.getByText("Tidy desk")).toBeTruthy();
    expect(screen.queryByText("Book the van")).toBeNull();
    fs.unreadable.delete(root);
    view.rerender(<TodayPanel {...props({ settings, notebookVersion: 3 })} />);
    await screen.findByText("Book the van");
    expect(screen.queryByText(/Could not read the folder/)).toBeNull();
    expect(screen.queryByTestId("unreadable-notice")).toBeNull();
  });

  it("releases a revealed task after 2.5 s however often the panel renders meanwhile", async () => {
    vi.useFakeTimers({ now });
    const revealTask = { text: "Tidy desk" };
    const view = render(<TodayPanel {...props({ revealTask, onRevealConsumed: () => undefined })} />);
    const consumed = vi.fn();
    for (let i = 0; i < 6; i++) {
      await act(async () => vi.advanceTimersByTime(500));
      // A parent passing a new callback on every render must not restart the hold.
      view.rerender(<TodayPanel {...props({ revealTask, onRevealConsumed: () => consumed() })} />);
    }
    expect(consumed).toHaveBeenCalledTimes(1);
  });

  it("highlights a revealed task and releases it after 2.5 s", async () => {
    const onRevealConsumed = vi.fn();
    render(<TodayPanel {...props({ revealTask: { text: "Tidy desk" }, onRevealConsumed })} />);
    await waitFor(() => expect(rowOf("Tidy desk").className).toContain("is-revealed"));
    expect(onRevealConsumed).not.toHaveBeenCalled();
    await waitFor(() => expect(onRevealConsumed).toHaveBeenCalledTimes(1));
  });
});

describe("TodayPanel: empty and missing notebooks", () => {
  it("reads nothing without a notebook folder and shows the missing-notebook notice", async () => {
    const reads: string[] = [];
    fs.delay = async (_op, path) => {
      reads.push(path);
    };
    render(<TodayPanel {...props({ settings: settingsWith({ orbelHome: "" }) })} />);
    expect(screen.getByText("Orbel's notebook folder isn't set up yet.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Reload and try again" })).toBeTruthy();
    await act(async () => {});
    expect(reads).toEqual([]);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows the tasks of a note the user wrote without frontmatter in a notebook that has its starter notes", async () => {
    fs = new MemoryFs();
    setNotebookFs(fs);
    await createStarterNotebook(root);
    fs.addFile(`${root}/Projects/move.md`, "# Move\n\n## Packing\n\n- [ ] Book the van for Saturday\n- [ ] Label the kitchen boxes\n");
    expect((await loadTasks(root)).tasks.map((t) => t.text)).toEqual(["Book the van for Saturday", "Label the kitchen boxes"]);
    render(<TodayPanel {...props()} />);
    await screen.findByText("Book the van for Saturday");
    expect(screen.getByText("Label the kitchen boxes")).toBeTruthy();
  });

  it("invites the user to name their tasks, and the no-weekly banner starts a weekly review", async () => {
    fs = new MemoryFs({ [`${root}/Profile/me.md`]: "# Me\n" });
    setNotebookFs(fs);
    const onSignalChat = vi.fn();
    render(<TodayPanel {...props({ onSignalChat })} />);
    await screen.findByText("Nothing here yet — this is where your tasks will show up.");
    fireEvent.click(screen.getByRole("button", { name: "Tell it what's on my plate" }));
    expect(onSignalChat).toHaveBeenLastCalledWith(
      "What's on your plate right now?",
      "Help me get everything I'm carrying written down as tasks.",
    );
    const banner = screen.getByTestId("health-banner");
    expect(banner.textContent).toContain("No weekly doc found — this week hasn't been set up yet.");
    fireEvent.click(within(banner).getByRole("button", { name: "Set it up now" }));
    expect(onSignalChat).toHaveBeenLastCalledWith(
      "No weekly doc found — this week hasn't been set up yet.",
      "This week hasn't been set up yet — let's set up the weekly doc now.",
      "weekly",
    );
    fireEvent.click(within(banner).getByTitle("Dismiss"));
    expect(screen.queryByTestId("health-banner")).toBeNull();
  });

  it("offers no chat actions without onSignalChat", async () => {
    fs = new MemoryFs({ [`${root}/Profile/me.md`]: "# Me\n" });
    setNotebookFs(fs);
    render(<TodayPanel {...props({ onSignalChat: undefined as unknown as TodayPanelProps["onSignalChat"] })} />);
    await screen.findByText("Nothing here yet — this is where your tasks will show up.");
    expect(screen.queryByRole("button", { name: "Tell it what's on my plate" })).toBeNull();
    expect(within(screen.getByTestId("health-banner")).queryByRole("button", { name: "Set it up now" })).toBeNull();
  });
});

describe("TodayPanel: width", () => {
  it.each([
    ["900", "560px"],
    ["100", "280px"],
    ["wide", ""],
  ])("a stored width of %s opens at %s", (stored, width) => {
    localStorage.setItem("orbel-panel-width", stored);
    render(<TodayPanel {...props({ settings: settingsWith({ orbelHome: "" }) })} />);
    expect((document.querySelector("[data-slot='today-panel']") as HTMLElement).style.width).toBe(width);
  });

  it("steps by 24 px with the arrow keys, held within bounds and saved each time", () => {
    localStorage.setItem("orbel-panel-width", "560");
    render(<TodayPanel {...props({ settings: settingsWith({ orbelHome: "" }) })} />);
    const strip = screen.getByRole("separator", { name: "Resize the panel" });
    localStorage.removeItem("orbel-panel-width");
    fireEvent.keyDown(strip, { key: "ArrowLeft" });
    expect(localStorage.getItem("orbel-panel-width")).toBe("560");
    fireEvent.keyDown(strip, { key: "ArrowRight" });
    expect(strip.getAttribute("aria-valuenow")).toBe("536");
    expect(localStorage.getItem("orbel-panel-width")).toBe("536");
  });

  it("widens while dragging left and saves on release", () => {
    localStorage.setItem("orbel-panel-width", "320");
    render(<TodayPanel {...props({ settings: settingsWith({ orbelHome: "" }) })} />);
    const strip = screen.getByRole("separator");
    fireEvent.mouseDown(strip, { clientX: 1000 });
    fireEvent.mouseMove(window, { clientX: 900 });
    expect(strip.getAttribute("aria-valuenow")).toBe("420");
    fireEvent.mouseUp(window);
    expect(localStorage.getItem("orbel-panel-width")).toBe("420");
  });
});

describe("TodayPanel: calendar card and Insights", () => {
  it("lists the tasks that fit the free gap and starts a chat about one", async () => {
    cacheCalendarEvents([{ title: "Standup", start: "2025-03-05T12:20", end: "2025-03-05T12:40", all_day: false, calendar: "Work" }]);
    fs.addFile(`${root}/Journal/quick.md`, "---\ntype: tracker\nupdated: 2025-03-05\n---\n- [ ] Reply to Sam ~10m\n");
    const onStartChat = vi.fn();
    render(<TodayPanel {...props({ settings: settingsWith({ appleCalendarEnabled: true }), onStartChat })} />);
    const card = await screen.findByTestId("calendar-card");
    expect(card.textContent).toContain("~20 min free");
    expect(card.textContent).toContain("Until “Standup” at 12:20 PM");
    fireEvent.click(await within(card).findByRole("button", { name: "▸ Reply to Sam ~10m ~10m" }));
    expect(onStartChat).toHaveBeenCalledWith(expect.objectContaining({ text: "Reply to Sam ~10m" }));
  });

  it("shows the Insights counters over the loaded tasks, done ones included", async () => {
    render(<TodayPanel {...props({ activeNav: "insights" })} />);
    await waitFor(() => expect(screen.getByTestId("tile-completed").textContent).toBe("1completed"));
    expect(screen.getByTestId("tile-day streak").textContent).toBe("1day streak");
    expect(screen.getByTestId("tile-open now").textContent).toBe("4open now");
    expect(screen.getAllByTestId("day-bar")).toHaveLength(14);
  });
});
