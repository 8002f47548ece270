// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeServer, type FakeServer, type Route } from "../../tests/fakes/fake-http.mjs";
import { modelServerRoutes } from "../../tests/fakes/presets.mjs";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import { providerFor, type ProviderSettings } from "./providers";
import { setStreamClockForTests, streamStallMs, type ModelMessage, type StreamEvent } from "./stream";
import type { SystemBlock } from "./systemPrompt";
import { fetchUrlTool, serverWebSearchTool } from "./tools";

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
    expect(server.requests).toHaveLength(1);
    const request = server.requests[0];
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
  ])("reports an in-stream error ($text) and still ends with done", async ({ error, text }) => {
    script({
      method: "POST",
      path: "/v1/messages",
      response: { sse: { messages: { blocks: [{ text: ["Part"] }, { tool: { name: "fetch_url", json: ['{"url":"https://a.example"}'] } }], error } } },
    });
    expect(await run(settings())).toEqual([
      { type: "delta", text: "Part" },
      { type: "error", message: text },
      { type: "fetch_url", call: { id: "toolu_fake_1", name: "fetch_url", input: { url: "https://a.example" } } },
      { type: "done" },
    ]);
  });

  it("skips unreadable lines, [DONE], data without the blank and deltas for unknown slots", async () => {
    const raw = [
      "data: {not json",
      "data: [DONE]",
      'data:{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hidden"}}',
      'data: {"type":"content_block_delta","index":7,"delta":{"type":"input_json_delta","partial_json":"{}"}}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"shown"}}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lost"}}',
    ].join("\n");
    script({ method: "POST", path: "/v1/messages", response: { sse: { raw } } });
    expect(await run(settings())).toEqual([{ type: "delta", text: "shown" }, { type: "done" }]);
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

  it("reports an error payload without choices", async () => {
    script({
      method: "POST",
      path: "/v1/chat/completions",
      response: { sse: { payloads: [{ error: { message: "model crashed" } }, { error: {} }], done: true } },
    });
    expect(await run(settings({ mode: "local" }))).toEqual([
      { type: "error", message: "model crashed" },
      { type: "error", message: "The reply was interrupted — please try again." },
      { type: "done" },
    ]);
  });
});

describe("cut and stalled replies", () => {
  it("ends with an error, not a silent drop, when the token cap cuts a tool call", async () => {
    script(
      {
        method: "POST",
        path: "/v1/messages",
        response: {
          sse: {
            messages: { blocks: [{ text: ["Saving it."] }, { tool: { name: "write_note", json: ['{"path":"Jour'] } }], stopReason: "max_tokens" },
          },
        },
      },
    );
    const events = await run(settings());
    expect(events).toEqual([
      { type: "delta", text: "Saving it." },
      {
        type: "error",
        message:
          "The reply hit its length limit (1,024 tokens) in the middle of the write_note call, so nothing was done — please ask again, for less at once.",
      },
    ]);
  });

  it("does the same for a Chat Completions stream that stops for length inside a tool call", async () => {
    const payloads = [
      { choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: "c1", function: { name: "write_note", arguments: '{"pa' } }] }, finish_reason: null }] },
      { choices: [{ index: 0, delta: {}, finish_reason: "length" }] },
    ];
    script({ method: "POST", path: "/v1/chat/completions", response: { sse: { payloads, done: true } } });
    const events = await run(settings({ mode: "local" }));
    expect(events.map((e) => e.type)).toEqual(["error"]);
    expect(events[0]).toMatchObject({ message: expect.stringContaining("the write_note call") });
  });

  it("keeps a text reply cut at the cap as it is", async () => {
    script({ method: "POST", path: "/v1/messages", response: { sse: { messages: { blocks: [{ text: ["Long"] }], stopReason: "max_tokens" } } } });
    expect(await run(settings())).toEqual([{ type: "delta", text: "Long" }, { type: "done" }]);
  });

  it("ends a call with an error event when the model sends nothing for two minutes", async () => {
    const timers: { run: () => void; ms: number; cleared: boolean }[] = [];
    setStreamClockForTests({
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
      script({ method: "POST", path: "/v1/chat/completions", response: { hang: true } });
      const events: StreamEvent[] = [];
      const call = providerFor(settings({ mode: "local" }))(hello, "sys", undefined, (e) => events.push(e));
      await vi.waitFor(() => expect(server.requests).toHaveLength(1));
      const live = timers.filter((t) => !t.cleared);
      expect(live.map((t) => t.ms)).toEqual([streamStallMs]);
      live[0].run();
      await call;
      expect(events).toEqual([{ type: "error", message: "The model sent nothing for two minutes, so the reply was stopped — please try again." }]);
      expect(timers.every((t) => t.cleared)).toBe(true);
    } finally {
      setStreamClockForTests(null);
    }
  });

  it("restarts the two minutes with every chunk of the stream", async () => {
    const armed: number[] = [];
    setStreamClockForTests({ setTimeout: (_run, ms) => armed.push(ms), clearTimeout: () => {} });
    try {
      script({ method: "POST", path: "/v1/messages", response: { sse: { messages: { blocks: [{ text: ["a", "b"] }] }, chunkSize: 40 } } });
      const events = await run(settings());
      expect(events.at(-1)).toEqual({ type: "done" });
      // Once before the answer, once for the headers, then once per chunk.
      expect(armed.length).toBeGreaterThan(4);
    } finally {
      setStreamClockForTests(null);
    }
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
