// The outside services web/account uses: the desktop host's commands and the settings
// store. They sit in one record so that tests (and the browser-only build) can replace
// them with `setAccountServices`.
import { inDesktopShell, invoke, opener, type InvokeArgs } from "../host";
import { getSettings, updateSettings, type AppSettings } from "../settings/settings";
import { setCapabilityHost } from "../services/capabilities";

export interface AccountServices {
  /** Calls a host command; rejects with the command's error text. */
  invoke: <T = unknown>(cmd: string, args?: InvokeArgs) => Promise<T>;
  /** True when the page runs inside the desktop shell. */
  inDesktopShell: () => boolean;
  getSettings: () => AppSettings;
  updateSettings: (patch: Partial<AppSettings>) => void;
  /** Opens a web address with the system's opener. */
  openUrl: (url: string) => Promise<void>;
}

const defaults: AccountServices = {
  invoke,
  inDesktopShell: () => inDesktopShell,
  getSettings,
  updateSettings,
  openUrl: (url) => opener.openUrl(url),
};

let current: AccountServices = { ...defaults };

export function accountServices(): AccountServices {
  return current;
}

/** Replaces some services (tests pass fakes); `null` goes back to the real ones. */
export function setAccountServices(change: Partial<AccountServices> | null): void {
  current = change === null ? { ...defaults } : { ...current, ...change };
  setCapabilityHost(change === null ? null : { invoke: current.invoke, inDesktopShell: current.inDesktopShell });
}
