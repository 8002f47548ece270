import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";

const host = vi.hoisted(() => {
  const listeners = new Map<string, (event: unknown) => void>();
  return {
    listeners,
    listen: vi.fn(async (name: string, handler: (event: unknown) => void) => {
      listeners.set(name, handler);
      return () => listeners.delete(name);
    }),
  };
});
vi.mock("./hostAdapter", () => ({
  inDesktopShell: true,
  listen: host.listen,
  invoke: vi.fn(),
  appWindow: {
    startDragging: vi.fn(async () => {}),
    isFullscreen: vi.fn(async () => false),
    onResized: vi.fn(async () => () => {}),
  },
}));

const notebook = vi.hoisted(() => ({
  taskListeners: [] as (() => void)[],
  createStarterNotebook: vi.fn(async (_root: string, _label?: string) => {}),
  defaultNotebookRoot: vi.fn(async () => "/home/u/Documents/Orbel"),
  habitStreak: vi.fn(async () => 0),
  refreshSources: vi.fn(async (_s: unknown): Promise<{ failedSources: string[] } | null> => null),
  refresh: vi.fn(async () => null),
}));
vi.mock("./notebookAdapter", async (importOriginal) => {
  const real = await importOriginal<typeof import("./notebookAdapter")>();
  const snapshot = {
    index: { priorityProjects: new Set<string>(), suppressedProjects: new Set<string>() },
    forgetOtherRoots: () => {},
    refresh: notebook.refresh,
  };
  return {
    ...real,
    notebookSnapshot: () => snapshot,
    createStarterNotebook: notebook.createStarterNotebook,
    defaultNotebookRoot: notebook.defaultNotebookRoot,
    habitStreak: notebook.habitStreak,
    refreshSources: notebook.refreshSources,
    onTaskEvent: (listener: () => void) => {
      notebook.taskListeners.push(listener);
      return () => {};
    },
  };
});

const account = vi.hoisted(() => ({
  check: vi.fn(async (_reason: string): Promise<unknown> => ({ status: "none" })),
  scheduleSyncSoon: vi.fn(),
  startSyncScheduler: vi.fn(() => () => {}),
  trackEvent: vi.fn(),
}));
vi.mock("./accountAdapter", () => ({
  updateController: { check: account.check },
  scheduleSyncSoon: account.scheduleSyncSoon,
  startSyncScheduler: account.startSyncScheduler,
  onSyncChanges: () => () => {},
  trackEvent: account.trackEvent,
  trackLaunch: vi.fn(),
  trackHeartbeat: vi.fn(),
  installErrorTracking: () => () => {},
}));

const settingsStore = vi.hoisted(() => ({ current: {} as Record<string, unknown>, updates: [] as unknown[] }));
vi.mock("../settings/settings", async (importOriginal) => {
  const real = await importOriginal<typeof import("../settings/settings")>();
  return {
    ...real,
    getSettings: () => ({ ...real.defaultSettings, ...settingsStore.current }),
    updateSettings: (patch: Record<string, unknown>) => {
      settingsStore.updates.push(patch);
      settingsStore.current = { ...settingsStore.current, ...patch };
    },
  };
});

// Screens not under test are replaced by probes that expose their callbacks.
vi.mock("./slots", async (importOriginal) => {
  const real = await importOriginal<typeof import("./slots")>();
  const { defaultSettings } = await import("../settings/settings");
  return {
    ...real,
    Onboarding: (p: import("./slots").OnboardingProps) => (
      <button onClick={() => p.onComplete({ ...defaultSettings, ...p.settings, onboardingComplete: true }, "nyxa")}>
        finish onboarding
      </button>
    ),
    ChatScreen: (p: import("./slots").ChatScreenProps) => (
      <div data-slot="chat" data-version={p.notebookVersion} data-companion={p.companion} data-stale={String(p.dailySetupStale)}>
        <button onClick={p.onDismissStale}>not today</button>
        <button onClick={() => p.onImportPaste("# pasted")}>import paste</button>
        <button onClick={p.onNotebookWrite}>chat wrote</button>
        <button onClick={p.onOpenSettings}>chat settings</button>
      </div>
    ),
    NotebookWorkspace: (p: import("./slots").NotebookWorkspaceProps) => (
      <div data-slot="workspace" data-mode={p.mode.kind} data-seed={p.mode.kind === "compose" ? p.mode.seed : ""} />
    ),
    SettingsModal: (p: import("./slots").SettingsModalProps) => (
      <div data-slot="settings">
        <button onClick={() => p.onSave({ ...p.settings, appleCalendarEnabled: true })}>save calendar</button>
        <button onClick={p.onClose}>close settings</button>
      </div>
    ),
    SearchDialog: (p: import("./slots").SearchDialogProps) => (
      <div data-slot="search">
        <button onClick={() => p.onOpenResult({ doc: { surface: "journal", note: { path: "/n.md" } }, task: null })}>journal hit</button>
        <button onClick={() => p.onOpenResult({ doc: { surface: "week" }, task: { text: "plan" } })}>week hit</button>
      </div>
    ),
  };
});

import { AppRoot, dailySetupLastKey } from "./AppRoot";
import { CompanionsModal, DailySetup, ShortcutSheet, TodayPanel } from "./slots";
import { planDayKey } from "../notebook/dates";

const slot = (name: string) => document.querySelector(`[data-slot="${name}"]`);
const key = (k: string, extra: Partial<KeyboardEventInit> = {}) =>
  act(() => {
    fireEvent.keyDown(window, { key: k, ctrlKey: true, ...extra });
  });
const flush = () => act(async () => {});

async function mount(settings: Record<string, unknown> = {}) {
  settingsStore.current = settings;
  render(<AppRoot />);
  await flush();
}

const ready = { onboardingComplete: true, orbelHome: "/nb" };

// The real screens among the slots load on demand; fetched ahead, they draw at once.
beforeAll(() => Promise.all([CompanionsModal, DailySetup, ShortcutSheet, TodayPanel].map((view) => view.preload())));

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false, toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
  vi.setSystemTime(new Date(2026, 5, 10, 12, 0));
  localStorage.clear();
  settingsStore.updates = [];
  host.listeners.clear();
  notebook.taskListeners.length = 0;
  vi.clearAllMocks();
  document.documentElement.removeAttribute("style");
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("AppRoot start-up", () => {
  it("fills in the default notebook folder, creates the starter notebook and shows onboarding", async () => {
    await mount();
    expect(settingsStore.updates).toContainEqual({ orbelHome: "/home/u/Documents/Orbel" });
    expect(notebook.createStarterNotebook).toHaveBeenCalledWith("/home/u/Documents/Orbel", "Ctrl+Shift+Space");
    expect(screen.getByText("finish onboarding")).toBeTruthy();
    expect(account.check).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(account.check).toHaveBeenCalledWith("launch");
  });

  it("keeps a stored notebook folder and still restores the starter files", async () => {
    await mount(ready);
    expect(notebook.defaultNotebookRoot).not.toHaveBeenCalled();
    expect(notebook.createStarterNotebook).toHaveBeenCalledWith("/nb", "Ctrl+Shift+Space");
  });

  it("applies the stored theme", async () => {
    await mount({ ...ready, theme: "paper" });
    expect(document.documentElement.getAttribute("data-theme")).toBe("paper");
    expect(document.documentElement.style.getPropertyValue("--app-surface")).toBe("#f3ead8");
  });
});

describe("daily setup", () => {
  it.each([
    ["opens on a plan day it has not been opened", new Date(2026, 5, 10, 12, 0), "2026-06-09", true],
    ["stays closed when it was opened today", new Date(2026, 5, 10, 12, 0), "2026-06-10", false],
    ["stays closed at 03:30 after opening the previous calendar day", new Date(2026, 5, 11, 3, 30), "2026-06-10", false],
  ])("%s", async (_name, now, stored, opens) => {
    vi.setSystemTime(now);
    localStorage.setItem(dailySetupLastKey, stored);
    await mount(ready);
    expect(!!slot("daily-setup")).toBe(opens);
    // What lies beneath the overlay is blurred only while it is open.
    expect(document.querySelector(".app-row")!.classList.contains("app-row-beneath")).toBe(opens);
  });

  it("opens from the tray and records the plan day", async () => {
    localStorage.setItem(dailySetupLastKey, "2026-06-10");
    await mount(ready);
    expect(slot("daily-setup")).toBeNull();
    localStorage.removeItem(dailySetupLastKey);
    act(() => host.listeners.get("tray://run-daily-setup")!({}));
    expect(localStorage.getItem(dailySetupLastKey)).toBe("2026-06-10");
    expect(slot("daily-setup")).toBeTruthy();
    expect(account.trackEvent).toHaveBeenCalledWith("feature_used", { feature: "daily_setup" });
  });

  // An overlay asked for from outside the page's own input (the tray) is drawn a task later;
  // one asked for by a key is drawn before the next key. Either way an Escape that comes as
  // the next event (its own task: the microtasks before it have run) closes it.
  it.each([
    { how: "the daily setup from the tray", name: "daily-setup", open: () => host.listeners.get("tray://run-daily-setup")!({}) },
    { how: "the shortcut sheet from its key", name: "shortcut-sheet", open: () => fireEvent.keyDown(window, { key: "/", ctrlKey: true }) },
  ])("closes $how on an Escape pressed as it opens, before its screen is drawn", async ({ name, open }) => {
    localStorage.setItem(dailySetupLastKey, "2026-06-10");
    await mount(ready);
    localStorage.removeItem(dailySetupLastKey);
    open();
    for (let i = 0; i < 5; i++) await Promise.resolve();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await flush();
    expect(slot(name)).toBeNull();
    // Shortcuts work again.
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    await flush();
    expect(slot("search")).toBeTruthy();
  });

  it("from the tray during onboarding opens once onboarding is finished, once", async () => {
    await mount({ orbelHome: "/nb" });
    act(() => host.listeners.get("tray://run-daily-setup")!({}));
    expect(localStorage.getItem(dailySetupLastKey)).toBe(planDayKey(new Date()));
    fireEvent.click(screen.getByText("finish onboarding"));
    await flush();
    expect(slot("daily-setup")).toBeTruthy();
    expect(account.trackEvent.mock.calls.filter((c) => c[1]?.feature === "daily_setup")).toHaveLength(1);
    expect(slot("chat")!.getAttribute("data-companion")).toBe("nyxa");
  });

  it("shows the new-day banner at the next quarter-hour tick after 04:00", async () => {
    vi.setSystemTime(new Date(2026, 5, 10, 23, 0));
    localStorage.setItem(dailySetupLastKey, "2026-06-10");
    await mount(ready);
    await act(() => vi.advanceTimersByTimeAsync(5 * 3600_000 + 900_000));
    // The daily setup does not open by itself, the banner flag is raised instead.
    expect(slot("daily-setup")).toBeNull();
    expect(slot("chat")!.getAttribute("data-stale")).toBe("true");
    fireEvent.click(screen.getByText("not today"));
    await act(() => vi.advanceTimersByTimeAsync(900_000));
    expect(slot("chat")!.getAttribute("data-stale")).toBe("false");
  });
});

describe("keyboard and navigation", () => {
  beforeEach(() => localStorage.setItem(dailySetupLastKey, "2026-06-10"));

  it("opens Settings with Ctrl+, and ignores shortcuts while a dialog is open", async () => {
    await mount(ready);
    await key(",");
    expect(slot("settings")).toBeTruthy();
    await key("/");
    expect(slot("shortcut-sheet")).toBeNull();
    fireEvent.click(screen.getByText("close settings"));
    await key("/");
    expect(slot("shortcut-sheet")!.textContent).toContain("Ctrl+K / Ctrl+F");
  });

  it("does nothing during onboarding", async () => {
    await mount({ orbelHome: "/nb" });
    await key(",");
    expect(slot("settings")).toBeNull();
  });

  it("toggles the Today panel and switches views", async () => {
    await mount(ready);
    await key("j");
    expect(slot("today-panel")!.getAttribute("data-view")).toBe("today");
    await key("j");
    expect(slot("today-panel")).toBeNull();
    fireEvent.click(screen.getByText("Week"));
    expect(slot("today-panel")!.getAttribute("data-view")).toBe("week");
    await key("j");
    expect(slot("today-panel")!.getAttribute("data-view")).toBe("today");
    fireEvent.click(screen.getByText("Journal"));
    expect(slot("today-panel")).toBeNull();
    expect(slot("workspace")!.getAttribute("data-mode")).toBe("browse");
    fireEvent.click(screen.getByText("Journal"));
    expect(slot("workspace")).toBeNull();
    fireEvent.click(screen.getByText("Journal"));
    await key("j");
    expect(slot("workspace")).toBeNull();
    expect(slot("today-panel")!.getAttribute("data-view")).toBe("today");
  });

  it("steps out of the workspace with Esc: compose, then browse, then chat", async () => {
    await mount(ready);
    fireEvent.click(screen.getByText("import paste"));
    expect(slot("workspace")!.getAttribute("data-seed")).toBe("# pasted");
    expect(slot("chat")!.closest("[inert]")).toBeTruthy();
    await key("Escape", { ctrlKey: false });
    expect(slot("workspace")!.getAttribute("data-mode")).toBe("browse");
    await key("Escape", { ctrlKey: false });
    expect(slot("workspace")).toBeNull();
    expect(slot("chat")!.closest("[inert]")).toBeNull();
  });

  it("switches companions by slot and sets their colours", async () => {
    await mount(ready);
    await key("2");
    expect(slot("chat")!.getAttribute("data-companion")).toBe("doll");
    expect(document.documentElement.getAttribute("data-companion")).toBe("doll");
    expect(document.documentElement.style.getPropertyValue("--companion-primary")).toBe("#C47A30");
    await key("1");
    expect(slot("chat")!.getAttribute("data-companion")).toBe("journal");
    await key("4");
    expect(slot("chat")!.getAttribute("data-companion")).toBe("journal");
  });

  it("marks a custom companion without colours as custom and sets no colour", async () => {
    const ghost = { id: "c-ghost", name: "Ghost", initials: "GH" };
    await mount({ ...ready, customCompanions: { "c-ghost": ghost } });
    fireEvent.click(screen.getByText("Ghost"));
    expect(document.documentElement.getAttribute("data-companion")).toBe("custom");
    expect(document.documentElement.style.getPropertyValue("--companion-primary")).toBe("");
  });

  it("opens search hits on their surface", async () => {
    await mount(ready);
    await key("k");
    fireEvent.click(screen.getByText("journal hit"));
    expect(slot("search")).toBeNull();
    expect(slot("workspace")!.getAttribute("data-mode")).toBe("browse");
    await key("f");
    fireEvent.click(screen.getByText("week hit"));
    expect(slot("workspace")).toBeNull();
    expect(slot("today-panel")!.getAttribute("data-view")).toBe("week");
  });
});

describe("background work", () => {
  beforeEach(() => localStorage.setItem(dailySetupLastKey, "2026-06-10"));

  it("raises the notebook version on writes and task events, and re-arms the sync", async () => {
    await mount(ready);
    expect(account.startSyncScheduler).toHaveBeenCalled();
    expect(account.scheduleSyncSoon).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("chat wrote"));
    act(() => notebook.taskListeners.forEach((l) => l()));
    expect(slot("chat")!.getAttribute("data-version")).toBe("2");
    expect(account.scheduleSyncSoon).toHaveBeenCalledTimes(2);
  });

  it("shows a staged update until dismissed, and not again after", async () => {
    const update = { version: "0.3.0", apply: vi.fn() };
    account.check.mockResolvedValue({ status: "staged", update });
    await mount(ready);
    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(screen.getByText("Update 0.3.0 ready — restart to apply")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss update notice" }));
    await act(() => vi.advanceTimersByTimeAsync(3_600_000));
    expect(account.check).toHaveBeenCalledWith("timer");
    expect(screen.queryByText(/ready — restart to apply/)).toBeNull();
    account.check.mockResolvedValue({ status: "none" });
  });

  it("refreshes sources every 15 minutes while a notebook folder is set", async () => {
    notebook.refreshSources.mockResolvedValue({ failedSources: [] });
    await mount({ ...ready, githubRepo: "o/r" });
    expect(notebook.refreshSources).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(900_000));
    expect(notebook.refreshSources).toHaveBeenCalledTimes(1);
    expect(slot("chat")!.getAttribute("data-version")).toBe("1");
    notebook.refreshSources.mockResolvedValue(null);
  });

  it("names a newly enabled source that failed after Settings is saved", async () => {
    notebook.refreshSources.mockResolvedValue({ failedSources: ["Calendar"] });
    await mount(ready);
    fireEvent.click(screen.getByText("chat settings"));
    fireEvent.click(screen.getByText("save calendar"));
    await flush();
    expect(slot("settings")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("Calendar couldn't be read yet.");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss source notice" }));
    expect(screen.queryByRole("status")).toBeNull();
    notebook.refreshSources.mockResolvedValue(null);
  });
});
