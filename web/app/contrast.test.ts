// Legibility of every theme: text colours against the backgrounds they are drawn on, with the
// companion colours mixed as the stylesheet mixes them (oklab), and translucent text
// composited over its page. Normal text needs 4.5:1.
import { execSync } from "node:child_process";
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

const failures = (checks: [string, number][], min: number) => checks.filter(([, r]) => r < min).map(([what, r]) => `${what} ${r.toFixed(2)}:1`);

// ---- Text drawn on companion colours, read from the stylesheets themselves -----------------

type Rgba = [number, number, number, number];

/** The stylesheets of the page, in the order the page loads them (utilities first, through app.css). */
const sheets = execSync("git ls-files 'web/*.css'", { encoding: "utf8" })
  .trim()
  .split("\n")
  .sort((a, b) => Number(b.endsWith("utilities.css")) - Number(a.endsWith("utilities.css")));

interface Rule {
  file: string;
  selector: string;
  decls: Record<string, string>;
}

/**
 * The rules of every sheet with their declarations, at-rule blocks flattened; the rules of a
 * "@supports not" block are left out, as the page's browser supports what they stand in for.
 */
const rules: Rule[] = sheets.flatMap((file) => {
  const css = readFileSync(file, "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
  const out: Rule[] = [];
  const open: string[] = [];
  let start = 0;
  for (let i = 0; i < css.length; i++) {
    if (css[i] === "{") {
      // A statement before the block (an @import) is not part of its prelude.
      const prelude = css.slice(start, i);
      open.push(prelude.slice(prelude.lastIndexOf(";") + 1).trim().replace(/\s+/g, " "));
      start = i + 1;
    } else if (css[i] === "}") {
      const selector = open.pop() ?? "";
      const body = css.slice(start, i);
      if (!selector.startsWith("@") && !open.some((p) => p.startsWith("@supports not"))) {
        const decls = Object.fromEntries([...body.matchAll(/([\w-]+)\s*:\s*([^;]+)/g)].map((d) => [d[1], d[2].trim()]));
        out.push({ file, selector, decls });
      }
      start = i + 1;
    }
  }
  return out;
});

/** The custom properties in force on the root for a theme and a built-in companion. */
function rootProperties(theme: AppTheme, colours: (typeof companionThemes)[keyof typeof companionThemes]) {
  const props = new Map<string, string>();
  for (const rule of rules) {
    const selectors = rule.selector.split(",").map((s) => s.trim());
    if (!selectors.some((s) => s === ":root" || s === `:root[data-theme="${theme.id}"]`)) continue;
    for (const [name, value] of Object.entries(rule.decls)) if (name.startsWith("--")) props.set(name, value);
  }
  // What the theme and companion code write onto the element itself wins over the sheets.
  for (const [token, value] of Object.entries(theme.tokens)) props.set(`--app-${token}`, value);
  for (const name of ["primary", "accent", "surface", "border", "glow"] as const) props.set(`--companion-${name}`, colours[name]);
  return props;
}

/** Splits at top-level commas or spaces. */
function splitTop(text: string, sep: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (depth === 0 && (sep === " " ? /\s/.test(c) : c === sep)) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts.map((p) => p.trim()).filter((p) => p !== "");
}

/** A CSS colour value as straight RGBA (0–1), resolving custom properties and oklab mixes. */
function colourOf(value: string, props: Map<string, string>): Rgba {
  const v = value.trim();
  const call = /^([\w-]+)\((.*)\)$/s.exec(v);
  if (v === "transparent") return [0, 0, 0, 0];
  if (v === "white") return [1, 1, 1, 1];
  if (v === "black") return [0, 0, 0, 1];
  if (/^#[0-9a-f]{3}$/i.test(v)) return [...rgb(`#${[...v.slice(1)].map((c) => c + c).join("")}`), 1];
  if (/^#[0-9a-f]{6}$/i.test(v)) return [...rgb(v), 1];
  if (call && (call[1] === "rgb" || call[1] === "rgba")) {
    const [r, g, b, a = "1"] = call[2].split(/[\s,/]+/).filter((p) => p !== "");
    return [Number(r) / 255, Number(g) / 255, Number(b) / 255, Number(a)];
  }
  if (call && call[1] === "var") {
    const [name, ...fallback] = splitTop(call[2], ",");
    const own = props.get(name);
    if (own !== undefined) return colourOf(own, props);
    if (fallback.length > 0) return colourOf(fallback.join(","), props);
    throw new Error(`no value for ${name}`);
  }
  if (call && call[1] === "color-mix") {
    const [space, first, second] = splitTop(call[2], ",");
    if (space !== "in oklab") throw new Error(`unsupported mix: ${v}`);
    const part = (p: string) => {
      const bits = splitTop(p, " ");
      const pct = bits.length > 1 && bits[bits.length - 1].endsWith("%") ? Number(bits.pop()!.slice(0, -1)) / 100 : undefined;
      return { colour: colourOf(bits.join(" "), props), pct };
    };
    const a = part(first);
    const b = part(second);
    const p = a.pct ?? (b.pct !== undefined ? 1 - b.pct : 0.5);
    // Premultiplied interpolation, as the stylesheet's colour-mix does.
    const alpha = a.colour[3] * p + b.colour[3] * (1 - p);
    if (alpha === 0) return [0, 0, 0, 0];
    const [la, lb] = [toOklab(a.colour.slice(0, 3) as Rgb), toOklab(b.colour.slice(0, 3) as Rgb)];
    const lab = la.map((x, i) => (x * a.colour[3] * p + lb[i] * b.colour[3] * (1 - p)) / alpha) as Rgb;
    return [...fromOklab(lab), alpha];
  }
  throw new Error(`not a colour this test reads: ${v}`);
}

const onto = (top: Rgba, below: Rgb): Rgb => over(top.slice(0, 3) as Rgb, top[3], below);

/** Rules that draw text in a colour of their own on a background mixed from the companion's colours. */
const companionTextRules = rules.filter((r) => {
  const bg = r.decls.background ?? r.decls["background-color"];
  return bg !== undefined && /--companion-/.test(bg) && r.decls.color !== undefined && !r.selector.startsWith(":root");
});

/** The derived companion colours as the stylesheets define them, for a theme and a built-in companion. */
function companionColours(theme: AppTheme, colours: (typeof companionThemes)[keyof typeof companionThemes]) {
  const props = rootProperties(theme, colours);
  const opaque = (name: string) => colourOf(`var(${name})`, props).slice(0, 3) as Rgb;
  return { soft: opaque("--companion-soft"), primarySoft: opaque("--companion-primary-soft"), ink: opaque("--companion-ink") };
}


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
      const { primarySoft, ink } = companionColours(theme, colours);
      // Approve buttons, chat chips, the open note and project chips.
      checks.push([`${id}: on-accent on the filled control`, ratio(t("on-accent"), primarySoft)]);
      for (const page of pages) checks.push([`${id}: companion text on ${page}`, ratio(ink, t(page))]);
    }
    expect(failures(checks, 4.5)).toEqual([]);
  });
});

describe.each(appThemes.map((t) => [t.id, t] as const))("the stylesheets in the %s theme", (_id, theme) => {
  const companions = Object.entries(companionThemes);

  it("draw every text on a companion-mixed background at 4.5:1 or more, for every built-in companion", () => {
    expect(companionTextRules.length).toBeGreaterThan(10);
    const checks: [string, number][] = [];
    for (const [id, colours] of companions) {
      const props = rootProperties(theme, colours);
      for (const rule of companionTextRules) {
        const bg = colourOf(rule.decls.background ?? rule.decls["background-color"], props);
        const fg = colourOf(rule.decls.color, props);
        // A translucent background takes the colour of whichever page it lies on.
        for (const page of bg[3] < 1 ? pages : (["surface"] as const)) {
          const under = onto(bg, rgb(theme.tokens[page]));
          checks.push([`${id}: ${rule.selector} (${rule.file}) on ${page}`, ratio(onto(fg, under), under)]);
        }
      }
    }
    expect(failures(checks, 4.5)).toEqual([]);
  });

  it("draw the Today panel's texts, check-off circle and banners in theme colours that can be seen", () => {
    const props = rootProperties(theme, companionThemes.journal);
    const panel = rgb(theme.tokens.surface);
    const checks: [string, number][] = [];
    for (const rule of rules.filter((r) => r.file.endsWith("today.css") && r.decls.color !== undefined && r.decls.background !== undefined)) {
      if (rule.decls.background === "none" || rule.decls.color === "inherit") continue;
      const under = onto(colourOf(rule.decls.background, props), panel);
      checks.push([`${rule.selector} text`, ratio(onto(colourOf(rule.decls.color, props), under), under)]);
    }
    const circle = rules.find((r) => r.selector === ".task-done");
    const outline = /solid (.+)$/.exec(circle?.decls.border ?? "")?.[1] ?? "";
    checks.push(["the check-off circle's outline", ratio(onto(colourOf(outline, props), panel), panel)]);
    expect(checks.length).toBeGreaterThan(3);
    expect(failures(checks, 3).concat(failures(checks.filter(([what]) => what.endsWith("text")), 4.5))).toEqual([]);
  });
});

describe("the screens' stylesheets", () => {
  it("take every colour from the theme, never a hard-coded one", () => {
    const literal = /#[0-9a-f]{3,8}\b|\brgba?\(|(?<![\w-])(white|black)(?![\w-])/i;
    const found = rules
      .filter((r) => r.file.startsWith("web/screens/") || r.file.startsWith("web/account/"))
      .flatMap((r) =>
        Object.entries(r.decls)
          .filter(([name]) => /^(color|background|background-color|border|border-color|outline|outline-color|fill|stroke)$/.test(name))
          // A fallback inside var() only shows where the token is missing.
          .filter(([, value]) => literal.test(value.replace(/var\([^,()]+,[^()]*(\([^()]*\))?[^()]*\)/g, "")))
          .map(([name, value]) => `${r.file} ${r.selector} { ${name}: ${value} }`),
      );
    expect(found).toEqual([]);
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
    const { soft } = companionColours(dark, companionThemes.journal);
    expect(ratio(rgb(dark.tokens.text), soft)).toBeCloseTo(1.99, 1);
  });
});
