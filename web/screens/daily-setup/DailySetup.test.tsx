import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, type AppSettings } from "../../settings/settings";
import type { StreamCallback } from "../../companion/stream";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { emptyDailyInputs, gatherDailySetupInputs } from "../../notebook/dailySetup";
import { onTaskEvent, type TaskEvent } from "../../notebook/taskEvents";
import { setAppLogSink } from "../../services/appLog";
import { DailySetup, type DailySetupComponentProps } from "./DailySetup";
import { setDailySetupServices, type DailySetupServices, type SetupCapabilities } from "./services";
import type { StreamGuard } from "./coach";

// The coach's stream guards, so that a test can see what text reaches one after the view is gone.
const streamGuards = vi.hoisted(() => [] as StreamGuard[]);
vi.mock("./coach", async (importOriginal) => {
  const real = await importOriginal<typeof import("./coach")>();
  return {
    ...real,
    createStreamGuard: () => {
      const guard = real.createStreamGuard();
      streamGuards.push(guard);
      return guard;
    },
  };
});

configure({ asyncUtilTimeout: 5000 });

const root = "/nb";
const alpha = `${root}/Projects/alpha.md`;
const inbox = `${root}/Journal/inbox.md`;
// Wednesday 16 December 2026, 10:00 local time.
const wednesday = new Date(2026, 11, 16, 10, 0);

let fs: MemoryFs;
let logLines: string[];
let events: TaskEvent[];
let stopEvents: () => void;
let greet: ReturnType<typeof vi.fn>;
let classify: ReturnType<typeof vi.fn>;
let notify: ReturnType<typeof vi.fn>;

const connected: Partial<AppSettings> = { mode: "local", localEndpoint: "http://127.0.0.1:9", model: "m" };
const linux: SetupCapabilities = { appleSources: false, dictation: false, speech: true, sync: true, os: "other" };
const withCalendar: SetupCapabilities = { ...linux, appleSources: true, os: "macos" };

function settingsWith(patch: Partial<AppSettings> = {}): AppSettings {
  return { ...defaultSettings, onboardingComplete: true, orbelHome: root, ...connected, ...patch };
}

function fillNotebook() {
  fs.addFile(
    alpha,
    [
      "---",
      "type: plan",
      "project: alpha",
      "updated: 2026-12-16",
      "---",
      "# Alpha",
      "- [~] Draft the alpha brief ~60m ^t-alpha1",
      "- [ ] Review alpha numbers ^t-alpha2",
      "- [ ] Call the alpha vendor ^t-alpha3",
      "- [ ] Sketch the alpha logo ^t-alpha4",
      "- [ ] Pay the water bill",
      "",
    ].join("\n"),
  );
  fs.addFile(inbox, ["---", "type: tracker", "project: inbox", "updated: 2026-12-16", "---", "# Inbox", "- [x] Posted the parcel ✅ 2026-12-15 ^t-done01", ""].join("\n"));
  fs.addFile(`${root}/Journal/daily/2026-12-16.md`, "---\ntype: daily\n---\n# Old plan\n\n## Done\n- [x] Earlier thing ✅ 2026-12-16 ^t-early1\n");
  fs.addFile(`${root}/Profile/goals.md`, "# Run a marathon\n\n## Next small steps\n- [ ] Buy shoes\n\n## Progress log\n- 2026-12-01 first 5k\n");
}

function install(patch: Partial<DailySetupServices> = {}) {
  setDailySetupServices({
    inDesktopShell: () => true,
    sleep: async () => {},
    loadCapabilities: async () => linux,
    cachedCapabilities: () => null,
    streamGreeting: greet as unknown as DailySetupServices["streamGreeting"],
    classifyTasks: classify as unknown as DailySetupServices["classifyTasks"],
    notifyTaskCompleted: notify as unknown as DailySetupServices["notifyTaskCompleted"],
    ...patch,
  });
}

function props(patch: Partial<DailySetupComponentProps> = {}): DailySetupComponentProps {
  return {
    settings: settingsWith(),
    companion: "journal",
    onClose: vi.fn(),
    onStartChat: vi.fn(),
    onReply: vi.fn(),
    onNotebookWrite: vi.fn(),
    ...patch,
  };
}

async function planShown() {
  return screen.findByRole("button", { name: "Start the day" });
}

function focusTexts(): string[] {
  const section = screen.getByRole("region", { name: "Your focus today" });
  return [...section.querySelectorAll(".ds-focus-text")].map((el) => el.textContent ?? "");
}

function stepResultLines(): string[] {
  return [...document.querySelectorAll(".ds-step-result")].map((el) => el.textContent ?? "");
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(wednesday);
  fs = new MemoryFs();
  setNotebookFs(fs);
  localStorage.clear();
  logLines = [];
  setAppLogSink((_t, level, message) => {
    logLines.push(`${level}: ${message}`);
  });
  events = [];
  stopEvents = onTaskEvent((e) => events.push(e));
  greet = vi.fn(async (_s, _text, _name, onEvent: StreamCallback) => {
    onEvent({ type: "delta", text: "Big day for " });
    onEvent({ type: "delta", text: "the alpha brief." });
    onEvent({ type: "done" });
  });
  classify = vi.fn(async () => ({ "t-alpha4": "learning" }));
  notify = vi.fn();
  install();
});

afterEach(() => {
  cleanup();
  stopEvents();
  setAppLogSink(null);
  setNotebookFs(null);
  setDailySetupServices(null);
  vi.useRealTimers();
});

describe("the run on a real notebook", () => {
  it("files the inbox, writes the day's note keeping Done, shows the step lines, streams the coach and tags categories", async () => {
    fillNotebook();
    const p = props();
    render(<DailySetup {...p} />);
    expect(screen.getByText("Setting up your day")).toBeTruthy();
    expect(screen.getByText("Orbel is pulling the threads together…")).toBeTruthy();
    expect(screen.getByText("Wednesday, December 16")).toBeTruthy();

    await planShown();
    // The steps and the progress line give way to the plan; the result lines were set in order before.
    expect(document.querySelector(".ds-steps")).toBeNull();
    expect(screen.queryByText("Orbel is pulling the threads together…")).toBeNull();
    expect(screen.getByText("Setting up your day")).toBeTruthy();
    await waitFor(() => expect(p.onNotebookWrite).toHaveBeenCalledTimes(1));

    const note = fs.text(`${root}/Journal/daily/2026-12-16.md`);
    expect(note).toContain("# Daily Plan — Wednesday, December 16");
    expect(note).toContain("## Focus");
    expect(note).toContain("- [x] Earlier thing ✅ 2026-12-16 ^t-early1");
    expect(fs.text(`${root}/Journal/daily/2026-12-15.md`)).toContain("Posted the parcel");
    expect(fs.text(inbox)).not.toContain("Posted the parcel");
    expect(logLines).toContain("info: Reconcile: filed 1 completed task into daily notes");
    expect(logLines).toContain("info: Stamped block ids onto 2 task lines");

    // Coach: the plan's facts went to the companion; the reply is handed over trimmed.
    const coach = await screen.findByText("Big day for the alpha brief.");
    expect(greet).toHaveBeenCalledTimes(1);
    expect(greet.mock.calls[0][1]).toContain("Today is Wednesday, December 16.");
    expect(greet.mock.calls[0][2]).toBe("Orbel");
    expect(greet.mock.calls[0][4]).toBe("journal");
    expect(coach.closest(".ds-coach")?.querySelector("[data-testid=caret]")).toBeNull();
    const field = screen.getByPlaceholderText("Answer Orbel…");
    const reply = screen.getByRole("button", { name: "Reply" }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: "   " } });
    expect(reply.disabled).toBe(true);
    fireEvent.submit(field.closest("form")!);
    expect(p.onReply).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "  the brief first  " } });
    fireEvent.click(reply);
    expect(p.onReply).toHaveBeenCalledWith("Big day for the alpha brief.", "the brief first");

    // Background categorising: keyword guesses plus the model's answer for the rest.
    await waitFor(() => expect(fs.text(alpha)).toContain("Sketch the alpha logo #cat/learning"));
    expect(fs.text(alpha)).toMatch(/Pay the water bill #cat\/money \^t-/);
    expect(fs.text(alpha)).toContain("Review alpha numbers #cat/work");
    const sent = classify.mock.calls[0][1] as { id: string; text: string }[];
    expect(sent.map((t) => t.id)).toContain("t-alpha4");
    expect(sent.some((t) => t.id === "t-alpha2")).toBe(false);
    expect(logLines.some((l) => /^info: Classified \d+ tasks \(#cat tags\)$/.test(l))).toBe(true);
  });

  it("shows the step result lines from the plan", async () => {
    fillNotebook();
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    // Hold the run before the plan replaces the steps, so their lines can be read.
    install({ sleep: async (ms: number) => (ms === 260 ? gate : undefined) });
    render(<DailySetup {...props()} />);
    await waitFor(() => expect(stepResultLines()).toHaveLength(6));
    expect(stepResultLines()).toEqual([
      "Filed 1 completed task into your daily notes",
      "Apple Calendar and Reminders aren't available on Linux yet.",
      "5 open tasks across 1 project · north star found",
      "Nothing stale or blocked — clean list",
      "Picked 3 for today",
      expect.stringMatching(/^(Quick win|Focus block|Admin)(, (Quick win|Focus block|Admin)){2}$/),
    ]);
    act(() => release());
    await planShown();
  });

  it.each([
    ["a calendar source that didn't answer", withCalendar, true, "Calendar didn't answer — moving on without it"],
    ["calendar off", withCalendar, false, "No events today"],
    ["no calendar source on this platform", linux, true, "Apple Calendar and Reminders aren't available on Linux yet."],
  ])("calendar line with %s", async (_label, caps, calendarOn, line) => {
    fillNotebook();
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    install({
      loadCapabilities: async () => caps,
      sleep: async (ms: number) => (ms === 260 ? gate : undefined),
      // The sources gave no snapshot at all.
      gatherDailySetupInputs: async (s) => ({ ...(await gatherDailySetupInputs(s)), apple: null }),
    });
    render(<DailySetup {...props({ settings: settingsWith({ appleCalendarEnabled: calendarOn }) })} />);
    await waitFor(() => expect(stepResultLines()).toHaveLength(6));
    expect(stepResultLines()[1]).toBe(line);
    act(() => release());
    await planShown();
    const calendar = screen.getByRole("region", { name: "On the calendar" });
    if (caps.appleSources) expect(within(calendar).getByText("Nothing scheduled — the day is open.")).toBeTruthy();
    else expect(calendar.textContent).toBe("On the calendarApple Calendar and Reminders aren't available on Linux yet.");
  });

  it("without a model connection shows no coach and tags keyword guesses only", async () => {
    fillNotebook();
    render(<DailySetup {...props({ settings: settingsWith({ mode: "local", localEndpoint: "" }) })} />);
    await planShown();
    await waitFor(() => expect(fs.text(alpha)).toContain("Review alpha numbers #cat/work"));
    expect(greet).not.toHaveBeenCalled();
    expect(classify).not.toHaveBeenCalled();
    expect(screen.queryByTestId("coach")).toBeNull();
    expect(fs.text(alpha)).not.toContain("#cat/learning");
  });
});

describe("the day's note writes", () => {
  function notebookWithoutDaily(extra: Record<string, string> = {}) {
    fs.addFile(alpha, "---\ntype: plan\nproject: alpha\nupdated: 2026-12-16\n---\n- [ ] Draft the alpha brief ^t-alpha1\n");
    fs.addFile(inbox, "# Inbox\n- [x] Posted the parcel ✅ 2026-12-15 ^t-done01\n");
    for (const [path, text] of Object.entries(extra)) fs.addFile(`${root}/${path}`, text);
  }

  it("writes the plan into a notebook without Journal/daily/, making the folder", async () => {
    notebookWithoutDaily();
    const p = props();
    render(<DailySetup {...p} />);
    await planShown();
    await waitFor(() => expect(p.onNotebookWrite).toHaveBeenCalledTimes(1));
    expect(fs.text(`${root}/Journal/daily/2026-12-16.md`)).toContain("# Daily Plan — Wednesday, December 16");
    expect(fs.text(`${root}/Journal/daily/2026-12-15.md`)).toContain("- [x] Posted the parcel ✅ 2026-12-15 ^t-done01");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a failed plan write and a failed filing with the note's path, never as done", async () => {
    // A file where the daily notes' folder should be: neither write can go through.
    notebookWithoutDaily({ "Journal/daily": "not a folder\n" });
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    install({ sleep: async (ms: number) => (ms === 260 ? gate : undefined) });
    const p = props();
    render(<DailySetup {...p} />);
    await waitFor(() => expect(stepResultLines()).toHaveLength(6));
    expect(stepResultLines()[0]).toBe("Couldn't file the completed tasks");
    const failures = [
      "Couldn't file completed tasks into Journal/daily/2026-12-15.md: Could not create the folder /nb/Journal/daily: File exists.",
      "Couldn't save today's plan to Journal/daily/2026-12-16.md: Could not create the folder /nb/Journal/daily: File exists.",
    ];
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(failures.join("")));
    act(() => release());
    await planShown();
    expect(screen.getByRole("alert").textContent).toBe(failures.join(""));
    expect(p.onNotebookWrite).not.toHaveBeenCalled();
    expect(logLines).toEqual(expect.arrayContaining(failures.map((f) => `error: ${f}`)));
    expect(fs.text(inbox)).toContain("Posted the parcel");
    expect(fs.text(`${root}/Journal/daily`)).toBe("not a folder\n");
  });
});

describe("the step animation", () => {
  function rows() {
    return [...document.querySelectorAll(".ds-step")].map((el) => ({
      status: el.getAttribute("data-status"),
      detail: el.querySelector(".ds-step-detail")?.textContent ?? "",
    }));
  }
  async function advance(ms: number) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  }

  it.each([
    ["a slow gather (6 s)", 6000],
    ["a fast gather (300 ms)", 300],
  ])("%s: wait texts while gathering, then each step runs 620 ms", async (_label, gatherMs) => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: wednesday });
    install({
      sleep: (ms: number) => new Promise((resolve) => setTimeout(resolve, ms)),
      gatherDailySetupInputs: () => new Promise((resolve) => setTimeout(() => resolve(emptyDailyInputs(new Date())), gatherMs)),
    });
    render(<DailySetup {...props()} />);
    await advance(0);
    expect(rows()[1]).toEqual({ status: "running", detail: "" });
    if (gatherMs > 5200) {
      await advance(2600);
      expect(rows()[1].detail).toBe("Asking Calendar.app about today…");
      await advance(2600);
      expect(rows()[1].detail).toBe("Collecting your reminders…");
    }
    await advance(gatherMs - (gatherMs > 5200 ? 5200 : 0));
    expect(rows()[0].status).toBe("running");
    expect(rows()[1]).toEqual({ status: "running", detail: "" });
    await advance(619);
    expect(rows()[0].status).toBe("running");
    await advance(1);
    expect(rows()[0].status).toBe("done");
    expect(rows()[1].status).toBe("running");
    await advance(140);
    // The calendar step's 620 ms have long passed: it ends without waiting again.
    expect(rows()[1].status).toBe("done");
    expect(rows()[2].status).toBe("pending");
    await advance(140);
    expect(rows()[2].status).toBe("running");
    await advance(3 * (620 + 140) + 620);
    expect(rows()[5].status).toBe("done");
    await advance(140 + 260 - 1);
    expect(screen.queryByRole("button", { name: "Start the day" })).toBeNull();
    await advance(1);
    expect(screen.getByRole("button", { name: "Start the day" })).toBeTruthy();
  });
});

describe("the coach message", () => {
  it.each([
    ["an error before any text", [] as string[], false],
    ["an error after some text", ["Half a thought"], true],
  ])("%s", async (_label, deltas, stays) => {
    fillNotebook();
    greet.mockImplementation(async (_s, _t, _n, onEvent: StreamCallback) => {
      for (const text of deltas) onEvent({ type: "delta", text });
      onEvent({ type: "error", message: "boom" });
    });
    render(<DailySetup {...props()} />);
    await planShown();
    await waitFor(() => expect(greet).toHaveBeenCalled());
    if (stays) {
      expect(await screen.findByText("Half a thought")).toBeTruthy();
      expect(screen.getByPlaceholderText("Answer Orbel…")).toBeTruthy();
      expect(screen.queryByTestId("caret")).toBeNull();
    } else {
      await waitFor(() => expect(screen.queryByTestId("coach")).toBeNull());
    }
    expect(screen.queryByText(/boom/)).toBeNull();
  });

  it("closing while the coach streams aborts it and drops its late text", async () => {
    fillNotebook();
    let seen: { onEvent: StreamCallback; signal: AbortSignal } | null = null;
    greet.mockImplementation(
      (_s, _t, _n, onEvent: StreamCallback, _id, _extra, signal: AbortSignal) =>
        new Promise<void>(() => {
          seen = { onEvent, signal };
          onEvent({ type: "delta", text: "Starting" });
        }),
    );
    const p = props();
    streamGuards.length = 0;
    const view = render(<DailySetup {...p} />);
    expect(await screen.findByText("Starting")).toBeTruthy();
    expect(screen.getByTestId("caret")).toBeTruthy();
    // The view keeps the guard it made first (later renders make and drop more).
    const guard = streamGuards[0];
    expect(guard.text).toBe("Starting");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(p.onClose).toHaveBeenCalledTimes(1);
    view.unmount();
    expect(seen!.signal.aborted).toBe(true);
    expect(() => seen!.onEvent({ type: "delta", text: " more" })).not.toThrow();
    expect(guard.text).toBe("Starting");
  });
});

describe("demo and empty notebooks", () => {
  it("outside the shell runs the sample day without reading or writing the notebook", async () => {
    fillNotebook();
    const before = fs.text(alpha);
    const gather = vi.fn();
    install({ inDesktopShell: () => false, gatherDailySetupInputs: gather as unknown as DailySetupServices["gatherDailySetupInputs"] });
    const p = props();
    render(<DailySetup {...p} />);
    await planShown();
    expect(gather).not.toHaveBeenCalled();
    expect(greet).not.toHaveBeenCalled();
    expect(screen.queryByTestId("coach")).toBeNull();
    expect(p.onNotebookWrite).not.toHaveBeenCalled();

    // Marking a sample task done: feedback and a "dismissed" event, nothing written.
    const first = focusTexts()[0];
    const row = screen.getAllByTitle("Mark done (writes to your notebook)")[0];
    fireEvent.click(row);
    await waitFor(() => expect(focusTexts()).not.toContain(first));
    expect(notify).toHaveBeenCalledWith(first);
    expect(events.map((e) => [e.kind, e.surface, e.text])).toEqual([["dismissed", "daily-setup", first]]);
    expect(focusTexts()).toHaveLength(3);

    expect(screen.getByRole("region", { name: "North star" }).textContent).toContain("Next step: Ship the share sheet to the beta group");
    const plate = screen.getByRole("region", { name: "On your plate" });
    fireEvent.click(within(plate).getByRole("button", { name: /things? to look at$/ }));
    fireEvent.click(within(plate).getAllByRole("button", { name: "Add to tasks" })[0]);
    expect(within(plate).getByText("Added to Inbox ✓")).toBeTruthy();
    expect(fs.text(alpha)).toBe(before);
    expect(fs.text(inbox)).toContain("Posted the parcel");
    expect(fs.text(`${root}/Journal/daily/2026-12-16.md`)).toContain("# Old plan");
  });

  it("an empty notebook animates zero counts, writes no note and offers the first-entries chat", async () => {
    fs.addDir(root);
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    install({ loadCapabilities: async () => withCalendar, sleep: async (ms: number) => (ms === 260 ? gate : undefined) });
    const p = props();
    render(<DailySetup {...p} />);
    await waitFor(() => expect(stepResultLines()).toHaveLength(6));
    expect(stepResultLines()).toEqual([
      "Nothing to file — completed tasks are already tidy",
      "No events today",
      "0 open tasks across 0 projects",
      "Nothing stale or blocked — clean list",
      "Nothing needs picking",
      "Clear day",
    ]);
    act(() => release());
    await planShown();
    const section = screen.getByRole("region", { name: "Nothing in your notebook yet" });
    expect(section.textContent).toContain("No tasks, no events, no goals — so there's no day for Orbel to lay out.");
    expect(screen.queryByRole("region", { name: "Your focus today" })).toBeNull();
    fireEvent.click(within(section).getByRole("button", { name: "Tell Orbel what's on today" }));
    expect(p.onReply).toHaveBeenCalledWith(
      "Your notebook's empty, so there's nothing for me to lay out yet. Tell me what's actually on your plate and I'll write it down for you.",
      "Help me get started — my notebook's empty.",
    );
    expect(greet).not.toHaveBeenCalled();
    expect(p.onNotebookWrite).not.toHaveBeenCalled();
    expect(fs.text(`${root}/Journal/daily/2026-12-16.md`)).toBeUndefined();
  });

  it("closing during gathering leaves no reconcile and no daily note", async () => {
    fillNotebook();
    let finish!: () => void;
    const reconcile = vi.fn(async () => ({ moved: 0 }));
    const write = vi.fn(async () => {});
    install({
      gatherDailySetupInputs: (async () => {
        await new Promise<void>((resolve) => (finish = resolve));
        throw new Error("late");
      }) as unknown as DailySetupServices["gatherDailySetupInputs"],
      reconcileInbox: reconcile,
      writeDailyPlanNote: write,
    });
    const view = render(<DailySetup {...props()} />);
    await waitFor(() => expect(finish).toBeTypeOf("function"));
    expect(document.querySelector('[data-status="running"]')?.textContent).toContain("Checking your calendar");
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    view.unmount();
    await act(async () => finish());
    expect(reconcile).not.toHaveBeenCalled();
    expect(write).not.toHaveBeenCalled();
  });
});

describe("focus items", () => {
  it("dismissing brings up the next ranked task and stays hidden on the next opening", async () => {
    fillNotebook();
    const view = render(<DailySetup {...props({ settings: settingsWith({ localEndpoint: "" }) })} />);
    await planShown();
    const shown = focusTexts();
    expect(shown).toHaveLength(3);
    fireEvent.click(screen.getAllByTitle("Not relevant — remove from today")[0]);
    await waitFor(() => expect(focusTexts()).not.toContain(shown[0]));
    expect(focusTexts().slice(0, 2)).toEqual(shown.slice(1));
    expect(focusTexts()).toHaveLength(3);
    expect(events.at(-1)).toMatchObject({ kind: "dismissed", surface: "daily-setup", text: shown[0] });
    expect(JSON.parse(localStorage.getItem("orbel-dismissed-tasks") ?? "[]")).toHaveLength(1);
    view.unmount();

    render(<DailySetup {...props({ settings: settingsWith({ localEndpoint: "" }) })} />);
    await planShown();
    expect(focusTexts()).not.toContain(shown[0]);
  });

  it("marking done checks the line off; an edited line fails with the cause and stays", async () => {
    fillNotebook();
    render(<DailySetup {...props({ settings: settingsWith({ localEndpoint: "" }) })} />);
    await planShown();
    const [first, second] = focusTexts();
    fireEvent.click(screen.getAllByTitle("Mark done (writes to your notebook)")[0]);
    await waitFor(() => expect(focusTexts()).not.toContain(first));
    expect(fs.text(alpha)).toMatch(new RegExp(`- \\[x\\] ${first}.* ✅ 2026-12-16`));
    expect(notify).toHaveBeenCalledWith(first);
    expect(events.at(-1)).toMatchObject({ kind: "done", surface: "daily-setup", text: first });

    // The second task's line changes under the overlay.
    fs.addFile(alpha, fs.text(alpha)!.replace(new RegExp(`- \\[ \\] ${second}[^\\n]*`), "- [ ] Something else entirely"));
    notify.mockClear();
    fireEvent.click(screen.getAllByTitle("Mark done (writes to your notebook)")[0]);
    await waitFor(() => expect(events.at(-1)?.kind).toBe("failed"));
    expect(events.at(-1)?.detail).toContain("Task not found in alpha.md");
    expect(focusTexts()[0]).toBe(second);
    expect(notify).not.toHaveBeenCalled();
  });

  it("a task's text opens a chat about it", async () => {
    fillNotebook();
    const p = props({ settings: settingsWith({ localEndpoint: "" }) });
    render(<DailySetup {...p} />);
    await planShown();
    const text = focusTexts()[0];
    fireEvent.click(screen.getByText(text));
    expect(p.onStartChat).toHaveBeenCalledWith(expect.objectContaining({ text, path: alpha }));
  });
});

describe("signals", () => {
  function weeklessNotebook() {
    fs.addFile(alpha, "---\ntype: plan\nproject: alpha\nupdated: 2026-12-20\n---\n- [ ] Draft the alpha brief ^t-alpha1\n");
  }

  it("on a Sunday without a weekly note offers the week card, handing over the weekly ritual", async () => {
    vi.setSystemTime(new Date(2026, 11, 20, 10, 0));
    weeklessNotebook();
    const p = props({ settings: settingsWith({ localEndpoint: "" }) });
    const view = render(<DailySetup {...p} />);
    await planShown();
    const card = screen.getByRole("region", { name: "Set up your week" });
    expect(card.textContent).toContain("No weekly doc found — the coming week hasn't been set up yet.");
    expect(card.textContent).toContain("A new week starts tomorrow — a few minutes now sets it up, and anything unfinished this week rolls forward.");
    fireEvent.click(within(card).getByRole("button", { name: "Set up my week" }));
    expect(p.onReply).toHaveBeenCalledWith(
      "No weekly doc found — the coming week hasn't been set up yet.",
      "The coming week hasn't been set up yet — let's set up the weekly doc for the week starting tomorrow.",
      "weekly",
    );
    fireEvent.click(within(card).getByRole("button", { name: "Not this week" }));
    expect(screen.queryByRole("region", { name: "Set up your week" })).toBeNull();
    view.unmount();
    render(<DailySetup {...p} />);
    await planShown();
    expect(screen.queryByRole("region", { name: "Set up your week" })).toBeNull();
  });

  it("on a Monday afternoon lists the weekly signal under On your plate, with add and dismiss", async () => {
    vi.setSystemTime(new Date(2026, 11, 21, 14, 0));
    weeklessNotebook();
    const capture = vi.fn(async () => "added" as const);
    install({ captureInboxTask: capture });
    const p = props({ settings: settingsWith({ localEndpoint: "" }) });
    render(<DailySetup {...p} />);
    await planShown();
    expect(screen.queryByRole("region", { name: "Set up your week" })).toBeNull();
    const plate = screen.getByRole("region", { name: "On your plate" });
    fireEvent.click(within(plate).getByRole("button", { name: "1 thing to look at" }));
    expect(within(plate).getByRole("button", { name: "Hide" })).toBeTruthy();
    expect(plate.textContent).toContain("• No weekly doc found — this week hasn't been set up yet.");
    fireEvent.click(within(plate).getByRole("button", { name: "Set it up now" }));
    expect(p.onReply).toHaveBeenCalledWith(
      "No weekly doc found — this week hasn't been set up yet.",
      "This week hasn't been set up yet — let's set up the weekly doc now.",
      "weekly",
    );
    fireEvent.click(within(plate).getByRole("button", { name: "Add to tasks" }));
    expect(within(plate).getByText("Added to Inbox ✓")).toBeTruthy();
    expect(capture).toHaveBeenCalledWith(root, "Set up this week's doc");
    fireEvent.click(within(plate).getByRole("button", { name: "Dismiss" }));
    expect(within(plate).queryByRole("button", { name: "Hide" })).toBeNull();
    expect(plate.textContent).not.toContain("No weekly doc found");
  });

  it("an inbox capture that fails brings the button back and shows why", async () => {
    vi.setSystemTime(new Date(2026, 11, 21, 14, 0));
    weeklessNotebook();
    install({ captureInboxTask: async () => Promise.reject(new Error("permission denied: /nb/Journal/inbox.md")) });
    render(<DailySetup {...props({ settings: settingsWith({ localEndpoint: "" }) })} />);
    await planShown();
    const plate = screen.getByRole("region", { name: "On your plate" });
    fireEvent.click(within(plate).getByRole("button", { name: "1 thing to look at" }));
    fireEvent.click(within(plate).getByRole("button", { name: "Add to tasks" }));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe(
        `Couldn't add "Set up this week's doc" to Journal/inbox.md: permission denied: /nb/Journal/inbox.md.`,
      ),
    );
    expect(within(plate).queryByText("Added to Inbox ✓")).toBeNull();
    expect(within(plate).getByRole("button", { name: "Add to tasks" })).toBeTruthy();
  });
});
