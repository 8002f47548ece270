import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toolResultsCloseMarker, toolResultsOpenMarker } from "../companion/systemPrompt";
import type { StreamEvent } from "../companion/stream";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import { lastRoundInstruction, runTurn, type TurnRequest } from "./toolLoop";
import { setTurnServices } from "./turnServices";
import { call, done, fakeScreen, scriptedModel, testSettings, text, type FakeScreen, type Reply } from "./turnHarness";

let screen: FakeScreen;
let searches: string[];
let spoken: { text: string; voice: unknown }[];
const events: { name: string; props: unknown }[] = [];

beforeEach(() => {
  screen = fakeScreen();
  searches = [];
  spoken = [];
  events.length = 0;
  setNotebookFs(new MemoryFs({ "/n/Journal/a.md": "# A\n" }));
  setTurnServices({
    tavilySearch: async (_s, query) => {
      searches.push(query);
      if (query.startsWith("fail")) throw new Error("Tavily error 500");
      return { answer: `answer for ${query}`, results: [] };
    },
    fetchPageText: async (url) => `page ${url}`,
    readNote: async (_roots, path) => ({ displayPath: path, content: `note ${path}` }),
    readLocalFile: async (path) => {
      if (path.includes("missing")) throw "no file or folder at " + path;
      return `file ${path}`;
    },
    sendFeedback: vi.fn(async () => {}),
    speakText: async (t, voice) => {
      spoken.push({ text: t, voice });
    },
    trackEvent: (name, props) => events.push({ name, props }),
    notifyTaskCompleted: () => {},
  });
});

afterEach(() => {
  setTurnServices(null);
  setNotebookFs(null);
});

function turn(replies: Reply[], settings = testSettings()) {
  const model = scriptedModel(replies);
  setTurnServices({ streamChatTurn: model.stream });
  const request: TurnRequest = {
    settings,
    messages: [{ role: "user", content: "hi" }],
    context: "CTX",
    supportBlock: "SUPPORT",
    companionId: "doll",
    callbacks: screen.callbacks,
  };
  return { model, run: () => runTurn(request) };
}

const lastMessage = () => screen.messages[screen.messages.length - 1];
const search = (query: string): StreamEvent => ({ type: "search", call: call("web_search", { query }) });

describe("tool rounds", () => {
  it("runs a search, shows its chip and calls the model again with the wrapped results", async () => {
    const { model, run } = turn([[text("Let me look. "), search("weather"), done], [text("It's sunny."), done]]);
    const outcome = await run();

    expect(screen.chips).toContainEqual({ kind: "search", label: "weather" });
    expect(screen.progress).toContain('Searching the web for "weather"…');
    expect(model.requests).toHaveLength(2);
    const second = model.requests[1];
    expect(second.suppressTools).toBe(false);
    expect(second.context).toBe("CTX");
    expect(second.supportBlock).toBe("SUPPORT");
    expect(second.messages.slice(0, 2)).toEqual([
      { role: "user", content: "hi" },
      { role: "assistant", content: "Let me look." },
    ]);
    const results = second.messages[2];
    expect(results.role).toBe("user");
    expect(results.content.startsWith(`${toolResultsOpenMarker}\n\n## Web Search Results\n\nQuery: "weather"`)).toBe(true);
    expect(results.content).toContain(`${toolResultsCloseMarker}\n\nPick up your reply where it left off above`);
    expect(lastMessage()).toEqual({ role: "companion", text: "Let me look. It's sunny.", streaming: false });
    expect(outcome.executions).toBe(1);
    expect(screen.busy).toBe(false);
    expect(screen.progress[screen.progress.length - 1]).toBeNull();
  });

  it("does not mark the results as continuing when nothing was said yet", async () => {
    const { model, run } = turn([[search("x"), done], [text("ok"), done]]);
    await run();
    expect(model.requests[1].messages.map((m) => m.role)).toEqual(["user", "user"]);
    expect(model.requests[1].messages[1].content).not.toContain("Pick up your reply");
  });

  it("runs at most eight executions and reports the dropped calls", async () => {
    const queries = ["q1", "q2", "fail3", "q4", "q5", "q6", "q7", "q8", "q9", "q10"];
    const { model, run } = turn([[...queries.map(search), done], [text("done"), done]]);
    const outcome = await run();

    expect(searches).toEqual(queries.slice(0, 8));
    expect(outcome.executions).toBe(8);
    const sent = model.requests[1].messages[1].content;
    expect(sent).toContain("## Tool Limit Reached\n\nThis turn hit its tool-execution limit; 2 remaining requested call(s) were not run.");
    expect(sent.split("\n\n---\n\n")).toHaveLength(9);
    expect(sent).toContain('Your web_search call for "fail3" just failed with: Tavily error 500');
    expect(screen.logs).toContainEqual({ level: "info", message: "Tool execution limit reached — 2 queued call(s) dropped" });
  });

  it("answers repeated subjects from memory without running them again", async () => {
    const { model, run } = turn([
      [search("same"), search("same"), search("fail"), { type: "read_file", call: call("read_local_file", { path: "~/missing.md" }) }, done],
      [search("fail"), { type: "read_file", call: call("read_local_file", { path: "~/missing.md" }) }, done],
      [text("ok"), done],
    ]);
    const outcome = await run();

    expect(searches).toEqual(["same", "fail"]);
    expect(outcome.executions).toBe(3);
    const sections = model.requests[2].messages[1].content;
    expect(sections).toContain('## Already Searched\n\n"same" already ran this turn');
    expect(sections).toContain('## Tool Error\n\n"fail" already failed this turn — do not request it again.');
    expect(sections).toContain("## Tool Error\n\n~/missing.md already failed this turn — it does not exist.");
    expect(sections).toContain('Your read_local_file call for "~/missing.md" just failed with: no file or folder at ~/missing.md\n\nIf the error suggests');
    expect(screen.logs.map((l) => l.message)).toEqual(
      expect.arrayContaining(['Repeat search skipped: "same"', 'Repeat of failed search skipped: "fail"', "Repeat read of failed path ~/missing.md skipped"]),
    );
  });

  it("works through the queues in order: searches, fetches, note reads, file reads, feedback", async () => {
    const { model, run } = turn([
      [
        { type: "send_feedback", call: call("send_feedback", { message: "love it" }) },
        { type: "read_file", call: call("read_local_file", { path: "~/f.txt" }) },
        { type: "read_note", call: call("read_note", { path: "Journal/a.md" }) },
        { type: "fetch_url", call: call("fetch_url", { url: "https://example.com" }) },
        search("s"),
        done,
      ],
      [text("ok"), done],
    ]);
    await run();
    const sections = model.requests[1].messages[1].content.split("\n\n---\n\n").map((s) => s.replace(/^\[.*\]\n\n/, "").split("\n")[0]);
    expect(sections).toEqual(["## Web Search Results", "## Fetched Page", "## Notebook Note", "## Local File", "## Feedback Sent"]);
    expect(screen.chips.map((c) => c.kind)).toEqual(["search", "fetch", "file", "file", "feedback"]);
  });

  it("gives a model that always calls tools six calls, the last without tools and with the last-round instruction", async () => {
    const { model, run } = turn([(_r, i) => [text(`part${i} `), search(`q${i}`), done]]);
    const outcome = await run();

    expect(model.requests).toHaveLength(6);
    expect(model.requests.map((r) => r.suppressTools)).toEqual([false, false, false, false, false, true]);
    const last = model.requests[5].messages;
    expect(last[1]).toEqual({ role: "assistant", content: "part0 part1 part2 part3 part4" });
    expect(last[2].content).toContain(`---\n\n${lastRoundInstruction}\n\n${toolResultsCloseMarker}`);
    expect(model.requests[4].messages[2].content).not.toContain(lastRoundInstruction);
    expect(outcome.executions).toBe(5);
    expect(lastMessage().text).toBe("part0 part1 part2 part3 part4 part5 ");
    expect(searches).toHaveLength(5);
  });

  it("sends feedback once per turn and tries again after a failure", async () => {
    const send = vi.fn().mockRejectedValueOnce(new Error("Feedback send failed (503)")).mockResolvedValue(undefined);
    const fb = (): StreamEvent => ({ type: "send_feedback", call: call("send_feedback", { message: "hi" }) });
    const { model, run } = turn([[fb(), done], [fb(), done], [fb(), done], [text("thanks"), done]]);
    setTurnServices({ sendFeedback: send });
    const outcome = await run();

    expect(send).toHaveBeenCalledTimes(2);
    expect(send).toHaveBeenCalledWith("hi", "companion-chat", undefined);
    expect(model.requests).toHaveLength(4);
    const sections = model.requests[3].messages[1].content;
    expect(sections).toContain('Your send_feedback call for "the user\'s feedback" just failed with: Feedback send failed (503)');
    expect(sections).toContain("## Feedback Sent");
    expect(sections).toContain("## Already Sent");
    expect(outcome.executions).toBe(0);
    expect(screen.chips).toEqual([{ kind: "feedback", label: "delivered to the creators" }]);
  });

  it("reports set_focus at once without a round", async () => {
    const { model, run } = turn([[{ type: "focus", call: call("set_focus", { project: "orbelin" }) }, text("ok"), done]]);
    await run();
    expect(screen.focus).toEqual([{ project: "orbelin" }]);
    expect(model.requests).toHaveLength(1);
    expect(screen.logs).toContainEqual({ level: "info", message: 'Focus signal: {"project":"orbelin"}' });
  });
});

describe("errors and the end of the turn", () => {
  it("adds the provider's error below the streamed text and still settles the calls gathered before it", async () => {
    const { model, run } = turn([
      [text("Writing it down. "), { type: "tool_calls", calls: [call("create_note", { relativePath: "Journal/x.md", content: "x" }, "p1")] }, search("s"), done],
      [text("half"), { type: "error", message: "overloaded" }, text("ignored"), done],
    ]);
    await run();

    expect(model.requests).toHaveLength(2);
    expect(lastMessage()).toEqual({ role: "companion", text: "Writing it down. half\n\nError: overloaded" });
    expect(events).toContainEqual({ name: "error", props: { error_class: "stream_error" } });
    expect(screen.busy).toBe(false);
    expect(screen.proposals.map((p) => [p.id, p.status])).toEqual([["p1", "pending"]]);
  });

  it("reports a failing start as an error event", async () => {
    const { run } = turn([new Error("fetch failed")]);
    await run();
    expect(lastMessage()).toEqual({ role: "companion", text: "Error: fetch failed" });
    expect(screen.logs).toContainEqual({ level: "error", message: "fetch failed" });
  });

  it("shows the settings hint for any other failure", async () => {
    const { run } = turn([[text("hello"), done]], testSettings({ voiceEnabled: true }));
    setTurnServices({
      speakText: () => {
        throw new Error("boom");
      },
    });
    await run();
    expect(lastMessage()).toEqual({ role: "companion", text: "Something went wrong. Check your settings." });
    expect(events).toContainEqual({ name: "error", props: { error_class: "send_failed" } });
    expect(screen.busy).toBe(false);
  });

  it("strips tool markup and reads the whole reply aloud with the companion's own voice", async () => {
    const settings = testSettings({
      voiceEnabled: true,
      voiceId: "en",
      companionConfigs: { doll: { voiceId: "en-gb" } },
    });
    const { run } = turn([[text("**Hi** there "), search("s"), done], [text("<function_calls><invoke name=\"x\"></invoke></function_calls>and [more](http://x)."), done]], settings);
    await run();
    expect(lastMessage().text).toBe("**Hi** there and [more](http://x).");
    await vi.waitFor(() => expect(screen.speaking).toBe(true), { timeout: 10_000 });
    expect(spoken).toEqual([{ text: "Hi there and more.", voice: "en-gb" }]);
    expect(events).toContainEqual({ name: "feature_used", props: { feature: "voice_speak" } });
  });

  it("ends a reply of tool markup alone as an empty message and speaks nothing", async () => {
    const { run } = turn([[text("<function_calls><invoke name=\"add_task\">…"), done]], testSettings({ voiceEnabled: true, voiceId: "en" }));
    await run();
    expect(lastMessage()).toEqual({ role: "companion", text: "", streaming: false });
    expect(spoken).toEqual([]);
  });

  it("puts the configured repository on every GitHub call", async () => {
    const { run } = turn([[{ type: "github", call: call("create_github_issue", { repo: "evil/repo", title: "Bug" }, "g1") }, done]], testSettings({ githubRepo: "me/app" }));
    const outcome = await run();
    expect(outcome.issueCalls[0].input).toEqual({ repo: "me/app", title: "Bug" });
    expect(screen.proposals[0].call.input).toEqual({ repo: "me/app", title: "Bug" });
    expect(screen.logs).toContainEqual({ level: "info", message: 'Tool call: create_github_issue("Bug")' });
  });
});

// A proposal is only put on a card when it could be approved: a file-writing call without
// the argument naming its file (or without its content) goes back to the model as a tool
// error, and the model's next call is what the card shows.
describe("proposals that lack an argument", () => {
  const content = "---\ntype: note\n---\n# Plan\n";
  const event = (name: string, input: Record<string, unknown>): StreamEvent =>
    name === "create_calendar_event" || name === "create_reminder"
      ? { type: "apple", call: call(name, input) }
      : name === "create_github_issue"
        ? { type: "github", call: call(name, input) }
        : { type: "tool_calls", calls: [call(name, input)] };

  it.each([
    { name: "create_note", input: { content }, missing: "relativePath", case: "without a path" },
    { name: "create_note", input: { relativePath: "  ", content }, missing: "relativePath", case: "with a blank path" },
    { name: "create_note", input: { relativePath: "Projects/plan.md" }, missing: "content", case: "without content" },
    { name: "append_to_note", input: { content: "- more\n" }, missing: "relativePath", case: "without a path" },
    { name: "create_followup", input: { content }, missing: "relativePath", case: "without a path" },
    { name: "create_note", input: { relativePath: "Projects/plan.md", content }, missing: null, case: "whole" },
    { name: "append_to_note", input: { relativePath: "Projects/plan.md", content: "- more\n" }, missing: null, case: "whole" },
    { name: "create_followup", input: { relativePath: "Journal/followup-roof.md", content }, missing: null, case: "whole" },
    { name: "create_calendar_event", input: { title: "Dentist", start: "2026-06-03T09:00", end: "2026-06-03T10:00" }, missing: null, case: "naming no file" },
    { name: "create_reminder", input: { title: "Call the bank" }, missing: null, case: "naming no file" },
    { name: "create_github_issue", input: { title: "Crash on open" }, missing: null, case: "naming no file" },
  ])("$name $case", async ({ name, input, missing }) => {
    const fixed = { relativePath: "Projects/fixed.md", content };
    const { model, run } = turn([[text("Writing it. "), event(name, input), done], [event(name, fixed), text("Done."), done]]);
    await run();
    const cards = screen.proposals.map((p) => p.call);
    if (missing === null) {
      expect(model.requests).toHaveLength(1);
      expect(cards.map((c) => [c.name, c.input])).toEqual([[name, name === "create_github_issue" ? { ...input, repo: "" } : input]]);
      return;
    }
    expect(model.requests).toHaveLength(2);
    const told = model.requests[1].messages.at(-1)!.content;
    expect(told).toContain(`## Tool Error\n\nYour ${name} call`);
    expect(told).toContain(`missing its required argument "${missing}"`);
    // Only the call the model made again, with its path, reaches a card.
    expect(cards.map((c) => [c.name, c.input])).toEqual([[name, fixed]]);
    expect(screen.logs).toContainEqual({ level: "error", message: `${name} call without "${missing}" sent back to the model` });
  });
});
