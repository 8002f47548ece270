// Writes web/assets/debianFonts.json: the characters each font of a Debian desktop covers,
// for the fonts that the glyph check counts on besides the ones the program ships (Debian's
// default face and the colour emoji font `scripts/setup` installs). Run it after changing the
// list below, on a Debian 12 machine with those packages installed:
//   node tools/font_coverage.mjs
// It asks fontconfig (`fc-query`) for each file's character set.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

/** The Debian package and the file of each font counted on. */
export const debianFonts = [
  { package: "fonts-dejavu-core", file: "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" },
  { package: "fonts-dejavu-core", file: "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf" },
  { package: "fonts-dejavu-core", file: "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf" },
  { package: "fonts-noto-color-emoji", file: "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf" },
];

/** The character set of a font file as fontconfig gives it: hexadecimal ranges ("20-7e a0"). */
export function fcCharset(file) {
  return execFileSync("fc-query", ["--format", "%{charset}", file], { encoding: "utf8" }).trim();
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = join(dirname(fileURLToPath(import.meta.url)), "../web/assets/debianFonts.json");
  const fonts = debianFonts.map((font) => ({ ...font, charset: fcCharset(font.file) }));
  writeFileSync(out, `${JSON.stringify({ fonts }, null, 2)}\n`);
  console.log(`wrote ${out}`);
}
