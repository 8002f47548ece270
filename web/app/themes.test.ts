import { beforeEach, describe, expect, it } from "vitest";
import { appThemes, applyAppTheme, applyCompanionColours, findAppTheme, themeTokenNames } from "./themes";

const root = document.documentElement;
const prop = (name: string) => root.style.getPropertyValue(name);

beforeEach(() => {
  root.removeAttribute("style");
  root.removeAttribute("data-theme");
  root.removeAttribute("data-companion");
});

describe("themes", () => {
  it("has four themes that each give all 19 tokens", () => {
    expect(appThemes.map((t) => t.id)).toEqual(["dark", "paper", "eink", "contrast"]);
    expect(themeTokenNames).toHaveLength(19);
    for (const theme of appThemes) expect(Object.keys(theme.tokens).sort()).toEqual([...themeTokenNames].sort());
  });

  it.each([
    ["paper", "Paper"],
    ["Paper", "Orbel Dark"],
    ["", "Orbel Dark"],
    [undefined, "Orbel Dark"],
    ["nope", "Orbel Dark"],
  ])("findAppTheme(%s) is %s", (id, name) => {
    expect(findAppTheme(id).name).toBe(name);
  });

  it("applies paper's 19 properties and the data-theme mark", () => {
    const theme = applyAppTheme("paper");
    expect(root.getAttribute("data-theme")).toBe("paper");
    for (const token of themeTokenNames) expect(prop(`--app-${token}`)).toBe(theme.tokens[token]);
    expect(prop("--app-surface")).toBe("#f3ead8");
    expect(prop("--app-ink")).toBe("#2b2013");
  });

  it("replaces every property when switching back, and an unknown id shows dark", () => {
    applyAppTheme("eink");
    expect(prop("--app-ink")).toBe("#1c1c1f");
    applyAppTheme("retro");
    expect(root.getAttribute("data-theme")).toBe("dark");
    const dark = findAppTheme("dark");
    for (const token of themeTokenNames) expect(prop(`--app-${token}`)).toBe(dark.tokens[token]);
  });
});

describe("companion colours", () => {
  const custom = {
    primary: "#7A5CFF",
    accent: "#A78BFA",
    surface: "rgba(122, 92, 255, 0.12)",
    border: "rgba(122, 92, 255, 0.26)",
    glow: "rgba(122, 92, 255, 0.20)",
  };

  it("sets the five properties, and removes them for a companion without colours", () => {
    applyCompanionColours("custom", custom);
    expect(root.getAttribute("data-companion")).toBe("custom");
    expect(prop("--companion-primary")).toBe("#7A5CFF");
    expect(prop("--companion-accent")).toBe("#A78BFA");
    expect(prop("--companion-glow")).toBe("rgba(122, 92, 255, 0.20)");
    applyCompanionColours("custom", null);
    for (const name of ["primary", "accent", "surface", "border", "glow"]) expect(prop(`--companion-${name}`)).toBe("");
  });
});
