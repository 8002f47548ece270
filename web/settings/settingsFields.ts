// The fields of the application's settings record that the companion engine reads.
// The engine never writes settings: callers hand it the current record.
import type { AppSettings } from "./record";

export type CompanionSettings = Pick<
  AppSettings,
  | "mode"
  | "model"
  | "localEndpoint"
  | "deviceToken"
  | "orbelHome"
  | "appleCalendarEnabled"
  | "appleRemindersEnabled"
  | "githubRepo"
  | "tavilyApiKey"
  | "companionConfigs"
  | "customCompanions"
>;

/** The Anthropic API key when it could be one (four characters or more), else "". */
export function anthropicKeyFor(settings: Pick<AppSettings, "apiKey">): string {
  const key = settings.apiKey ?? "";
  return key.length >= 4 ? key : "";
}

/** The AI sources with a route of their own; `providerFor` serves every other mode locally. */
const remoteModes: ReadonlySet<string> = new Set(["orbelin", "claude", "openai"]);

/** Whether the local model server answers for these settings: any mode without a route of its own. */
export function usesLocalRoute(settings: Pick<AppSettings, "mode">): boolean {
  return !remoteModes.has(settings.mode);
}

/** Signed in to the hosted service: its mode, with a linked device token. */
export function hasHostedAccount(settings: Pick<AppSettings, "mode" | "deviceToken">): boolean {
  return settings.mode === "orbelin" && (settings.deviceToken ?? "").length >= 4;
}
