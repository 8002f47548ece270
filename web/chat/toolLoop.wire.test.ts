// @vitest-environment node
// The turn against the fake model server and the fake search service: the real model
// client, the real search client, and the requests as they go over the wire.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeServer, type FakeServer, type Route } from "../../tests/fakes/fake-http.mjs";
import { tavilyRoutes } from "../../tests/fakes/presets.mjs";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import { toolResultsCloseMarker, toolResultsOpenMarker } from "../companion/systemPrompt";
import { runTurn } from "./toolLoop";
import { setTurnServices } from "./turnServices";
import { fakeScreen, testSettings } from "./turnHarness";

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
