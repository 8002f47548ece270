import { describe, expect, it } from "vitest";
import { commandModifierFor, matchShortcut, shortcutLabelsFor, type CommandModifier } from "./shortcuts";

type Press = Partial<Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey" | "repeat">>;
const press = (p: Press) => ({ key: "", metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, repeat: false, ...p });
const ctrl = (key: string, extra: Press = {}) => press({ key, ctrlKey: true, ...extra });
const meta = (key: string, extra: Press = {}) => press({ key, metaKey: true, ...extra });

describe("matchShortcut", () => {
  it.each<[string, ReturnType<typeof press>, CommandModifier, unknown]>([
    ["Ctrl+,", ctrl(","), "ctrl", { kind: "settings" }],
    ["Ctrl+N", ctrl("n"), "ctrl", { kind: "new-chat" }],
    ["Ctrl+J", ctrl("j"), "ctrl", { kind: "today" }],
    ["Ctrl+J with Caps Lock", ctrl("J"), "ctrl", { kind: "today" }],
    ["Ctrl+K", ctrl("k"), "ctrl", { kind: "search" }],
    ["Ctrl+F", ctrl("f"), "ctrl", { kind: "search" }],
    ["Ctrl+/", ctrl("/"), "ctrl", { kind: "cheat-sheet" }],
    ["Ctrl+Shift+/ reported as ?", ctrl("?", { shiftKey: true }), "ctrl", { kind: "cheat-sheet" }],
    ["Ctrl+Shift+/", ctrl("/", { shiftKey: true }), "ctrl", { kind: "cheat-sheet" }],
    ["Ctrl+Shift+S", ctrl("S", { shiftKey: true }), "ctrl", { kind: "summarize" }],
    ["Ctrl+1", ctrl("1"), "ctrl", { kind: "companion", index: 0 }],
    ["Ctrl+3", ctrl("3"), "ctrl", { kind: "companion", index: 2 }],
    ["Ctrl+4", ctrl("4"), "ctrl", null],
    ["Ctrl+Shift+1", ctrl("!", { shiftKey: true }), "ctrl", null],
    ["Ctrl+Shift+K", ctrl("K", { shiftKey: true }), "ctrl", null],
    ["Ctrl+Alt+J", ctrl("j", { altKey: true }), "ctrl", null],
    ["a held Ctrl+J repeat", ctrl("j", { repeat: true }), "ctrl", null],
    ["Ctrl+Meta+J", ctrl("j", { metaKey: true }), "ctrl", null],
    ["Meta+J on Linux", meta("j"), "ctrl", null],
    ["plain J", press({ key: "j" }), "ctrl", null],
    ["Ctrl+Escape", ctrl("Escape"), "ctrl", null],
    ["⌘J on macOS", meta("j"), "meta", { kind: "today" }],
    ["⌘⌃J on macOS", meta("j", { ctrlKey: true }), "meta", null],
    ["Ctrl+J on macOS", ctrl("j"), "meta", null],
  ])("%s", (_name, event, modifier, expected) => {
    expect(matchShortcut(event, modifier)).toEqual(expected);
  });
});

describe("labels", () => {
  it("write Ctrl off macOS and ⌘ on it", () => {
    const linux = shortcutLabelsFor("ctrl");
    expect([linux.settings, linux.newChat, linux.summarize, linux.today, linux.cheatSheet, linux.search]).toEqual([
      "Ctrl+,",
      "Ctrl+N",
      "Ctrl+Shift+S",
      "Ctrl+J",
      "Ctrl+/",
      "Ctrl+K / Ctrl+F",
    ]);
    expect(linux.switchCompanion).toBe("Ctrl+1–Ctrl+3");
    expect([0, 1, 3, 4].map(linux.companion)).toEqual([undefined, "Ctrl+1", "Ctrl+3", undefined]);
    expect(linux.globalHotkey).toBe("Ctrl+Shift+Space");

    const mac = shortcutLabelsFor("meta");
    expect([mac.settings, mac.summarize, mac.search, mac.switchCompanion, mac.globalHotkey]).toEqual([
      "⌘,",
      "⌘⇧S",
      "⌘K / ⌘F",
      "⌘1–⌘3",
      "⌘⇧Space",
    ]);
  });

  it("lists the sheet rows in order", () => {
    expect(shortcutLabelsFor("ctrl").sheetRows).toEqual([
      { keys: "Ctrl+K / Ctrl+F", label: "Search your notebook" },
      { keys: "Ctrl+,", label: "Open Settings" },
      { keys: "Ctrl+N", label: "New chat" },
      { keys: "Ctrl+Shift+S", label: "Summarize this chat into a fresh one" },
      { keys: "Ctrl+J", label: "Toggle the Today panel" },
      { keys: "Ctrl+1–Ctrl+3", label: "Switch companion" },
      { keys: "Ctrl+/", label: "Show these shortcuts" },
      { keys: "Esc", label: "Close the open panel, or leave the notebook" },
    ]);
  });

  it.each([
    ["Linux x86_64", "ctrl"],
    ["Win32", "ctrl"],
    ["MacIntel", "meta"],
    ["iPad", "meta"],
    ["", "ctrl"],
  ])("platform %s uses %s", (platform, modifier) => {
    expect(commandModifierFor(platform)).toBe(modifier);
  });
});
