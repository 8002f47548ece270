// The model call of one step of a chat turn: persona, system blocks, tools and model
// routing put together, then streamed through the provider of the routed settings.
import { getSettings, updateSettings } from "../settings/settings";
import { usesLocalRoute } from "../settings/settingsFields";
import { listLocalModels, localModelSupportsTools, normalizeEndpoint } from "./localModels";
import { providerFor, type ProviderSettings } from "./providers";
import { personaBlock } from "./registry";
import { lastUserMessage, routeSettings } from "./routing";
import type { CompanionSettings } from "../settings/settingsFields";
import type { ModelMessage, StreamCallback } from "./stream";
import { buildSystemBlocks } from "./systemPrompt";
import { chooseTools } from "./tools";

/** The settings fields a chat-turn call reads: the provider's and the companion engine's. */
export type ChatTurnSettings = ProviderSettings & CompanionSettings;

/** Stores the model a local turn took, while nothing else was chosen for that server meanwhile. */
function storeLocalModel(endpoint: string, model: string): void {
  const stored = getSettings();
  if (stored.model === "" && usesLocalRoute(stored) && normalizeEndpoint(stored.localEndpoint) === normalizeEndpoint(endpoint)) {
    updateSettings({ model });
  }
}
let rememberLocalModel = storeLocalModel;

/** Replaces where a local turn's model is stored (null: the settings store); for tests. */
export function setRememberLocalModelForTests(next: ((endpoint: string, model: string) => void) | null): void {
  rememberLocalModel = next ?? storeLocalModel;
}

/**
 * The settings of a local turn with a model: when none was stored (the server was not
 * running during the quick setup), the server's first listed model, as the quick setup
 * would have chosen, which is then stored. Unchanged when the server lists nothing.
 */
async function withLocalModel<T extends ChatTurnSettings>(settings: T): Promise<T> {
  if (!usesLocalRoute(settings) || settings.model !== "") return settings;
  const first = (await listLocalModels(settings.localEndpoint ?? ""))[0];
  if (first === undefined) return settings;
  rememberLocalModel(settings.localEndpoint ?? "", first);
  return { ...settings, model: first };
}

/**
 * One model call of a chat turn. Resolves when the stream is over (after "done" or one
 * "error"); rejects on a transport failure, having emitted nothing.
 */
export async function streamChatTurn(
  settings: ChatTurnSettings,
  messages: readonly ModelMessage[],
  notebookContext: string,
  onEvent: StreamCallback,
  companionId?: string | null,
  noTools = false,
  supportBlock = "",
): Promise<void> {
  settings = await withLocalModel(settings);
  const customPrompt = companionId ? settings.companionConfigs?.[companionId]?.customPrompt : undefined;
  const persona = personaBlock(settings, companionId);
  const system = buildSystemBlocks(notebookContext, customPrompt, persona, supportBlock);
  const tools = noTools ? undefined : await chooseTools(settings, localModelSupportsTools);
  const routed = routeSettings(settings, { message: lastUserMessage(messages), notebookContext });
  await providerFor(routed)(messages, system, tools, onEvent);
}
