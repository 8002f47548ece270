// The outside services the Settings dialog reaches: the desktop commands (voices, speech,
// the folder picker), feedback, telemetry and the updater. They sit in one record so that
// tests can replace any of them (`setSettingsDialogServices`). The capability record is
// the one every screen shares, passed on from web/account.
import { useEffect, useState } from "react";
import { path } from "../hostAdapter";
import { speakText } from "../../services/speech";
import { version as packageVersion } from "../../../package.json";
import { trackEvent, updateController, type UpdateCheckOutcome, type UpdateCheckReason } from "../accountAdapter";
import { pickNotebookFolder } from "../../notebook/files";
import { sendFeedback } from "../../account/feedback";
import { listVoices, voiceLabel, type Voice } from "../voices";

export { useCapabilities, resetCapabilitiesForTests, type Capabilities, type OsKind } from "../../services/capabilities";
export { voiceLabel, type Voice };

export interface SettingsDialogServices {
  listVoices: () => Promise<Voice[]>;
  /** Speaks with the given voice; an empty id means the system default voice. */
  speakText: (text: string, voiceId: string) => Promise<void>;
  /** The chosen folder, or null when the picker was cancelled. */
  pickNotebookFolder: () => Promise<string | null>;
  sendFeedback: (message: string, context: string, deviceToken?: string) => Promise<void>;
  trackEvent: (name: string, props?: Record<string, unknown>) => void;
  checkForUpdates: (reason: UpdateCheckReason) => Promise<UpdateCheckOutcome>;
  /** The version compiled into the page, or "dev". */
  uiBuildVersion: () => string;
  /** The user's home folder, for showing paths with "~". */
  homeDir: () => Promise<string>;
}

/** The version of this build of the page, taken from the package at build time. */
const builtVersion: string = typeof packageVersion === "string" ? packageVersion : "";

const defaults: SettingsDialogServices = {
  listVoices,
  speakText,
  pickNotebookFolder,
  sendFeedback,
  trackEvent: (name, props) => trackEvent(name, props),
  checkForUpdates: (reason) => updateController.check(reason),
  uiBuildVersion: () => builtVersion || "dev",
  homeDir: () => path.homeDir(),
};

let current: SettingsDialogServices = { ...defaults };

export function settingsDialogServices(): SettingsDialogServices {
  return current;
}

/** Replaces some services (tests pass fakes); `null` goes back to the real ones. */
export function setSettingsDialogServices(change: Partial<SettingsDialogServices> | null): void {
  current = change === null ? { ...defaults } : { ...current, ...change };
}

/** The user's home folder once known; "" before that or when it can't be read. */
export function useHomeDir(): string {
  const [home, setHome] = useState("");
  useEffect(() => {
    let live = true;
    current.homeDir().then(
      (folder) => {
        if (live && typeof folder === "string") setHome(folder);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return home;
}

export function voiceQualityHint(os: string): string {
  if (os === "macos") {
    return "Enhanced and Premium voices sound far more natural. Download them in System Settings → Accessibility → Spoken Content → System Voice → Manage Voices…";
  }
  if (os === "windows") {
    return "These are the voices Windows has installed — add more in Settings → Time & language → Speech. Narrator's natural voices stay with Narrator; other apps can't use them.";
  }
  return "";
}
