import { configure, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { startFakeServer, type FakeServer } from "../../tests/fakes/fake-http.mjs";
import { useListedModel, useLocalModels, useLocalToolSupport, type LocalServerDefault } from "./localModels";

// Discovery waits for typing to pause before it asks; a busy machine may take a while more.
configure({ asyncUtilTimeout: 5000 });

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

  it("knows a default server typed with a trailing slash and asks it at its own paths", async () => {
    const ollama = await listing(["qwen3:8b"]);
    const omlx = await listing([]);
    const replace = vi.fn();
    const { result } = renderHook(() => useLocalModels(true, `${omlx.url}/`, replace, defaultsOf(ollama, omlx)));
    await waitFor(() => expect(result.current.models).toEqual(["qwen3:8b"]));
    expect(replace).toHaveBeenCalledWith(ollama.url);
    expect(omlx.requests.map((r) => r.path)).toEqual(["/api/tags", "/v1/models"]);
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

  it("never replaces a typed address; an empty field takes the first server that lists models", async () => {
    const ollama = await listing([]);
    const omlx = await listing(["b"]);
    const custom = await listing([]);
    const replace = vi.fn();
    const typed = renderHook(() => useLocalModels(true, custom.url, replace, defaultsOf(ollama, omlx)));
    await waitFor(() => expect(typed.result.current.checked).toBe(true));
    expect(typed.result.current.models).toEqual([]);
    expect(ollama.requests).toHaveLength(0);
    expect(replace).not.toHaveBeenCalled();

    const empty = renderHook(() => useLocalModels(true, "", replace, defaultsOf(ollama, omlx)));
    await waitFor(() => expect(empty.result.current.models).toEqual(["b"]));
    expect(replace).toHaveBeenCalledWith(omlx.url);

    const off = renderHook(() => useLocalModels(false, custom.url, replace, defaultsOf(ollama, omlx)));
    expect(off.result.current).toEqual({ models: [], checking: false, checked: false });
  });

  it("asks only once typing pauses, for the last text typed", async () => {
    const ollama = await listing(["a"]);
    const omlx = await listing([]);
    const replace = vi.fn();
    const { result, rerender } = renderHook(({ endpoint }) => useLocalModels(true, endpoint, replace, defaultsOf(ollama, omlx)), {
      initialProps: { endpoint: "http://1" },
    });
    for (const endpoint of ["http://12", "http://127.", ollama.url.slice(0, -1), ollama.url]) rerender({ endpoint });
    expect(result.current).toMatchObject({ checking: true, checked: false });
    await waitFor(() => expect(result.current.models).toEqual(["a"]));
    expect(ollama.requests.filter((r) => r.path === "/api/tags")).toHaveLength(1);
    expect(omlx.requests).toHaveLength(0);
    expect(replace).not.toHaveBeenCalled();
  });
});

describe("useListedModel", () => {
  it("chooses the first listed model when the chosen one is not listed, and keeps a listed one", () => {
    const choose = vi.fn();
    const { rerender } = renderHook(({ models, model }) => useListedModel(true, models, model, choose), {
      initialProps: { models: [] as string[], model: "claude-haiku-4-5" },
    });
    expect(choose).not.toHaveBeenCalled();
    rerender({ models: ["qwen3:8b", "llama3:8b"], model: "claude-haiku-4-5" });
    expect(choose).toHaveBeenCalledWith("qwen3:8b");
    choose.mockClear();
    rerender({ models: ["qwen3:8b", "llama3:8b"], model: "llama3:8b" });
    expect(choose).not.toHaveBeenCalled();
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
