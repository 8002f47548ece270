import { describe, expect, it } from "vitest";
import { classifyTurn, isHaikuModel, lastUserMessage, routeModel, routeSettings } from "./routing";

describe("classifyTurn", () => {
  it.each([
    ["Can you help me plan the week?", "planning"],
    ["planning out the week", "planning"],
    ["let's plan next sprint", "planning"],
    ["time for my weekly review", "planning"],
    ["What should I do tonight?", "planning"],
    ["I need to PRIORITISE", "planning"],
    ["feeling overwhelmed again", "planning"],
    ["where are we with the move", "planning"],
    ["our roadmap", "planning"],
    ["Roadmaps are fun", "tactical"],
    ["add milk to my list", "tactical"],
    ["x".repeat(600), "planning"],
    ["x".repeat(599), "tactical"],
    [" ".repeat(600), "tactical"],
    ["😀".repeat(300), "planning"],
    ["", "tactical"],
  ])("%s", (message, expected) => {
    expect(classifyTurn({ message })).toBe(expected);
  });

  it.each([
    ["## Ritual: Weekly Review", "planning"],
    ["notes\n## Ritual: Morning Brief\nmore", "planning"],
    ["## Session: Project Recalibration", "planning"],
    ["### Ritual: Weekly Review", "tactical"],
    ["## Ritual: Weekly Review ", "tactical"],
    ["## ritual: weekly review", "tactical"],
  ])("context %j", (notebookContext, expected) => {
    expect(classifyTurn({ message: "", notebookContext })).toBe(expected);
  });

  it("is tactical with no signals at all", () => {
    expect(classifyTurn({})).toBe("tactical");
  });
});

describe("routeModel and routeSettings", () => {
  const base = { mode: "claude", model: "claude-haiku-4-5" } as const;
  const planning = { message: "Can you help me plan the week?" };

  it("sends planning turns of a Haiku model in mode claude to the planning model", () => {
    expect(routeModel(base, planning)).toBe("claude-sonnet-4-6");
    const routed = routeSettings({ ...base, apiKey: "k" }, planning);
    expect(routed).toEqual({ mode: "claude", model: "claude-sonnet-4-6", apiKey: "k" });
    expect(routeModel(base, { message: "thanks" })).toBe("claude-haiku-4-5");
  });

  it.each([
    ["claude", "claude-sonnet-4-6"],
    ["claude", "claude-opus-4"],
    ["orbelin", "claude-haiku-4-5"],
    ["openai", "claude-haiku-4-5"],
    ["local", "claude-haiku-4-5"],
  ] as const)("leaves mode %s model %s alone", (mode, model) => {
    const settings = { mode, model };
    expect(routeModel(settings, planning)).toBe(model);
    expect(routeSettings(settings, planning)).toBe(settings);
  });

  it("never changes the caller's record", () => {
    const settings = { ...base };
    routeSettings(settings, planning);
    expect(settings.model).toBe("claude-haiku-4-5");
  });

  it("recognises Haiku ids case-sensitively", () => {
    expect(isHaikuModel("claude-haiku-4-5")).toBe(true);
    expect(isHaikuModel("Claude-haiku-4-5")).toBe(false);
    expect(isHaikuModel(undefined)).toBe(false);
  });
});

describe("lastUserMessage", () => {
  it("finds the last user message, or nothing", () => {
    expect(
      lastUserMessage([
        { role: "user", content: "one" },
        { role: "assistant", content: "two" },
        { role: "user", content: "three" },
        { role: "assistant", content: "four" },
      ]),
    ).toBe("three");
    expect(lastUserMessage([{ role: "assistant", content: "hi" }])).toBeUndefined();
  });
});
