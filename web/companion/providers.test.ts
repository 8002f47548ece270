// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeServer, type FakeServer, type Route } from "../../tests/fakes/fake-http.mjs";
import { modelServerRoutes } from "../../tests/fakes/presets.mjs";
import { chatPayloads, messagesPayloads, sseText } from "../../tests/fakes/wire.mjs";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import { providerFor, type ProviderSettings } from "./providers";
import {
  localFirstByteMs,
  localFirstByteText,
  setStreamClockForTests,
  streamStallMs,
  unsendableRequestText,
  type ModelMessage,
  type StreamEvent,
} from "./stream";
import type { SystemBlock } from "./systemPrompt";
import { fetchUrlTool, serverWebSearchTool } from "./tools";
import { manualClock } from "./testing/manualClock";

let server: FakeServer;

beforeAll(async () => {
  server = await startFakeServer({ routes: modelServerRoutes() });
  setServiceEndpoints({ cloudApiBase: server.url, anthropicApiBase: server.url, openAiApiBase: server.url });
});
afterAll(async () => {
  resetServiceEndpoints();
  await server.close();
});
beforeEach(() => server.reset());

function settings(change: Partial<ProviderSettings> = {}): ProviderSettings {
  return {
    mode: "claude",
    model: "claude-haiku-4-5",
    apiKey: "sk-ant-key",
    openaiApiKey: "sk-openai-key",
    localEndpoint: server.url,
    deviceToken: "device-token-1",
    ...change,
  };
}

const hello: ModelMessage[] = [{ role: "user", content: "Hello" }];
const blocks: SystemBlock[] = [
  { type: "text", text: "stable", cache_control: { type: "ephemeral" } },
  { type: "text", text: "today" },
];

async function run(
  s: ProviderSettings,
  options: { messages?: ModelMessage[]; tools?: unknown[]; signal?: AbortSignal; onEvent?: (e: StreamEvent) => void } = {},
): Promise<StreamEvent[]> {
  const events: StreamEvent[] = [];
  await providerFor(s)(options.messages ?? hello, blocks, (options.tools ?? []) as never, (e) => {
    events.push(e);
    options.onEvent?.(e);
  }, options.signal);
  return events;
}

function script(...routes: Route[]) {
  server.script([...routes, ...modelServerRoutes()]);
}

describe("the four routes", () => {
  const tools = [fetchUrlTool(), serverWebSearchTool];

  it.each([
    {
      mode: "orbelin",
      model: "claude-sonnet-4-6",
      path: "/ai/v1/messages",
      sentModel: "claude-haiku-4-5",
      headers: { "content-type": "application/json", authorization: "Bearer device-token-1" },
    },
    {
      mode: "claude",
      model: "claude-haiku-4-5",
      path: "/v1/messages",
      sentModel: "claude-haiku-4-5",
      headers: {
        "content-type": "application/json",
        "x-api-key": "sk-ant-key",
        "anthropic-version": "2023-06-01",
        "anthropic-dangerous-direct-browser-access": "true",
      },
    },
    {
      mode: "openai",
      model: "",
      path: "/v1/chat/completions",
      sentModel: "gpt-4o-mini",
      headers: { "content-type": "application/json", authorization: "Bearer sk-openai-key" },
    },
    { mode: "local", model: "", path: "/v1/chat/completions", sentModel: "default", headers: { "content-type": "application/json" } },
    { mode: "local", model: "qwen3:8b", path: "/v1/chat/completions", sentModel: "qwen3:8b", headers: {} },
  ])("mode $mode sends $sentModel to $path", async ({ mode, model, path, sentModel, headers }) => {
    const events = await run(settings({ mode: mode as ProviderSettings["mode"], model }), { tools });
    expect(events.at(-1)).toEqual({ type: "done" });
    // Without a model the local route first asks the server for its list (which is empty here).
    const posts = server.requests.filter((r) => r.method === "POST");
    expect(posts).toHaveLength(1);
    const request = posts[0];
    expect(request.method).toBe("POST");
    expect(request.path).toBe(path);
    expect(request.headers).toMatchObject(headers);
    if (mode === "local") {
      expect(request.headers.authorization).toBeUndefined();
      expect(request.headers["x-api-key"]).toBeUndefined();
    }
    expect(request.json.model).toBe(sentModel);
    if (path.endsWith("messages")) {
      expect(Object.keys(request.json)).toEqual(["model", "max_tokens", "system", "stream", "tools", "tool_choice", "messages"]);
      expect(request.json).toMatchObject({ max_tokens: 1024, stream: true, system: blocks, tool_choice: { type: "auto" } });
      expect(request.json.tools).toEqual(tools);
      expect(request.json.messages).toEqual([{ role: "user", content: "Hello" }]);
    } else {
      expect(Object.keys(request.json)).toEqual(["model", "stream", "messages", "tools"]);
      expect(request.json.messages).toEqual([
        { role: "system", content: "stable\n\ntoday" },
        { role: "user", content: "Hello" },
      ]);
      // The server-run search tool is left out of this format.
      expect(request.json.tools).toEqual([
        {
          type: "function",
          function: { name: "fetch_url", description: fetchUrlTool().description, parameters: fetchUrlTool().input_schema },
        },
      ]);
    }
  });

  it("joins a local address typed with trailing slashes with one slash", async () => {
    const events = await run(settings({ mode: "local", localEndpoint: ` ${server.url}// ` }));
    expect(server.requests.map((r) => r.path)).toEqual(["/v1/chat/completions"]);
    expect(events.at(-1)).toEqual({ type: "done" });
  });

  it("sends no tools field without tools", async () => {
    await run(settings({ mode: "claude" }));
    await run(settings({ mode: "openai" }));
    expect(Object.keys(server.requests[0].json)).toEqual(["model", "max_tokens", "system", "stream", "messages"]);
    expect(Object.keys(server.requests[1].json)).toEqual(["model", "stream", "messages"]);
  });

  it("sends a short Anthropic key as no key", async () => {
    await run(settings({ apiKey: "abc" }));
    expect(server.requests[0].headers["x-api-key"]).toBe("");
  });

  it("puts sendable pictures into both formats and leaves others out", async () => {
    const png = { dataUrl: "data:image/png;base64,iVBORw0KGgo=", mediaType: "image/png" };
    const messages: ModelMessage[] = [
      { role: "user", content: "What is this?", attachment: png },
      { role: "assistant", content: "A picture." },
      { role: "user", content: "", attachment: png },
      { role: "user", content: "bitmap", attachment: { dataUrl: "data:image/bmp;base64,Qk0=", mediaType: "image/bmp" } },
    ];
    await run(settings({ mode: "claude" }), { messages });
    await run(settings({ mode: "local" }), { messages });
    const image = { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0KGgo=" } };
    expect(server.requests[0].json.messages).toEqual([
      { role: "user", content: [image, { type: "text", text: "What is this?" }] },
      { role: "assistant", content: "A picture." },
      { role: "user", content: [image] },
      { role: "user", content: "bitmap" },
    ]);
    const imageUrl = { type: "image_url", image_url: { url: png.dataUrl } };
    expect(server.requests[1].json.messages.slice(1)).toEqual([
      { role: "user", content: [imageUrl, { type: "text", text: "What is this?" }] },
      { role: "assistant", content: "A picture." },
      { role: "user", content: [imageUrl] },
      { role: "user", content: "bitmap" },
    ]);
  });
});

describe("failure statuses", () => {
  it.each([
    { mode: "orbelin", path: "/ai/v1/messages", status: 502, body: "<html>Bad gateway</html>", text: "Orbelin Cloud error 502" },
    { mode: "claude", path: "/v1/messages", status: 500, body: "<html>oops</html>", text: "API error 500" },
    { mode: "local", path: "/v1/chat/completions", status: 503, body: "", text: "Local endpoint error 503" },
    { mode: "openai", path: "/v1/chat/completions", status: 429, body: '{"error":{"type":"rate_limit"}}', text: "OpenAI API error 429" },
    {
      mode: "claude",
      path: "/v1/messages",
      status: 401,
      body: '{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}',
      text: "invalid x-api-key",
    },
    { mode: "orbelin", path: "/ai/v1/messages", status: 403, body: '{"error":{"message":"Device not linked"}}', text: "Device not linked" },
  ])("$mode $status gives one error: $text", async ({ mode, path, status, body, text }) => {
    script({ method: "POST", path, response: { status, body, headers: { "Content-Type": "text/html" } } });
    const events = await run(settings({ mode: mode as ProviderSettings["mode"] }));
    expect(events).toEqual([{ type: "error", message: text }]);
  });
});

describe("Messages stream", () => {
  it("yields the deltas, then each named tool, then the other calls together, then done", async () => {
    script({
      method: "POST",
      path: "/v1/messages",
      response: {
        sse: {
          messages: {
            blocks: [
              { text: ["Let me ", "look."] },
              { tool: { id: "toolu_1", name: "set_focus", json: ['{"proj', 'ect":"orbelin"}'] } },
              { tool: { id: "toolu_2", name: "add_task", json: ['{"text":', '"Call the bank"}'] } },
              { tool: { id: "toolu_3", name: "web_search" } },
              { tool: { id: "toolu_4", name: "create_note", json: ['{"relativePath":"Journal/x.md",'] } },
              { tool: { id: "toolu_5", name: "reopen_task", json: ["null"] } },
            ],
          },
          splitAt: [40, 333, 334, 700],
        },
      },
    });
    const events = await run(settings());
    expect(events).toEqual([
      { type: "delta", text: "Let me " },
      { type: "delta", text: "look." },
      { type: "focus", call: { id: "toolu_1", name: "set_focus", input: { project: "orbelin" } } },
      { type: "search", call: { id: "toolu_3", name: "web_search", input: {} } },
      { type: "tool_calls", calls: [{ id: "toolu_2", name: "add_task", input: { text: "Call the bank" } }] },
      { type: "done" },
    ]);
  });

  it.each([
    { error: { type: "overloaded_error", message: "Overloaded" }, text: "Overloaded" },
    { error: { type: "overloaded_error" }, text: "The reply was interrupted — please try again." },
  ])("reports an in-stream error ($text) once, after the complete calls, and no done", async ({ error, text }) => {
    script({
      method: "POST",
      path: "/v1/messages",
      response: { sse: { messages: { blocks: [{ text: ["Part"] }, { tool: { name: "fetch_url", json: ['{"url":"https://a.example"}'] } }], error } } },
    });
    expect(await run(settings())).toEqual([
      { type: "delta", text: "Part" },
      { type: "fetch_url", call: { id: "toolu_fake_1", name: "fetch_url", input: { url: "https://a.example" } } },
      { type: "error", message: text },
    ]);
  });

  it("skips unreadable lines, [DONE] and deltas for unknown slots, and reads nothing after message_stop", async () => {
    const raw = [
      "data: {not json",
      "data: [DONE]",
      'data:{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"no blank"}}',
      'data: {"type":"content_block_delta","index":7,"delta":{"type":"input_json_delta","partial_json":"{}"}}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"shown"}}',
      'data: {"type":"message_stop"}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"after the end"}}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lost"}}',
    ].join("\n");
    script({ method: "POST", path: "/v1/messages", response: { sse: { raw } } });
    expect(await run(settings())).toEqual([{ type: "delta", text: "no blank" }, { type: "delta", text: "shown" }, { type: "done" }]);
  });
});

describe("Chat Completions stream", () => {
  it("joins a tool name sent in pieces and reads CRLF lines split at arbitrary bytes", async () => {
    script({
      method: "POST",
      path: "/v1/chat/completions",
      response: {
        sse: {
          chat: {
            text: ["Searching ", "now — ü"],
            toolCalls: [{ id: "call_1", name: ["web_", "search"], arguments: ['{"query":', '"weather"}'] }],
          },
          crlf: true,
          splitAt: [3, 100, 101, 250, 251, 252, 600],
        },
      },
    });
    const events = await run(settings({ mode: "openai" }));
    expect(events).toEqual([
      { type: "delta", text: "Searching " },
      { type: "delta", text: "now — ü" },
      { type: "search", call: { id: "call_1", name: "web_search", input: { query: "weather" } } },
      { type: "done" },
    ]);
  });

  it("puts pieces without index into slot 0, drops nameless slots and gives missing ids a UUID", async () => {
    script({
      method: "POST",
      path: "/v1/chat/completions",
      response: {
        sse: {
          chat: {
            toolCalls: [
              { name: ["add_", "task"], arguments: ['{"text":"a"}'], omitIndex: true },
              { index: 3, name: "", arguments: ["{}"] },
              { index: 2, id: "call_9", name: "create_note", arguments: ['{"relativePath":"x.md"}'] },
            ],
          },
        },
      },
    });
    const events = await run(settings({ mode: "local" }));
    expect(events).toHaveLength(2);
    const calls = (events[0] as { type: "tool_calls"; calls: { id: string; name: string; input: unknown }[] }).calls;
    expect(events[0].type).toBe("tool_calls");
    expect(calls.map((c) => [c.name, c.input])).toEqual([
      ["add_task", { text: "a" }],
      ["create_note", { relativePath: "x.md" }],
    ]);
    expect(calls[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(calls[1].id).toBe("call_9");
    expect(events[1]).toEqual({ type: "done" });
  });

  it("reports the first error payload without choices, once and without done", async () => {
    script({
      method: "POST",
      path: "/v1/chat/completions",
      response: { sse: { payloads: [{ error: { message: "model crashed" } }, { error: {} }], done: true } },
    });
    expect(await run(settings({ mode: "local" }))).toEqual([{ type: "error", message: "model crashed" }]);
  });
});

// Replies that end early, over the Messages route (the Anthropic API) and the two Chat
// Completions routes (OpenAI, local). Each case lists the events in order.
const focusCall = { name: "set_focus", input: { project: "orbelin" } };
const taskCall = { name: "add_task", input: { text: "Call the bank" } };

/** A Messages stream as raw payloads: text, then tool blocks given as [name, json], then the stop. */
function messagesStream(tools: [string, string][], stop: { reason?: string; error?: string } = {}): object[] {
  const out: object[] = [
    { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", content: [] } },
    { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
    { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "On it." } },
    { type: "content_block_stop", index: 0 },
  ];
  tools.forEach(([name, json], i) => {
    out.push({ type: "content_block_start", index: i + 1, content_block: { type: "tool_use", id: `toolu_${i + 1}`, name, input: {} } });
    out.push({ type: "content_block_delta", index: i + 1, delta: { type: "input_json_delta", partial_json: json } });
  });
  if (stop.error) out.push({ type: "error", error: { type: "overloaded_error", message: stop.error } });
  if (stop.reason) out.push({ type: "message_delta", delta: { stop_reason: stop.reason } }, { type: "message_stop" });
  return out;
}

/** A Chat Completions stream: text, tool calls given as [name, arguments], then the stop. */
function chatStream(tools: [string, string][], stop: { reason?: string; error?: string } = {}): object[] {
  const chunk = (delta: object, finish: string | null = null) => ({ choices: [{ index: 0, delta, finish_reason: finish }] });
  const out: object[] = [chunk({ role: "assistant", content: "On it." })];
  tools.forEach(([name, args], i) => {
    out.push(chunk({ tool_calls: [{ index: i, id: `call_${i + 1}`, type: "function", function: { name, arguments: args } }] }));
  });
  if (stop.error) out.push({ error: { message: stop.error } });
  if (stop.reason) out.push(chunk({}, stop.reason));
  return out;
}

const routes = [
  { route: "Messages", mode: "claude", path: "/v1/messages", build: messagesStream, cutStop: "max_tokens", id: "toolu" },
  { route: "OpenAI", mode: "openai", path: "/v1/chat/completions", build: chatStream, cutStop: "length", id: "call" },
  { route: "local", mode: "local", path: "/v1/chat/completions", build: chatStream, cutStop: "length", id: "call" },
] as const;

describe.each(routes)("a reply that ends early on the $route route", ({ mode, path, build, cutStop, id }) => {
  const complete: [string, string][] = [
    ["set_focus", '{"project":"orbelin"}'],
    ["add_task", '{"text":"Call the bank"}'],
  ];
  const cutText = (name: string) =>
    mode === "claude"
      ? `The reply hit its length limit (1,024 tokens) in the middle of the ${name} call, so that call didn't run — please ask again, for less at once.`
      : `The reply hit the model's length limit in the middle of the ${name} call, so that call didn't run — please ask again, for less at once.`;
  const focus = { type: "focus", call: { id: `${id}_1`, ...focusCall } };
  const tasks = { type: "tool_calls", calls: [{ id: `${id}_2`, ...taskCall }] };

  it.each([
    {
      name: "complete calls then a cut call: the complete ones, then the cut one's error",
      payloads: build([...complete, ["write_note", '{"path":"Jour']], { reason: cutStop }),
      events: [focus, tasks, { type: "error", message: cutText("write_note") }],
    },
    {
      name: "complete calls then the length stop with no cut call: the calls, then done",
      payloads: build(complete, { reason: cutStop }),
      events: [focus, tasks, { type: "done" }],
    },
    {
      name: "a cut call whose arguments never came counts as cut",
      payloads: build([...complete, ["write_note", ""]], { reason: cutStop }),
      events: [focus, tasks, { type: "error", message: cutText("write_note") }],
    },
    {
      name: "an error then a cut: the complete calls, then the one error",
      payloads: build([...complete, ["write_note", '{"pa']], { error: "Overloaded", reason: cutStop }),
      events: [focus, tasks, { type: "error", message: "Overloaded" }],
    },
  ])("$name", async ({ payloads, events }) => {
    script({ method: "POST", path, response: { sse: { payloads, done: mode !== "claude" } } });
    expect(await run(settings({ mode }))).toEqual([{ type: "delta", text: "On it." }, ...events]);
  });
});

describe("stalled replies", () => {
  let clock: ReturnType<typeof manualClock>;
  beforeEach(() => {
    clock = manualClock();
  });
  afterEach(() => setStreamClockForTests(null));
  const live = () => clock.live();

  const twoMinutes = "The model sent nothing for two minutes, so the reply was stopped — please try again.";
  // Two chunks, the second only after a minute: the first ends after the line with "First".
  const slowSecond = (raw: string) => ({ sse: { raw }, splitAt: [raw.indexOf("\n", raw.indexOf("First")) + 1], chunkDelayMs: 60_000 });
  const textStream = slowSecond(sseText(chatPayloads({ text: ["First", " second"] }), { done: true }));
  const messagesText = slowSecond(sseText(messagesPayloads({ blocks: [{ text: ["First", " second"] }] }), { eventNames: true }));

  it.each([
    { name: "before the first byte, locally: the long allowance", mode: "local", path: "/v1/chat/completions", response: { hang: true }, ms: localFirstByteMs, text: localFirstByteText, before: [] },
    { name: "before the first byte, hosted by OpenAI: two minutes", mode: "openai", path: "/v1/chat/completions", response: { hang: true }, ms: streamStallMs, text: twoMinutes, before: [] },
    { name: "before the first byte, on the Messages route: two minutes", mode: "claude", path: "/v1/messages", response: { hang: true }, ms: streamStallMs, text: twoMinutes, before: [] },
    { name: "mid-stream, locally: two minutes", mode: "local", path: "/v1/chat/completions", response: textStream, ms: streamStallMs, text: twoMinutes, before: ["First"] },
    { name: "mid-stream, on the Messages route: two minutes", mode: "claude", path: "/v1/messages", response: messagesText, ms: streamStallMs, text: twoMinutes, before: ["First"] },
  ])("$name", async ({ mode, path, response, ms, text, before }) => {
    script({ method: "POST", path, response });
    const events: StreamEvent[] = [];
    const call = providerFor(settings({ mode: mode as ProviderSettings["mode"] }))(hello, "sys", undefined, (e) => events.push(e));
    await vi.waitFor(() => expect(events.length).toBe(before.length), { timeout: 10_000 });
    await vi.waitFor(() => expect(server.requests).toHaveLength(1), { timeout: 10_000 });
    if (before.length > 0) await vi.waitFor(() => expect(live().map((t) => t.ms)).toEqual([streamStallMs]), { timeout: 10_000 });
    expect(live().map((t) => t.ms)).toEqual([ms]);
    live()[0].run();
    await call;
    expect(events).toEqual([...before.map((t) => ({ type: "delta", text: t })), { type: "error", message: text }]);
    expect(clock.timers.every((t) => t.cleared)).toBe(true);
  });

  it("states the local allowance in its text", () => {
    expect(localFirstByteMs).toBeGreaterThanOrEqual(5 * 60_000);
    expect(localFirstByteText).toContain(`${localFirstByteMs / 60_000} minutes`);
  });

  it("restarts the two minutes with every chunk of the stream", async () => {
    script({ method: "POST", path: "/v1/messages", response: { sse: { messages: { blocks: [{ text: ["a", "b"] }] }, chunkSize: 40 } } });
    const events = await run(settings());
    expect(events.at(-1)).toEqual({ type: "done" });
    // Once before the answer, once for the headers, then once per chunk.
    expect(clock.timers.length).toBeGreaterThan(4);
  });
});

// Replies that stop before their route's end marker, or arrive in an unusual but valid
// form, over the Messages route and the two Chat Completions routes. Each body is fed in
// several byte splittings; each case lists the events in order.
const interrupted = "The reply was interrupted — please try again.";
const stalledText = "The model sent nothing for two minutes, so the reply was stopped — please try again.";

/** Ways to cut a body into the chunks the server writes. */
function splittings(body: string): { name: string; splitAt?: number[]; chunkSize?: number }[] {
  const bytes = Buffer.from(body, "utf8");
  const lineEnds: number[] = [];
  bytes.forEach((b, i) => {
    if (b === 0x0a || b === 0x0d) lineEnds.push(i + 1);
  });
  return [{ name: "whole" }, { name: "13-byte chunks", chunkSize: 13 }, { name: "64-byte chunks", chunkSize: 64 }, { name: "after every line end", splitAt: lineEnds }];
}

/** The body of a Messages route case as text; `eventNames` as the service writes it. */
const messagesBody = (payloads: object[]) => sseText(payloads, { eventNames: true });
const chatBody = (payloads: object[], done: boolean) => sseText(payloads, { done });

describe.each(routes)("a reply that stops before its end marker, on the $route route", ({ mode, path, build, id }) => {
  const complete: [string, string][] = [
    ["set_focus", '{"project":"orbelin"}'],
    ["add_task", '{"text":"Call the bank"}'],
  ];
  const half: [string, string] = ["add_task", '{"text":"Pay the r'];
  const focus = { type: "focus", call: { id: `${id}_1`, ...focusCall } };
  const tasks = { type: "tool_calls", calls: [{ id: `${id}_2`, ...taskCall }] };
  const body = (payloads: object[]) => (mode === "claude" ? messagesBody(payloads) : chatBody(payloads, false));
  const unfinished = body(build([...complete, half]));
  const cases = [
    { delivery: "the body ends without the marker", response: {} },
    { delivery: "the connection closes inside the chunked body", response: { abortAfterBody: true } },
    { delivery: "the connection is reset after the body", response: { resetAfterBody: true } },
  ].flatMap((c) => splittings(unfinished).map((split) => ({ ...c, ...split })));

  it.each(cases)("$delivery ($name): the complete calls, then the interrupted text", async ({ response, name: _name, delivery: _d, ...split }) => {
    script({ method: "POST", path, response: { sse: { raw: unfinished }, chunkDelayMs: 1, ...split, ...response } });
    expect(await run(settings({ mode }))).toEqual([{ type: "delta", text: "On it." }, focus, tasks, { type: "error", message: interrupted }]);
  });

  // The body ends right after the line of its last text, so once that text is seen the
  // stream has been read to its end.
  const more = mode === "claude"
    ? { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: " Still here." } }
    : { choices: [{ index: 0, delta: { content: " Still here." }, finish_reason: null }] };
  const stalling = body([...build(complete), more]).replace(/\n$/, "");

  it.each(splittings(stalling))("nothing more after the complete calls ($name): the calls, then the stall text", async (split) => {
    const clock = manualClock();
    try {
      script({ method: "POST", path, response: { sse: { raw: stalling }, chunkDelayMs: 1, hangAfterBody: true, ...split } });
      const events: StreamEvent[] = [];
      const call = providerFor(settings({ mode }))(hello, "sys", undefined, (e) => events.push(e));
      await vi.waitFor(() => expect(events).toHaveLength(2), { timeout: 10_000 });
      clock.advance(streamStallMs);
      await call;
      expect(events).toEqual([{ type: "delta", text: "On it." }, { type: "delta", text: " Still here." }, focus, tasks, { type: "error", message: stalledText }]);
    } finally {
      setStreamClockForTests(null);
    }
  });

  it("a reset before any byte of the answer: the interrupted text, not the unreachable one", async () => {
    script({ method: "POST", path, response: { reset: true } });
    expect(await run(settings({ mode }))).toEqual([{ type: "error", message: interrupted }]);
  });
});

describe.each(routes)("replies in other valid forms, on the $route route", ({ mode, path, build, id }) => {
  const calls: [string, string][] = [
    ["set_focus", '{"project":"orbelin"}'],
    ["add_task", '{"text":"Call the bank"}'],
  ];
  const ending = mode === "claude" ? "end_turn" : "tool_calls";
  const whole = mode === "claude" ? messagesBody(build(calls, { reason: ending })) : chatBody(build(calls, { reason: ending }), true);
  const finished = [
    { type: "delta", text: "On it." },
    { type: "focus", call: { id: `${id}_1`, ...focusCall } },
    { type: "tool_calls", calls: [{ id: `${id}_2`, ...taskCall }] },
    { type: "done" },
  ];
  // Two whole calls with ids of their own, sent without an index or both at index 0 (the
  // Messages route: two blocks started at one index).
  const pair = (entry: (n: number) => object) =>
    mode === "claude"
      ? messagesBody([
          ...build([]),
          ...[1, 2].flatMap((n) => [
            { type: "content_block_start", index: 1, content_block: { type: "tool_use", id: `${id}_${n}`, name: "add_task", input: {} } },
            { type: "content_block_delta", index: 1, delta: { type: "input_json_delta", partial_json: `{"text":"Task ${n}"}` } },
            { type: "content_block_stop", index: 1 },
          ]),
          { type: "message_delta", delta: { stop_reason: "tool_use" } },
          { type: "message_stop" },
        ])
      : chatBody(
          [
            ...build([]),
            ...[1, 2].map((n) => ({ choices: [{ index: 0, delta: { tool_calls: [entry(n)] }, finish_reason: null }] })),
            { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] },
          ],
          true,
        );
  const call = (n: number) => ({ id: `${id}_${n}`, type: "function", function: { name: "add_task", arguments: `{"text":"Task ${n}"}` } });
  const twoTasks = [
    { type: "delta", text: "On it." },
    { type: "tool_calls", calls: [1, 2].map((n) => ({ id: `${id}_${n}`, name: "add_task", input: { text: `Task ${n}` } })) },
    { type: "done" },
  ];
  const refusal = (explanation: string | null) =>
    mode === "claude"
      ? messagesBody([
          { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", content: [] } },
          { type: "message_delta", delta: { stop_reason: "refusal", ...(explanation ? { stop_details: { type: "refusal", explanation } } : {}) } },
          { type: "message_stop" },
        ])
      : chatBody(
          [
            { choices: [{ index: 0, delta: { role: "assistant", content: "", ...(explanation ? { refusal: explanation } : {}) }, finish_reason: null }] },
            { choices: [{ index: 0, delta: {}, finish_reason: explanation ? "stop" : "refusal" }] },
          ],
          true,
        );

  const cases = [
    { form: "data lines without the space after the colon", raw: whole.replaceAll("data: ", "data:"), events: finished },
    { form: "CR line ends", raw: whole.replaceAll("\n", "\r"), events: finished },
    { form: "CR LF line ends, comments and unknown fields", raw: `: keep-alive\nid: 7\nretry: 100\n${whole}`.replaceAll("\n", "\r\n"), events: finished },
    { form: "two whole calls without an index, with ids of their own", raw: pair(call), events: twoTasks },
    { form: "two whole calls both at index 0, with ids of their own", raw: pair((n) => ({ index: 0, ...call(n) })), events: twoTasks },
    {
      form: "a refusal with the reply's own explanation",
      raw: refusal("I can't help with that request."),
      events: [{ type: "error", message: "The model declined to answer: I can't help with that request." }],
    },
    ...(mode === "claude"
      ? [{ form: "a refusal without text", raw: refusal(null), events: [{ type: "error", message: "The model declined to answer — try asking in another way." }] }]
      : []),
  ].flatMap((c) => splittings(c.raw).map((split) => ({ ...c, ...split })));

  it.each(cases)("$form ($name)", async ({ raw, events, form: _form, name: _name, ...split }) => {
    script({ method: "POST", path, response: { sse: { raw }, chunkDelayMs: 1, ...split } });
    expect(await run(settings({ mode }))).toEqual(events);
  });

  it("answer headers that arrive late leave only the rest of the first-byte allowance", async () => {
    const clock = manualClock();
    try {
      let answer: (response: object) => void = () => {};
      script({ method: "POST", path, response: () => new Promise((resolve) => (answer = resolve)) });
      const allowance = mode === "local" ? localFirstByteMs : streamStallMs;
      const text = mode === "local" ? localFirstByteText : stalledText;
      const events: StreamEvent[] = [];
      const done = providerFor(settings({ mode }))(hello, "sys", undefined, (e) => events.push(e));
      await vi.waitFor(() => expect(server.requests).toHaveLength(1), { timeout: 10_000 });
      clock.advance(allowance - 30_000);
      answer({ sse: { raw: "" }, hangAfterHeaders: true });
      // The headers re-arm the wait with what is left of the allowance.
      await vi.waitFor(() => expect(clock.timers).toHaveLength(2), { timeout: 10_000 });
      expect(clock.live().map((t) => t.due)).toEqual([allowance]);
      expect(events).toEqual([]);
      clock.advance(30_000);
      await done;
      expect(events).toEqual([{ type: "error", message: text }]);
    } finally {
      setStreamClockForTests(null);
    }
  });
});

// What may never happen, whatever the reply and however its bytes arrive: a reply without
// its end marker ending in "done", a complete call going missing, a broken call running, or
// more or less than one last event. Seeded random replies over both formats.
describe("random replies that stop anywhere", () => {
  function random(seed: number) {
    let state = seed >>> 0;
    const next = () => {
      state = (state + 0x6d2b79f5) >>> 0;
      let t = state;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    return { next, int: (n: number) => Math.floor(next() * n), pick: <T,>(items: readonly T[]) => items[Math.floor(next() * items.length)] };
  }

  const endings = ["marker", "body ends", "closed inside the body", "error in the stream", "filtered"] as const;
  // ORBELIN_STREAM_SEEDS=<n> runs n seeds per route instead of the 24 kept in CI.
  const seeds = Array.from({ length: Number(process.env.ORBELIN_STREAM_SEEDS ?? 24) }, (_, i) => 1000 + i);

  it.each(routes.flatMap((r) => seeds.map((seed) => ({ ...r, seed }))))("$route route, seed $seed", async ({ mode, path, seed }) => {
    const rnd = random(seed);
    const texts = Array.from({ length: rnd.int(3) }, (_, i) => `piece ${i} ü `);
    const tasks = Array.from({ length: rnd.int(4) }, (_, i) => `Task ${seed}-${i}`);
    const ending = rnd.pick(endings);
    const half = ending !== "marker" && rnd.next() < 0.6;
    const asParts = rnd.next() < 0.5;
    const indexing = rnd.pick(["index", "no index", "index 0"] as const);
    let payloads: object[];
    if (mode === "claude") {
      payloads = [{ type: "message_start", message: { id: "m", type: "message", role: "assistant", content: [] } }];
      payloads.push({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } });
      for (const t of texts) payloads.push({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: t } });
      const blocks = [...tasks.map((t) => JSON.stringify({ text: t })), ...(half ? ['{"text":"bro'] : [])];
      blocks.forEach((json, i) => {
        payloads.push({ type: "content_block_start", index: i + 1, content_block: { type: "tool_use", id: `toolu_${i}`, name: "add_task", input: {} } });
        const cut = rnd.int(json.length);
        for (const part of [json.slice(0, cut), json.slice(cut)]) {
          if (part !== "") payloads.push({ type: "content_block_delta", index: i + 1, delta: { type: "input_json_delta", partial_json: part } });
        }
        if (i < tasks.length) payloads.push({ type: "content_block_stop", index: i + 1 });
      });
      if (ending === "marker") payloads.push({ type: "message_delta", delta: { stop_reason: "tool_use" } }, { type: "message_stop" });
      if (ending === "error in the stream") payloads.push({ type: "error", error: { type: "overloaded_error", message: "Overloaded" } });
      if (ending === "filtered") payloads.push({ type: "message_delta", delta: { stop_reason: "refusal" } }, { type: "message_stop" });
    } else {
      const chunk = (delta: object, finish: string | null = null, extra: object = {}) => ({ ...extra, choices: [{ index: 0, delta, finish_reason: finish }] });
      // Text as a plain string or as a list of parts with thinking beside it.
      payloads = texts.map((t) => chunk({ content: asParts ? [{ type: "thinking", thinking: [{ type: "text", text: "hmm" }] }, { type: "text", text: t }] : t }));
      const calls = [...tasks.map((t) => JSON.stringify({ text: t })), ...(half ? ['{"text":"bro'] : [])];
      calls.forEach((args, i) => {
        const at = indexing === "index" ? { index: i } : indexing === "index 0" ? { index: 0 } : {};
        const cut = rnd.int(args.length);
        payloads.push(chunk({ tool_calls: [{ ...at, id: `call_${i}`, type: "function", function: { name: "add_task", arguments: args.slice(0, cut) } }] }));
        // Later pieces carry no id (or, sometimes, the same one), as servers send them.
        const again = rnd.next() < 0.3 ? { id: `call_${i}` } : {};
        if (args.slice(cut) !== "") payloads.push(chunk({ tool_calls: [{ ...at, ...again, function: { arguments: args.slice(cut) } }] }));
      });
      if (ending === "marker") payloads.push(chunk({}, "tool_calls"));
      if (ending === "error in the stream") payloads.push(chunk({ content: "" }, "error", { error: { message: "Overloaded" } }));
      if (ending === "filtered") payloads.push(chunk({}, "content_filter"));
    }
    const closed = ending === "marker" || ending === "filtered" || (ending === "error in the stream" && rnd.next() < 0.5);
    const raw = sseText(payloads, { eventNames: mode === "claude", done: mode !== "claude" && closed });
    const splitAt = Array.from({ length: rnd.int(8) }, () => 1 + rnd.int(Buffer.byteLength(raw) - 1));
    script({ method: "POST", path, response: { sse: { raw }, splitAt, chunkDelayMs: 1, ...(ending === "closed inside the body" ? { abortAfterBody: true } : {}) } });

    const events = await run(settings({ mode }));
    const last = events.at(-1);
    expect(events.filter((e) => e.type === "done" || e.type === "error")).toEqual([last]);
    const declined = mode === "claude" && texts.length === 0;
    const lastText =
      ending === "error in the stream" ? "Overloaded"
      : ending === "filtered" ? (declined ? "The model declined to answer — try asking in another way." : "The reply was stopped by the service's content filter.")
      : interrupted;
    expect(last).toEqual(ending === "marker" ? { type: "done" } : { type: "error", message: lastText });
    expect(events.filter((e) => e.type === "delta").map((e) => (e as { text: string }).text)).toEqual(texts);
    const sent = events.flatMap((e) => (e.type === "tool_calls" ? e.calls : []));
    expect(sent.map((c) => c.input)).toEqual(tasks.map((text) => ({ text })));
  });
});

describe("call contract", () => {
  it("rejects without events when nothing listens, naming the address and where to change it", async () => {
    const closed = await startFakeServer();
    const port = closed.port;
    await closed.close();
    const events: StreamEvent[] = [];
    await expect(
      providerFor(settings({ mode: "local", localEndpoint: `http://127.0.0.1:${port}` }))(hello, "sys", undefined, (e) => events.push(e)),
    ).rejects.toThrow(
      `Couldn't reach the local model server at http://127.0.0.1:${port} — check that it's running, or change the address in Settings → AI Source.`,
    );
    expect(events).toEqual([]);
  });

  it("says the hosted source is not in a build without its address, asking nothing", async () => {
    setServiceEndpoints({ cloudApiBase: "" });
    try {
      expect(await run(settings({ mode: "orbelin" }))).toEqual([
        { type: "error", message: "Orbelin Cloud isn't available in this build — choose another AI source in Settings → AI Source." },
      ]);
      expect(server.requests).toHaveLength(0);
    } finally {
      setServiceEndpoints({ cloudApiBase: server.url });
    }
  });

  it("rejects on abort mid-stream and emits nothing more", async () => {
    script({
      method: "POST",
      path: "/v1/messages",
      response: { sse: { messages: { blocks: [{ text: ["one", "two", "three"] }] }, chunkSize: 120, chunkDelayMs: 150 } },
    });
    const controller = new AbortController();
    const events: StreamEvent[] = [];
    await expect(
      run(settings(), {
        signal: controller.signal,
        onEvent: (e) => {
          events.push(e);
          if (e.type === "delta") controller.abort();
        },
      }),
    ).rejects.toMatchObject({ name: "AbortError" });
    expect(events).toEqual([{ type: "delta", text: "one" }]);
  });

  it("swallows a callback failure on a delta but rejects on one at done", async () => {
    const seen: string[] = [];
    await run(settings(), {
      onEvent: (e) => {
        seen.push(e.type);
        if (e.type === "delta") throw new Error("render failed");
      },
    });
    expect(seen).toEqual(["delta", "delta", "done"]);
    await expect(
      run(settings(), {
        onEvent: (e) => {
          if (e.type === "done") throw new Error("late failure");
        },
      }),
    ).rejects.toThrow("late failure");
  });
});

// Reply forms that real servers send, written from each format's public documentation, as
// one table over the routes: a route that cannot carry a form has no row for it. Each body
// is fed in several byte splittings; each row lists the events in order.
const filteredText = "The reply was stopped by the service's content filter.";

/** One Chat Completions chunk as OpenAI-style servers write it (`extra` beside `choices`). */
function chatChunk(delta: object, finish: string | null = null, extra: object = {}): object {
  return { id: "gen-1", object: "chat.completion.chunk", created: 1760000000, model: "served-model", ...extra, choices: [{ index: 0, delta, finish_reason: finish }] };
}
const messagesStart = { type: "message_start", message: { id: "msg_1", type: "message", role: "assistant", content: [], stop_reason: null } };
const textBlock = (index: number, parts: string[]) => [
  { type: "content_block_start", index, content_block: { type: "text", text: "" } },
  ...parts.map((text) => ({ type: "content_block_delta", index, delta: { type: "text_delta", text } })),
  { type: "content_block_stop", index },
];
const messagesEnd = (reason: string) => [{ type: "message_delta", delta: { stop_reason: reason, stop_sequence: null }, usage: { output_tokens: 9 } }, { type: "message_stop" }];

type Form = { form: string; raw: string; events: object[] };
const taskDone = (id: string) => ({ type: "tool_calls", calls: [{ id, name: "add_task", input: { text: "Call the bank" } }] });
const half = [{ type: "delta", text: "Half " }, { type: "delta", text: "an answer." }];

const chatForms: Form[] = [
  {
    // A router reports a failure mid-stream beside a choice that ends with "error", then closes.
    form: "a mid-stream error beside a choice that finishes with error",
    raw: `: ROUTER PROCESSING\n\n${sseText([
      chatChunk({ role: "assistant", content: "Half " }, null, { provider: "Upstream" }),
      chatChunk({ content: "an answer." }),
      chatChunk({ tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: "add_task", arguments: '{"text":"Call the bank"}' } }] }),
      chatChunk({ tool_calls: [{ index: 1, id: "call_2", type: "function", function: { name: "add_task", arguments: "" } }] }),
      chatChunk({ content: "" }, "error", { error: { code: 502, message: "Provider disconnected unexpectedly" } }),
    ])}`,
    events: [...half, taskDone("call_1"), { type: "error", message: "Provider disconnected unexpectedly" }],
  },
  {
    form: "content sent as a list of thinking and text parts",
    raw: sseText(
      [
        chatChunk({ role: "assistant", content: [{ type: "thinking", thinking: [{ type: "text", text: "The user asks for a capital." }] }] }),
        chatChunk({ content: [{ type: "thinking", thinking: [{ type: "text", text: " Paris." }] }, { type: "text", text: "Half " }] }),
        chatChunk({ content: [{ type: "text", text: "an answer." }] }),
        chatChunk({ content: "" }, "stop"),
      ],
      { done: true },
    ),
    events: [...half, { type: "done" }],
  },
  {
    form: "a stop by the content filter",
    raw: sseText(
      [
        chatChunk({ role: "assistant", content: "Half " }),
        chatChunk({ content: "an answer." }),
        { ...chatChunk({}, "content_filter"), prompt_filter_results: [] },
      ],
      { done: true },
    ),
    events: [...half, { type: "error", message: filteredText }],
  },
];

const messagesForms: Form[] = [
  {
    form: "a mid-stream error event, then the close",
    raw: sseText(
      [
        messagesStart,
        ...textBlock(0, ["Half ", "an answer."]),
        { type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "toolu_1", name: "add_task", input: {} } },
        { type: "content_block_delta", index: 1, delta: { type: "input_json_delta", partial_json: '{"text":"Call the bank"}' } },
        { type: "content_block_stop", index: 1 },
        { type: "content_block_start", index: 2, content_block: { type: "tool_use", id: "toolu_2", name: "add_task", input: {} } },
        { type: "error", error: { type: "overloaded_error", message: "Overloaded" } },
      ],
      { eventNames: true },
    ),
    events: [...half, taskDone("toolu_1"), { type: "error", message: "Overloaded" }],
  },
  {
    form: "a thinking block before the text",
    raw: sseText(
      [
        messagesStart,
        { type: "content_block_start", index: 0, content_block: { type: "thinking", thinking: "" } },
        { type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: "The user asks for a capital." } },
        { type: "content_block_delta", index: 0, delta: { type: "signature_delta", signature: "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds" } },
        { type: "content_block_stop", index: 0 },
        ...textBlock(1, ["Half ", "an answer."]),
        ...messagesEnd("end_turn"),
      ],
      { eventNames: true },
    ),
    events: [...half, { type: "done" }],
  },
  {
    // The service's streaming classifier ends a reply it has begun with the refusal stop.
    form: "a stop by the service's classifier after some text",
    raw: sseText([messagesStart, ...textBlock(0, ["Half ", "an answer."]), ...messagesEnd("refusal")], { eventNames: true }),
    events: [...half, { type: "error", message: filteredText }],
  },
];

describe.each([
  { route: "Messages", mode: "claude", path: "/v1/messages", forms: messagesForms },
  { route: "hosted", mode: "orbelin", path: "/ai/v1/messages", forms: messagesForms },
  { route: "OpenAI", mode: "openai", path: "/v1/chat/completions", forms: chatForms },
  { route: "local", mode: "local", path: "/v1/chat/completions", forms: chatForms },
] as const)("reply forms real servers send, on the $route route", ({ mode, path, forms }) => {
  it.each(forms.flatMap((f) => splittings(f.raw).map((split) => ({ ...f, ...split }))))("$form ($name)", async ({ raw, events, form: _f, name: _n, ...split }) => {
    script({ method: "POST", path, response: { sse: { raw }, chunkDelayMs: 1, ...split } });
    expect(await run(settings({ mode }))).toEqual(events);
  });
});

// After a request failed without an answer, one check asks whether the model's own origin
// answers at all: it follows no redirect, and a request that could never be sent is not
// called interrupted.
describe("the check after a request that got no answer", () => {
  let elsewhere: FakeServer;
  beforeAll(async () => {
    elsewhere = await startFakeServer({ routes: [{ path: "*", response: { status: 200, body: "other host" } }] });
  });
  afterAll(() => elsewhere.close());
  beforeEach(() => elsewhere.reset());

  it.each([
    { mode: "claude", path: "/v1/messages" },
    { mode: "openai", path: "/v1/chat/completions" },
    { mode: "local", path: "/v1/chat/completions", endpoint: "/proxy/local" },
  ] as const)("$mode: asks only the origin, follows no redirect, and calls the dropped request interrupted", async ({ mode, path, endpoint }) => {
    const full = endpoint ? `${endpoint}${path}` : path;
    script({ method: "POST", path: full, response: { reset: true } }, { method: "GET", path: "/", response: { redirect: `${elsewhere.url}/` } });
    const events = await run(settings({ mode, localEndpoint: `${server.url}${endpoint ?? ""}` }));
    expect(events).toEqual([{ type: "error", message: interrupted }]);
    expect(server.requests.filter((r) => r.method === "GET").map((r) => r.path)).toEqual(["/"]);
    expect(elsewhere.requests).toEqual([]);
  });

  it.each([
    { mode: "claude", change: { apiKey: "sk-ant-api03-Ab…" } },
    { mode: "openai", change: { openaiApiKey: "sk-proj-Ab12\ncd34" } },
    { mode: "orbelin", change: { deviceToken: "dev-token\u0000x" } },
  ] as const)("$mode: a key that cannot go into a request gives its own error, sends nothing and never shows the key", async ({ mode, change }) => {
    const events = await run(settings({ mode, ...change }));
    expect(events).toEqual([{ type: "error", message: unsendableRequestText }]);
    expect(server.requests).toEqual([]);
    const key = Object.values(change)[0];
    expect(JSON.stringify(events)).not.toContain(key.slice(-4));
  });
});

describe("a failure status whose body breaks off", () => {
  it.each([
    { mode: "claude", path: "/v1/messages", text: "API error 401" },
    { mode: "openai", path: "/v1/chat/completions", text: "OpenAI API error 401" },
    { mode: "local", path: "/v1/chat/completions", text: "Local endpoint error 401" },
  ] as const)("$mode: the route's own text for the status, never interrupted", async ({ mode, path, text }) => {
    const body = '{"error":{"type":"authentication_error","message":"Invalid API key"}}';
    script({ method: "POST", path, response: { status: 401, json: JSON.parse(body), splitAt: [20], chunkDelayMs: 1, abortAfterBody: true } });
    expect(await run(settings({ mode }))).toEqual([{ type: "error", message: text }]);
  });
});
