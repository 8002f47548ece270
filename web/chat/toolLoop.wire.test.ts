// @vitest-environment node
// The turn against the fake model server and the fake search service: the real model
// client, the real search client, and the requests as they go over the wire.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeServer, type FakeServer, type Route } from "../../tests/fakes/fake-http.mjs";
import { tavilyRoutes } from "../../tests/fakes/presets.mjs";
import { sseText } from "../../tests/fakes/wire.mjs";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import { toolResultsCloseMarker, toolResultsOpenMarker } from "../companion/systemPrompt";
import { localFirstByteMs, localFirstByteText, setStreamClockForTests } from "../companion/stream";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import { runTurn } from "./toolLoop";
import { setTurnServices } from "./turnServices";
import { fakeScreen, testSettings } from "./turnHarness";
import { manualClock } from "../companion/testing/manualClock";

let model: FakeServer;
let tavily: FakeServer;

beforeAll(async () => {
  model = await startFakeServer();
  tavily = await startFakeServer({ routes: tavilyRoutes() });
  setServiceEndpoints({ tavilyApiBase: tavily.url });
  setTurnServices({ trackEvent: () => {} });
});
afterAll(async () => {
  setTurnServices(null);
  resetServiceEndpoints();
  await Promise.all([model.close(), tavily.close()]);
});
beforeEach(() => {
  tavily.reset();
  model.reset();
});

const showRoute: Route = { method: "POST", path: "/api/show", response: { json: { capabilities: ["tools", "completion"] } } };
const searchReply = (queries: string[]) => ({
  sse: {
    chat: {
      text: ["Looking it up. "],
      toolCalls: queries.map((q, i) => ({ index: i, id: `call_${i}`, name: "web_search", arguments: [JSON.stringify({ query: q })] })),
    },
  },
});
const textReply = { sse: { chat: { text: ["Here you go."] } } };

async function turn(responses: object[]) {
  model.script([showRoute, { method: "POST", path: "/v1/chat/completions", responses }]);
  const screen = fakeScreen();
  const settings = testSettings({ localEndpoint: model.url, model: "fake-model", tavilyApiKey: "tvly-test", orbelHome: "" });
  await runTurn({ settings, messages: [{ role: "user", content: "weather?" }], context: "", supportBlock: "", companionId: "journal", callbacks: screen.callbacks });
  const chats = model.requests.filter((r) => r.path === "/v1/chat/completions").map((r) => r.json);
  return { screen, chats };
}

describe("requests of a turn", () => {
  it("sends the search results inside the untrusted-results markers", async () => {
    const { screen, chats } = await turn([searchReply(["weather in Oslo"]), textReply]);

    expect(tavily.requests.map((r) => r.json.query)).toEqual(["weather in Oslo"]);
    expect(screen.chips).toContainEqual({ kind: "search", label: "weather in Oslo" });
    expect(chats).toHaveLength(2);
    const sent = chats[1].messages.slice(1);
    expect(sent.map((m: { role: string }) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(sent[1].content).toBe("Looking it up.");
    const wrapped: string = sent[2].content;
    expect(wrapped.startsWith(`${toolResultsOpenMarker}\n\n## Web Search Results\n\nQuery: "weather in Oslo"`)).toBe(true);
    expect(wrapped).toContain(toolResultsCloseMarker);
    expect(screen.messages[screen.messages.length - 1].text).toBe("Looking it up. Here you go.");
  });

  it("makes exactly eight searches of ten and tells the model the rest were dropped", async () => {
    const queries = Array.from({ length: 10 }, (_, i) => `q${i}`);
    const { chats } = await turn([searchReply(queries), textReply]);
    expect(tavily.requests.filter((r) => r.path === "/search")).toHaveLength(8);
    expect(chats[1].messages[chats[1].messages.length - 1].content).toContain("## Tool Limit Reached");
  });

  it("offers no tools on the sixth and last request of a model that always calls one", async () => {
    const replies = Array.from({ length: 7 }, (_, i) => searchReply([`q${i}`]));
    const { chats } = await turn(replies);
    expect(chats).toHaveLength(6);
    expect(chats.map((c) => Array.isArray(c.tools))).toEqual([true, true, true, true, true, false]);
  });
});

// A reply that ends early, over the wire on the Messages route and the local route: what the
// turn ran (focus, the task written to the inbox) and what it showed.
describe("a turn whose reply ends early", () => {
  /** How the reply stops: its stop reason, an error in the stream, text after the calls. */
  type Stop = { reason?: string; error?: string; more?: string };
  const tools: [string, string][] = [
    ["set_focus", '{"project":"orbelin"}'],
    ["add_task", '{"text":"Call the bank"}'],
  ];
  function messagesStream(calls: [string, string][], stop: Stop): object[] {
    const out: object[] = [
      { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
      { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "On it." } },
    ];
    calls.forEach(([name, json], i) => {
      out.push({ type: "content_block_start", index: i + 1, content_block: { type: "tool_use", id: `toolu_${i}`, name, input: {} } });
      out.push({ type: "content_block_delta", index: i + 1, delta: { type: "input_json_delta", partial_json: json } });
    });
    if (stop.error) out.push({ type: "error", error: { type: "overloaded_error", message: stop.error } });
    if (stop.reason) out.push({ type: "message_delta", delta: { stop_reason: stop.reason } }, { type: "message_stop" });
    if (stop.more) out.push({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: stop.more } });
    return out;
  }
  function chatStream(calls: [string, string][], stop: Stop): object[] {
    const chunk = (delta: object, finish: string | null = null) => ({ choices: [{ index: 0, delta, finish_reason: finish }] });
    const out: object[] = [chunk({ content: "On it." })];
    calls.forEach(([name, args], i) => out.push(chunk({ tool_calls: [{ index: i, id: `c${i}`, function: { name, arguments: args } }] })));
    if (stop.error) out.push({ error: { message: stop.error } });
    if (stop.reason) out.push(chunk({}, stop.reason));
    if (stop.more) out.push(chunk({ content: stop.more }));
    return out;
  }
  const routes = [
    { route: "Messages", mode: "claude", path: "/v1/messages", build: messagesStream, cutStop: "max_tokens", limit: "its length limit (1,024 tokens)" },
    { route: "local", mode: "local", path: "/v1/chat/completions", build: chatStream, cutStop: "length", limit: "the model's length limit" },
  ] as const;

  beforeAll(() => setServiceEndpoints({ anthropicApiBase: model.url }));
  afterEach(() => setNotebookFs(null));

  describe.each(routes)("on the $route route", ({ mode, path, build, cutStop, limit }) => {
    it.each([
      {
        name: "complete calls then a cut call: the complete ones run, the text stays and the error goes below it",
        stop: { reason: cutStop },
        cut: true,
        shown: `On it.\n\nError: The reply hit ${limit} in the middle of the write_note call, so that call didn't run — please ask again, for less at once.`,
      },
      { name: "complete calls then the length stop with no cut call: the calls run, the reply stands", stop: { reason: cutStop }, cut: false, shown: "On it." },
      { name: "an error then a cut: the complete calls run and the one error shows", stop: { error: "Overloaded", reason: cutStop }, cut: true, shown: "On it.\n\nError: Overloaded" },
    ])("$name", async ({ stop, cut, shown }) => {
      const fs = new MemoryFs({ "/n/Journal/a.md": "# A\n" });
      setNotebookFs(fs);
      const calls: [string, string][] = cut ? [...tools, ["write_note", '{"path":"Jour']] : tools;
      model.script([showRoute, { method: "POST", path, response: { sse: { payloads: build(calls, stop), done: mode === "local" } } }]);
      const screen = fakeScreen();
      const settings = testSettings({ mode, apiKey: "sk-ant-test", localEndpoint: model.url, model: mode === "local" ? "fake-model" : "claude-haiku-4-5" });
      await runTurn({ settings, messages: [{ role: "user", content: "plan it" }], context: "", supportBlock: "", companionId: "journal", callbacks: screen.callbacks });

      expect(model.requests.filter((r) => r.path === path)).toHaveLength(1);
      expect(screen.focus).toEqual([{ project: "orbelin" }]);
      expect(await fs.readTextFile("/n/Journal/inbox.md")).toContain("- [ ] Call the bank ^");
      expect(screen.messages.at(-1)).toMatchObject({ role: "companion", text: shown });
      expect(screen.messages.at(-1)?.streaming).toBeFalsy();
      expect(screen.busy).toBe(false);
    });
  });

  const interrupted = "Error: The reply was interrupted — please try again.";
  const stalled = "Error: The model sent nothing for two minutes, so the reply was stopped — please try again.";

  describe.each(routes)("a reply that stops before its end marker, on the $route route", ({ mode, path, build }) => {
    const half: [string, string] = ["add_task", '{"text":"Pay the r'];
    const settings = () =>
      testSettings({ mode, apiKey: "sk-ant-test", localEndpoint: model.url, model: mode === "local" ? "fake-model" : "claude-haiku-4-5" });
    const body = (payloads: object[]) => sseText(payloads, { eventNames: mode === "claude" });

    async function expectRanAndShown(fs: MemoryFs, screen: ReturnType<typeof fakeScreen>, shown: string) {
      expect(screen.focus).toEqual([{ project: "orbelin" }]);
      const inbox = await fs.readTextFile("/n/Journal/inbox.md");
      expect(inbox).toContain("- [ ] Call the bank ^");
      expect(inbox).not.toContain("Pay the r");
      expect(screen.messages.at(-1)).toEqual({ role: "companion", text: shown });
      expect(screen.busy).toBe(false);
    }

    it.each([
      { name: "the body ends", response: {} },
      { name: "the connection closes inside the chunked body", response: { abortAfterBody: true } },
      { name: "the connection is reset", response: { resetAfterBody: true } },
    ])("$name after two calls and half a third: both calls run, the text stays with the interrupted error below", async ({ response }) => {
      const fs = new MemoryFs({ "/n/Journal/a.md": "# A\n" });
      setNotebookFs(fs);
      model.script([showRoute, { method: "POST", path, response: { sse: { raw: body(build([...tools, half], {})) }, ...response } }]);
      const screen = fakeScreen();
      await runTurn({ settings: settings(), messages: [{ role: "user", content: "plan it" }], context: "", supportBlock: "", companionId: "journal", callbacks: screen.callbacks });
      await expectRanAndShown(fs, screen, `On it.\n\n${interrupted}`);
    });

    it("nothing more after two calls: both calls run, the text stays with the stall error below", async () => {
      const clock = manualClock();
      try {
        const fs = new MemoryFs({ "/n/Journal/a.md": "# A\n" });
        setNotebookFs(fs);
        // The body ends right after its last text, so once that text shows the whole body was read.
        const raw = body(build(tools, { more: " Still here." })).replace(/\n$/, "");
        model.script([showRoute, { method: "POST", path, response: { sse: { raw }, hangAfterBody: true } }]);
        const screen = fakeScreen();
        const turnDone = runTurn({ settings: settings(), messages: [{ role: "user", content: "plan it" }], context: "", supportBlock: "", companionId: "journal", callbacks: screen.callbacks });
        await vi.waitFor(() => expect(screen.messages.at(-1)?.text).toBe("On it. Still here."), { timeout: 10_000 });
        clock.advance(120_000);
        await turnDone;
        await expectRanAndShown(fs, screen, `On it. Still here.\n\n${stalled}`);
      } finally {
        setStreamClockForTests(null);
      }
    });
  });

  it("a router's mid-stream error beside a choice that finishes with error: the call runs, the text stays, the error shows and the turn is not complete", async () => {
    const fs = new MemoryFs({ "/n/Journal/a.md": "# A\n" });
    setNotebookFs(fs);
    const chunk = (delta: object, finish: string | null = null, extra: object = {}) => ({ id: "gen-1", object: "chat.completion.chunk", ...extra, choices: [{ index: 0, delta, finish_reason: finish }] });
    const raw = sseText([
      chunk({ role: "assistant", content: "Half an answer." }),
      chunk({ tool_calls: [{ index: 0, id: "c0", type: "function", function: { name: "add_task", arguments: '{"text":"Call the bank"}' } }] }),
      chunk({ content: "" }, "error", { error: { code: 502, message: "Provider disconnected unexpectedly" } }),
    ]);
    model.script([showRoute, { method: "POST", path: "/v1/chat/completions", response: { sse: { raw } } }]);
    const screen = fakeScreen();
    const settings = testSettings({ localEndpoint: model.url, model: "fake-model" });
    await runTurn({ settings, messages: [{ role: "user", content: "plan it" }], context: "", supportBlock: "", companionId: "journal", callbacks: screen.callbacks });
    expect(await fs.readTextFile("/n/Journal/inbox.md")).toContain("- [ ] Call the bank ^");
    expect(screen.messages.at(-1)).toEqual({ role: "companion", text: "Half an answer.\n\nError: Provider disconnected unexpectedly" });
    expect(screen.logs.map((l) => l.message)).not.toContain("Turn complete");
    expect(screen.logs).toContainEqual({ level: "error", message: "Provider disconnected unexpectedly" });
  });

  it("shows the local first-byte text when a local model never starts its reply", async () => {
    const timers: { run: () => void; ms: number; cleared: boolean }[] = [];
    setStreamClockForTests({
      now: () => 0,
      setTimeout: (run, ms) => {
        const timer = { run, ms, cleared: false };
        timers.push(timer);
        return timer;
      },
      clearTimeout: (timer) => {
        (timer as { cleared: boolean }).cleared = true;
      },
    });
    try {
      model.script([showRoute, { method: "POST", path: "/v1/chat/completions", response: { hang: true } }]);
      const screen = fakeScreen();
      const settings = testSettings({ localEndpoint: model.url, model: "fake-model" });
      const turnDone = runTurn({ settings, messages: [{ role: "user", content: "hi" }], context: "", supportBlock: "", companionId: "journal", callbacks: screen.callbacks });
      await vi.waitFor(() => expect(timers.filter((t) => !t.cleared).map((t) => t.ms)).toEqual([localFirstByteMs]), { timeout: 10_000 });
      timers.find((t) => !t.cleared)!.run();
      await turnDone;
      expect(screen.messages.at(-1)).toEqual({ role: "companion", text: `Error: ${localFirstByteText}` });
    } finally {
      setStreamClockForTests(null);
    }
  });
});
