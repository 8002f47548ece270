// Idle cost: how much processor time the program's web process takes while nobody does
// anything, with the window shown and focused, against the same figure with the window
// hidden, measured one after the other in one run from /proc (user + system time of the
// web process, and of the program's own process beside it). Run it inside a desktop
// session after a build:
//   tests/env/desktop-session --wm node bench/idle.mjs [seconds]
// The window is shown on the starter notebook with onboarding done; the figures are taken
// once the first screen has settled (the daily setup closed, no animation running for 2 s and
// no bridge call for 3 s),
// for `seconds` (60 by default) each. The shown figure should stay under 2% of a core.
// ORBELIN_IDLE_PROGRAM names another build of the program to measure instead.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { homeEnv, programPath, settleDailySetup, sleep, startProgram, waitFor } from "../tests/e2e/webdriver.mjs";

const seconds = Number(process.argv[2] ?? 60);
const program = process.env.ORBELIN_IDLE_PROGRAM ?? programPath;
const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

/** Every process as {pid, ppid, name}. */
function processes() {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const fields = stat.slice(close + 2).split(" ");
      out.push({ pid: Number(entry), ppid: Number(fields[1]), name: stat.slice(stat.indexOf("(") + 1, close) });
    } catch {
      // Gone while listing.
    }
  }
  return out;
}

/** The descendants of `root` whose name starts with `prefix`. */
function descendants(root, prefix) {
  const all = processes();
  const below = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const p of all) {
      if (!below.has(p.pid) && below.has(p.ppid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => p.pid !== root && below.has(p.pid) && p.name.startsWith(prefix));
}

/** User + system time of a process so far, in seconds. */
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

/** Share of one core each process used over `s` seconds, in percent. */
async function usage(pids, s) {
  const before = pids.map(cpuSeconds);
  const start = process.hrtime.bigint();
  await sleep(s * 1000);
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  return pids.map((pid, i) => (100 * (cpuSeconds(pid) - before[i])) / wall);
}

const root = mkdtempSync(join(tmpdir(), "orbelin-idle-"));
const home = join(root, "home");
const env = homeEnv(home);
const data = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
mkdirSync(data, { recursive: true });
writeFileSync(
  join(data, "settings.json"),
  JSON.stringify({ onboardingComplete: true, orbelHome: join(home, "Documents/Orbel"), _savedAt: Date.now() }),
  { mode: 0o600 },
);

const session = await startProgram({ binary: program, env });
try {
  await session.waitForApp(30000);
  await waitFor(() => session.execute("return !!document.querySelector('aside.sidebar')"), { timeout: 30000, what: "the sidebar" });
  // The first start of a plan day opens the daily setup; a person would close it.
  await settleDailySetup(session, "true", { timeout: 30000 });
  // Settled: nothing animating for two seconds running. A build whose animations never stop
  // is measured all the same after 30 s, and said to be still moving.
  let quietSince = Date.now();
  const settled = await waitFor(
    async () => {
      const running = await session.execute("return document.getAnimations().filter((a) => a.playState === 'running').length;");
      if (running > 0) quietSince = Date.now();
      return Date.now() - quietSince > 2000;
    },
    { timeout: 30000, interval: 250, what: "the first screen to settle" },
  ).then(
    () => true,
    () => false,
  );
  // And the page's own start-up work done: no bridge call for three seconds running.
  await session.execute(`
    const handler = window.webkit.messageHandlers.orbelin;
    const post = handler.postMessage.bind(handler);
    window.__idleLastCall = Date.now();
    handler.postMessage = (message) => { window.__idleLastCall = Date.now(); return post(message); };
  `);
  await waitFor(() => session.execute("return Date.now() - window.__idleLastCall > 3000;"), {
    timeout: 120000,
    interval: 250,
    what: "the page's start-up work to end",
  });
  // The page's probes for the launch benches draw every frame and wake every 10 ms; a page
  // not driven by WebDriver has none.
  await session.execute("window.__orbelinNotebook.stopProbes(); return true;");
  const driverPid = session.driver.child.pid;
  const [ui] = descendants(driverPid, "orbelin");
  const web = descendants(driverPid, "WebKitWebProces");
  if (!ui || web.length === 0) throw new Error("could not find the program's processes");
  const pids = [web[0].pid, ui.pid];
  const focused = await session.execute("return !document.hidden && document.hasFocus();");

  const shown = await usage(pids, seconds);
  const runningShown = await session.execute("return document.getAnimations().filter((a) => a.playState === 'running').length;");

  // Hidden as a person hides it: the global shortcut.
  execFileSync("xdotool", ["key", "ctrl+shift+space"]);
  await waitFor(() => session.execute("return document.hidden;"), { timeout: 10000, what: "the window to hide" });
  await sleep(2000);
  const hidden = await usage(pids, seconds);

  const pct = (x) => `${x.toFixed(2)}%`;
  console.log(`idle cost over ${seconds} s each, share of one core (window focused when shown: ${focused}; ${settled ? "settled" : "still animating after 30 s"})`);
  console.log(`  web process: shown ${pct(shown[0])}, hidden ${pct(hidden[0])} (baseline), ratio ${(shown[0] / Math.max(hidden[0], 0.01)).toFixed(2)}x`);
  console.log(`  program process: shown ${pct(shown[1])}, hidden ${pct(hidden[1])}`);
  console.log(`  animations running at the end of the shown span: ${runningShown}`);
  console.log(`  target: web process under 2% of a core while shown: ${shown[0] < 2 ? "met" : "NOT met"}`);
} finally {
  await session.close();
  await sleep(500);
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
