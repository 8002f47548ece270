import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.hoisted(() => vi.fn());
vi.mock("../../host", () => ({ inDesktopShell: true, invoke, listen: vi.fn(), appWindow: {} }));
const stream = vi.hoisted(() => ({ events: [] as unknown[], calls: [] as unknown[][] }));
vi.mock("../../companion/providers", () => ({
  providerFor: () => async (...args: unknown[]) => {
    stream.calls.push(args);
    const onEvent = args[3] as (event: unknown) => void;
    for (const event of stream.events) onEvent(event);
  },
}));

import { defaultSettings } from "../../settings/settings";
import { characterSheetPrompt, generateCharacterSheet, parseCharacterSheet, speakText, voiceLabel } from "./services";

beforeEach(() => {
  stream.events = [];
  stream.calls = [];
  invoke.mockReset();
});

describe("companion services", () => {
  it.each([
    ["default", "Ava (en-US)"],
    ["premium", "Ava (en-US) — Premium"],
    ["enhanced", "Ava (en-US) — Enhanced"],
  ])("labels a %s voice", (quality, label) => {
    expect(voiceLabel({ id: "ava", name: "Ava", language: "en-US", quality })).toBe(label);
  });

  it("speaks with a null voice id when none is given", async () => {
    invoke.mockResolvedValue(null);
    await speakText("Hi", "");
    await speakText("Hi", "en-gb");
    expect(invoke.mock.calls).toEqual([
      ["speak_text", { text: "Hi", voiceId: null }],
      ["speak_text", { text: "Hi", voiceId: "en-gb" }],
    ]);
  });

  it("reads a fenced reply, trims its fields, and defaults missing colours without checking given ones", () => {
    const sheet = parseCharacterSheet('\n```json\n{"name":"  Rex ","hook":"Woof","tags":3,"primary":"red"}\n```\n');
    expect(sheet).toEqual({
      name: "Rex",
      hook: "Woof",
      tags: "3",
      lore: "",
      personality: "",
      voice: "",
      primary: "red",
      accent: "#A78BFA",
    });
    expect(() => parseCharacterSheet("Sure! Here it is")).toThrow();
    expect(() => parseCharacterSheet("[1,2]")).toThrow();
  });

  it.each([
    ["its task", "You design character sheets for AI companions in a personal journaling app called Orbel."],
    ["the description examples", "(a school mascot, a pet, a character of their own)"],
    ["the bare-object rule", "respond with ONLY a single JSON object — no Markdown fences, no commentary before or after"],
    ["the hook", '"hook": one punchy sentence (under 90 characters) that sells the vibe'],
    ["the lore", '"lore": 2-3 sentences of backstory or flavor'],
    ["the personality", '"personality": 3-5 short bullet lines, each on its own line starting with "- "'],
    ["the colour example", '"primary": a hex colour (e.g. "#3B82F6") fitting the character\'s vibe'],
    ["the closing rule on specifics", "Be specific to what the user described; avoid generic filler."],
    ["the closing rule on tone", "Keep the whole thing warm and usable as a real chat companion, not a joke."],
  ])("the character-sheet prompt holds %s", (_, text) => {
    expect(characterSheetPrompt).toContain(text);
    expect(characterSheetPrompt).not.toContain("#7A5CFF");
  });

  it("sends the untrimmed description as the one user message and reports stream errors and blank replies", async () => {
    stream.events = [{ type: "delta", text: '{"name":' }, { type: "delta", text: '"Rex"}' }, { type: "done" }];
    await expect(generateCharacterSheet(defaultSettings, "  a dog ")).resolves.toMatchObject({ name: "Rex" });
    expect(stream.calls[0][0]).toEqual([{ role: "user", content: "  a dog " }]);
    expect(stream.calls[0][1]).toBe(characterSheetPrompt);
    expect(stream.calls[0][2]).toBeUndefined();

    stream.events = [{ type: "error", message: "Invalid API key" }];
    await expect(generateCharacterSheet(defaultSettings, "dog")).rejects.toThrow("Invalid API key");
    stream.events = [{ type: "delta", text: "  " }];
    await expect(generateCharacterSheet(defaultSettings, "dog")).rejects.toThrow("Empty response from model");
  });
});
