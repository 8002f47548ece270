// The application's own keyboard shortcuts: the matcher, the key labels shown in
// tooltips and texts, and the rows of the shortcut sheet. The command modifier is Ctrl
// on Linux and Windows and the Command (Meta) key on macOS.

export type ShortcutKind =
  | "settings"
  | "today"
  | "cheat-sheet"
  | "search"
  | "companion"
  | "new-chat"
  | "summarize";

export type ShortcutAction = { kind: Exclude<ShortcutKind, "companion"> } | { kind: "companion"; index: number };

export type CommandModifier = "ctrl" | "meta";

export interface ShortcutRow {
  keys: string;
  label: string;
}

export const companionSlotCount = 3;

/** The navigator's platform string, else its user agent, else empty. */
export function hostPlatformString(): string {
  if (typeof navigator === "undefined") return "";
  return navigator.platform || navigator.userAgent || "";
}

export function isMacHost(platform: string = hostPlatformString()): boolean {
  return /mac|iphone|ipad/i.test(platform);
}

export function commandModifierFor(platform: string = hostPlatformString()): CommandModifier {
  return isMacHost(platform) ? "meta" : "ctrl";
}

/** The modifier of this run, fixed when the script starts. */
export const commandModifier: CommandModifier = commandModifierFor();

type KeyPress = Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey" | "repeat">;

/** Turns a key press into a shortcut action, or null. Pure: changes nothing. */
export function matchShortcut(event: KeyPress, modifier: CommandModifier = commandModifier): ShortcutAction | null {
  const commandHeld = modifier === "meta" ? event.metaKey : event.ctrlKey;
  const otherHeld = modifier === "meta" ? event.ctrlKey : event.metaKey;
  if (!commandHeld || otherHeld || event.altKey || event.repeat) return null;
  const key = (event.key ?? "").toLowerCase();
  if (event.shiftKey) {
    if (key === "s") return { kind: "summarize" };
    if (key === "?" || key === "/") return { kind: "cheat-sheet" };
    return null;
  }
  switch (key) {
    case ",":
      return { kind: "settings" };
    case "n":
      return { kind: "new-chat" };
    case "j":
      return { kind: "today" };
    case "/":
      return { kind: "cheat-sheet" };
    case "k":
    case "f":
      return { kind: "search" };
  }
  if (key.length === 1 && key >= "1" && key <= String(companionSlotCount)) {
    return { kind: "companion", index: Number(key) - 1 };
  }
  return null;
}

export interface ShortcutLabels {
  settings: string;
  newChat: string;
  summarize: string;
  today: string;
  cheatSheet: string;
  search: string;
  switchCompanion: string;
  companion: (slot: number) => string | undefined;
  globalHotkey: string;
  sheetRows: ShortcutRow[];
}

/** The labels for one modifier: "⌘," on macOS, "Ctrl+," elsewhere. */
export function shortcutLabelsFor(modifier: CommandModifier): ShortcutLabels {
  const mac = modifier === "meta";
  const cmd = (key: string) => (mac ? `⌘${key}` : `Ctrl+${key}`);
  const cmdShift = (key: string) => (mac ? `⌘⇧${key}` : `Ctrl+Shift+${key}`);
  const labels = {
    settings: cmd(","),
    newChat: cmd("N"),
    summarize: cmdShift("S"),
    today: cmd("J"),
    cheatSheet: cmd("/"),
    search: `${cmd("K")} / ${cmd("F")}`,
    switchCompanion: `${cmd("1")}–${cmd(String(companionSlotCount))}`,
    companion: (slot: number) =>
      Number.isInteger(slot) && slot >= 1 && slot <= companionSlotCount ? cmd(String(slot)) : undefined,
    globalHotkey: mac ? "⌘⇧Space" : "Ctrl+Shift+Space",
  };
  return {
    ...labels,
    sheetRows: [
      { keys: labels.search, label: "Search your notebook" },
      { keys: labels.settings, label: "Open Settings" },
      { keys: labels.newChat, label: "New chat" },
      { keys: labels.summarize, label: "Summarize this chat into a fresh one" },
      { keys: labels.today, label: "Toggle the Today panel" },
      { keys: labels.switchCompanion, label: "Switch companion" },
      { keys: labels.cheatSheet, label: "Show these shortcuts" },
      { keys: "Esc", label: "Close the open panel, or leave the notebook" },
    ],
  };
}

const labels = shortcutLabelsFor(commandModifier);

export const settingsShortcutLabel = labels.settings;
export const newChatShortcutLabel = labels.newChat;
export const summarizeShortcutLabel = labels.summarize;
export const todayShortcutLabel = labels.today;
export const cheatSheetShortcutLabel = labels.cheatSheet;
export const searchShortcutLabel = labels.search;
export const switchCompanionShortcutLabel = labels.switchCompanion;
/** The global show/hide hotkey's label; the native host registers the key itself. */
export const globalHotkeyLabel = shortcutLabelsFor(commandModifierFor()).globalHotkey;
export const shortcutSheetRows: readonly ShortcutRow[] = labels.sheetRows;

/** The label of companion slot 1 to 3; undefined for any other number. */
export function companionShortcutLabel(slot: number): string | undefined {
  return labels.companion(slot);
}
/** The key hint drawn inside the sidebar's search button ("⌘K" on macOS). */
export const searchKeyHint = commandModifier === "meta" ? "⌘K" : "Ctrl+K";
