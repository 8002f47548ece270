// Legibility of every theme: text colours against the backgrounds they are drawn on, with the
// companion colours mixed as the stylesheet mixes them (oklab), and translucent text
// composited over its page. Normal text needs 4.5:1.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { companionThemes } from "../companion/look";
import { appThemes, type AppTheme } from "./themes";

type Rgb = [number, number, number];

function rgb(colour: string): Rgb {
  const m = /^#([0-9a-f]{6})$/i.exec(colour.trim());
  if (!m) throw new Error(`not an opaque colour: ${colour}`);
  return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16) / 255) as Rgb;
}

const toLinear = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
const fromLinear = (c: number) => (c <= 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055);

function luminance(c: Rgb): number {
  const [r, g, b] = c.map(toLinear);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function ratio(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

function toOklab(c: Rgb): Rgb {
  const [r, g, b] = c.map(toLinear);
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return [
    0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
  ];
}

function fromOklab([L, a, b]: Rgb): Rgb {
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s,
  ];
  return linear.map((c) => Math.min(1, Math.max(0, fromLinear(c)))) as Rgb;
}

/** color-mix(in oklab, a p, b). */
function mix(a: Rgb, b: Rgb, p: number): Rgb {
  const [x, y] = [toOklab(a), toOklab(b)];
  return fromOklab(x.map((v, i) => v * p + y[i] * (1 - p)) as Rgb);
}

/** A colour at alpha over an opaque background. */
const over = (fg: Rgb, alpha: number, bg: Rgb): Rgb => fg.map((c, i) => c * alpha + bg[i] * (1 - alpha)) as Rgb;

const pages = ["surface", "chrome", "panel", "sunken"] as const;
const textTokens = ["ink", "text", "muted", "attention", "positive", "negative"] as const;

/** The lowest strength the stylesheet gives faint plain text (text-white-20 and up) in a theme. */
function faintTextFloor(themeId: string): number {
  const css = readFileSync("web/app/utilities.css", "utf8");
  const block = new RegExp(`:root\\[data-theme="${themeId}"\\] \\{([^}]*)\\}`).exec(css);
  if (!block) throw new Error(`no text floors for ${themeId}`);
  const strengths = [...block[1].matchAll(/--text-white-\d+: color-mix\(in oklab, var\(--app-ink\) ([\d.]+)%/g)].map((m) => Number(m[1]));
  expect(strengths).toHaveLength(8);
  return Math.min(...strengths) / 100;
}

/** The derived companion colours of the stylesheet for a theme and a built-in companion. */
function companionColours(theme: AppTheme, primary: string, accent: string) {
  const soft = mix(rgb(accent), rgb(theme.tokens["accent-soft"]), 0.45);
  const primarySoft = mix(rgb(primary), rgb(theme.tokens["accent-soft-ink"]), 0.5);
  return { soft, primarySoft, ink: theme.scheme === "light" ? primarySoft : soft };
}

const failures = (checks: [string, number][], min: number) => checks.filter(([, r]) => r < min).map(([what, r]) => `${what} ${r.toFixed(2)}:1`);

describe.each(appThemes.map((t) => [t.id, t] as const))("the %s theme", (_id, theme) => {
  const t = (token: keyof AppTheme["tokens"]) => rgb(theme.tokens[token]);

  it("draws every text token and faint text legibly on every page colour", () => {
    const floor = faintTextFloor(theme.id);
    const checks: [string, number][] = [];
    for (const page of pages) {
      for (const text of textTokens) checks.push([`${text} on ${page}`, ratio(t(text), t(page))]);
      checks.push([`faint text (${floor * 100}% ink) on ${page}`, ratio(over(t("ink"), floor, t(page)), t(page))]);
    }
    expect(failures(checks, 4.5)).toEqual([]);
  });

  it("keeps labels on companion fills and text in the companion colour legible for every companion", () => {
    const checks: [string, number][] = [];
    for (const [id, colours] of Object.entries(companionThemes)) {
      const { primarySoft, ink } = companionColours(theme, colours.primary, colours.accent);
      // Approve buttons, chat chips, the open note and project chips.
      checks.push([`${id}: on-accent on the filled control`, ratio(t("on-accent"), primarySoft)]);
      for (const page of pages) checks.push([`${id}: companion text on ${page}`, ratio(ink, t(page))]);
    }
    expect(failures(checks, 4.5)).toEqual([]);
  });
});

describe("the contrast measure", () => {
  it.each([
    ["#ffffff", "#000000", 21],
    ["#777777", "#ffffff", 4.48],
  ])("%s on %s is %s:1", (a, b, expected) => {
    expect(ratio(rgb(a), rgb(b))).toBeCloseTo(expected, 2);
  });

  it("mixes in oklab as the stylesheet does: the Approve label of the old look was 1.99:1", () => {
    const dark = appThemes[0];
    const { soft } = companionColours(dark, companionThemes.journal.primary, companionThemes.journal.accent);
    expect(ratio(rgb(dark.tokens.text), soft)).toBeCloseTo(1.99, 1);
  });
});
