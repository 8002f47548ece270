process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Proposal } from "../companion/toolResults";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import {
  applyProposal,
  batchResultMessage,
  batchResultSummary,
  createApprovalHandlers,
  formatProposalTime,
  proposalPreview,
} from "./approvals";
import { setTurnServices, type TurnServices } from "./turnServices";
import { call, testSettings } from "./turnHarness";

let fs: MemoryFs;
const pending = (c: ReturnType<typeof call>): Proposal => ({ id: c.id, call: c, status: "pending" });

beforeEach(() => {
  fs = new MemoryFs();
  fs.addDir("/n");
  setNotebookFs(fs);
});

afterEach(() => {
  setTurnServices(null);
  setNotebookFs(null);
});

describe("previews and texts", () => {
  it.each([
    [call("create_calendar_event", { title: "Lunch", start: "2025-03-04T12:00", end: "2025-03-04T13:00", calendar: "Home" }), "Lunch", "2025-03-04 12:00 → 2025-03-04 13:00\ncalendar: Home", false],
    [call("create_calendar_event", { title: "Lunch", start: "2025-03-04T12:00" }), "Lunch", "", false],
    [call("create_reminder", { title: "Call", due: "2025-03-04T09:30" }), "Call", "due 2025-03-04 09:30", false],
    [call("create_github_issue", { title: "Crash", labels: ["bug", "ui"], body: "  Steps\n" }), "GitHub", "Crash\nlabels: bug, ui\n\nSteps", true],
    [call("create_note", { relativePath: "Journal/x.md", content: "\n1\n2\n3\n4\n5\n" }), "Journal/x.md", "1\n2\n3\n4", false],
    [call("mark_task_done", { taskText: "Ship it" }), "Journal/inbox.md", "Ship it", false],
  ])("%#: target, preview and scroll flag", (c, target, preview, scrollable) => {
    expect(proposalPreview(c)).toEqual({ target, preview, scrollable });
  });

  it("replaces only the first T of a time", () => {
    expect(formatProposalTime("2025-03-04T09:30T")).toBe("2025-03-04 09:30T");
  });

  it.each([
    ["create_note", 3, 0, "3 files created"],
    ["mark_task_done", 1, 0, "1 task marked done"],
    ["create_calendar_event", 2, 1, "2 of 3 events added to Calendar"],
    ["create_github_issue", 0, 2, "0 of 2 GitHub issues filed"],
    ["create_followup", 2, 0, "2 items done"],
  ])("sums up %s", (tool, ok, failed, text) => {
    expect(batchResultSummary(tool, ok, failed)).toBe(text);
  });

  it("lists each failed entry under the summary", () => {
    const a = pending(call("create_note", { relativePath: "a.md" }));
    const b = pending(call("create_note", { relativePath: "b.md" }));
    expect(batchResultMessage("create_note", [{ proposal: a }, { proposal: b, error: "Couldn't write: nope" }])).toBe(
      "1 of 2 files created\n- b.md: Couldn't write: nope",
    );
  });
});

describe("applyProposal", () => {
  const settings = testSettings({ githubRepo: "" });

  it.each([
    [call("create_calendar_event", { title: "Lunch", start: "a" }), "Error: event needs a start and end time"],
    [call("create_github_issue", { title: "Bug" }), "Error: no GitHub repo connected — set one in Settings first"],
    [call("create_note", { relativePath: "Journal/x.md" }), "Error: nothing to write — the proposal has no path or content"],
    [call("append_to_note", { content: "x" }), "Error: nothing to write — the proposal has no path or content"],
    [call("create_note", { relativePath: "../x.md", content: "x" }), 'Can\'t write "../x.md": the path must stay inside the notebook folder.'],
  ])("%#: refuses a proposal that can't be carried out", async (c, shown) => {
    const handlers = harness([pending(c)]);
    await handlers.h.approveProposal(c.id);
    const prefix = c.name === "create_github_issue" ? "Couldn't create the issue — " : "Couldn't write: ";
    expect(handlers.notes).toEqual([prefix + shown]);
    expect(handlers.list()[0]).toMatchObject({ status: "error", error: shown });
    expect(handlers.logs).toContainEqual(["error", `Write failed: ${shown}`]);
    expect(fs.filePaths()).toEqual([]);
  });

  it("writes, appends and files through the services", async () => {
    fs.addFile("/n/Journal/log.md", "one\n");
    const issue = vi.fn(async () => "https://github.com/me/app/issues/7");
    setTurnServices({ createGithubIssue: issue });
    await applyProposal(pending(call("create_note", { relativePath: "Projects/new/x.md", content: "# X" })), settings);
    await applyProposal(pending(call("append_to_note", { relativePath: "Journal/log.md", content: "two" })), settings);
    const filed = await applyProposal(pending(call("create_github_issue", { repo: "me/app", title: "Bug", body: "b" })), settings);

    expect(fs.text("/n/Projects/new/x.md")).toBe("# X");
    expect(fs.text("/n/Journal/log.md")).toBe("one\ntwo");
    expect(issue).toHaveBeenCalledWith("me/app", "Bug", "b", []);
    expect(filed).toEqual({ message: "🐙 Issue filed in me/app: https://github.com/me/app/issues/7", refresh: "apple" });
  });

  it("passes a command's error text on unchanged", async () => {
    setTurnServices({
      createCalendarEvent: async () => {
        throw "Apple Calendar and Reminders aren't available on Linux yet.";
      },
    });
    const c = call("create_calendar_event", { title: "Lunch", start: "a", end: "b" });
    const handlers = harness([pending(c)]);
    await handlers.h.approveProposal(c.id);
    expect(handlers.notes).toEqual(["Couldn't write: Apple Calendar and Reminders aren't available on Linux yet."]);
  });
});

function harness(initial: Proposal[], services: Partial<TurnServices> = {}) {
  let list = initial;
  const notes: string[] = [];
  const chips: [string, string][] = [];
  const logs: [string, string][] = [];
  const tracked: unknown[] = [];
  let writes = 0;
  setTurnServices({ trackEvent: (name, props) => tracked.push([name, props]), ...services });
  const h = createApprovalHandlers({
    getSettings: () => testSettings({ githubRepo: "" }),
    getProposals: () => list,
    setProposals: (update) => {
      list = update(list);
    },
    chatNoteTarget: () => (text) => notes.push(text),
    addChip: (kind, label) => chips.push([kind, label]),
    logActivity: (level, message) => logs.push([level, message]),
    onNotebookWrite: () => {
      writes += 1;
    },
  });
  return { h, list: () => list, notes, chips, logs, tracked, writes: () => writes };
}

describe("approval handlers", () => {
  it("approves one card once, posts its result and reloads the notebook", async () => {
    const c = call("create_note", { relativePath: "Journal/a.md", content: "A" });
    const t = harness([pending(c)]);
    await Promise.all([t.h.approveProposal(c.id), t.h.approveProposal(c.id)]);

    expect(fs.writes).toEqual(["/n/Journal/a.md"]);
    expect(t.list()[0].status).toBe("done");
    expect(t.notes).toEqual(["Done — your notebook has been updated."]);
    expect(t.writes()).toBe(1);
    expect(t.logs).toEqual([["info", "Approved: create_note"]]);
    expect(t.tracked).toEqual([["feature_used", { feature: "approval_card_approved" }]]);
  });

  it("applies a group in order without the vetoed one and sums it up", async () => {
    const calls = [1, 2, 3, 4, 5].map((n) => call("create_note", { relativePath: `Journal/f${n}.md`, content: `${n}` }));
    const t = harness(calls.map(pending));
    const [vetoed, ...included] = [calls[2], calls[0], calls[1], calls[3], calls[4]];
    await t.h.approveProposalGroup(
      included.map((c) => c.id),
      [vetoed.id],
    );

    expect(fs.writes).toEqual(["/n/Journal/f1.md", "/n/Journal/f2.md", "/n/Journal/f4.md", "/n/Journal/f5.md"]);
    expect(t.list().map((p) => p.status)).toEqual(["done", "done", "cancelled", "done", "done"]);
    expect(t.chips).toEqual([["batch", "4 files created"]]);
    expect(t.notes).toEqual(["4 files created"]);
    expect(t.writes()).toBe(1);
    expect(t.tracked).toEqual([["feature_used", { feature: "approval_card_group_approved" }]]);
  });

  it("keeps going after a failure and lists it, changing only proposals still pending", async () => {
    const good = call("create_note", { relativePath: "Journal/ok.md", content: "x" });
    const bad = call("create_note", { relativePath: "../x.md", content: "x" });
    const gone = call("create_note", { relativePath: "Journal/gone.md", content: "x" });
    const t = harness([pending(bad), pending(good), { ...pending(gone), status: "cancelled" }]);
    await t.h.approveProposalGroup([bad.id, good.id, gone.id], []);

    expect(fs.filePaths()).toEqual(["/n/Journal/ok.md"]);
    expect(t.list().map((p) => p.status)).toEqual(["error", "done", "cancelled"]);
    expect(t.chips).toEqual([["batch", "1 of 2 files created"]]);
    expect(t.notes).toEqual(['1 of 2 files created\n- ../x.md: Couldn\'t write: Can\'t write "../x.md": the path must stay inside the notebook folder.']);
  });

  it("cancels without writing, posting or reporting", () => {
    const a = call("create_note", { relativePath: "a.md", content: "a" });
    const b = call("create_note", { relativePath: "b.md", content: "b" });
    const t = harness([pending(a), pending(b)]);
    t.h.cancelProposal(a.id);
    t.h.cancelProposals([a.id, b.id]);
    expect(t.list().map((p) => p.status)).toEqual(["cancelled", "cancelled"]);
    expect([t.notes, t.logs, t.tracked, fs.writes]).toEqual([[], [], [], []]);
  });

  it("refreshes the sources once after a calendar approval, then raises the notebook counter", async () => {
    const refresh = vi.fn(async () => null);
    const c1 = call("create_reminder", { title: "A" });
    const c2 = call("create_reminder", { title: "B" });
    const t = harness([pending(c1), pending(c2)], { createReminder: async (title) => `Reminder "${title}" added`, refreshSources: refresh });
    await t.h.approveProposalGroup([c1.id, c2.id], []);
    await vi.waitFor(() => expect(t.writes()).toBe(1), { timeout: 10_000 });
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(t.notes).toEqual(["2 reminders added"]);
  });
});
