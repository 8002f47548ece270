// Every character the screens draw has a glyph on a Debian desktop set up by `scripts/setup`:
// in a face the program ships (web/assets/fonts.css) or in a font of the Debian packages that
// the setup installs (web/assets/debianFonts.json, written by tools/font_coverage.mjs). The
// texts are every string of the web app's code (string and template literals, JSX text) and
// the generated content of its style sheets; characters that draw nothing (controls, format
// characters, blanks, variation selectors) are left out.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { brotliDecompressSync } from "node:zlib";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import debian from "./debianFonts.json";

const repo = join(dirname(new URL(import.meta.url).pathname), "../..");
const web = join(repo, "web");

// ---- the shipped faces: the character map of a WOFF2 file ----------------------------------

const knownTags = ["cmap", "head", "hhea", "hmtx", "maxp", "name", "OS/2", "post", "cvt ", "fpgm", "glyf", "loca", "prep"];

/** The code points a WOFF2 font maps to a glyph (its cmap's Unicode subtable). */
function woff2Coverage(file: string): Set<number> {
  const data = readFileSync(file);
  let at = 12;
  const numTables = data.readUInt16BE(at);
  const compressedSize = data.readUInt32BE(20);
  at = 48;
  const base128 = () => {
    let value = 0;
    for (let i = 0; i < 5; i++) {
      const byte = data[at++];
      value = value * 128 + (byte & 0x7f);
      if ((byte & 0x80) === 0) return value;
    }
    throw new Error("bad UIntBase128");
  };
  const tables: { tag: string; length: number }[] = [];
  for (let t = 0; t < numTables; t++) {
    const flags = data[at++];
    const index = flags & 0x3f;
    let tag = knownTags[index] ?? "";
    if (index === 63) {
      tag = data.toString("latin1", at, at + 4);
      at += 4;
    }
    const version = flags >> 6;
    const origLength = base128();
    const transformed = tag === "glyf" || tag === "loca" ? version === 0 : version !== 0;
    tables.push({ tag, length: transformed ? base128() : origLength });
  }
  const stream = brotliDecompressSync(data.subarray(at, at + compressedSize));
  let offset = 0;
  for (const table of tables) {
    if (table.tag === "cmap") return cmapCoverage(stream.subarray(offset, offset + table.length));
    offset += table.length;
  }
  throw new Error(`${file} has no cmap`);
}

function cmapCoverage(cmap: Buffer): Set<number> {
  const covered = new Set<number>();
  const count = cmap.readUInt16BE(2);
  for (let i = 0; i < count; i++) {
    const platform = cmap.readUInt16BE(4 + i * 8);
    const encoding = cmap.readUInt16BE(6 + i * 8);
    if (!(platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10)))) continue;
    const sub = cmap.subarray(cmap.readUInt32BE(8 + i * 8));
    const format = sub.readUInt16BE(0);
    if (format === 4) {
      const segments = sub.readUInt16BE(6) / 2;
      const ends = 14;
      const starts = ends + segments * 2 + 2;
      const deltas = starts + segments * 2;
      const rangeOffsets = deltas + segments * 2;
      for (let s = 0; s < segments; s++) {
        const end = sub.readUInt16BE(ends + s * 2);
        const start = sub.readUInt16BE(starts + s * 2);
        const delta = sub.readUInt16BE(deltas + s * 2);
        const rangeOffset = sub.readUInt16BE(rangeOffsets + s * 2);
        for (let code = start; code <= end && code !== 0xffff; code++) {
          let glyph: number;
          if (rangeOffset === 0) glyph = (code + delta) & 0xffff;
          else {
            const raw = sub.readUInt16BE(rangeOffsets + s * 2 + rangeOffset + (code - start) * 2);
            glyph = raw === 0 ? 0 : (raw + delta) & 0xffff;
          }
          if (glyph !== 0) covered.add(code);
        }
      }
    } else if (format === 12) {
      const groups = sub.readUInt32BE(12);
      for (let g = 0; g < groups; g++) {
        const start = sub.readUInt32BE(16 + g * 12);
        const end = sub.readUInt32BE(20 + g * 12);
        for (let code = start; code <= end; code++) covered.add(code);
      }
    }
  }
  return covered;
}

/** The font files fonts.css names, as files in the installed packages. */
function shippedFaces(): string[] {
  const css = readFileSync(join(web, "assets/fonts.css"), "utf8");
  return [...css.matchAll(/url\("([^"]+)"\)/g)].map((m) => join(repo, "node_modules", m[1]));
}

// ---- the Debian fonts -------------------------------------------------------------------------

function charsetCoverage(charset: string): Set<number> {
  const covered = new Set<number>();
  for (const range of charset.split(/\s+/).filter(Boolean)) {
    const [from, to = from] = range.split("-").map((hex) => parseInt(hex, 16));
    for (let code = from; code <= to; code++) covered.add(code);
  }
  return covered;
}

// ---- the texts the screens draw ---------------------------------------------------------------

function sourceFiles(dir: string, pattern: RegExp): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourceFiles(path, pattern));
    else if (pattern.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) out.push(path);
  }
  return out;
}

/** Every drawn text of the code, with where it stands. */
function drawnTexts(): { text: string; where: string }[] {
  const texts: { text: string; where: string }[] = [];
  for (const file of sourceFiles(web, /\.tsx?$/)) {
    const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
    const visit = (node: ts.Node) => {
      if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node) || ts.isTemplateLiteralToken(node) || ts.isJsxText(node)) {
        const line = source.getLineAndCharacterOfPosition(node.getStart()).line + 1;
        texts.push({ text: ts.isJsxText(node) ? node.text : (node as ts.LiteralLikeNode).text, where: `${relative(repo, file)}:${line}` });
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  for (const file of sourceFiles(web, /\.css$/)) {
    for (const m of readFileSync(file, "utf8").matchAll(/content:\s*"([^"]*)"/g)) texts.push({ text: m[1], where: relative(repo, file) });
  }
  return texts;
}

/** Characters that draw no glyph of their own. */
const drawsNothing = /[\p{Cc}\p{Cf}\p{Z}\uFE00-\uFE0F\u{E0020}-\u{E007F}]/u;

describe("glyphs", () => {
  const shipped = shippedFaces().map(woff2Coverage);
  const fonts = debian.fonts.map((font) => ({ ...font, covered: charsetCoverage(font.charset) }));
  const hasGlyph = (code: number) => shipped.some((set) => set.has(code)) || fonts.some((font) => font.covered.has(code));

  it("reads the shipped faces and the Debian fonts", () => {
    expect(shipped.length).toBeGreaterThanOrEqual(6);
    for (const set of shipped) expect(set.has("a".codePointAt(0)!) && set.has(0x2014)).toBe(true);
    // The check would be worth nothing with a table that covers nothing, or everything.
    expect(fonts.some((font) => font.covered.has(0x1f4c4))).toBe(true);
    expect(hasGlyph(0xff0b)).toBe(false);
  });

  it("finds a glyph for every character of every text the screens draw", () => {
    const texts = drawnTexts();
    expect(texts.length).toBeGreaterThan(2000);
    const missing = new Map<string, string>();
    for (const { text, where } of texts) {
      for (const ch of text) {
        if (drawsNothing.test(ch) || hasGlyph(ch.codePointAt(0)!)) continue;
        const name = `U+${ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")} ${ch}`;
        if (!missing.has(name)) missing.set(name, where);
      }
    }
    expect(Object.fromEntries(missing)).toEqual({});
  });

  it("counts only on fonts of packages that the setup installs", () => {
    const setup = readFileSync(join(repo, "scripts/setup"), "utf8");
    for (const font of fonts) expect(setup).toMatch(new RegExp(`\\b${font.package}\\b`));
  });

  // Where fontconfig and the fonts are there (a Debian machine after the setup), the table is
  // held to what they say; elsewhere the table above still guards every text.
  const fcQuery = (() => {
    try {
      execFileSync("fc-query", ["--version"], { stdio: "ignore" });
      return true;
    } catch {
      return false;
    }
  })();
  it.skipIf(!fcQuery || !fonts.every((font) => existsSync(font.file)))("matches what fontconfig reads from the installed fonts", () => {
    for (const font of fonts) {
      const charset = execFileSync("fc-query", ["--format", "%{charset}", font.file], { encoding: "utf8" }).trim();
      expect(charset, font.file).toBe(font.charset);
    }
  });
});
