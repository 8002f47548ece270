process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToolCall } from "../companion/stream";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import { onTaskEvent, type TaskEvent } from "../notebook/taskEvents";
import { setAppLogSink } from "../services/appLog";
import { runAfterTurn } from "./afterTurn";
import { setTurnServices } from "./turnServices";
import { call, fakeScreen, testSettings, type FakeScreen } from "./turnHarness";

let fs: MemoryFs;
let screen: FakeScreen;
let taskEvents: TaskEvent[];
let unsubscribe: () => void;
const completed: string[] = [];
const tracked: unknown[] = [];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-01-08T10:00:00Z"));
  fs = new MemoryFs();
  fs.addDir("/n");
  fs.addDir("/ext");
  setNotebookFs(fs);
  setAppLogSink(() => {});
  screen = fakeScreen();
  taskEvents = [];
  unsubscribe = onTaskEvent((e) => taskEvents.push(e));
  completed.length = 0;
  tracked.length = 0;
  setTurnServices({
    notifyTaskCompleted: (t) => completed.push(t),
    trackEvent: (name, props) => tracked.push([name, props]),
  });
});

afterEach(() => {
  unsubscribe();
  vi.useRealTimers();
  setTurnServices(null);
  setNotebookFs(null);
  setAppLogSink(null);
});

function settle(deferredCalls: ToolCall[], calendarCalls: ToolCall[] = [], issueCalls: ToolCall[] = [], settings = testSettings({ externalNotebookPath: "/ext" })) {
  return runAfterTurn({ settings, deferredCalls, calendarCalls, issueCalls, callbacks: screen.callbacks });
}

const inboxTasks = () => (fs.text("/n/Journal/inbox.md") ?? "").split("\n").filter((l) => l.startsWith("- ["));

describe("immediate writes", () => {
  it("captures new tasks once and reports the added ones in one task event", async () => {
    fs.addFile("/n/Journal/inbox.md", "# Inbox\n\n- [ ] Call mom ^t-old001\n");
    await settle([
      call("add_task", { text: "  Buy milk " }),
      call("add_task", { text: "Call mom" }),
      call("add_task", { text: "Pay rent", due: "2026-01-09" }),
      call("add_task", { text: "   " }),
    ]);

    expect(inboxTasks()).toHaveLength(3);
    expect(inboxTasks()[1]).toMatch(/^- \[ \] Buy milk \^/);
    expect(taskEvents.map((e) => [e.kind, e.surface, e.text])).toEqual([["added", "chat", "Buy milk · Pay rent"]]);
    expect(screen.logs.map((l) => l.message)).toEqual([
      "Added to Inbox: Buy milk",
      "Already captured in Inbox, skipped duplicate: Call mom",
      "Added to Inbox: Pay rent (due 2026-01-09)",
    ]);
    expect(screen.notes).toEqual([]);
  });

  it("reopens before it checks off, and checks off anywhere when the named file is wrong", async () => {
    fs.addFile("/n/Projects/p.md", "- [ ] Ship it ^t-abc123\n- [x] Old thing ✅ 2026-01-01\n");
    const order: string[] = [];
    const unsub = onTaskEvent((e) => order.push(e.kind));
    await settle([
      call("mark_task_done", { relativePath: "Journal/wrong.md", taskText: "Ship it", taskId: "t-abc123" }),
      call("reopen_task", { taskText: "Old thing" }),
    ]);
    unsub();

    expect(order).toEqual(["reopened", "done"]);
    expect(fs.text("/n/Projects/p.md")).toContain("- [x] Ship it ✅ 2026-01-08 ^t-abc123");
    expect(fs.text("/n/Projects/p.md")).toContain("- [ ] Old thing");
    expect(taskEvents.find((e) => e.kind === "done")).toMatchObject({ text: "Ship it", taskId: "t-abc123" });
    expect(completed).toEqual(["Ship it"]);
  });

  it("checks off in the external notebook's copy of the named file", async () => {
    fs.addFile("/ext/Journal/list.md", "- [ ] Water plants\n");
    await settle([call("mark_task_done", { relativePath: "Journal/list.md", taskText: "Water plants" })]);
    expect(fs.text("/ext/Journal/list.md")).toMatch(/^- \[x\] Water plants ✅ 2026-01-08/);
  });

  it.each([
    [
      "recently checked off",
      "- [x] Walk dog ✅ 2026-01-05\n",
      '"Walk dog" is already checked off — nothing to change. If it\'s back on your plate, tell me and I\'ll re-add it.',
      { level: "info", message: "mark_task_done no-op — already checked off: Walk dog" },
    ],
    [
      "checked off long ago",
      "- [x] Walk dog ✅ 2025-11-01\n",
      'Couldn\'t mark that done — no open task matching "Walk dog" anywhere in the notebook',
      { level: "error", message: 'Couldn\'t mark done — no open task matching "Walk dog" anywhere in the notebook' },
    ],
  ])("reports a task %s", async (_case, note, chatNote, log) => {
    fs.addFile("/n/Journal/inbox.md", note);
    await settle([call("mark_task_done", { taskText: "Walk dog" })]);
    expect(screen.notes).toEqual([chatNote]);
    expect(screen.logs).toContainEqual(log);
    expect(completed).toEqual([]);
  });

  it("records a check-in, also for a path given with a leading slash", async () => {
    fs.addFile("/n/Journal/followups/dentist.md", "---\ntype: followup\ncadence: 6m\nlast-checked: 2025-06-01\n---\n");
    await settle([call("check_followup", { relativePath: "/Journal/followups/dentist.md" }), call("check_followup", { relativePath: "Journal/none.md" })]);

    expect(fs.text("/n/Journal/followups/dentist.md")).toContain("last-checked: 2026-01-08");
    expect(screen.checkedIn).toEqual(["/Journal/followups/dentist.md"]);
    expect(screen.chips).toEqual([{ kind: "followup", label: "dentist" }]);
    expect(screen.logs).toContainEqual({ level: "info", message: "Checked in: /Journal/followups/dentist.md" });
    expect(screen.notes).toEqual(["Couldn't record that check-in — Follow-up not found: Journal/none.md"]);
    expect(screen.notebookWrites).toBe(1);
  });

  it("writes memory notes at once and proposes the same call outside the memory folders", async () => {
    fs.addFile("/n/Profile/about.md", "I like tea.\n");
    await settle([
      call("append_to_note", { relativePath: "Profile/about.md", content: "I live in Oslo." }),
      call("create_note", { relativePath: "Memory/people.md", content: "# People" }),
      call("append_to_note", { relativePath: "profile/about.md", content: "lower case" }, "lower"),
      call("create_followup", { relativePath: "Memory/f.md", content: "x" }, "fu"),
    ]);

    expect(fs.text("/n/Profile/about.md")).toBe("I like tea.\nI live in Oslo.");
    expect(fs.text("/n/Memory/people.md")).toBe("# People");
    expect(fs.text("/n/profile/about.md")).toBeUndefined();
    expect(screen.chips).toEqual([
      { kind: "memory", label: "Profile/about.md" },
      { kind: "memory", label: "Memory/people.md" },
    ]);
    expect(screen.proposals.map((p) => [p.id, p.call.name, p.status])).toEqual([
      ["lower", "append_to_note", "pending"],
      ["fu", "create_followup", "pending"],
    ]);
  });

  it("logs a failed memory write and notes it in the chat", async () => {
    fs.unwritable.add("/n/Memory/x.md");
    await settle([call("create_note", { relativePath: "Memory/x.md", content: "x" })]);
    expect(screen.logs[0].level).toBe("error");
    expect(screen.logs[0].message).toMatch(/^Couldn't write Memory\/x\.md — /);
    expect(screen.notes[0]).toMatch(/^Couldn't save Memory\/x\.md — /);
    expect(screen.chips).toEqual([]);
  });
});

describe("proposals", () => {
  it("lists notebook proposals first, then calendar entries, then GitHub issues", async () => {
    screen.proposals = [{ id: "stale", call: call("create_note", {}), status: "done" }];
    await settle(
      [call("create_note", { relativePath: "Journal/plan.md", content: "x" }, "n1"), call("add_task", { text: "A task" })],
      [call("create_calendar_event", { title: "Lunch" }, "c1")],
      [call("create_github_issue", { repo: "me/app", title: "Bug" }, "g1")],
    );
    expect(screen.proposals.map((p) => p.id)).toEqual(["n1", "c1", "g1"]);
    expect(tracked).toEqual([
      ["feature_used", { feature: "approval_card_shown" }],
      ["feature_used", { feature: "approval_card_shown" }],
      ["feature_used", { feature: "approval_card_shown" }],
    ]);
  });
});
