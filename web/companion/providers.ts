// The four model routes and the choice between them by the settings' AI source.
import { getSettings, updateSettings, type AppSettings } from "../settings/settings";
import { serviceEndpoints } from "../services/endpoints";
import { anthropicKeyFor, usesLocalRoute } from "../settings/settingsFields";
import { listLocalModels, normalizeEndpoint } from "./localModels";
import { localFirstByteMs, localFirstByteText, streamChatCompletions, streamMessagesApi, type StreamFunction } from "./stream";

/** The settings fields the model routes read. */
export type ProviderSettings = Pick<
  AppSettings,
  "mode" | "model" | "apiKey" | "openaiApiKey" | "localEndpoint" | "deviceToken"
>;

/** The model the hosted route always sends. */
export const hostedModel = "claude-haiku-4-5";
export const defaultOpenAiModel = "gpt-4o-mini";
export const defaultLocalModel = "default";

const fixInSettings = "Settings → AI Source";

/** The one-sentence text of a model source that could not be reached at all. */
export function unreachableSourceText(source: string, address: string, fix: string): string {
  return `Couldn't reach ${source} at ${address} — ${fix} in ${fixInSettings}.`;
}

export const hostedUnavailableText = `Orbelin Cloud isn't available in this build — choose another AI source in ${fixInSettings}.`;

/** The Orbelin cloud service, with the linked device's bearer token and a fixed model. */
export function streamHosted(settings: ProviderSettings): StreamFunction {
  return async (messages, system, tools, onEvent, signal) => {
    const base = serviceEndpoints().cloudApiBase;
    if (base === "") {
      onEvent({ type: "error", message: hostedUnavailableText });
      return;
    }
    return streamMessagesApi(
      `${base}/ai/v1/messages`,
      {
        "Content-Type": "application/json",
        Authorization: `Bearer ${settings.deviceToken ?? ""}`,
      },
      hostedModel,
      messages,
      system,
      tools,
      onEvent,
      (status, message) => message ?? `Orbelin Cloud error ${status}`,
      signal,
      unreachableSourceText("Orbelin Cloud", base, "check your connection, or choose another AI source"),
    );
  };
}

/** The Anthropic Messages API with the user's own key. */
export function streamAnthropic(settings: ProviderSettings): StreamFunction {
  return (messages, system, tools, onEvent, signal) => {
    const base = serviceEndpoints().anthropicApiBase;
    return streamMessagesApi(
      `${base}/v1/messages`,
      {
        "Content-Type": "application/json",
        "x-api-key": anthropicKeyFor(settings),
        "anthropic-version": "2023-06-01",
        "anthropic-dangerous-direct-browser-access": "true",
      },
      settings.model,
      messages,
      system,
      tools,
      onEvent,
      undefined,
      signal,
      unreachableSourceText("the Claude API", base, "check your connection, or choose another AI source"),
    );
  };
}

/** The OpenAI Chat Completions API. */
export function streamOpenAi(settings: ProviderSettings): StreamFunction {
  return (messages, system, tools, onEvent, signal) => {
    const base = serviceEndpoints().openAiApiBase;
    return streamChatCompletions(
      `${base}/v1/chat/completions`,
      {
        "Content-Type": "application/json",
        Authorization: `Bearer ${settings.openaiApiKey ?? ""}`,
      },
      settings.model || defaultOpenAiModel,
      messages,
      system,
      tools,
      onEvent,
      "OpenAI API error",
      signal,
      unreachableSourceText("the OpenAI API", base, "check your connection, or choose another AI source"),
    );
  };
}

/** Stores the model a local call took, while nothing else was chosen for that server meanwhile. */
function storeLocalModel(endpoint: string, model: string): void {
  const stored = getSettings();
  if (stored.model === "" && usesLocalRoute(stored) && normalizeEndpoint(stored.localEndpoint) === normalizeEndpoint(endpoint)) {
    updateSettings({ model });
  }
}
let rememberLocalModel = storeLocalModel;

/** Replaces where a local call's model is stored (null: the settings store); for tests. */
export function setRememberLocalModelForTests(next: ((endpoint: string, model: string) => void) | null): void {
  rememberLocalModel = next ?? storeLocalModel;
}

/**
 * The settings of a local call with a model: when none was stored (the server was not
 * running during the quick setup), the server's first listed model, as the quick setup
 * would have chosen, which is then stored. Unchanged for the other routes, and when the
 * server lists nothing (the call then sends `defaultLocalModel`). Every local call goes
 * through it: chat turns and one-shot jobs alike.
 */
export async function withListedLocalModel<T extends ProviderSettings>(settings: T): Promise<T> {
  if (!usesLocalRoute(settings) || settings.model !== "") return settings;
  const first = (await listLocalModels(settings.localEndpoint ?? ""))[0];
  if (first === undefined) return settings;
  rememberLocalModel(settings.localEndpoint ?? "", first);
  return { ...settings, model: first };
}

/**
 * A model server on the user's machine, through its Chat Completions endpoint. Such a model
 * may take minutes to read a long first turn without a GPU, so its first byte has a long
 * allowance. Without a stored model it takes the server's first listed one.
 */
export function streamLocal(settings: ProviderSettings): StreamFunction {
  const endpoint = normalizeEndpoint(settings.localEndpoint ?? "");
  return async (messages, system, tools, onEvent, signal) =>
    streamChatCompletions(
      `${endpoint}/v1/chat/completions`,
      { "Content-Type": "application/json" },
      (await withListedLocalModel(settings)).model || defaultLocalModel,
      messages,
      system,
      tools,
      onEvent,
      "Local endpoint error",
      signal,
      unreachableSourceText("the local model server", endpoint, "check that it's running, or change the address"),
      { ms: localFirstByteMs, text: localFirstByteText },
    );
}

/** The stream function of the settings' AI source; any unknown source is the local one. */
export function providerFor(settings: ProviderSettings): StreamFunction {
  switch (settings.mode) {
    case "orbelin":
      return streamHosted(settings);
    case "claude":
      return streamAnthropic(settings);
    case "openai":
      return streamOpenAi(settings);
    default:
      return streamLocal(settings);
  }
}
