// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeServer, type FakeServer } from "../../tests/fakes/fake-http.mjs";
import { modelServerRoutes } from "../../tests/fakes/presets.mjs";
import { streamChatTurn, type ChatTurnSettings } from "./chatTurn";
import { setRememberLocalModelForTests } from "./providers";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import type { StreamEvent } from "./stream";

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

function settings(change: Partial<ChatTurnSettings> = {}): ChatTurnSettings {
  return {
    mode: "claude",
    model: "claude-haiku-4-5",
    apiKey: "sk-ant-key",
    openaiApiKey: "",
    localEndpoint: server.url,
    deviceToken: undefined,
    orbelHome: "",
    appleCalendarEnabled: false,
    appleRemindersEnabled: false,
    githubRepo: "",
    tavilyApiKey: "",
    ...change,
  };
}

async function turn(s: ChatTurnSettings, message: string, companion?: string, noTools = false) {
  const events: StreamEvent[] = [];
  await streamChatTurn(s, [{ role: "user", content: message }], "## Today\n\n- [ ] Call the bank", (e) => events.push(e), companion, noTools, "");
  return { events, body: server.requests.at(-1)!.json };
}

describe("streamChatTurn", () => {
  it("routes a planning turn to the planning model with the persona, custom prompt and tools", async () => {
    const s = settings({ companionConfigs: { journal: { customPrompt: "I work nights." } } });
    const { events, body } = await turn(s, "Can you help me plan the week?", "journal");
    expect(events.at(-1)).toEqual({ type: "done" });
    expect(body.model).toBe("claude-sonnet-4-6");
    const texts: string[] = body.system.map((b: { text: string }) => b.text);
    expect(texts.some((t) => t.startsWith("## Companion persona — you are Orbel"))).toBe(true);
    expect(texts.some((t) => t.includes("I work nights."))).toBe(true);
    expect(texts.at(-1)).toContain("- [ ] Call the bank");
    expect(body.system.filter((b: { cache_control?: unknown }) => b.cache_control)).toHaveLength(1);
    expect(body.tools.map((t: { name: string }) => t.name)).toEqual(["fetch_url", "read_local_file", "send_feedback"]);
  });

  it("keeps the model on a tactical turn, sends no tools when told and no persona for an unknown companion", async () => {
    const { body } = await turn(settings(), "thanks!", "no-such-companion", true);
    expect(body.model).toBe("claude-haiku-4-5");
    expect(body.tools).toBeUndefined();
    expect(body.system.some((b: { text: string }) => b.text.startsWith("## Companion persona"))).toBe(false);
  });

  it("sends no tools at all to a local model the server reports without tool support", async () => {
    server.script([
      { method: "POST", path: "/api/show", response: { json: { capabilities: ["completion"] } } },
      ...modelServerRoutes(),
    ]);
    const { body } = await turn(settings({ mode: "local", model: "llama3:8b" }), "hi");
    expect(server.requests.map((r) => r.path)).toEqual(["/api/show", "/v1/chat/completions"]);
    expect(body.model).toBe("llama3:8b");
    expect(body.tools).toBeUndefined();
  });

  it("takes the local server's first listed model when none was stored, stores it and asks the server about it", async () => {
    const stored: [string, string][] = [];
    setRememberLocalModelForTests((endpoint, model) => stored.push([endpoint, model]));
    try {
      server.script([
        { method: "GET", path: "/api/tags", response: { json: { models: [{ name: "fake-first:7b" }, { name: "fake-second:1b" }] } } },
        { method: "POST", path: "/api/show", response: { json: { capabilities: ["completion", "tools"] } } },
        ...modelServerRoutes(),
      ]);
      const { events, body } = await turn(settings({ mode: "local", model: "" }), "hi");
      expect(events.at(-1)).toEqual({ type: "done" });
      expect(body.model).toBe("fake-first:7b");
      expect(Array.isArray(body.tools)).toBe(true);
      expect(server.requests.at(-2)!.json).toEqual({ model: "fake-first:7b" });
      expect(stored).toEqual([[server.url, "fake-first:7b"]]);

      // A server that lists nothing: the turn goes out as before, nothing is stored.
      server.script(modelServerRoutes());
      stored.length = 0;
      expect((await turn(settings({ mode: "local", model: "" }), "hi")).body.model).toBe("default");
      expect(stored).toEqual([]);
    } finally {
      setRememberLocalModelForTests(null);
    }
  });
});
