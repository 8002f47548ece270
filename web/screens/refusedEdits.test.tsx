// Every surface that edits notes, over a note the file service refuses to write: the user
// sees the service's own reason, which names the note, and the note keeps every byte.
import { cleanup, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, type AppSettings } from "../settings/settings";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import { setAppLogSink } from "../services/appLog";
import { runAfterTurn } from "../chat/afterTurn";
import { setTurnServices } from "../chat/turnServices";
import { call, fakeScreen } from "../chat/turnHarness";
import { TodayPanel } from "./today/TodayPanel";
import { todayPanelProps } from "./today/testing/panelProps";
import { DailySetup } from "./daily-setup/DailySetup";
import { setDailySetupServices } from "./daily-setup/services";

vi.mock("../chat/completionFeedback", () => ({ notifyTaskCompleted: () => undefined }));

configure({ asyncUtilTimeout: 5000 });

const root = "/home/user/nb";
// Wednesday 16 December 2026, 10:00 local time.
const now = new Date(2026, 11, 16, 10, 0);
const notePath = `${root}/Projects/move.md`;
const dayPath = `${root}/Journal/daily/2026-12-16.md`;

const noteText = [
  "---",
  "type: plan",
  "updated: 2026-12-16",
  "---",
  "# Move",
  "- [ ] Book the van ^t-van001",
  "- [x] Pack the books ✅ 2026-12-16 ^t-books1",
  "",
].join("\n");

type Refusal = { name: string; make: (fs: MemoryFs, path: string, text: string) => void; reason: (path: string) => string };

const refusals: Refusal[] = [
  {
    name: "a note holding bytes that are not UTF-8",
    // A Latin-1 "é" in a line of its own: the page reads it as U+FFFD.
    make: (fs, path, text) => fs.addBytes(path, new Uint8Array([...new TextEncoder().encode(text), 0x63, 0x61, 0x66, 0xe9, 0x0a])),
    reason: (path) => `Could not write ${path}: the file holds bytes that are not valid UTF-8 text, which the write would not keep.`,
  },
  {
    name: "a read-only note",
    make: (fs, path, text) => {
      fs.addFile(path, text);
      fs.unwritable.add(path);
    },
    reason: (path) => `Could not write ${path}: Permission denied.`,
  },
];

function settings(patch: Partial<AppSettings> = {}): AppSettings {
  return { ...defaultSettings, onboardingComplete: true, orbelHome: root, ...patch };
}


async function chatNote(calls: ReturnType<typeof call>[]): Promise<string> {
  const chat = fakeScreen();
  await runAfterTurn({ settings: settings(), deferredCalls: calls, calendarCalls: [], issueCalls: [], callbacks: chat.callbacks });
  return chat.notes.join("\n");
}

async function todayBanner(click: () => Promise<void>): Promise<string> {
  render(<TodayPanel {...todayPanelProps(settings())} />);
  await click();
  return (await screen.findByRole("alert")).textContent ?? "";
}

const taskRow = (text: string) => screen.getByText(text).closest("[data-testid='task-row']") as HTMLElement;

function dailySetupFailures(): Promise<string> {
  render(
    <DailySetup settings={settings()} companion="journal" onClose={vi.fn()} onStartChat={vi.fn()} onReply={vi.fn()} onNotebookWrite={vi.fn()} />,
  );
  return waitFor(() => {
    const alert = document.querySelector(".ds-overlay [role='alert']");
    expect(alert).not.toBeNull();
    return alert!.textContent ?? "";
  });
}

type Surface = { name: string; path: string; run: () => Promise<string> };

const surfaces: Surface[] = [
  {
    name: "the Today panel's check-off",
    path: notePath,
    run: () =>
      todayBanner(async () => {
        fireEvent.click(within(await waitFor(() => taskRow("Book the van"))).getByTitle("Mark done (writes to notebook)"));
      }),
  },
  {
    name: "the Today panel's reopen",
    path: notePath,
    run: () =>
      todayBanner(async () => {
        const done = await screen.findByRole("region", { name: "Done today" });
        fireEvent.click(within(done).getByRole("button", { name: /Pack the books/ }));
      }),
  },
  { name: "the chat's check-off by text", path: notePath, run: () => chatNote([call("mark_task_done", { taskText: "Book the van" })]) },
  {
    name: "the chat's check-off in a named note",
    path: notePath,
    run: () => chatNote([call("mark_task_done", { taskText: "Book the van", relativePath: "Projects/move.md" })]),
  },
  { name: "the chat's reopen by text", path: notePath, run: () => chatNote([call("reopen_task", { taskText: "Pack the books" })]) },
  { name: "the daily setup's plan write", path: dayPath, run: dailySetupFailures },
  {
    name: "the daily setup's check-off of a focus item",
    path: notePath,
    run: async () => {
      render(
        <DailySetup settings={settings()} companion="journal" onClose={vi.fn()} onStartChat={vi.fn()} onReply={vi.fn()} onNotebookWrite={vi.fn()} />,
      );
      const focus = await screen.findByRole("region", { name: "Your focus today" }, { timeout: 10000 });
      const row = within(focus).getByText(/Book the van/).closest("li, div") as HTMLElement;
      fireEvent.click(within(row).getByTitle("Mark done (writes to your notebook)"));
      return waitFor(() => {
        const text = document.querySelector(".ds-overlay [role='alert']")?.textContent ?? "";
        expect(text).toContain("Book the van");
        return text;
      });
    },
  },
];

let fs: MemoryFs;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(now);
  localStorage.clear();
  fs = new MemoryFs();
  fs.home = "/home/user";
  setNotebookFs(fs);
  setAppLogSink(() => undefined);
  setTurnServices({ notifyTaskCompleted: () => undefined, trackEvent: () => undefined });
  setDailySetupServices({ inDesktopShell: () => true, sleep: async () => {}, cachedCapabilities: () => null });
});

afterEach(() => {
  cleanup();
  setNotebookFs(null);
  setAppLogSink(null);
  setTurnServices(null);
  setDailySetupServices(null);
  vi.useRealTimers();
});

describe("a refused edit reaches the user with the file service's reason", () => {
  const rows = surfaces.flatMap((surface) => refusals.map((refusal) => ({ surface, refusal })));
  it.each(rows.map((r) => [r.surface.name, r.refusal.name, r] as const))("%s, over %s", async (_s, _r, { surface, refusal }) => {
    fs.addFile(notePath, noteText);
    if (surface.path === dayPath) {
      refusal.make(fs, dayPath, "---\ntype: daily\n---\n# An older plan\n");
    } else {
      refusal.make(fs, notePath, noteText);
    }
    const stat = fs.statOf(surface.path);
    const bytes = await fs.readFile(surface.path);
    const shown = await surface.run();
    expect(shown).toContain(refusal.reason(surface.path));
    expect(shown).not.toContain("the line may have changed");
    expect(shown).not.toContain("no open task matching");
    expect(await fs.readFile(surface.path)).toEqual(bytes);
    expect(fs.statOf(surface.path)).toEqual(stat);
  });
});
