// A new user's first check-off in the real program: a fresh HOME with the seeded 10,000-note
// notebook in the default notebook folder, the first-run flow gone through to "Let's go →",
// the daily setup closed, then a task checked off in the Today panel. Measured in the same
// run, each as the longest gap between two animation frames of the page from the click
// until 3 s after the note's write (the Today panel holds a checked task 450 ms on screen
// before it writes), with the notes read for it:
//   (a) that first check-off after onboarding;
//   (b) a second check-off in the same page: the warm baseline (the snapshot, the index and
//       the chime's sound output all set up);
//   (c) the first check-off of the next launch on the same HOME.
// The first check-off of a page plays the first chime, which sets up the web view's sound
// output; in a new user's account that once meant scanning every installed GStreamer plugin
// on the page's main thread (the line "plugin registry built before it" tells whether the
// program had done that scan ahead, in the background).
// Each of (a) and (b) is the median of three new users (ORBELIN_CHECKOFF_ROUNDS sets how
// many); ORBELIN_CHECKOFF_BEFORE names an earlier build (its `orbelin`) measured beside.
// Run it inside a desktop session after a build:
//   tests/env/desktop-session --wm node bench/checkoff-after-onboarding.mjs [notes]
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "../tests/fakes/fake-http.mjs";
import { countReads, takeReads } from "../tests/e2e/bridgeReads.mjs";
import { clickButton, fill, finishQuickSetup, homeEnv, programPath, settleDailySetup, startProgram, waitFor } from "../tests/e2e/webdriver.mjs";
import { localModelRoutes } from "../tests/fakes/presets.mjs";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";

const noteCount = Number(process.argv[2] ?? 10_000);
const before = process.env.ORBELIN_CHECKOFF_BEFORE;
const roundCount = Number(process.env.ORBELIN_CHECKOFF_ROUNDS ?? 3);
const long = 300_000;
const started = Date.now();
const step = (what) => process.stderr.write(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${what}\n`);

const root = mkdtempSync(join(tmpdir(), "orbelin-checkoff-bench-"));
const corpus = join(root, "corpus");
mkdirSync(corpus, { recursive: true });
writeNotebookCorpus(corpus, noteCount);
const d = new Date();
const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
// A weekly note updated today with its tasks under a "Today" heading, so that they are
// among the best and show in the Today panel.
const tasks = ["Water the ferns", "Prune the roses", "Turn the compost"];
writeFileSync(
  join(corpus, "Projects/garden.md"),
  `---\ntype: weekly\nproject: garden\nupdated: ${today}\n---\n# Garden\n\n## Today\n\n${tasks.map((t) => `- [ ] ${t}`).join("\n")}\n`,
);

const model = await startFakeServer({
  routes: [...localModelRoutes(), { method: "POST", path: "/v1/chat/completions", response: () => ({ sse: { chat: { text: ["Noted."] } } }) }],
});

const press = (s, key, ctrl = false) =>
  s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0], ctrlKey: arguments[1], bubbles: true })); return true;", [
    key,
    ctrl,
  ]);

// The first-run flow as a new user goes through it: a companion, the local server typed in
// with its model, every question skipped, no support style, "Let's go →".
async function onboard(s) {
  await waitFor(() => s.execute("return !!document.querySelector('[data-companion-card=\"journal\"]')"), { timeout: 60000, what: "the companion pick" });
  await s.execute("document.querySelector('[data-companion-card=\"journal\"]').click(); return true;");
  await waitFor(() => s.execute("return !document.querySelector('.onb-checking')"), { timeout: 60000, what: "the default ports to be checked" });
  await clickButton(s, "Local (oMLX / Ollama)");
  await waitFor(() => s.execute("return !!document.querySelector('input[aria-label=\"Local endpoint\"]')"), { what: "the local endpoint field" });
  await fill(s, 'input[aria-label="Local endpoint"]', model.url);
  await waitFor(
    () => s.execute("return [...(document.querySelector('select[aria-label=\"Model\"]')?.options ?? [])].map((o) => o.value).includes('fake-model')"),
    { timeout: 60000, what: "the server's model in the selection" },
  );
  await fill(s, 'select[aria-label="Model"]', "fake-model");
  await finishQuickSetup(s, { timeout: 60000 });
}

// Until the main screen shows with the index whole, the daily setup closed (after its plan
// when it opens) and the page's file calls settled.
async function mainScreen(s, { setup }) {
  await waitFor(() => s.execute("return !!document.querySelector('aside.sidebar')"), { timeout: long, what: "the main screen" });
  await waitFor(() => s.execute("return window.__orbelinNotebook.state().readyAt !== null"), { timeout: long, interval: 250, what: "the index" });
  if (setup) {
    await waitFor(() => s.execute("return !!document.querySelector('[data-slot=\"daily-setup\"] .ds-plan')"), { timeout: long, interval: 250, what: "the daily plan" });
  }
  await settleDailySetup(s, "true", { timeout: long });
  await takeReads(s, { timeout: long });
}

const taskRow = (text) => `[...document.querySelectorAll('[data-slot="today-panel"] [data-testid="task-row"]')].find((r) => r.textContent.includes(${JSON.stringify(text)}))`;

// In the page: clicks the task's check box and samples the animation frames until 3 s after
// the note's write; answers the longest gap, the gap around the write's answer (the index
// update and the chime run right after it), and the notes the snapshot read meanwhile.
async function checkOff(s, text) {
  await waitFor(() => s.execute(`return !!(${taskRow(text)})`), { timeout: long, what: `"${text}" in the Today panel` });
  await takeReads(s, { timeout: long });
  const answer = await s.executeAsync(
    `const done = arguments[arguments.length - 1];
     const hook = window.__orbelinNotebook;
     const readBefore = hook.state().notesRead;
     const frames = [];
     let on = true;
     const start = performance.now();
     const frame = (now) => {
       frames.push(now);
       if (on) requestAnimationFrame(frame);
     };
     requestAnimationFrame(frame);
     window.__callTrace = [];
     (${taskRow(text)}).querySelector('button.task-done').click();
     (async () => {
       let write;
       while (!(write = window.__callTrace.find((c) => c.cmd === "plugin:fs|write_text_file" && c.end !== undefined))) {
         if (performance.now() - start > 60000) throw new Error("the check-off never wrote its note");
         await new Promise((r) => setTimeout(r, 20));
       }
       await new Promise((r) => setTimeout(r, write.end + 3000 - performance.now()));
       on = false;
       window.__callTrace = null;
       let longest = 0;
       let at = 0;
       let around = 0;
       for (let i = 1; i < frames.length; i++) {
         const gap = frames[i] - frames[i - 1];
         if (gap > longest) [longest, at] = [gap, frames[i - 1] - start];
         if (frames[i - 1] <= write.end && frames[i] > write.end) around = gap;
       }
       return { longest: Math.round(longest), at: Math.round(at), around: Math.round(around), notesRead: hook.state().notesRead - readBefore };
     })().then(done, (e) => done({ error: String(e) }));`,
  );
  if (answer.error) throw new Error(`the check-off of "${text}": ${answer.error}`);
  answer.reads = (await takeReads(s, { timeout: long })).length;
  return answer;
}

const registryIn = (env) => {
  const dir = join(env.XDG_CACHE_HOME, "gstreamer-1.0");
  return existsSync(dir) && readdirSync(dir).some((f) => /^registry\..+\.bin$/.test(f));
};

async function launch(env, binary) {
  const s = await startProgram({ env, binary });
  await s.cmd("POST", "/timeouts", { script: long });
  await s.waitForApp(60000);
  await countReads(s);
  return s;
}

// A new user on `binary`: onboarding, then two check-offs in that page; with `again`, the
// first check-off of the next launch too.
async function newUser(binary, { again }) {
  const home = mkdtempSync(join(root, "home-"));
  const env = { ...homeEnv(home), ORBELIN_CREDENTIAL_STORE: "memory", ORBELIN_SPEECH_OUTPUT: "silent" };
  cpSync(corpus, join(home, "Documents/Orbel"), { recursive: true });
  const out = {};
  let s = await launch(env, binary);
  try {
    await onboard(s);
    await mainScreen(s, { setup: true });
    step("onboarded; the index is whole and the daily setup closed");
    out.registryBefore = registryIn(env);
    await press(s, "j", true);
    out.first = await checkOff(s, tasks[0]);
    out.warm = await checkOff(s, tasks[1]);
    step("two check-offs measured");
  } finally {
    await s.close();
  }
  if (!again) return out;
  s = await launch(env, binary);
  try {
    await mainScreen(s, { setup: false });
    await press(s, "j", true);
    out.next = await checkOff(s, tasks[2]);
    step("the next launch's check-off measured");
  } finally {
    await s.close();
  }
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// The median of each figure over the rounds.
const medianOf = (runs) => Object.fromEntries(Object.keys(runs[0]).map((k) => [k, median(runs.map((r) => r[k]))]));
const line = (what, c, warm) =>
  `${what}: longest frame gap ${c.longest} ms (${c.at} ms after the click), around the note's write ${c.around} ms` +
  (warm ? ` (${(c.longest / Math.max(1, warm.longest)).toFixed(2)}x, ${(c.around / Math.max(1, warm.around)).toFixed(2)}x the warm check-off)` : "") +
  `; ${c.notesRead} notes read by the snapshot, ${c.reads} file reads`;

async function rounds(binary, { again }) {
  const runs = [];
  for (let r = 0; r < roundCount; r++) runs.push(await newUser(binary, { again: again && r === 0 }));
  return {
    registryBefore: runs.map((r) => (r.registryBefore ? "yes" : "no")).join(", "),
    first: medianOf(runs.map((r) => r.first)),
    warm: medianOf(runs.map((r) => r.warm)),
    next: runs[0].next,
  };
}

try {
  const now = await rounds(programPath, { again: true });
  const then = before ? await rounds(before, { again: false }) : null;
  console.log(`notes: ${noteCount + 1}; each figure the median of ${roundCount} new users (the next launch: the first of them)`);
  console.log(`plugin registry built before the first check-off: ${now.registryBefore}`);
  console.log(line("(a) first check-off after onboarding", now.first, now.warm));
  console.log(line("(b) second check-off, same page (the warm baseline)", now.warm));
  console.log(line("(c) first check-off of the next launch", now.next, now.warm));
  if (then) {
    console.log(`--- earlier build ${before} ---`);
    console.log(`plugin registry built before the first check-off: ${then.registryBefore}`);
    console.log(line("(a) first check-off after onboarding", then.first, now.warm));
    console.log(line("(b) second check-off, same page", then.warm, now.warm));
  }
} finally {
  await model.close();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
