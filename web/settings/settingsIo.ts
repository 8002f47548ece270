// The settings store's one seam to the outside: the application-data folder, the file
// operations on "settings.json" and its companions, the credential-store commands and the
// window's close request. Tests replace this module with an in-memory fake.
import { appWindow, fs, inDesktopShell, invoke, path } from "../host";
import type { SecretField } from "./record";

/** Owner read and write only: the settings files may hold account details. */
const privateFileMode = 0o600;

export const settingsIo = {
  appDataDir: (): Promise<string> => path.appDataDir(),
  join: (...parts: string[]): Promise<string> => path.join(...parts),
  exists: (file: string): Promise<boolean> => fs.exists(file),
  readText: (file: string): Promise<string> => fs.readTextFile(file),
  /** Writes the whole file with mode 0600. */
  writePrivateText: (file: string, text: string): Promise<void> =>
    fs.writeTextFile(file, text, { mode: privateFileMode }),
  mkdir: (dir: string): Promise<void> => fs.mkdir(dir, { recursive: true }),
  rename: (from: string, to: string): Promise<void> => fs.rename(from, to),
  hasCredentialStore: (): boolean => inDesktopShell,
  readSecret: (name: SecretField): Promise<string | null> => invoke<string | null>("read_secret", { name }),
  writeSecret: async (name: SecretField, value: string): Promise<void> => {
    await invoke("write_secret", { name, value });
  },
  deleteSecret: async (name: SecretField): Promise<void> => {
    await invoke("delete_secret", { name });
  },
  /** Runs the handler when the window is asked to close; the close is not held back. */
  onCloseRequested: (handler: () => Promise<void>): Promise<unknown> => appWindow.onCloseRequested(handler),
};
