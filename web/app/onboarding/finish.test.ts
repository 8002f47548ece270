import { describe, expect, it } from "vitest";
import type { AiMode } from "../../settings/settings";
import { displayFolder } from "../../ui/paths";
import { finishPatch, type OnboardingAnswers } from "./finish";

const answers: OnboardingAnswers = {
  companion: "journal",
  stepLog: [],
  telemetryOk: false,
  apiKey: "",
  openaiApiKey: "",
  mode: "orbelin",
  localEndpoint: "",
  model: "",
  externalNotebookPath: "",
  answer1: "",
  workStyle: "",
  answer3: "",
  answer4: "",
  answer5: "",
  selectedStyles: [],
  styleBodies: {},
};

describe("finishPatch", () => {
  it.each<[AiMode, string, string]>([
    ["local", "", ""],
    ["local", "qwen3:8b", "qwen3:8b"],
    ["claude", "claude-haiku-4-5", "claude-haiku-4-5"],
    ["claude", "", "claude-haiku-4-5-20251001"],
    ["openai", "claude-haiku-4-5", "gpt-4o-mini"],
    ["openai", "o3-mini", "o3-mini"],
    ["orbelin", "gpt-4o", "claude-haiku-4-5"],
  ])("%s with model %j stores model %j", (mode, model, stored) => {
    expect(finishPatch({ ...answers, mode, model }).model).toBe(stored);
  });
});

describe("displayFolder", () => {
  it.each([
    ["/Users/ann/Documents/Orbel", "~/Documents/Orbel"],
    ["/home/ann/Vault", "~/Vault"],
    ["/home/ann", "~"],
    ["/srv/notes", "/srv/notes"],
    ["C:\\Users\\ann\\Notes", "C:\\Users\\ann\\Notes"],
  ])("%s is shown as %s", (path, shown) => {
    expect(displayFolder(path)).toBe(shown);
  });
});
