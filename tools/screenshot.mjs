// Starts the program in the current display (run it inside tests/env/desktop-session on a
// machine without one), waits until its window has drawn the page, and saves a PNG of it:
//   tests/env/desktop-session --wm node tools/screenshot.mjs [out.png] [seconds]
// The picture shows the window's page after `seconds` more (default 2). The program runs in
// the throwaway desktop's empty HOME, so a first start shows the first-run flow.
import { resolve } from "node:path";
import { writeFileSync } from "node:fs";
import { sleep, startProgram } from "../tests/e2e/webdriver.mjs";

const out = resolve(process.argv[2] ?? "orbelin.png");
const seconds = Number(process.argv[3] ?? 2);
const s = await startProgram();
try {
  await s.waitForApp(60000);
  await s.executeAsync("document.fonts.ready.then(() => arguments[0](true))");
  await sleep(seconds * 1000);
  writeFileSync(out, await s.picture());
  console.log(`saved ${out}`);
} finally {
  await s.close();
}
