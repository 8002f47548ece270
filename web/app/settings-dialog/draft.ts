// The Settings dialog's working copy of the settings: its fields taken from the stored
// record, the switch between AI sources, and the patch that "Save" writes.
import { displayHomePath } from "../../host/path";
import { defaultModelFor, modelFitsMode, type AiMode, type AppSettings } from "../../settings/settings";
import { normalizeEndpoint } from "../../companion/localModels";
import { findAppTheme } from "../themes";

export interface SettingsDraft {
  mode: AiMode;
  apiKey: string;
  openaiApiKey: string;
  localEndpoint: string;
  model: string;
  theme: string;
  voiceEnabled: boolean;
  voiceId: string;
  completionSoundEnabled: boolean;
  externalNotebookPath: string;
  appleCalendarEnabled: boolean;
  appleRemindersEnabled: boolean;
  githubRepo: string;
  tavilyApiKey: string;
  devMode: boolean;
  telemetryEnabled: boolean;
}

/** Sets one field of the draft. */
export type DraftSetter = <K extends keyof SettingsDraft>(field: K, value: SettingsDraft[K]) => void;

export type SettingsTabId = "ai" | "appearance" | "companion" | "notebook" | "advanced";

export const settingsTabs: readonly { id: SettingsTabId; label: string }[] = [
  { id: "ai", label: "AI Source" },
  { id: "appearance", label: "Appearance" },
  { id: "companion", label: "Companion" },
  { id: "notebook", label: "Notebook" },
  { id: "advanced", label: "Advanced" },
];

export function draftFromSettings(settings: AppSettings): SettingsDraft {
  return {
    mode: settings.mode,
    apiKey: settings.apiKey,
    openaiApiKey: settings.openaiApiKey ?? "",
    localEndpoint: settings.localEndpoint,
    model: settings.model,
    theme: findAppTheme(settings.theme).id,
    voiceEnabled: settings.voiceEnabled === true,
    voiceId: settings.voiceId ?? "",
    completionSoundEnabled: settings.completionSoundEnabled !== false,
    externalNotebookPath: settings.externalNotebookPath ?? "",
    appleCalendarEnabled: settings.appleCalendarEnabled === true,
    appleRemindersEnabled: settings.appleRemindersEnabled === true,
    githubRepo: settings.githubRepo ?? "",
    tavilyApiKey: settings.tavilyApiKey ?? "",
    devMode: settings.devMode === true,
    telemetryEnabled: settings.telemetryEnabled === true,
  };
}

/**
 * The draft after choosing a source: its model stays only when it fits the new source. A
 * model from another source never fits the local one; the local server's listing then
 * supplies the model.
 */
export function switchDraftMode(draft: SettingsDraft, mode: AiMode): SettingsDraft {
  const offered = mode === "local" && draft.mode !== "local" ? [] : undefined;
  return { ...draft, mode, model: modelFitsMode(draft.model, mode, offered) ? draft.model : defaultModelFor(mode) };
}

/** The fields "Save" writes; every other stored field is left as it is. */
export function settingsPatchFromDraft(draft: SettingsDraft, settings: AppSettings): Partial<AppSettings> {
  const external = draft.externalNotebookPath;
  const stored = Array.isArray(settings.writableDirs) ? settings.writableDirs : [];
  return {
    mode: draft.mode,
    model: draft.model,
    localEndpoint: normalizeEndpoint(draft.localEndpoint),
    apiKey: draft.apiKey,
    openaiApiKey: draft.openaiApiKey.trim(),
    tavilyApiKey: draft.tavilyApiKey.trim(),
    githubRepo: draft.githubRepo.trim(),
    externalNotebookPath: external,
    writableDirs: external !== "" ? (stored.length > 0 ? stored : ["Journal"]) : [],
    appleCalendarEnabled: draft.appleCalendarEnabled,
    appleRemindersEnabled: draft.appleRemindersEnabled,
    devMode: draft.devMode,
    telemetryEnabled: draft.telemetryEnabled,
    voiceEnabled: draft.voiceEnabled,
    voiceId: draft.voiceId,
    completionSoundEnabled: draft.completionSoundEnabled,
    theme: draft.theme,
  };
}

/** A folder as shown to the user (the home folder's start as "~"). */
export function displayPath(path: string, home?: string): string {
  return displayHomePath(path, home || undefined);
}
