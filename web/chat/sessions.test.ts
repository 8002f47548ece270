import { describe, expect, it } from "vitest";
import { newChatSession } from "../companion/chatSession";
import { isSkillStopRequest, joinContextParts, slashCommandName } from "./sendMessage";
import { appendLogLine, chipText, closeSessionIn, quickActionAnswer, type LogLine } from "./sessions";

describe("closeSessionIn", () => {
  const [a, b, c] = ["A", "B", "C"].map((title) => newChatSession(title));
  const titles = (r: ReturnType<typeof closeSessionIn>) => [r.sessions.map((s) => s.title), r.sessions.find((s) => s.id === r.activeId)?.title];

  it.each([
    ["the shown first", a.id, a.id, [["B", "C"], "B"]],
    ["the shown third", c.id, c.id, [["A", "B"], "B"]],
    ["one not shown", b.id, c.id, [["A", "B"], "B"]],
    ["an unknown id", b.id, "nope", [["A", "B", "C"], "B"]],
  ] as const)("closing %s", (_case, shown, closed, expected) => {
    expect(titles(closeSessionIn([a, b, c], shown, closed))).toEqual(expected);
  });

  it("closing the only session leaves one fresh session, shown", () => {
    const result = closeSessionIn([a], a.id, a.id);
    expect(result.sessions).toHaveLength(1);
    expect(result.sessions[0].title).toBe("Chat");
    expect(result.activeId).toBe(result.sessions[0].id);
  });
});

describe("texts", () => {
  it.each([
    ["memory", "Profile/about.md", "✎ remembered → Profile/about.md"],
    ["added", "Buy milk", "+ added to Inbox: Buy milk"],
    ["search", "tide times", '🔍 searched the web for "tide times"'],
    ["fetch", "https://a.b", "🔗 read https://a.b"],
    ["file", "Journal/x.md", "📄 read Journal/x.md"],
    ["skill", "brain dump", "✦ skill: brain dump"],
    ["hat", "Editor", "✦ wearing: Editor"],
    ["feedback", "delivered to the creators", "💌 feedback delivered to the creators"],
    ["followup", "gym", "↻ checked in — gym"],
    ["batch", "3 files written", "✓ 3 files written"],
    ["done", "Call mum", "✓ done — Call mum"],
    ["whatever", "x", "✓ done — x"],
  ])("chip %s", (kind, label, text) => {
    expect(chipText(kind, label)).toBe(text);
  });

  it("the log keeps the newest 50 lines", () => {
    let lines: LogLine[] = [];
    for (let i = 1; i <= 51; i++) lines = appendLogLine(lines, { id: String(i), time: "", level: "info", message: `m${i}` });
    expect(lines).toHaveLength(50);
    expect(lines[0].message).toBe("m2");
    expect(lines[49].message).toBe("m51");
  });

  it("quick actions answer from the tasks", () => {
    const open = { text: "Water plants", status: "open" as const };
    expect(quickActionAnswer("today", [open], "2026-06-03", "Orbel", [])).toBe(
      "Nothing due today, and nothing in progress. 1 open task total — quiet day. — Orbel",
    );
    const both = { text: "Ship it", status: "in-progress" as const, taskDate: "2026-06-03" };
    expect(quickActionAnswer("today", [open, both], "2026-06-03", "Orbel", [])).toBe(
      "**Due today:**\n- Ship it\n\n**In progress:**\n- Ship it",
    );
    expect(quickActionAnswer("overdue", [both], "2026-06-03", "Orbel", [])).toBe("Nothing overdue — you're caught up. — Orbel");
    expect(quickActionAnswer("overdue", [{ ...open, taskDate: "2026-06-01" }], "2026-06-03", "Orbel", [])).toBe(
      "**Overdue:**\n- Water plants (2026-06-01)",
    );
    expect(quickActionAnswer("health", [], "2026-06-03", "Orbel", [])).toBe(
      "Notebook looks healthy — no stale docs or drifting backlogs. — Orbel",
    );
    expect(quickActionAnswer("health", [], "2026-06-03", "Orbel", [{ message: "A" }, { message: "B" }])).toBe("- A\n- B");
  });
});

describe("send helpers", () => {
  it.each([
    ["/tour", "tour"],
    ["  /Brain-Dump now", "Brain-Dump"],
    ["/tour\tplease", "tour"],
    ["/etc/hosts — what's in it?", undefined],
    ["/tour!", undefined],
    ["tour", undefined],
    ["/", undefined],
  ])("slash command of %j", (text, name) => {
    expect(slashCommandName(text)).toBe(name);
  });

  it.each([
    ["stop the tour", true],
    ["OK, Quit demo", true],
    ["end skill", true],
    ["exit the skill now", true],
    ["stop touring", false],
    ["stop", false],
    ["the tour stops", false],
  ])("stop phrase %j", (text, stops) => {
    expect(isSkillStopRequest(text)).toBe(stops);
  });

  it("joins present parts with the separator and never starts with one", () => {
    expect(joinContextParts(["", "A", null, "B", undefined, ""])).toBe("A\n\n---\n\nB");
    expect(joinContextParts(["", null])).toBe("");
  });
});
