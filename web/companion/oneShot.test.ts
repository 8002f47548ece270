// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeServer, type FakeServer } from "../../tests/fakes/fake-http.mjs";
import { localModelRoutes, modelServerRoutes } from "../../tests/fakes/presets.mjs";
import { modelClassFor } from "../account/modelClass";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import { compactionPrompt, streamGreeting, summarizeConversation, type OneShotSettings } from "./oneShot";
import { setRememberLocalModelForTests } from "./providers";
import { personaBlocks } from "./registry";
import type { StreamEvent } from "./stream";
import { identityPrompt, timeAwarenessPrompt } from "./systemPrompt";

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

function settings(change: Partial<OneShotSettings> = {}): OneShotSettings {
  return { mode: "claude", model: "claude-haiku-4-5", apiKey: "sk-ant-key", openaiApiKey: "", localEndpoint: server.url, ...change };
}

const messagesReply = (text: string[]) => ({ method: "POST", path: "/v1/messages", response: { sse: { messages: { blocks: [{ text }] } } } });

describe("streamGreeting", () => {
  it("sends the facts under identity, time, persona, rules and support, with no tools", async () => {
    server.script([messagesReply(["Good ", "morning."])]);
    const events: StreamEvent[] = [];
    await streamGreeting(settings(), "Today is Monday, March 3.", "Orbel", (e) => events.push(e), "journal", "## How to support you");
    expect(events).toEqual([{ type: "delta", text: "Good " }, { type: "delta", text: "morning." }, { type: "done" }]);
    const body = server.requests[0].json as { system: { text: string; cache_control?: unknown }[]; messages: unknown[]; tools?: unknown };
    const texts = body.system.map((b) => b.text);
    expect(texts.slice(0, 3)).toEqual([identityPrompt, timeAwarenessPrompt, personaBlocks.journal]);
    expect(texts[3]).toMatch(/^You are Orbel\. The user just opened the app\. Write a warm, brief opening greeting — 1 to 2 sentences, max 40 words — based on the notebook context the user provides\./);
    expect(texts[3]).toContain('do not start with "Hi", "Hello" or "Hey"');
    expect(texts[4]).toBe("## How to support you");
    expect(body.system[4].cache_control).toEqual({ type: "ephemeral" });
    expect(texts[5]).toMatch(/^Today is /);
    expect(body.messages).toEqual([{ role: "user", content: "Today is Monday, March 3." }]);
    expect(body.tools).toBeUndefined();
  });

  it("reports a refused request as an error event", async () => {
    server.script([{ method: "POST", path: "/v1/messages", response: { status: 401, json: { error: { message: "invalid x-api-key" } } } }]);
    const events: StreamEvent[] = [];
    await streamGreeting(settings(), "facts", "Orbel", (e) => events.push(e));
    expect(events).toEqual([{ type: "error", message: "invalid x-api-key" }]);
  });
});

describe("summarizeConversation", () => {
  it("asks for a recap of the labelled messages and answers the trimmed reply", async () => {
    server.script([messagesReply(["  Here's where we left off.  "])]);
    const recap = await summarizeConversation(settings(), [
      { role: "assistant", content: "Ready when you are." },
      { role: "user", content: "Plan my week" },
    ]);
    expect(recap).toBe("Here's where we left off.");
    const body = server.requests[0].json as { system: unknown; messages: { content: unknown }[] };
    expect(body.system).toBe(compactionPrompt);
    expect(body.messages[0].content).toBe("Recap this conversation:\n\nCompanion: Ready when you are.\n\nUser: Plan my week");
  });

  it("fails with the route's error, or on an empty reply", async () => {
    server.script([{ method: "POST", path: "/v1/messages", response: { status: 401, json: { error: { message: "bad key" } } } }]);
    const refused = summarizeConversation(settings(), [{ role: "user", content: "x" }]);
    await expect(refused).rejects.toThrow(/^bad key$/);
    server.script([messagesReply(["   "])]);
    await expect(summarizeConversation(settings(), [{ role: "user", content: "x" }])).rejects.toThrow("Empty response from model");
  });
});

describe("one-shot jobs on a fresh local setup", () => {
  it.each([
    { job: "the opening greeting", start: (s: OneShotSettings) => streamGreeting(s, "facts", "Orbel", () => {}, "journal") },
    { job: "the recap", start: (s: OneShotSettings) => summarizeConversation(s, [{ role: "user", content: "x" }]) },
  ])("$job sends the server's first listed model, as a chat turn does, and stores it", async ({ start }) => {
    const stored: [string, string][] = [];
    setRememberLocalModelForTests((endpoint, model) => stored.push([endpoint, model]));
    try {
      server.script([
        ...localModelRoutes({ model: "fake-first:7b" }),
        { method: "POST", path: "/v1/chat/completions", response: { sse: { chat: { text: ["Morning."] } } } },
      ]);
      await start(settings({ mode: "local", model: "" }));
      const sent = server.requests.filter((r) => r.path === "/v1/chat/completions");
      expect(sent.map((r) => r.json.model)).toEqual(["fake-first:7b"]);
      expect(stored).toEqual([[server.url, "fake-first:7b"]]);
    } finally {
      setRememberLocalModelForTests(null);
    }
  });
});

describe("modelClassFor", () => {
  it.each([
    ["local", "qwen3:8b", "local"],
    ["orbelin", "claude-haiku-4-5", "orbelin:haiku"],
    ["claude", "claude-sonnet-4-6", "claude:sonnet"],
    ["claude", "claude-opus-4", "claude:opus"],
    ["claude", "claude-3-5-haiku", "claude:other"],
    ["openai", "gpt-4o-mini", "openai:gpt"],
    ["openai", "o3-mini", "openai:o"],
    ["openai", "chatgpt-4o", "openai:other"],
    ["other", "x", "unknown"],
  ])("%s %s → %s", (mode, model, cls) => {
    expect(modelClassFor(mode, model)).toBe(cls);
  });
});
