// The model lists of the two key-based AI sources, read from the vendors' Models APIs.
// Both calls give up after four seconds and never reject: any failure is an empty list.
import { serviceEndpoints } from "../../services/endpoints";

export interface ModelOption {
  /** The model id sent to the service. */
  id: string;
  /** The text shown. */
  label: string;
}

const modelListTimeoutMs = 4000;

const openAiChatModel = /^(gpt|o[1-9])/;

async function getJson(url: string, headers: Record<string, string>): Promise<unknown> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), modelListTimeoutMs);
  try {
    const response = await fetch(url, { method: "GET", headers, signal: controller.signal });
    // The body is read whatever the status: an error answer has no `data` array.
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

function entries(body: unknown): Record<string, unknown>[] {
  const data = body !== null && typeof body === "object" ? (body as { data?: unknown }).data : undefined;
  if (!Array.isArray(data)) return [];
  return data.filter((entry): entry is Record<string, unknown> => entry !== null && typeof entry === "object");
}

function idOf(entry: Record<string, unknown>): string {
  return typeof entry.id === "string" ? entry.id : "";
}

/** The Anthropic models the key can use, in the service's order. */
export async function fetchAnthropicModels(key: string): Promise<ModelOption[]> {
  try {
    const body = await getJson(`${serviceEndpoints().anthropicApiBase}/v1/models`, {
      "x-api-key": key,
      "anthropic-version": "2023-06-01",
      "anthropic-dangerous-direct-browser-access": "true",
    });
    return entries(body)
      .filter((entry) => idOf(entry) !== "")
      .map((entry) => {
        const name = entry.display_name;
        return { id: idOf(entry), label: typeof name === "string" && name !== "" ? name : idOf(entry) };
      });
  } catch {
    return [];
  }
}

/** The OpenAI chat models the key can use, sorted by id. */
export async function fetchOpenAiModels(key: string): Promise<ModelOption[]> {
  try {
    const body = await getJson(`${serviceEndpoints().openAiApiBase}/v1/models`, { Authorization: `Bearer ${key}` });
    return entries(body)
      .map(idOf)
      .filter((id) => id !== "" && openAiChatModel.test(id))
      .sort((a, b) => a.localeCompare(b))
      .map((id) => ({ id, label: id }));
  } catch {
    return [];
  }
}
