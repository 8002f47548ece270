// The model call of one step of a chat turn: persona, system blocks, tools and model
// routing put together, then streamed through the provider of the routed settings.
import { localModelSupportsTools } from "./localModels";
import { providerFor, withListedLocalModel, type ProviderSettings } from "./providers";
import { personaBlock } from "./registry";
import { lastUserMessage, routeSettings } from "./routing";
import type { CompanionSettings } from "../settings/settingsFields";
import type { ModelMessage, StreamCallback } from "./stream";
import { buildSystemBlocks } from "./systemPrompt";
import { chooseTools } from "./tools";

/** The settings fields a chat-turn call reads: the provider's and the companion engine's. */
export type ChatTurnSettings = ProviderSettings & CompanionSettings;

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
  // The tool choice asks the server about the model, so the model is settled first.
  settings = await withListedLocalModel(settings);
  const customPrompt = companionId ? settings.companionConfigs?.[companionId]?.customPrompt : undefined;
  const persona = personaBlock(settings, companionId);
  const system = buildSystemBlocks(notebookContext, customPrompt, persona, supportBlock);
  const tools = noTools ? undefined : await chooseTools(settings, localModelSupportsTools);
  const routed = routeSettings(settings, { message: lastUserMessage(messages), notebookContext });
  await providerFor(routed)(messages, system, tools, onEvent);
}
