// Makes the program's pictures as PNG files: the companion portraits from their SVG drawings
// in web/assets/companions/art (512 x 512, RGB, through the render_picture tool), and the
// app and tray icons. Run once when the artwork changes:
//   cmake --build build --target render_picture && node tools/make_pictures.mjs
import { execFileSync } from "node:child_process";
import { readdirSync, writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

function png(size, pixel) {
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel(x, y);
      row.set([r, g, b, a], 1 + x * 4);
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];

// A soft orb with a highlight: the shared look of every companion portrait.
function orb(size, base, glow) {
  const [br, bg, bb] = hex(base);
  const [gr, gg, gb] = hex(glow);
  const c = (size - 1) / 2;
  return png(size, (x, y) => {
    const dx = x - c, dy = y - c;
    const d = Math.sqrt(dx * dx + dy * dy) / (size / 2);
    if (d > 1) return [0, 0, 0, 0];
    const hx = x - size * 0.36, hy = y - size * 0.34;
    const h = Math.max(0, 1 - Math.sqrt(hx * hx + hy * hy) / (size * 0.45));
    const edge = Math.min(1, (1 - d) * size / 3);
    const mix = (a, b) => Math.round(a + (b - a) * h);
    return [mix(br, gr), mix(bg, gg), mix(bb, gb), Math.round(255 * edge)];
  });
}

const renderer = `${process.env.ORBELIN_BUILD_DIR ?? "build"}/render_picture`;
const art = "web/assets/companions/art";
for (const file of readdirSync(art).filter((f) => f.endsWith(".svg"))) {
  const name = file.slice(0, -".svg".length);
  execFileSync(renderer, [`${art}/${file}`, `web/assets/companions/${name}.png`, "512"], { stdio: "inherit" });
}
writeFileSync("web/public/orbel_app_icon.png", orb(512, "#5b6cff", "#c7ccff"));
writeFileSync("config/icons/32x32.png", orb(32, "#5b6cff", "#c7ccff"));
writeFileSync("config/icons/128x128.png", orb(128, "#5b6cff", "#c7ccff"));
