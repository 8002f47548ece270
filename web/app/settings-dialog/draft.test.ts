import { describe, expect, it } from "vitest";
import { defaultSettings, type AppSettings } from "../../settings/settings";
import { displayPath, draftFromSettings, settingsPatchFromDraft, switchDraftMode } from "./draft";

const stored = (change: Partial<AppSettings> = {}): AppSettings => ({ ...defaultSettings, ...change });

describe("draftFromSettings", () => {
  it("fills absent fields and maps an unknown theme to the dark one", () => {
    const partial = { ...stored({ theme: "sepia-old" }) } as Record<string, unknown>;
    delete partial.openaiApiKey;
    delete partial.completionSoundEnabled;
    delete partial.voiceId;
    const draft = draftFromSettings(partial as unknown as AppSettings);
    expect(draft).toMatchObject({ theme: "dark", openaiApiKey: "", completionSoundEnabled: true, voiceId: "", voiceEnabled: false });
    expect(draftFromSettings(stored({ theme: "paper", completionSoundEnabled: false })).completionSoundEnabled).toBe(false);
  });
});

describe("switchDraftMode", () => {
  it.each([
    ["orbelin", "gpt-4o", "claude-haiku-4-5"],
    ["claude", "claude-sonnet-4-6", "claude-sonnet-4-6"],
    ["claude", "gpt-4o", "claude-haiku-4-5-20251001"],
    ["openai", "o3-mini", "o3-mini"],
    ["openai", "omni-moderation", "gpt-4o-mini"],
    ["local", "gpt-4o", ""],
    ["local", "claude-haiku-4-5", ""],
  ] as const)("to %s with %s keeps or replaces the model: %s", (mode, model, expected) => {
    const draft = { ...draftFromSettings(stored()), model };
    expect(switchDraftMode(draft, mode)).toMatchObject({ mode, model: expected });
  });

  it("keeps a local model when Local is chosen again", () => {
    const draft = { ...draftFromSettings(stored({ mode: "local" })), model: "qwen3:8b" };
    expect(switchDraftMode(draft, "local").model).toBe("qwen3:8b");
  });

  it("forgets the model of a source left earlier", () => {
    let draft = { ...draftFromSettings(stored({ mode: "claude" })), model: "claude-sonnet-4-6" };
    draft = switchDraftMode(switchDraftMode(draft, "openai"), "claude");
    expect(draft.model).toBe("claude-haiku-4-5-20251001");
  });
});

describe("settingsPatchFromDraft", () => {
  it.each([
    ["/n", [], ["Journal"]],
    ["/n", ["Journal", "Projects"], ["Journal", "Projects"]],
    ["", ["Journal"], []],
  ])("external path %j with stored writable folders %j writes %j", (path, dirs, expected) => {
    const settings = stored({ writableDirs: dirs });
    const patch = settingsPatchFromDraft({ ...draftFromSettings(settings), externalNotebookPath: path }, settings);
    expect(patch.writableDirs).toEqual(expected);
    expect(patch.externalNotebookPath).toBe(path);
  });

  it("trims the OpenAI and Tavily keys and the repository, not the Anthropic key, and leaves account fields out", () => {
    const settings = stored({ deviceToken: "tok", orbelHome: "/h" });
    const patch = settingsPatchFromDraft(
      { ...draftFromSettings(settings), apiKey: " sk-ant-1 ", openaiApiKey: " sk-2 \n", tavilyApiKey: "\ttvly-3 ", githubRepo: " me/repo " },
      settings,
    );
    expect(patch).toMatchObject({ apiKey: " sk-ant-1 ", openaiApiKey: "sk-2", tavilyApiKey: "tvly-3", githubRepo: "me/repo" });
    for (const field of ["orbelHome", "deviceToken", "onboardingComplete", "companionConfigs", "telemetryInstallId", "accountEmail"]) {
      expect(patch).not.toHaveProperty(field);
    }
  });
});

describe("displayPath", () => {
  it.each([
    ["/Users/me/Notes", "~/Notes"],
    ["/home/me/Notes", "~/Notes"],
    ["/home/me", "~"],
    ["C:\\Users\\me\\Notes", "C:\\Users\\me\\Notes"],
    ["/srv/Users/me", "/srv/Users/me"],
    ["/Usersx/me/a", "/Usersx/me/a"],
  ])("%s is shown as %s", (path, shown) => {
    expect(displayPath(path)).toBe(shown);
  });

  it.each([
    ["/var/lib/me/Notes", "~/Notes"],
    ["/var/lib/me", "~"],
    ["/var/lib/meow/Notes", "/var/lib/meow/Notes"],
  ])("with the home folder /var/lib/me/, %s is shown as %s", (path, shown) => {
    expect(displayPath(path, "/var/lib/me/")).toBe(shown);
  });
});
