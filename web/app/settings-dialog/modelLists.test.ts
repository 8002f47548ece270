// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeServer, type FakeServer } from "../../../tests/fakes/fake-http.mjs";
import { resetServiceEndpoints, setServiceEndpoints } from "../../services/endpoints";
import { fetchAnthropicModels, fetchOpenAiModels } from "./modelLists";

let server: FakeServer;

beforeAll(async () => {
  server = await startFakeServer();
  setServiceEndpoints({ anthropicApiBase: server.url, openAiApiBase: `${server.url}/` });
});
afterAll(async () => {
  resetServiceEndpoints();
  await server.close();
});
beforeEach(() => server.reset());

const models = (response: object) => server.script([{ method: "GET", path: "/v1/models", response }]);

describe("fetchAnthropicModels", () => {
  it("sends the key and version headers and keeps the service's order, labelled by display name", async () => {
    models({
      json: {
        data: [
          { id: "claude-sonnet-4-6", display_name: "Claude Sonnet 4.6" },
          { id: "", display_name: "nameless" },
          { id: "claude-haiku-4-5-20251001" },
          { display_name: "no id" },
        ],
      },
    });
    expect(await fetchAnthropicModels("sk-ant-abcd")).toEqual([
      { id: "claude-sonnet-4-6", label: "Claude Sonnet 4.6" },
      { id: "claude-haiku-4-5-20251001", label: "claude-haiku-4-5-20251001" },
    ]);
    const request = server.requests[0];
    expect(request.method).toBe("GET");
    expect(request.headers["x-api-key"]).toBe("sk-ant-abcd");
    expect(request.headers["anthropic-version"]).toBe("2023-06-01");
    expect(request.headers["anthropic-dangerous-direct-browser-access"]).toBe("true");
  });

  it.each([
    ["a refused key", { status: 401, json: { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } } }],
    ["a body that isn't JSON", { body: "<html>oops</html>" }],
    ["a dropped connection", { reset: true }],
  ])("gives an empty list for %s", async (_name, response) => {
    models(response);
    expect(await fetchAnthropicModels("sk-ant-abcd")).toEqual([]);
  });
});

describe("fetchOpenAiModels", () => {
  it("keeps the chat models sorted by id and sends the key as typed", async () => {
    const ids = ["gpt-4o", "o3-mini", "o1", "omni-moderation-latest", "dall-e-3", "text-embedding-3-small", ""];
    models({ json: { object: "list", data: ids.map((id) => ({ id, object: "model" })) } });
    expect(await fetchOpenAiModels(" sk-key")).toEqual([
      { id: "gpt-4o", label: "gpt-4o" },
      { id: "o1", label: "o1" },
      { id: "o3-mini", label: "o3-mini" },
    ]);
    expect(server.requests[0].headers.authorization).toBe("Bearer  sk-key");
  });

  it("gives an empty list for an error answer", async () => {
    models({ status: 401, json: { error: { message: "Incorrect API key provided" } } });
    expect(await fetchOpenAiModels("sk-key")).toEqual([]);
  });
});
