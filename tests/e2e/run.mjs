// Runs the end-to-end tests against the real program. Run it inside a desktop session:
//   tests/env/desktop-session --wm node tests/e2e/run.mjs [name-filter]
// Each tests/e2e/*.e2e.mjs exports `tests`: an array of { name, run } where run is an
// async function (it throws to fail). Every test gets a fresh HOME, so the program starts
// as on a new machine. Prints "N passed, N failed" last.
import { readdirSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { pathToFileURL } from "node:url";
import { programPath } from "./webdriver.mjs";

const here = new URL(".", import.meta.url).pathname;
const filter = process.argv[2] ?? "";
const files = readdirSync(here).filter((f) => f.endsWith(".e2e.mjs")).sort();

let passed = 0;
let failed = 0;
const baseEnv = { ...process.env };

function freshHome() {
  const home = mkdtempSync(join(tmpdir(), "orbelin-e2e-"));
  const env = {
    HOME: join(home, "home"),
    XDG_CONFIG_HOME: join(home, "home/.config"),
    XDG_DATA_HOME: join(home, "home/.local/share"),
    XDG_CACHE_HOME: join(home, "home/.cache"),
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true });
  return { root: home, env };
}

for (const file of files) {
  const mod = await import(pathToFileURL(join(here, file)).href);
  for (const t of mod.tests ?? []) {
    const name = `${file.replace(".e2e.mjs", "")}: ${t.name}`;
    if (filter && !name.includes(filter)) continue;
    const home = freshHome();
    Object.assign(process.env, home.env);
    const started = Date.now();
    try {
      await t.run({ home: home.env.HOME, env: home.env, program: programPath });
      passed++;
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split("\n").join("\n     ")}`);
    } finally {
      for (const k of Object.keys(home.env)) process.env[k] = baseEnv[k];
      try {
        rmSync(home.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      } catch {}
    }
  }
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
