import { renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { startFakeServer, type FakeServer } from "../../tests/fakes/fake-http.mjs";
import { useLocalModels, useLocalToolSupport, type LocalServerDefault } from "./localModels";

const servers: FakeServer[] = [];
async function listing(models: string[]): Promise<FakeServer> {
  const server = await startFakeServer({
    routes: [
      { method: "GET", path: "/api/tags", response: { json: { models: models.map((name) => ({ name })) } } },
      { method: "GET", path: "/v1/models", response: { json: { data: [] } } },
      { method: "POST", path: "/api/show", response: { json: { capabilities: ["tools"] } } },
    ],
  });
  servers.push(server);
  return server;
}
afterEach(async () => {
  await Promise.all(servers.splice(0).map((s) => s.close()));
});

function defaultsOf(ollama: FakeServer, omlx: FakeServer): LocalServerDefault[] {
  return [
    { label: "Ollama", baseUrl: ollama.url },
    { label: "oMLX", baseUrl: omlx.url },
  ];
}

describe("useLocalModels", () => {
  it("switches to the other default server when the configured one lists nothing", async () => {
    const ollama = await listing(["qwen3:8b", "llama3:8b"]);
    const omlx = await listing([]);
    const replace = vi.fn();
    const { result } = renderHook(() => useLocalModels(true, omlx.url, replace, defaultsOf(ollama, omlx)));
    await waitFor(() => expect(result.current.models).toEqual(["qwen3:8b", "llama3:8b"]));
    expect(result.current.checking).toBe(false);
    expect(replace).toHaveBeenCalledWith(ollama.url);
  });

  it("keeps the endpoint when it has models, and when neither server has any", async () => {
    const ollama = await listing([]);
    const omlx = await listing(["mlx-model"]);
    const replace = vi.fn();
    const first = renderHook(() => useLocalModels(true, omlx.url, replace, defaultsOf(ollama, omlx)));
    await waitFor(() => expect(first.result.current.models).toEqual(["mlx-model"]));

    const empty = await listing([]);
    const second = renderHook(() => useLocalModels(true, empty.url, replace, defaultsOf(ollama, empty)));
    await waitFor(() => expect(ollama.requests.length).toBeGreaterThan(0));
    await waitFor(() => expect(second.result.current.checking).toBe(false));
    expect(second.result.current.models).toEqual([]);
    expect(replace).not.toHaveBeenCalled();
  });

  it("asks the Ollama default for a custom endpoint and nothing when disabled", async () => {
    const ollama = await listing(["a"]);
    const omlx = await listing(["b"]);
    const custom = await listing([]);
    const replace = vi.fn();
    const { result } = renderHook(() => useLocalModels(true, custom.url, replace, defaultsOf(ollama, omlx)));
    await waitFor(() => expect(result.current.models).toEqual(["a"]));
    expect(replace).toHaveBeenCalledWith(ollama.url);
    expect(omlx.requests).toHaveLength(0);

    const off = renderHook(() => useLocalModels(false, custom.url, replace, defaultsOf(ollama, omlx)));
    expect(off.result.current).toEqual({ models: [], checking: false });
  });
});

describe("useLocalToolSupport", () => {
  it("is undefined while asking and then the server's answer", async () => {
    const server = await listing([]);
    const { result } = renderHook(() => useLocalToolSupport(true, server.url, "some-model"));
    expect(result.current).toBeUndefined();
    await waitFor(() => expect(result.current).toBe(true));
    const off = renderHook(() => useLocalToolSupport(false, server.url, "some-model"));
    expect(off.result.current).toBeUndefined();
  });
});
