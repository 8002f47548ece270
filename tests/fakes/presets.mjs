// Default routes of the named fake services. Scripted routes go in front of these.

/** Model services: the hosted route, the Messages API, Chat Completions and a local server. */
export function modelServerRoutes() {
  return [
    { method: "POST", path: "/ai/v1/messages", response: { sse: { messages: { blocks: [{ text: ["Hello", " from the cloud."] }] } } } },
    { method: "POST", path: "/v1/messages", response: { sse: { messages: { blocks: [{ text: ["Hello", " there."] }] } } } },
    { method: "POST", path: "/v1/chat/completions", response: { sse: { chat: { text: ["Hello", " there."] } } } },
    { method: "GET", path: "/api/tags", response: { json: { models: [] } } },
    { method: "GET", path: "/v1/models", response: { json: { object: "list", data: [] } } },
    { method: "POST", path: "/api/show", response: { status: 404, json: { error: "model not found" } } },
  ];
}

/**
 * A local model server (Ollama's wire) holding one model: what the page asks before a turn.
 * The turn's own route (`/v1/chat/completions`) is the caller's.
 */
export function localModelRoutes({ model = "fake-model", capabilities = ["completion"] } = {}) {
  return [
    { method: "POST", path: "/api/show", response: { json: { capabilities } } },
    { method: "GET", path: "/api/tags", response: { json: { models: [{ name: model }] } } },
  ];
}

/** The Tavily Search API. */
export function tavilyRoutes() {
  return [{ method: "POST", path: "/search", response: { json: { query: "", answer: "", results: [] } } }];
}

/** A web-page server: nothing until scripted. */
export function pageRoutes() {
  return [];
}

export const presets = {
  model: modelServerRoutes,
  tavily: tavilyRoutes,
  page: pageRoutes,
  none: () => [],
};
