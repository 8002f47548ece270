// Start-up benchmark: the page part of a cold start (navigation start to DOMContentLoaded)
// of the real program against a bare page served through the same desktop layer
// (build/startup_bench), measured alternately in one run, plus the size of the script the
// first screen loads. Run it inside a desktop session after a build:
//   tests/env/desktop-session --wm node bench/startup.mjs [rounds]
// Every start gets a fresh HOME, so nothing is cached between starts. ORBELIN_STARTUP_PROGRAM
// names another build of the program to measure against the same bare page;
// ORBELIN_STARTUP_BEFORE names an earlier build to measure beside it in the same run.
// Besides the page part it prints when the first screen is drawn (the first contentful
// paint), which no reordering of the page's own events can move.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { buildDir, homeEnv, programPath, sleep, startProgram, waitFor } from "../tests/e2e/webdriver.mjs";

const rounds = Number(process.argv[2] ?? 15);
const bareProgram = join(buildDir, "startup_bench");
const realProgram = process.env.ORBELIN_STARTUP_PROGRAM ?? programPath;
const beforeProgram = process.env.ORBELIN_STARTUP_BEFORE;
const scriptBefore = 836_220; // the single script of the unsplit page, in bytes

function freshHome() {
  const root = mkdtempSync(join(tmpdir(), "orbelin-startup-"));
  const home = join(root, "home");
  const env = homeEnv(home);
  // The main screen, as on every start after the first.
  const data = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
  mkdirSync(data, { recursive: true });
  const settings = { onboardingComplete: true, orbelHome: join(home, "Documents/Orbel"), _savedAt: Date.now() };
  writeFileSync(join(data, "settings.json"), JSON.stringify(settings), { mode: 0o600 });
  return { root, env };
}

const homes = [];
function removeHomes() {
  for (const root of homes) {
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch {
      // A web process that is still closing may write its cache a moment longer.
    }
  }
}

/** One cold start: the page's navigation timing and its first paint once it has drawn into #root. */
async function measure(binary) {
  const home = freshHome();
  let session;
  try {
    session = await startProgram({ binary, env: home.env });
    await session.waitForApp();
    await waitFor(
      async () => session.execute("const n = performance.getEntriesByType('navigation')[0]; return !!n && n.loadEventEnd > 0;"),
      { what: "the load event" },
    );
    await waitFor(
      async () => session.execute("return performance.getEntriesByName('first-contentful-paint').length > 0;"),
      { what: "the first paint", timeout: 20000 },
    );
    return await session.execute(`
      const n = performance.getEntriesByType("navigation")[0];
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      return {
        dcl: n.domContentLoadedEventEnd - n.startTime,
        load: n.loadEventEnd - n.startTime,
        paint: paint.startTime - n.startTime,
      };
    `);
  } finally {
    await session?.close();
    homes.push(home.root);
  }
}

/** The value a fraction `q` of the way through the sorted figures, between neighbours. */
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (s.length - 1) * q;
  const lo = Math.floor(at);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (at - lo);
};
const median = (xs) => quantile(xs, 0.5);
/** The middle half of the figures, so that a ratio of medians can be read with its spread. */
const middleHalf = (xs) => `${quantile(xs, 0.25).toFixed(0)}–${quantile(xs, 0.75).toFixed(0)} ms`;

/**
 * The scripts the first screen needs: the page's entry, what the page preloads, and the
 * root's chunk (web/app/renderRoot.tsx, which the entry imports while the settings load),
 * each with every chunk it imports statically.
 */
function firstScreenScript() {
  const dist = join(buildDir, "web-dist");
  const html = readFileSync(join(dist, "index.html"), "utf8");
  const roots = [
    ...html.matchAll(/<script[^>]*type="module"[^>]*src="\/([^"]+)"/g),
    ...html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="\/([^"]+)"/g),
  ].map((m) => m[1]);
  const rootChunk = readdirSync(join(dist, "assets")).filter((f) => /^renderRoot-[\w-]+\.js$/.test(f));
  if (rootChunk.length !== 1) throw new Error(`expected one root chunk, found ${rootChunk.length}`);
  roots.push(`assets/${rootChunk[0]}`);
  const seen = new Set();
  const visit = (file) => {
    if (seen.has(file)) return;
    seen.add(file);
    const code = readFileSync(join(dist, file), "utf8");
    for (const m of code.matchAll(/(?:from|import)\s*"\.\/([^"]+\.js)"/g)) visit(join(dirname(file), m[1]));
  };
  roots.forEach(visit);
  return [...seen].reduce((sum, file) => sum + statSync(join(dist, file)).size, 0);
}

const figures = () => ({ dcl: [], load: [], paint: [] });
const bare = figures();
const real = figures();
const before = figures();
const programs = [[bareProgram, bare], [realProgram, real]];
if (beforeProgram) programs.push([beforeProgram, before]);
// One start of each to warm the disk cache, not counted.
for (const [binary] of programs) await measure(binary);
for (let i = 0; i < rounds; i++) {
  // Each program in turn, from a different one first in each round.
  const order = programs.map((_, k) => programs[(i + k) % programs.length]);
  for (const [binary, into] of order) {
    const t = await measure(binary);
    for (const key of Object.keys(into)) into[key].push(t[key]);
  }
}

await sleep(500);
removeHomes();

const fmt = (ms) => `${ms.toFixed(1)} ms`;
const script = firstScreenScript();
console.log(`cold starts: ${rounds} of each; medians, with the middle half of the starts in brackets`);
console.log(
  `page part (navigation start to DOMContentLoaded): bare page ${fmt(median(bare.dcl))} (${middleHalf(bare.dcl)}), ` +
    `Orbelin ${fmt(median(real.dcl))} (${middleHalf(real.dcl)}), ` +
    `ratio ${(median(real.dcl) / median(bare.dcl)).toFixed(2)}x (target at most 2x)`,
);
console.log(
  `navigation start to load event: bare page ${fmt(median(bare.load))}, Orbelin ${fmt(median(real.load))}, ` +
    `ratio ${(median(real.load) / median(bare.load)).toFixed(2)}x`,
);
console.log(
  `first screen drawn (navigation start to first contentful paint): bare page ${fmt(median(bare.paint))} (${middleHalf(bare.paint)}), ` +
    `Orbelin ${fmt(median(real.paint))} (${middleHalf(real.paint)}), ratio ${(median(real.paint) / median(bare.paint)).toFixed(2)}x`,
);
if (beforeProgram) {
  console.log(
    `earlier build (${beforeProgram}): page part ${fmt(median(before.dcl))} (${(median(before.dcl) / median(bare.dcl)).toFixed(2)}x), ` +
      `first screen drawn ${fmt(median(before.paint))} (${(median(before.paint) / median(bare.paint)).toFixed(2)}x); ` +
      `this build's first screen is drawn ${(median(real.paint) / median(before.paint)).toFixed(2)}x its time`,
  );
}
console.log(
  `first screen's script: ${script} bytes, ${(script / scriptBefore).toFixed(2)}x the unsplit ${scriptBefore} bytes (target below 0.5x)`,
);
