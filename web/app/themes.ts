// The four colour themes, each a value for the same 19 colour tokens, and the code that
// writes the chosen theme and the current companion's colours onto the page.
import type { CompanionTheme } from "../settings/customCompanions";

export const themeTokenNames = [
  "bg",
  "surface",
  "chrome",
  "panel",
  "sunken",
  "well",
  "ink",
  "text",
  "muted",
  "hairline",
  "outline",
  "outline-variant",
  "accent-soft",
  "accent-soft-ink",
  "on-accent",
  "attention",
  "positive",
  "negative",
  "scrim",
] as const;
export type ThemeToken = (typeof themeTokenNames)[number];

export interface AppTheme {
  id: string;
  name: string;
  blurb: string;
  scheme: "dark" | "light";
  tokens: Record<ThemeToken, string>;
}

export const appThemes: readonly AppTheme[] = [
  {
    id: "dark",
    name: "Orbel Dark",
    blurb: "The original — graphite and vibrancy, warm red-tinted edges.",
    scheme: "dark",
    tokens: {
      bg: "rgba(19, 19, 21, 0.55)",
      surface: "#131315",
      chrome: "#2c2c2e",
      panel: "#232325",
      sunken: "#1c1c1e",
      well: "rgba(0, 0, 0, 0.28)",
      ink: "#ffffff",
      text: "#e4e2e4",
      muted: "#e3beba",
      hairline: "rgba(255, 255, 255, 0.10)",
      outline: "#aa8985",
      "outline-variant": "#5b403d",
      "accent-soft": "#e3beba",
      "accent-soft-ink": "#4a4143",
      "on-accent": "#ffffff",
      attention: "#fbbf24",
      positive: "#34d399",
      negative: "#f87171",
      scrim: "rgba(0, 0, 0, 0.6)",
    },
  },
  {
    id: "paper",
    name: "Paper",
    blurb: "Sepia notebook stock — warm cream page, brown ink.",
    scheme: "light",
    tokens: {
      bg: "rgba(242, 233, 216, 0.94)",
      surface: "#f3ead8",
      chrome: "#e7dbc3",
      panel: "#efe4ce",
      sunken: "#e2d5ba",
      well: "rgba(58, 42, 24, 0.09)",
      ink: "#2b2013",
      text: "#2b2013",
      muted: "#6b543a",
      hairline: "rgba(58, 42, 24, 0.22)",
      outline: "#8a6f4c",
      "outline-variant": "#c3ae8c",
      "accent-soft": "#4a3a28",
      "accent-soft-ink": "#3a2c1c",
      "on-accent": "#ffffff",
      attention: "#5c3200",
      positive: "#1f5d3f",
      negative: "#8f2318",
      scrim: "rgba(41, 30, 18, 0.55)",
    },
  },
  {
    id: "eink",
    name: "E-Ink",
    blurb: "Neutral e-reader grey — flat, matte, glare-free.",
    scheme: "light",
    tokens: {
      bg: "rgba(243, 243, 241, 0.95)",
      surface: "#f4f4f2",
      chrome: "#e6e6e3",
      panel: "#ededea",
      sunken: "#e0e0dd",
      well: "rgba(24, 24, 27, 0.08)",
      ink: "#1c1c1f",
      text: "#1c1c1f",
      muted: "#55555c",
      hairline: "rgba(24, 24, 27, 0.22)",
      outline: "#6f6f77",
      "outline-variant": "#b6b6bc",
      "accent-soft": "#3a3a42",
      "accent-soft-ink": "#2a2a30",
      "on-accent": "#ffffff",
      attention: "#4a3400",
      positive: "#14532d",
      negative: "#7f1d1d",
      scrim: "rgba(20, 20, 22, 0.5)",
    },
  },
  {
    id: "contrast",
    name: "High Contrast",
    blurb: "Pure black page, full-strength ink, borders that hold up.",
    scheme: "dark",
    tokens: {
      bg: "rgba(0, 0, 0, 0.92)",
      surface: "#000000",
      chrome: "#1a1a1e",
      panel: "#111114",
      sunken: "#08080a",
      well: "rgba(255, 255, 255, 0.10)",
      ink: "#ffffff",
      text: "#ffffff",
      muted: "#e8e8ea",
      hairline: "rgba(255, 255, 255, 0.42)",
      outline: "#d8d8dc",
      "outline-variant": "#8a8a90",
      "accent-soft": "#ffffff",
      "accent-soft-ink": "#c8c8cc",
      "on-accent": "#0a0a0c",
      attention: "#fcd34d",
      positive: "#6ee7b7",
      negative: "#fca5a5",
      scrim: "rgba(0, 0, 0, 0.78)",
    },
  },
];

/** The theme with this id; any other value gives the dark theme. */
export function findAppTheme(id?: string | null): AppTheme {
  return appThemes.find((theme) => theme.id === id) ?? appThemes[0];
}

/** Writes the theme's id and its 19 token properties onto the document element. */
export function applyAppTheme(id?: string | null): AppTheme {
  const theme = findAppTheme(id);
  if (typeof document === "undefined") return theme;
  const root = document.documentElement;
  root.setAttribute("data-theme", theme.id);
  for (const token of themeTokenNames) root.style.setProperty(`--app-${token}`, theme.tokens[token]);
  return theme;
}

export const companionColourNames = ["primary", "accent", "surface", "border", "glow"] as const;

/**
 * Marks the document element with the companion (`data-companion`: a built-in id, else
 * "custom") and sets its five colour properties, or removes them when it has no colours.
 */
export function applyCompanionColours(marker: string, theme: CompanionTheme | null | undefined) {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.setAttribute("data-companion", marker);
  for (const name of companionColourNames) {
    const value = theme?.[name];
    if (theme && typeof value === "string" && value !== "") {
      root.style.setProperty(`--companion-${name}`, value);
    } else {
      root.style.removeProperty(`--companion-${name}`);
    }
  }
}
