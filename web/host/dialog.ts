// The system dialogs: open and save file choosers and a message box over the main window.
import { invoke } from "./bridge";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface MessageDialogOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
}

/** The chosen path (a list with `multiple`), or null when the user cancels. */
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions): Promise<string | null>;
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}

/** The chosen path, or null when the user cancels. */
export const save = (options: SaveDialogOptions = {}): Promise<string | null> =>
  invoke<string | null>("plugin:dialog|save", { ...options });

export async function message(text: string, options: MessageDialogOptions | string = {}): Promise<void> {
  const opts = typeof options === "string" ? { title: options } : options;
  await invoke("plugin:dialog|message", { message: text, ...opts });
}
