// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { startFakeServer, type FakeServer, type Route } from "../../tests/fakes/fake-http.mjs";
import { listLocalModels, localModelSupportsTools } from "./localModels";

const servers: FakeServer[] = [];
async function fake(routes: Route[]): Promise<FakeServer> {
  const server = await startFakeServer({ routes });
  servers.push(server);
  return server;
}
afterEach(async () => {
  await Promise.all(servers.splice(0).map((s) => s.close()));
});

describe("localModelSupportsTools", () => {
  it("asks /api/show once and keeps the server's answer", async () => {
    const server = await fake([{ method: "POST", path: "/api/show", response: { json: { capabilities: ["completion", "tools"] } } }]);
    expect(await localModelSupportsTools(server.url, "llama3.1:8b")).toBe(true);
    expect(await localModelSupportsTools(server.url, "llama3.1:8b")).toBe(true);
    expect(server.requests).toHaveLength(1);
    expect(server.requests[0].headers["content-type"]).toBe("application/json");
    expect(server.requests[0].json).toEqual({ model: "llama3.1:8b" });
  });

  it("falls back to the known tool models on a failure and asks again next time", async () => {
    const server = await fake([{ method: "POST", path: "/api/show", response: { status: 500, json: { error: "boom" } } }]);
    expect(await localModelSupportsTools(server.url, "qwen3:8b")).toBe(true);
    expect(await localModelSupportsTools(server.url, "llama3:8b")).toBe(false);
    expect(await localModelSupportsTools(server.url, "qwen3:8b")).toBe(true);
    expect(server.requests).toHaveLength(3);
  });

  it("treats a body without capabilities, or a server that does not answer in time, as unknown", async () => {
    const server = await fake([
      { method: "POST", path: "/api/show", responses: [{ json: { details: {} } }, { hang: true }] },
    ]);
    expect(await localModelSupportsTools(server.url, "gpt-oss:20b")).toBe(true);
    // A server that never answers is given up on (the test would time out otherwise).
    expect(await localModelSupportsTools(server.url, "mistral")).toBe(false);
  });

  it("asks a server typed with a trailing slash at its own path", async () => {
    const server = await fake([{ method: "POST", path: "/api/show", response: { json: { capabilities: ["tools"] } } }]);
    expect(await localModelSupportsTools(`${server.url}/`, "phi4")).toBe(true);
    expect(server.requests.map((r) => r.path)).toEqual(["/api/show"]);
  });

  it("answers false for an empty endpoint or model without asking", async () => {
    const server = await fake([]);
    expect(await localModelSupportsTools(server.url, "")).toBe(false);
    expect(await localModelSupportsTools("", "qwen3:8b")).toBe(false);
    expect(server.requests).toHaveLength(0);
  });
});

describe("listLocalModels", () => {
  it.each<{ name: string; routes: Route[]; models: string[] }>([
    {
      name: "the Ollama listing wins",
      routes: [
        { path: "/api/tags", response: { json: { models: [{ name: "qwen3:8b" }, { name: "" }, { name: "llama3:8b" }] } } },
        { path: "/v1/models", response: { json: { data: [{ id: "other" }] } } },
      ],
      models: ["qwen3:8b", "llama3:8b"],
    },
    {
      name: "an empty Ollama listing falls through to /v1/models",
      routes: [
        { path: "/api/tags", response: { json: { models: [] } } },
        { path: "/v1/models", response: { json: { data: [{ id: "mlx-a" }, { id: "mlx-b" }] } } },
      ],
      models: ["mlx-a", "mlx-b"],
    },
    {
      name: "an error status is still read as a listing",
      routes: [{ path: "/api/tags", response: { status: 500, json: { models: [{ name: "m" }] } } }],
      models: ["m"],
    },
    {
      name: "unreadable answers give nothing",
      routes: [
        { path: "/api/tags", response: { body: "<html>" } },
        { path: "/v1/models", response: { body: "nope" } },
      ],
      models: [],
    },
  ])("$name", async ({ routes, models }) => {
    const server = await fake(routes);
    expect(await listLocalModels(server.url)).toEqual(models);
  });

  it("gives nothing when no server listens", async () => {
    const server = await fake([]);
    const url = server.url;
    await server.close();
    servers.length = 0;
    expect(await listLocalModels(url)).toEqual([]);
  });
});
