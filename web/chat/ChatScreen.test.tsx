import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const host = vi.hoisted(() => ({ invoke: vi.fn(async (_cmd: string, _args?: unknown) => undefined as unknown) }));
vi.mock("../host", async (importOriginal) => {
  const real = await importOriginal<typeof import("../host")>();
  return { ...real, inDesktopShell: false, invoke: host.invoke };
});

import { defaultSettings, type AppSettings } from "../settings/settings";
import type { ChatScreenProps } from "./chatScreenProps";
import { defaultOpening } from "../companion/chatSession";
import type { StreamCallback } from "../companion/stream";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import { createStarterNotebook } from "../notebook/starter";
import { emitTaskEvent } from "../notebook/taskEvents";
import { setAppLogSink } from "../services/appLog";
import { ChatScreen, type ChatScreenExtraProps } from "./ChatScreen";
import { Markdown } from "./markdown";
import type { ScreenServices } from "./screenServices";
import { setTurnServices } from "./turnServices";

// Turns run through the real notebook model on an in-memory disk; give them room on a busy machine.
configure({ asyncUtilTimeout: 5000 });

const root = "/nb";
let fs: MemoryFs;
let logLines: string[];
let turnCalls: { messages: { role: string; content: string }[]; context: string }[];
let replyText: string[];

const connected: Partial<AppSettings> = { mode: "local", localEndpoint: "http://127.0.0.1:9", model: "m" };
const offline: Partial<AppSettings> = { mode: "claude", apiKey: "" };

function settingsWith(patch: Partial<AppSettings> = {}): AppSettings {
  return { ...defaultSettings, onboardingComplete: true, orbelHome: root, ...connected, ...patch };
}

function props(patch: Partial<ChatScreenProps & ChatScreenExtraProps> = {}): ChatScreenProps & ChatScreenExtraProps {
  return {
    settings: settingsWith(),
    notebookVersion: 0,
    companion: "journal",
    onOpenSettings: vi.fn(),
    onNotebookWrite: vi.fn(),
    onImportPaste: vi.fn(),
    pendingChatTask: null,
    onPendingChatTaskConsumed: vi.fn(),
    pendingDailyReply: null,
    onDailyReplyConsumed: vi.fn(),
    pendingRecalibration: false,
    onRecalibrationConsumed: vi.fn(),
    notebookIndex: null,
    focusSignal: null,
    onFocusChange: vi.fn(),
    dailySetupStale: false,
    onRunDailySetup: vi.fn(),
    onDismissStale: vi.fn(),
    ...patch,
  };
}

/** Services of the screen that reach outside: greeting and recap are faked, the rest is real. */
function fakeServices(patch: Partial<ScreenServices> = {}): Partial<ScreenServices> {
  return {
    streamGreeting: vi.fn(async (_s, _facts, _name, onEvent: StreamCallback) => {
      onEvent({ type: "delta", text: "Morning! " });
      onEvent({ type: "delta", text: "Ship the report?" });
      onEvent({ type: "done" });
    }),
    summarizeConversation: vi.fn(async () => "Here's where we left off."),
    refreshSources: vi.fn(async () => null),
    isOwnerGreetingDue: () => false,
    trackEvent: vi.fn(),
    openUrl: vi.fn(async () => undefined),
    ...patch,
  };
}

// The Markdown renderer loads on first use; fetched ahead, bubbles draw their final form at once.
beforeAll(() => Markdown.preload());

beforeEach(() => {
  fs = new MemoryFs();
  setNotebookFs(fs);
  logLines = [];
  setAppLogSink((_t, level, message) => {
    logLines.push(`${level} ${message}`);
  });
  turnCalls = [];
  replyText = ["Hel", "lo there"];
  setTurnServices({
    trackEvent: vi.fn(),
    streamChatTurn: vi.fn(async (_settings, messages, context, onEvent) => {
      turnCalls.push({ messages: messages.map((m: { role: string; content: string }) => ({ role: m.role, content: m.content })), context });
      for (const text of replyText) onEvent({ type: "delta", text });
      onEvent({ type: "done" });
    }),
  });
  host.invoke.mockClear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setTurnServices(null);
  setAppLogSink(null);
  setNotebookFs(null);
  localStorage.clear();
});

const tabTitles = () => screen.getAllByRole("tab").map((t) => t.textContent);
const shownTab = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")!.textContent;
const bubbles = () =>
  [...document.querySelectorAll<HTMLElement>(".chat-bubble")].map((b) => (b.textContent ?? "").replace(/\s*\n\s*/g, "\n").trim());
const composer = () => screen.getByRole("textbox") as HTMLTextAreaElement;

async function type(text: string) {
  fireEvent.change(composer(), { target: { value: text } });
  fireEvent.keyDown(composer(), { key: "Enter" });
}

async function mountSettled(p = props()) {
  const view = render(<ChatScreen {...p} />);
  await waitFor(() => expect(document.querySelector('[data-streaming="true"]')).toBeNull());
  return view;
}

function task(text: string, extra = ""): string {
  return `- [ ] ${text}${extra}`;
}

describe("sessions", () => {
  it('"+" opens a "Chat" tab with the default opening; closing follows the neighbour rule; the last close leaves a fresh "Chat"', async () => {
    await mountSettled(props({ settings: settingsWith({ orbelHome: "" }) }));
    expect(tabTitles()).toEqual(["Chat"]);
    fireEvent.click(screen.getByTitle("New chat (Ctrl+N)"));
    fireEvent.click(screen.getByTitle("New chat (Ctrl+N)"));
    expect(tabTitles()).toEqual(["Chat", "Chat", "Chat"]);
    expect(bubbles()).toEqual([defaultOpening]);

    const closeButtons = () => screen.getAllByLabelText("Close chat");
    fireEvent.click(closeButtons()[2]); // shown third → the second is shown
    expect(tabTitles()).toHaveLength(2);
    expect(screen.getAllByRole("tab")[1].getAttribute("aria-selected")).toBe("true");
    fireEvent.click(closeButtons()[0]); // not shown: the shown one stays
    expect(tabTitles()).toHaveLength(1);
    expect(screen.getAllByRole("tab")[0].getAttribute("aria-selected")).toBe("true");
    fireEvent.click(closeButtons()[0]);
    expect(tabTitles()).toEqual(["Chat"]);
    expect(bubbles()).toEqual([defaultOpening]);
  });

  it("task chats, the recalibration tab and tab switches keep the composer text", async () => {
    const p = props({ settings: settingsWith({ orbelHome: "" }) });
    const view = await mountSettled(p);
    fireEvent.change(composer(), { target: { value: "draft" } });
    const longTask = { text: "Write the quarterly report for the board!" };
    view.rerender(<ChatScreen {...p} pendingChatTask={longTask} />);
    expect(shownTab()).toBe(longTask.text.slice(0, 32));
    expect(bubbles()[0]).toContain(`Let's look at this: ${longTask.text}`);
    expect(p.onPendingChatTaskConsumed).toHaveBeenCalledTimes(1);

    view.rerender(<ChatScreen {...p} pendingChatTask={longTask} pendingRecalibration />);
    expect(shownTab()).toBe("Project Recalibration");
    expect(p.onRecalibrationConsumed).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getAllByRole("tab")[0]);
    expect(shownTab()).toBe("Chat");
    expect(composer().value).toBe("draft");
  });

  it("summarize: without a user message a plain new chat; otherwise a \"Continued\" tab with the recap or the failure text", async () => {
    const summarize = vi.fn(async () => "Here's where we left off.");
    await mountSettled(props({ services: fakeServices({ summarizeConversation: summarize }), settings: settingsWith({ orbelHome: "" }) }));
    fireEvent.keyDown(window, { key: "S", ctrlKey: true, shiftKey: true });
    expect(tabTitles()).toEqual(["Chat", "Chat"]);
    expect(summarize).not.toHaveBeenCalled();

    await type("plan my week");
    await waitFor(() => expect(bubbles()).toContain("Hello there"));
    fireEvent.keyDown(window, { key: "S", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(bubbles()).toEqual(["Here's where we left off."]));
    expect(shownTab()).toBe("Continued");
    expect(summarize).toHaveBeenCalledWith(expect.anything(), [
      { role: "assistant", content: defaultOpening },
      { role: "user", content: "plan my week" },
      { role: "assistant", content: "Hello there" },
    ]);

    summarize.mockRejectedValueOnce(new Error("Local endpoint error 500"));
    fireEvent.click(screen.getAllByRole("tab")[1]);
    fireEvent.keyDown(window, { key: "s", ctrlKey: true, shiftKey: true });
    await waitFor(() =>
      expect(bubbles()[0]).toBe(
        "I couldn't summarize that chat — Local endpoint error 500\nThe original chat is untouched; it's still in the tab above.",
      ),
    );
    expect(logLines).toContain("error summarize failed: Local endpoint error 500");
  });

  it("a daily reply opens its tab and sends the reply at once; without a connection it stays in the composer", async () => {
    const p = props({ services: fakeServices(), settings: settingsWith({ orbelHome: "" }) });
    const view = await mountSettled(p);
    view.rerender(<ChatScreen {...p} pendingDailyReply={{ opening: "Big day ahead.", reply: "Let's start with the report" }} />);
    await waitFor(() => expect(bubbles()).toEqual(["Big day ahead.", "Let's start with the report", "Hello there"]));
    expect(shownTab()).toBe("Today");
    expect(composer().value).toBe("");

    cleanup();
    const q = props({ services: fakeServices(), settings: settingsWith({ orbelHome: "", ...offline }) });
    const again = await mountSettled(q);
    again.rerender(<ChatScreen {...q} pendingDailyReply={{ opening: "Weekly time.", reply: "Review my week", ritual: "weekly" }} />);
    await waitFor(() => expect(q.onOpenSettings).toHaveBeenCalled());
    expect(shownTab()).toBe("Weekly Review");
    expect(composer().value).toBe("Review my week");
    expect(bubbles()).toEqual(["Weekly time."]);
  });
});

describe("opening", () => {
  const wednesday8am = new Date(2026, 5, 3, 8, 0, 0);

  async function notebook() {
    fs.addFile(`${root}/Projects/work.md`, `---\ntype: plan\nupdated: 2026-06-02\n---\n# Work\n${task("Ship the report — Wed 6/3")}\n${task("Call the bank")}\n`);
    fs.addFile(`${root}/Weekly/2026-W23.md`, "---\ntype: weekly\nupdated: 2026-06-01\n---\n# Week\n");
  }

  it("at 08:00 on a weekday the first tab is the \"Morning Brief\", greeted from the day's facts", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(wednesday8am);
    await notebook();
    const services = fakeServices();
    await mountSettled(props({ services }));
    expect(tabTitles()).toEqual(["Morning Brief"]);
    expect(bubbles()).toEqual(["Morning! Ship the report?"]);
    const facts = (services.streamGreeting as ReturnType<typeof vi.fn>).mock.calls[0][1] as string;
    expect(facts.split("\n")[0]).toBe("Today is Wednesday, June 3.");
    expect(facts).toContain("Due today: Ship the report");
    expect(facts).toContain("2 open tasks total.");
    expect(facts).toContain("It's morning. The user is starting their day.");
    expect(screen.getByTestId("on-deck").textContent).toContain("Ship the report");
  });

  it("a model failure during the greeting leaves the default opening", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(wednesday8am);
    await notebook();
    for (const streamGreeting of [
      vi.fn(async (_s: unknown, _f: unknown, _n: unknown, onEvent: StreamCallback) => {
        onEvent({ type: "delta", text: "Half a sent" });
        onEvent({ type: "error", message: "Local endpoint error 500" });
      }),
      vi.fn(async () => {
        throw new TypeError("Failed to fetch");
      }),
    ]) {
      await mountSettled(props({ services: fakeServices({ streamGreeting }) }));
      expect(bubbles()).toEqual([defaultOpening]);
      expect(tabTitles()).toEqual(["Morning Brief"]);
      cleanup();
    }
  });

  it("without a connection the greeting is a canned line and no model is asked", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(wednesday8am);
    await notebook();
    const services = fakeServices();
    await mountSettled(props({ services, settings: settingsWith(offline) }));
    expect(bubbles()).toEqual(["Looks like Ship the report — Wed 6/3 is on the agenda. 2 open tasks — want to work through priorities?"]);
    expect(services.streamGreeting).not.toHaveBeenCalled();
  });

  it("without a notebook the default opening shows and the tab stays \"Chat\"", async () => {
    await mountSettled(props({ settings: settingsWith({ orbelHome: "" }), services: fakeServices() }));
    expect(tabTitles()).toEqual(["Chat"]);
    expect(bubbles()).toEqual([defaultOpening]);
    expect(screen.queryByTestId("on-deck")).toBeNull();
  });

  it("On deck reloads when the notebook version changes and opens a task chat on click", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(wednesday8am);
    const p = props({ services: fakeServices() });
    const view = await mountSettled(p);
    expect(screen.queryByTestId("on-deck")).toBeNull();
    fs.addFile(`${root}/Journal/inbox.md`, `---\ntype: tracker\n---\n- [~] Draft the onboarding checklist for new hires\n`);
    view.rerender(<ChatScreen {...p} notebookVersion={1} />);
    const strip = await screen.findByTestId("on-deck");
    const button = within(strip).getByRole("button");
    expect(button.getAttribute("title")).toBe("Draft the onboarding checklist for new hires");
    fireEvent.click(button);
    expect(shownTab()).toBe("Draft the onboarding checklist f");
  });
});

describe("sending", () => {
  it('"hello" shows the user bubble, then the streamed reply; the context holds the notebook; the header counts the files', async () => {
    fs.addFile(`${root}/Projects/garden.md`, "---\ntype: plan\nproject: garden\nupdated: 2026-06-01\n---\n# Garden\nPlant the tomatoes.\n");
    fs.addFile(`${root}/Journal/idea.md`, "# Idea\nA shed for the tools.\n");
    let release: () => void = () => {};
    setTurnServices({
      trackEvent: vi.fn(),
      streamChatTurn: vi.fn(async (_s, messages, context, onEvent) => {
        turnCalls.push({ messages: messages.map((m: { role: string; content: string }) => ({ role: m.role, content: m.content })), context });
        onEvent({ type: "delta", text: "Hi " });
        await new Promise<void>((resolve) => (release = resolve));
        onEvent({ type: "delta", text: "you" });
        onEvent({ type: "done" });
      }),
    });
    const services = fakeServices();
    await mountSettled(props({ services }));
    await type("hello");
    await waitFor(() => expect(bubbles().slice(-2)).toEqual(["hello", "Hi"]));
    expect(document.querySelector('[data-streaming="true"]')).not.toBeNull();
    await act(async () => release());
    await waitFor(() => expect(bubbles().slice(-1)).toEqual(["Hi you"]));
    expect(document.querySelector('[data-streaming="true"]')).toBeNull();

    const { context, messages } = turnCalls[0];
    expect(context).toContain("## garden [plan · garden · 2026-06-01]");
    expect(context).toContain("## idea");
    expect(messages.at(-1)).toEqual({ role: "user", content: "hello" });
    expect(screen.getByTitle("See exactly what was sent as context").textContent).toBe("2 files in context ▾");
    expect(logLines).toContain("info → local (m)");
    expect(services.trackEvent).toHaveBeenCalledWith("chat_turn", { model_class: "local" });
  });

  it("/tour turns the tour skill on for the tab until a stop phrase; other tabs don't get it", async () => {
    await createStarterNotebook(root);
    await mountSettled(props({ services: fakeServices() }));
    await type("/tour");
    await waitFor(() => expect(turnCalls).toHaveLength(1));
    expect(turnCalls[0].context).toContain("## Active Skill: tour");
    expect(turnCalls[0].context).toContain("The user invoked this skill");
    expect(screen.getByText("✦ skill: tour")).toBeTruthy();

    await waitFor(() => expect(composer().disabled).toBe(false));
    await type("what next?");
    await waitFor(() => expect(turnCalls).toHaveLength(2));
    expect(turnCalls[1].context).toContain("This skill is active for the whole conversation.");

    await waitFor(() => expect(composer().disabled).toBe(false));
    await type("stop touring please");
    await waitFor(() => expect(turnCalls).toHaveLength(3));
    expect(turnCalls[2].context).toContain("## Active Skill: tour");

    await waitFor(() => expect(composer().disabled).toBe(false));
    await type("ok, stop the tour");
    await waitFor(() => expect(turnCalls).toHaveLength(4));
    expect(turnCalls[3].context).not.toContain("## Active Skill");

    fireEvent.click(screen.getByTitle("New chat (Ctrl+N)"));
    await type("/tour");
    await waitFor(() => expect(turnCalls).toHaveLength(5));
    fireEvent.click(screen.getAllByRole("tab")[0]);
    await waitFor(() => expect(composer().disabled).toBe(false));
    await type("and in this tab?");
    await waitFor(() => expect(turnCalls).toHaveLength(6));
    expect(turnCalls[5].context).not.toContain("## Active Skill");
  });

  it("an unknown slash command posts a note without a model call; a path is not a command", async () => {
    await createStarterNotebook(root);
    await mountSettled(props({ services: fakeServices() }));
    await type("/nosuch");
    await waitFor(() => expect(bubbles().at(-1)).toMatch(/^No skill or hat called "\/nosuch" — I know \/.*tour/));
    expect(turnCalls).toHaveLength(0);
    expect(logLines).toContain("info → local (m)");
    expect(composer().disabled).toBe(false);

    await type("/etc/hosts — what's in it?");
    await waitFor(() => expect(turnCalls).toHaveLength(1));
    expect(turnCalls[0].messages.at(-1)!.content).toBe("/etc/hosts — what's in it?");
  });

  it("in a notebook without skills or hats the unknown command says where they live", async () => {
    fs.addFile(`${root}/Journal/a.md`, "# A\nText.\n");
    await mountSettled(props({ services: fakeServices() }));
    await type("/nosuch");
    await waitFor(() =>
      expect(bubbles().at(-1)).toBe("No skills or hats found yet — they live in Skills/ and Hats/ in my home folder."),
    );
  });

  it("not connected: the header offers setup, sending opens Settings, and the quick action answers from the notebook", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 5, 3, 14, 0));
    fs.addFile(`${root}/Journal/inbox.md`, `---\ntype: tracker\n---\n${task("Ship the report — Wed 6/3")}\n- [~] Fix the fence\n${task("Old thing — Fri 5/1")}\n`);
    const p = props({ services: fakeServices(), settings: settingsWith(offline) });
    await mountSettled(p);
    fireEvent.click(screen.getByText("Not connected — tap to set up →"));
    expect(p.onOpenSettings).toHaveBeenCalledTimes(1);
    expect(composer().placeholder).toBe("Connect AI first…");

    fireEvent.click(screen.getByText("What's on my plate today?"));
    await waitFor(() => expect(bubbles().at(-1)).toContain("Due today:"));
    expect(bubbles().slice(-2)).toEqual([
      "What's on my plate today?",
      "Due today:\nShip the report — Wed 6/3\nIn progress:\nFix the fence",
    ]);
    fireEvent.click(screen.getByText("What's overdue?"));
    await waitFor(() => expect(bubbles().at(-1)).toBe("Overdue:\nOld thing — Fri 5/1 (2026-05-01)"));
    expect(turnCalls).toHaveLength(0);
  });

  it("clears only what it sent: keys typed while the send gets going stay in the composer", async () => {
    await mountSettled(props({ services: fakeServices() }));
    await type("hello");
    // Typed on straight after Enter, before the send has taken the composer's text away.
    fireEvent.change(composer(), { target: { value: "hellonext" } });
    await waitFor(() => expect(bubbles().slice(-2)).toEqual(["hello", "Hello there"]));
    expect(turnCalls[0].messages.at(-1)).toEqual({ role: "user", content: "hello" });
    expect(composer().value).toBe("next");

    // Text changed some other way is left whole.
    await waitFor(() => expect(composer().disabled).toBe(false));
    fireEvent.change(composer(), { target: { value: "second" } });
    fireEvent.keyDown(composer(), { key: "Enter" });
    fireEvent.change(composer(), { target: { value: "other words" } });
    await waitFor(() => expect(bubbles().slice(-2)).toEqual(["second", "Hello there"]));
    expect(composer().value).toBe("other words");
  });

  it("links open through the system opener, other schemes do nothing", async () => {
    replyText = ["See [the site](https://example.com/a) or [this](javascript:alert(1))."];
    const services = fakeServices();
    await mountSettled(props({ services, settings: settingsWith({ orbelHome: "" }) }));
    await type("links?");
    await waitFor(() => expect(composer().disabled).toBe(false));
    const link = await screen.findByText("the site");
    fireEvent.click(link);
    fireEvent.click(screen.getByText("this"));
    await waitFor(() => expect(services.openUrl).toHaveBeenCalledTimes(1));
    expect(services.openUrl).toHaveBeenCalledWith("https://example.com/a");
  });
});

describe("task events", () => {
  it.each([
    [{ kind: "dismissed", surface: "today-panel", text: "T" }, [], null],
    [{ kind: "failed", surface: "today-panel", text: "T", detail: "disk full" }, [], "⚠ Task write failed from the Today panel: T — disk full"],
    [{ kind: "done", surface: "chat", text: "T" }, ["✓ done — T"], null],
    [{ kind: "reopened", surface: "daily-setup", text: "T" }, ["✓ done — reopened: T"], "↩ Reopened from daily setup: T"],
  ] as const)("%j gives chips %j and note %j", async (event, chips, note) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await mountSettled(props({ settings: settingsWith({ orbelHome: "" }) }));
    act(() => {
      emitTaskEvent(event);
    });
    expect([...document.querySelectorAll(".chat-chip")].map((c) => c.textContent)).toEqual(chips);
    expect(bubbles().slice(1)).toEqual(note ? [note] : []);
    act(() => {
      vi.advanceTimersByTime(6000);
    });
    expect(document.querySelectorAll(".chat-chip")).toHaveLength(0);
  });
});

describe("activity log", () => {
  it("keeps the newest 50 lines in dev mode and always writes the application log", async () => {
    const p = props({ settings: settingsWith({ orbelHome: "", devMode: true }) });
    await mountSettled(p);
    fireEvent.click(screen.getByTitle("Activity log"));
    expect(screen.getByTestId("activity-log").textContent).toBe(
      "No activity yet — send a message to see requests, tool calls, and errors here.",
    );
    for (let i = 0; i < 26; i++) {
      await type(`message ${i}`);
      await waitFor(() => expect(composer().disabled).toBe(false));
    }
    expect(screen.getByTitle("Activity log").textContent).toBe("Log (50)");
    expect(logLines.filter((l) => l.startsWith("info → local"))).toHaveLength(26);
  }, 30000);
});
