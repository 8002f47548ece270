// Single-answer model jobs of the chat screen: the streamed opening greeting and the
// recap that starts a "Continued" chat. Each is one call of the settings' own route
// (no planning routing), without tools, never retried.
import { providerFor, type ProviderSettings } from "./providers";
import { personaBlock } from "./registry";
import type { CompanionSettings } from "../settings/settingsFields";
import type { StreamCallback } from "./stream";
import { identityPrompt, timeAwarenessPrompt, todayLine, toSystemBlocks } from "./systemPrompt";

export type OneShotSettings = ProviderSettings & Pick<CompanionSettings, "customCompanions">;

/** The greeting rules: one paragraph, sentence by sentence. */
export function greetingRules(displayName: string): string {
  return [
    `You are ${displayName}.`,
    "The user just opened the app.",
    "Write a warm, brief opening greeting — 1 to 2 sentences, max 40 words — based on the notebook context the user provides.",
    "Stay fully in the voice and behavior of your persona above.",
    'Rules: do not start with "Hi", "Hello" or "Hey".',
    "Sound like yourself.",
    "Be specific — name an actual task or event.",
    "End with one question or a gentle offer.",
  ].join(" ");
}

/** Streams the companion's opening line for the given facts to `onEvent`. */
export async function streamGreeting(
  settings: OneShotSettings,
  userText: string,
  displayName: string,
  onEvent: StreamCallback,
  companionId?: string | null,
  extraSystem?: string | null,
  signal?: AbortSignal,
): Promise<void> {
  const stable = [identityPrompt, timeAwarenessPrompt];
  const persona = personaBlock(settings, companionId);
  if (persona) stable.push(persona);
  stable.push(greetingRules(displayName));
  if (extraSystem) stable.push(extraSystem);
  const system = toSystemBlocks(stable, [todayLine()]);
  await providerFor(settings)([{ role: "user", content: userText }], system, undefined, onEvent, signal);
}

export const compactionPrompt = [
  "You compact a conversation between a user and their companion in a personal notebook app, so the thread can continue in a fresh chat without losing what matters.",
  "Write a short recap addressed TO the user, in the companion's warm second-person voice — like \"Here's where we left off\". Cover, in whatever order reads naturally:",
  "- what they're working on or turning over;\n- any decisions, commitments or next steps you landed on together;\n- anything still open or unanswered.",
  "Rules: under 200 words. Plain prose or a few short bullets. No headings, no preamble, no meta-commentary about summarizing. Use only what was actually said — never invent details. End by inviting them to pick it back up.",
].join("\n\n");

export interface RecapMessage {
  role: "user" | "assistant";
  content: string;
}

/** The one user message of a recap request. */
export function recapRequestText(messages: readonly RecapMessage[]): string {
  const lines = messages.map((m) => `${m.role === "user" ? "User" : "Companion"}: ${m.content}`);
  return `Recap this conversation:\n\n${lines.join("\n\n")}`;
}

/** A recap of the conversation; fails with the stream's error or "Empty response from model". */
export async function summarizeConversation(settings: OneShotSettings, messages: readonly RecapMessage[]): Promise<string> {
  let reply = "";
  let error: string | undefined;
  await providerFor(settings)(
    [{ role: "user", content: recapRequestText(messages) }],
    compactionPrompt,
    undefined,
    (event) => {
      if (event.type === "delta") reply += event.text;
      else if (event.type === "error") error = event.message;
    },
  );
  if (error !== undefined) throw new Error(error);
  const text = reply.trim();
  if (!text) throw new Error("Empty response from model");
  return text;
}
