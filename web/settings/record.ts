// The settings record itself: its fields, their defaults and which of them are secrets
// (kept in the credential store, never in the stored copies).
import type { CustomCompanion } from "./customCompanions";

/** Per-companion settings kept under `companionConfigs`. */
export interface CompanionConfig {
  /** Display name the user gave the companion; removed rather than stored empty. */
  name?: string;
  voiceId?: string;
  /** The user's personal context for that companion. */
  customPrompt?: string;
}

export type AiMode = "orbelin" | "claude" | "openai" | "local";

export interface AppSettings {
  apiKey: string;
  mode: AiMode;
  localEndpoint: string;
  model: string;
  orbelHome: string;
  externalNotebookPath: string;
  writableDirs: string[];
  onboardingComplete: boolean;
  habitGoal: string;
  longTermGoal: string;
  appleCalendarEnabled: boolean;
  appleRemindersEnabled: boolean;
  githubRepo: string;
  tavilyApiKey: string;
  openaiApiKey: string;
  devMode: boolean;
  voiceEnabled: boolean;
  voiceId: string;
  completionSoundEnabled: boolean;
  telemetryEnabled: boolean;
  telemetryInstallId: string;
  theme: string;
  companionListCollapsed: boolean;
  // Absent until their writer first stores them.
  deviceToken?: string;
  accountEmail?: string;
  deviceName?: string;
  companionConfigs?: Record<string, CompanionConfig | undefined>;
  customCompanions?: Record<string, CustomCompanion | null | undefined>;
}

export const defaultSettings: AppSettings = {
  apiKey: "",
  mode: "orbelin",
  localEndpoint: "http://127.0.0.1:11435",
  model: "claude-haiku-4-5",
  orbelHome: "",
  externalNotebookPath: "",
  writableDirs: [],
  onboardingComplete: false,
  habitGoal: "",
  longTermGoal: "",
  appleCalendarEnabled: false,
  appleRemindersEnabled: false,
  githubRepo: "",
  tavilyApiKey: "",
  openaiApiKey: "",
  devMode: false,
  voiceEnabled: false,
  voiceId: "",
  completionSoundEnabled: true,
  telemetryEnabled: false,
  telemetryInstallId: "",
  theme: "dark",
  companionListCollapsed: false,
};

export const secretFields = ["apiKey", "openaiApiKey", "tavilyApiKey", "deviceToken"] as const;
export type SecretField = (typeof secretFields)[number];
