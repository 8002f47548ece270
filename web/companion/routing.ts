// Model routing: a user on their own Anthropic key with a Claude Haiku model gets the
// stronger planning model for planning, reviewing and reflecting turns. The
// classification is a handful of fixed text tests; no model call is spent on it.
import type { CompanionSettings } from "../settings/settingsFields";

export const planningModel = "claude-sonnet-4-6";

/** In UTF-16 code units. */
export const planningLengthThreshold = 600;

export interface TurnSignals {
  /** The last user message of the call. */
  message?: string | null;
  /** The same notebook context that the system prompt carries. */
  notebookContext?: string | null;
}

export type TurnClass = "planning" | "tactical";

/** Each must be a whole line of the notebook context. */
export const planningContextHeaders: readonly RegExp[] = [
  /^## Ritual: Morning Brief$/m,
  /^## Ritual: Evening Wrap-up$/m,
  /^## Ritual: Weekly Review$/m,
  /^## Session: Project Recalibration$/m,
];

export const planningPatterns: readonly RegExp[] = [
  /\bplan(?:ning)? (?:out )?(?:my|the|this|next) (?:day|week|month|quarter|year|sprint)\b/i,
  /\b(?:weekly|monthly|quarterly) (?:review|planning)\b/i,
  /\bset up my day\b/i,
  /\bhelp me (?:plan|prioriti[sz]e|figure out|think through|decide|make sense)\b/i,
  /\bwhat should i (?:focus on|work on|do|tackle|prioriti[sz]e)\b/i,
  /\breflect(?:ing)? on\b/i,
  /\blook(?:ing)? back (?:on|at)\b/i,
  /\bthink (?:this|it|that) through\b/i,
  /\bprioriti[sz]e\b/i,
  /\bbig picture\b/i,
  /\bfeeling (?:overwhelmed|stuck|scattered|lost)\b/i,
  /\bwhere (?:am i|are we) (?:at|with)\b/i,
  /\broadmap\b/i,
];

export function classifyTurn(signals: TurnSignals): TurnClass {
  const context = signals.notebookContext ?? "";
  if (planningContextHeaders.some((header) => header.test(context))) return "planning";
  const message = signals.message ?? "";
  if (message.trim() === "") return "tactical";
  if (planningPatterns.some((pattern) => pattern.test(message))) return "planning";
  return message.length >= planningLengthThreshold ? "planning" : "tactical";
}

export function isHaikuModel(model?: string | null): boolean {
  return typeof model === "string" && model.startsWith("claude-haiku-");
}

export function routeModel(settings: Pick<CompanionSettings, "mode" | "model">, signals: TurnSignals): string {
  if (settings.mode !== "claude") return settings.model;
  if (!isHaikuModel(settings.model)) return settings.model;
  return classifyTurn(signals) === "planning" ? planningModel : settings.model;
}

/**
 * The settings a chat-turn call hands to its model client: the very same record when the
 * configured model stays, otherwise a copy with `model` replaced.
 */
export function routeSettings<S extends Pick<CompanionSettings, "mode" | "model">>(
  settings: S,
  signals: TurnSignals,
): S {
  const model = routeModel(settings, signals);
  return model === settings.model ? settings : { ...settings, model };
}

export function lastUserMessage(
  messages: readonly { role: string; content: string }[],
): string | undefined {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === "user") return messages[i].content;
  }
  return undefined;
}
