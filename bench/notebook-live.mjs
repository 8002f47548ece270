// The notebook at scale in the real program: a generated notebook of 10,000 notes (about
// 50 MB), a fresh HOME and a local fake model. Measured in the same run:
//   (a) one plain full read of the notebook from the page: one folder scan and the batch
//       reads of every note through the bridge, the texts parsed, as a cold snapshot pays;
//   (b) from one note changing (its write issued) until the index holds its new text: a
//       task checked off in the Today panel, and a note written by the host with the page
//       then told that a sync run pulled it (as the sync run tells it); each against (a),
//       with each refresh step, bridge call and busy span of the page on a time line;
//   (c) the file reads the page issued after each change, and those of the daily setup on
//       the warm snapshot (none twice);
//   (d) on the warm snapshot, the everyday surfaces: the search dialog opened until it shows
//       a note found, the Journal view until its list shows, a journal entry saved until it
//       is on disk and in the list, the Mind view until it shows, and a chat message that
//       mentions a dream until the reply shows (the Dream Cache in its prompt): each with
//       the notes it read through the bridge and its time against (a) and the cold start;
//   (e) each launch (the first; a second with nothing changed; a third after notes were
//       changed, deleted and added while the program was closed): the time from the launch
//       until the index is whole and until the first daily plan shows (on the later launches
//       the day's plan read back in the Today panel, and the setup asked for again), the longest gap
//       between two animation frames of the page from its first paint until the index is
//       whole, how long a click on the page took to be answered meanwhile (from the press
//       until the next frame the page drew after it; the driver's own round trip beside it), and the notes
//       read (the third: exactly those that changed, and answers equal to a fresh build's);
//   (f) the search dialog typed into ("de", then "de ka", and a rare word): the time from
//       the last key to the first hit and to the whole answer, and the longest frame gap;
//   (g) the floor: a small notebook (100 notes of the same kind) launched twice in its own
//       HOME, the same way, so that a big notebook's second launch stands beside a small
//       one's (a big notebook starts like a small one: within 1.25x, each figure beside the
//       small one's from the same run).
// Run it inside a desktop session after a build:
//   tests/env/desktop-session --wm node bench/notebook-live.mjs [notes]
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "../tests/fakes/fake-http.mjs";
import { countReads, takeReads } from "../tests/e2e/bridgeReads.mjs";
import { clickButton, fill, homeEnv, sendChatMessage, startProgram, waitFor } from "../tests/e2e/webdriver.mjs";
import { writeNotebookCorpus } from "./notebookCorpus.mjs";
import { watchPlanScript } from "./planWatch.mjs";
import { localModelRoutes } from "../tests/fakes/presets.mjs";

const noteCount = Number(process.argv[2] ?? 10_000);
const long = 300_000;
/**
 * Rounds of a warm launch of each notebook, side by side (judged by their medians: on a shared
 * machine one launch in a few is slowed by what runs beside it, and three left one such a say).
 */
const warmRounds = 5;
const started = Date.now();
const step = (what) => process.stderr.write(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${what}\n`);

const root = mkdtempSync(join(tmpdir(), "orbelin-notebook-live-"));
const home = join(root, "home");
const env = { ...homeEnv(home), ORBELIN_CREDENTIAL_STORE: "memory", ORBELIN_SPEECH_OUTPUT: "silent" };
const notebook = join(home, "Documents/Orbel");
mkdirSync(notebook, { recursive: true });
writeNotebookCorpus(notebook, noteCount);
// A weekly note updated today with its task under a "Today" heading, so that the task is
// among the best and shows in the Today panel.
const d = new Date();
const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
const garden = join(notebook, "Projects/garden.md");
writeFileSync(garden, `---\ntype: weekly\nproject: garden\nupdated: ${today}\n---\n# Garden\n\n## Today\n\n- [ ] Water the ferns\n`);
const pulled = join(notebook, "Journal/note-7.md");
// Two dreams that share a motif, for the Dream Cache.
mkdirSync(join(notebook, "Journal/dreams"), { recursive: true });
for (const [day, title] of [["2026-01-04", "The flooded pier"], ["2026-02-11", "Pier at night"]]) {
  writeFileSync(join(notebook, `Journal/dreams/${day}-dream.md`), `---\ntype: dream\nupdated: ${day}\ntags: [pier, water]\n---\n# ${title}\n\nThe water rose.\n`);
}

const model = await startFakeServer({
  routes: [
    ...localModelRoutes(),
    { method: "POST", path: "/v1/chat/completions", response: () => ({ sse: { chat: { text: ["Noted."] } } }) },
  ],
});
const data = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
mkdirSync(data, { recursive: true });
const settings = { mode: "local", localEndpoint: model.url, model: "fake-model", onboardingComplete: true, orbelHome: notebook };
writeFileSync(join(data, "settings.json"), JSON.stringify({ ...settings, _savedAt: Date.now() }), { mode: 0o600 });

const press = (s, key, ctrl = false) =>
  s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0], ctrlKey: arguments[1], bubbles: true })); return true;", [
    key,
    ctrl,
  ]);

async function finishDailySetup(s) {
  await waitFor(() => s.execute("return !!document.querySelector('[data-slot=\"daily-setup\"] .ds-plan')"), {
    timeout: long,
    what: "the daily plan",
  });
  await waitFor(
    async () => {
      await press(s, "Escape");
      return s.execute("return !document.querySelector('[data-slot=\"daily-setup\"]')");
    },
    { timeout: long, what: "the daily setup to close" },
  );
}

// In the page: the time of one folder scan and the batch reads of every note found (one
// answer holds a bounded amount of text; the notes it leaves are asked for again, as the
// page's host adapter does), with the answers parsed as the page parses them.
const plainRead = (s) =>
  s.executeAsync(
    `const done = arguments[arguments.length - 1];
     const call = async (cmd, args) => {
       const raw = await window.webkit.messageHandlers.orbelin.postMessage({ cmd, args });
       const answer = typeof raw === "string" ? JSON.parse(raw) : raw;
       if (!answer.ok) throw new Error(answer.error);
       return answer.value;
     };
     (async () => {
       const start = performance.now();
       const scan = await call("plugin:fs|scan_files", { path: arguments[0], skip: [], suffix: ".md" });
       const scanMs = performance.now() - start;
       const paths = [];
       for (const group of scan.folders) for (const [name] of group.files) paths.push(group.path + "/" + name);
       const texts = [];
       for (let ask = paths; ask.length > 0; ) {
         const answer = await call("plugin:fs|read_text_files", { paths: ask });
         ask = answer.filter((t) => t.again).map((t) => t.path);
         texts.push(...answer.filter((t) => !t.again));
       }
       const ms = performance.now() - start;
       let chars = 0;
       for (const t of texts) chars += typeof t.text === "string" ? t.text.length : 0;
       return { ms, scanMs, files: texts.length, chars };
     })().then(done, (e) => done({ error: String(e) }));`,
    [notebook],
  );

// In the page: runs `change` (a script body, awaited), then asks the index, after each of
// its updates and at least every 50 ms, whether the context it assembles for `query` holds
// `expected`; answers the time from the change's start, the refresh steps and bridge calls
// with their times, and the spans over 30 ms in which the page's main thread was busy.
const untilIndexed = (s, change, query, expected) =>
  s.executeAsync(
    `const done = arguments[arguments.length - 1];
     const [query, expected] = [arguments[0], arguments[1]];
     const hook = window.__orbelinNotebook;
     if (!hook) return done({ error: "the page has no notebook hook (is it driven by WebDriver?)" });
     (async () => {
       const phases = [];
       let wake = null;
       const stop = hook.watch((phase) => {
         phases.push([phase, performance.now()]);
         if (phase === "indexed" && wake) wake();
       });
       const busy = [];
       let beat = performance.now();
       let beating = true;
       const heartbeat = () => {
         const now = performance.now();
         if (now - beat > 30) busy.push([beat, now]);
         beat = now;
         if (beating) setTimeout(heartbeat, 5);
       };
       window.__callTrace = [];
       const start = performance.now();
       setTimeout(heartbeat, 5);
       await (async () => { ${change} })();
       let queryMs = 0;
       for (;;) {
         const q0 = performance.now();
         const held = hook.context(query).includes(expected);
         queryMs = performance.now() - q0;
         if (held) break;
         if (performance.now() - start > 120000) throw new Error("the index never held the new text");
         await new Promise((r) => {
           wake = r;
           setTimeout(r, 50);
         });
         wake = null;
       }
       const ms = performance.now() - start;
       beating = false;
       if (performance.now() - beat > 30) busy.push([beat, performance.now()]);
       stop();
       const at = (t) => Math.round((t - start) * 10) / 10;
       const calls = window.__callTrace.map((c) => [c.cmd.replace("plugin:fs|", ""), c.path, at(c.start), c.end === undefined ? null : at(c.end)]);
       // The note changes when its write is issued (the Today panel holds a checked task a
       // moment on screen before it writes).
       const write = window.__callTrace.find((c) => c.cmd === "plugin:fs|write_text_file");
       const changedMs = write ? ms - (write.start - start) : null;
       window.__callTrace = null;
       return { ms, changedMs, queryMs, phases: phases.map(([p, t]) => [p, at(t)]), calls, busy: busy.map(([a, b]) => [at(a), at(b)]) };
     })().then(done, (e) => done({ error: String(e) }));`,
    [query, expected],
  );

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const must = (answer, what) => {
  if (!answer || answer.error) throw new Error(`${what}: ${answer?.error ?? "no answer"}`);
  return answer;
};
const timeline = (what, t) => [
  `${what}: refresh steps ${JSON.stringify(t.phases)}`,
  `  bridge calls [command, path or count, start, end]: ${JSON.stringify(t.calls.map(([c, p, a, b]) => [c, typeof p === "string" ? p.replace(notebook, "") : p, a, b]))}`,
  `  main thread busy [from, to]: ${JSON.stringify(t.busy)}; the last context query: ${t.queryMs.toFixed(1)} ms`,
];
const readCount = (reads, cmd) => reads.filter(([c]) => c === cmd).length;
const notesRead = (rs) => rs.filter(([, p]) => typeof p === "string" && p.startsWith(`${notebook}/`));
const twice = (reads) => {
  const seen = new Set();
  return [...new Set(reads.filter(([, p]) => (seen.has(p) ? true : (seen.add(p), false))).map(([, p]) => p))];
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// From a launch until the index is whole and the first daily plan shows (on a later launch of
// the day, the plan the morning's setup wrote, in the Today panel opened at once, as the user
// opens it; the page itself notes when it first shows, so the figure is no coarser than the
// page's own changes): a click on a small mark laid over the page every 150 ms or so (its
// answer time), and then the page's frame gaps from its first paint until the index was whole, and the notes
// its snapshot read.
async function watchLaunch(s, launchStart, { warm = false } = {}) {
  await s.execute(`const mark = document.createElement("div");
    mark.id = "bench-click-mark";
    mark.style.cssText = "position:fixed;left:0;top:0;width:6px;height:6px;z-index:2147483647";
    for (const kind of ["pointerdown", "mousedown", "pointerup", "mouseup", "click"]) mark.addEventListener(kind, (e) => e.stopPropagation());
    // Each press as the page saw it: from the mouse press (its event's time) until the first
    // frame after the click was handled, which is when a user sees the click answered.
    window.__benchPresses = [];
    let pressed = null;
    mark.addEventListener("mousedown", (e) => { pressed = e.timeStamp; });
    mark.addEventListener("click", () => {
      const press = [pressed ?? performance.now(), null];
      window.__benchPresses.push(press);
      requestAnimationFrame(() => { press[1] = performance.now(); });
    });
    document.body.appendChild(mark);
    // When the plan first shows, as the page's own time (the Today panel opened as a user opens it).
    ${watchPlanScript}`, [warm]);
  const mark = await s.find("#bench-click-mark");
  const clicks = [];
  const slowClicks = [];
  let failed = 0;
  let planMs = null;
  let todayPlanMs = null;
  let state;
  for (;;) {
    const t0 = Date.now();
    try {
      await mark.click();
      clicks.push(Date.now() - t0);
      if (Date.now() - t0 >= 150) slowClicks.push([clicks.length, t0 - launchStart, Date.now() - t0]);
    } catch {
      failed++;
    }
    state = await s.execute(`const st = window.__orbelinNotebook.state();
      return { ...st, origin: performance.timeOrigin, planAt: window.__benchPlanAt, todayPlanAt: window.__benchTodayPlanAt };`);
    if (state.planAt !== null && planMs === null) planMs = Math.round(state.origin + state.planAt - launchStart);
    if (state.todayPlanAt !== null && todayPlanMs === null) todayPlanMs = Math.round(state.origin + state.todayPlanAt - launchStart);
    if (state.readyAt !== null && (warm ? todayPlanMs : planMs) !== null) break;
    if (Date.now() - launchStart > long) throw new Error(`the launch never brought the index and the daily plan: ${JSON.stringify({ ...state, planMs })}`);
    await sleep(150);
  }
  // (The last press's frame may be a moment away.)
  await sleep(100);
  const { gaps, paint, readPaths, phases, busy, presses, panel } = await s.execute(`const p = performance.getEntriesByName("first-contentful-paint")[0];
    const hook = window.__orbelinNotebook;
    return { gaps: hook.frameGaps(), paint: p ? p.startTime : 0, readPaths: hook.readPaths(), phases: hook.phases(), busy: hook.busySpans ? hook.busySpans() : [],
      presses: window.__benchPresses, panel: window.__benchPanelMarks };`);
  const answered = presses.filter(([, frame]) => frame !== null).map(([press, frame]) => frame - press);
  const slowPresses = presses.flatMap(([press, frame], i) => (frame !== null && frame - press >= 150 ? [[i + 1, Math.round(state.origin + press - launchStart), Math.round(frame - press)]] : []));
  let longestGap = 0;
  for (const [a, b] of gaps) if (b > paint && a < state.readyAt) longestGap = Math.max(longestGap, Math.min(b, state.readyAt) - Math.max(a, paint));
  return {
    readyMs: Math.round(state.origin + state.readyAt - launchStart),
    planMs,
    todayPlanMs: warm ? todayPlanMs : null,
    slowClicks,
    slowPresses,
    longestGap: Math.round(longestGap),
    pressMax: Math.round(Math.max(0, ...answered)),
    pressMedian: answered.length > 0 ? Math.round(median(answered)) : null,
    presses: answered.length,
    clickMax: Math.max(0, ...clicks),
    clickMedian: clicks.length > 0 ? median(clicks) : null,
    clicks: clicks.length,
    failed,
    readPaths: readPaths.filter((p) => p.startsWith(`${notebook}/`)),
    // Page times: the first paint, the index whole, the refresh steps and the frame gaps over 100 ms until then.
    // (and the gaps on until the plan showed).
    timeline: {
      paint: Math.round(paint),
      ready: Math.round(state.readyAt),
      plan: Math.round(launchStart + (warm ? todayPlanMs : planMs) - state.origin),
      // (and on until the plan showed, for a launch whose plan came late)
      phases: phases.filter(([, t]) => t <= Math.max(state.readyAt + 1000, launchStart + (warm ? todayPlanMs : planMs) - state.origin)),
      // The Today panel as the watch saw it: each click on its button, its first drawing, the plan's first row.
      ...(warm ? { panel } : {}),
      gaps: gaps.filter(([a, b]) => b - a > 100 && a < Math.max(state.readyAt + 1000, launchStart + (warm ? todayPlanMs : planMs) - state.origin)),
    },
    // The spans the page's main thread was busy for more than 50 ms (a 10 ms timer held back), until then.
    busy: busy.filter(([a]) => a < Math.max(state.readyAt + 1000, launchStart + (warm ? todayPlanMs : planMs) - state.origin)),
  };
}

// Waits until the kept snapshot has been written, holds every change the page knows of (a
// change of the program's own, such as the daily setup's, is written a few seconds after it
// settles) and has been left alone for a few seconds.
async function cacheSettled(s, dataDir = data) {
  const manifest = join(dataDir, "notebook-cache.json");
  let last = -1;
  let quiet = 0;
  let filesQuiet = 0;
  let told = false;
  for (const until = Date.now() + 90000; Date.now() < until; ) {
    const m = existsSync(manifest) ? statSync(manifest).mtimeMs : -1;
    // (After the program was closed, nothing more can come.)
    const kept = typeof s.execute === "function" ? await s.execute("return window.__orbelinNotebook.state().kept;").catch(() => true) : true;
    quiet = m >= 0 && m === last && kept !== false ? quiet + 1 : 0;
    filesQuiet = m >= 0 && m === last ? filesQuiet + 1 : 0;
    if (filesQuiet >= 8 && kept === false && !told) {
      told = true;
      step("the kept snapshot's files were quiet for 4 s while the page still held changes not yet kept");
    }
    last = m;
    if (quiet >= 8) return true;
    await sleep(500);
  }
  return false;
}

// The notes on disk the kept snapshot does not hold with their stat of now (each would be
// read at the next start), with what the kept snapshot holds of them.
function keptMisses(paths) {
  const kept = new Map();
  try {
    const manifest = JSON.parse(readFileSync(join(data, "notebook-cache.json"), "utf8"));
    for (const c of manifest.chunks ?? []) {
      // The file's terms on its first line, then per note its line (stat, the byte lengths of
      // its terms and text; the terms and texts are in a file of their own).
      const bytes = readFileSync(join(data, c.file));
      for (let from = bytes.indexOf(10) + 1; from > 0 && from < bytes.length; ) {
        const end = bytes.indexOf(10, from);
        const [p, , size, mtime, ctime, ino] = JSON.parse(bytes.subarray(from, end).toString("utf8"));
        kept.set(p, { size, mtime, ctime, ino });
        from = end + 1;
      }
    }
  } catch (err) {
    return [{ error: String(err) }];
  }
  const ms = (ns) => Number(ns / 1000000000n) * 1000 + Number(ns % 1000000000n) / 1e6;
  const misses = [];
  for (const p of paths) {
    const st = statSync(p, { bigint: true });
    const now = { size: Number(st.size), mtime: ms(st.mtimeNs), ctime: ms(st.ctimeNs), ino: Number(st.ino) };
    const k = kept.get(p);
    if (!k || k.size !== now.size || k.mtime !== now.mtime || (k.ctime !== null && k.ctime !== now.ctime) || (k.ino !== null && k.ino !== now.ino)) {
      misses.push({ path: p.replace(notebook, ""), kept: k ?? null, now });
    }
  }
  return misses;
}

// In the page: types the query into the search box a key every 120 ms (as React sees a
// typed key); answers the time from the last key to the first hit shown and to the whole
// answer shown, and the longest gap between two frames from the first key to the answer.
// The times run from the moment the last key is typed (no wait after it), and the first hit
// is seen by an observer of the list, not by a poll.
const typeSearch = (s, query) =>
  s.executeAsync(
    `const done = arguments[arguments.length - 1];
     const query = arguments[0];
     const input = document.querySelector(".search-input");
     const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     const type = (text) => {
       setter.call(input, text);
       input.dispatchEvent(new Event("input", { bubbles: true }));
     };
     const rows = () => document.querySelectorAll(".search-row-title").length;
     (async () => {
       type("");
       while (rows() > 0) await new Promise((r) => setTimeout(r, 10));
       let longest = 0;
       let last = null;
       let on = true;
       const frame = (now) => {
         if (last !== null) longest = Math.max(longest, now - last);
         last = now;
         if (on) requestAnimationFrame(frame);
       };
       requestAnimationFrame(frame);
       for (let i = 1; i < query.length; i++) {
         type(query.slice(0, i));
         await new Promise((r) => setTimeout(r, 120));
       }
       let firstHit = null;
       let typed = 0;
       const seen = new MutationObserver(() => {
         if (firstHit === null && rows() > 0) firstHit = performance.now() - typed;
       });
       seen.observe(document.body, { childList: true, subtree: true, characterData: true });
       typed = performance.now();
       type(query);
       if (firstHit === null && rows() > 0) firstHit = performance.now() - typed;
       // The whole answer: the rows stay the same for 300 ms.
       let shape = "";
       let stableSince = performance.now();
       for (;;) {
         await new Promise((r) => setTimeout(r, 10));
         const now = performance.now();
         if (firstHit === null && rows() > 0) firstHit = now - typed;
         const next = [...document.querySelectorAll(".search-row-title")].map((t) => t.textContent).join("|") + document.querySelector(".search-results").textContent.length;
         if (next !== shape) {
           shape = next;
           stableSince = now;
         } else if (now - stableSince > 300 && (rows() > 0 || document.querySelector(".search-state"))) break;
         if (now - typed > 60000) break;
       }
       on = false;
       seen.disconnect();
       return { firstHit: firstHit === null ? null : Math.round(firstHit), answer: Math.round(stableSince - typed), longest: Math.round(longest), rows: rows() };
     })().then(done, (e) => done({ error: String(e) }));`,
    [query],
  );

// A small notebook of the same kind in a HOME of its own, launched twice as the big one is
// (the first launch of the day with its daily setup; a second with nothing changed): what
// the program's own start costs, beside which the big notebook's launches are read.
/** From the launch until the page's first paint: the program's own start, before the page's work. */
const untilPaint = (l) => l.readyMs - l.timeline.ready + l.timeline.paint;
/** From the launch until the page's own start (its time origin). */
const untilPage = (l) => l.readyMs - l.timeline.ready;

async function smallNotebookLaunches(count) {
  const home = join(root, "home-small");
  const env = { ...homeEnv(home), ORBELIN_CREDENTIAL_STORE: "memory", ORBELIN_SPEECH_OUTPUT: "silent" };
  const notebook = join(home, "Documents/Orbel");
  mkdirSync(join(notebook, "Projects"), { recursive: true });
  writeNotebookCorpus(notebook, count);
  writeFileSync(join(notebook, "Projects/garden.md"), readFileSync(garden, "utf8"));
  const data = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, "settings.json"), JSON.stringify({ ...settings, orbelHome: notebook, _savedAt: Date.now() }), { mode: 0o600 });
  const launches = [];
  for (const warm of [false, true]) {
    execFileSync("sync");
    const start = Date.now();
    const t = await startProgram({ env });
    try {
      await t.cmd("POST", "/timeouts", { script: long });
      await t.waitForApp(60000);
      launches.push(await watchLaunch(t, start, { warm }));
      if (!warm) {
        await finishDailySetup(t);
        if (!(await cacheSettled(t, data))) step("the small notebook's kept snapshot did not settle");
      }
    } finally {
      if (!(await t.closeAndWait())) step("a small notebook's launch had not ended after 15 s");
    }
  }
  return { count, first: launches[0], second: launches[1], env, data };
}

/**
 * A warm launch with nothing changed, timed as the second launch is, left until its kept
 * snapshot has settled and then closed until its processes are gone.
 */
async function warmLaunch(launchEnv, dataDir) {
  execFileSync("sync");
  const start = Date.now();
  const t = await startProgram({ env: launchEnv });
  try {
    await t.cmd("POST", "/timeouts", { script: long });
    await t.waitForApp(60000);
    const launch = await watchLaunch(t, start, { warm: true });
    if (!(await cacheSettled(t, dataDir))) step("a warm launch's kept snapshot did not settle");
    return launch;
  } finally {
    if (!(await t.closeAndWait())) step("a warm launch had not ended after 15 s");
  }
}

let launchStart = Date.now();
let s = await startProgram({ env });
const lines = [];
try {
  // A full read of 50 MB through the bridge can outlast WebDriver's 30 s for a script.
  await s.cmd("POST", "/timeouts", { script: long });
  await s.waitForApp(60000);
  await countReads(s);
  step("the page is up");
  // The first start of the day opens the daily setup; it warms the snapshot.
  const coldStart = Date.now();
  const firstLaunch = await watchLaunch(s, launchStart);
  step("first launch: the index is whole and the daily plan shows");
  await finishDailySetup(s);
  const coldReads = await takeReads(s, { timeout: long });
  const coldMs = Date.now() - coldStart;
  step("the first daily plan is drafted");

  const reads = [];
  for (let round = 0; round < 3; round++) reads.push(must(await plainRead(s), "the plain read"));
  await takeReads(s, { timeout: long });
  const plain = median(reads.map((r) => r.ms));
  step("plain reads done");

  // --- a task checked off in the Today panel --------------------------------------------
  await press(s, "j", true);
  const ferns = `[...document.querySelectorAll('[data-slot="today-panel"] *')].find((e) =>
    e.querySelector && e.querySelector('button[aria-label="Mark done (writes to notebook)"]') && e.textContent.includes("Water the ferns"))`;
  await waitFor(() => s.execute(`return !!(${ferns})`), { timeout: long, what: "the ferns task in the Today panel" });
  await takeReads(s, { timeout: long });
  step("the task shows in the Today panel");
  const checked = must(
    await untilIndexed(
      s,
      `(${ferns}).querySelector('button[aria-label="Mark done (writes to notebook)"]').click();`,
      "water the ferns",
      "- [x] water the ferns",
    ),
    "the checked-off task",
  );
  const checkReads = await takeReads(s, { timeout: long });

  // --- a note written as a sync pull writes it ------------------------------------------
  await press(s, "Escape");
  await takeReads(s, { timeout: long });
  const pull = must(
    await untilIndexed(
      s,
      `const raw = await window.webkit.messageHandlers.orbelin.postMessage({ cmd: "plugin:fs|write_text_file",
         args: { path: ${JSON.stringify(pulled)}, contents: "# Note 7\\n\\nThe zephyrine lanterns go up on the pier at dusk.\\n" } });
       const answer = typeof raw === "string" ? JSON.parse(raw) : raw;
       if (!answer.ok) throw new Error(answer.error);
       hook.syncPulled(1);`,
      "zephyrine lanterns",
      "the zephyrine lanterns go up on the pier at dusk.",
    ),
    "the pulled note",
  );
  const pullReads = await takeReads(s, { timeout: long });
  step("both changes indexed");

  // --- the daily setup on the warm snapshot ---------------------------------------------
  await s.execute("window.__orbelinEvent({ event: 'tray://run-daily-setup', payload: null }); return true;");
  const setupStart = Date.now();
  await finishDailySetup(s);
  const setupReads = await takeReads(s, { timeout: long });
  const setupMs = Date.now() - setupStart;

  // --- the everyday surfaces on the warm snapshot ---------------------------------------
  // Each from its action until it is ready, with the reads it issued once the page settles.
  // The page meanwhile notes its refresh steps and the spans over 30 ms its main thread was busy.
  const traceStart = () =>
    s.execute(`const hook = window.__orbelinNotebook;
      const t = { start: performance.now(), phases: [], busy: [], beat: performance.now(), on: true, calls: window.__calls };
      t.stop = hook.watch((phase) => t.phases.push([phase, Math.round(performance.now() - t.start)]));
      const heartbeat = () => {
        const now = performance.now();
        if (now - t.beat > 30) t.busy.push([Math.round(t.beat - t.start), Math.round(now - t.start)]);
        t.beat = now;
        if (t.on) setTimeout(heartbeat, 5);
      };
      setTimeout(heartbeat, 5);
      window.__surfaceTrace = t;
      return true;`);
  const traceEnd = () =>
    s.execute(`const t = window.__surfaceTrace;
      t.on = false;
      t.stop();
      const busyMs = t.busy.reduce((n, [a, b]) => n + b - a, 0);
      return { phases: t.phases, busyMs, longest: t.busy.reduce((m, [a, b]) => Math.max(m, b - a), 0), calls: window.__calls - t.calls };`);
  const surface = async (what, act, ready) => {
    await takeReads(s, { timeout: long });
    await traceStart();
    const t0 = Date.now();
    await act();
    await waitFor(ready, { timeout: long, interval: 20, what });
    const ms = Date.now() - t0;
    const trace = await traceEnd();
    return { what, ms, trace, reads: await takeReads(s, { timeout: long }) };
  };
  const has = (script, args = []) => () => s.execute(script, args);
  const surfaces = [];
  surfaces.push(
    await surface(
      "search dialog: opened until a note found shows",
      async () => {
        await press(s, "k", true);
        await waitFor(has("return !!document.querySelector('.search-input')"), { timeout: long, what: "the search dialog" });
        await fill(s, ".search-input", "zephyrine");
      },
      has("return [...document.querySelectorAll('.search-row-title')].some((t) => t.textContent === 'Note 7')"),
    ),
  );
  await press(s, "Escape");
  const ws = '[data-slot="workspace"]';
  surfaces.push(
    await surface(
      "Journal view: opened until its list shows",
      () => clickButton(s, "Journal", { within: "aside.sidebar nav" }),
      has(`return document.querySelectorAll('${ws} .ws-note-open').length > 0 && !document.body.innerText.includes("Reading your notes…")`),
    ),
  );
  const entry = join(notebook, `Journal/${today}-harbour-walk.md`);
  await waitFor(has(`return !!document.querySelector('${ws} button[aria-label="New note"]')`), { timeout: long, what: "the New note button" });
  await s.execute(`document.querySelector('${ws} button[aria-label="New note"]').click(); return true;`);
  await waitFor(has(`return !!document.querySelector('${ws} input[aria-label="Note title"]')`), { timeout: long, what: "the composer" });
  await fill(s, `${ws} input[aria-label="Note title"]`, "Harbour walk");
  await fill(s, `${ws} textarea[aria-label="Note"]`, "We walked the length of the pier at dusk.");
  surfaces.push(
    await surface(
      "journal entry: saved until it is on disk and in the list",
      () => s.execute(`document.querySelector('${ws} .journal-composer-save').click(); return true;`),
      async () => existsSync(entry) && s.execute(`return !!document.querySelector('${ws} [data-path="${entry}"]')`),
    ),
  );
  await s.execute(`document.querySelector('${ws} .ws-back').click(); return true;`);
  await waitFor(has(`return !document.querySelector('${ws}')`), { timeout: long, what: "the workspace to close" });
  surfaces.push(
    await surface(
      "Mind view: opened until it shows",
      () => clickButton(s, "Mind", { within: "aside.sidebar nav" }),
      has(`return !!document.querySelector('.mind-section .mind-card-name') && !document.body.innerText.includes("Reading what Orbel knows")`),
    ),
  );
  await clickButton(s, "Mind", { within: "aside.sidebar nav" });
  await waitFor(has("return !document.querySelector('.mind-section')"), { timeout: long, what: "the Mind view to close" });
  const bubbleCount = () => s.execute("return document.querySelectorAll('.chat-bubble').length");
  const bubblesBefore = await bubbleCount();
  surfaces.push(
    await surface(
      "chat message that mentions a dream: sent until the reply shows",
      () => sendChatMessage(s, "I had a dream about the pier again last night"),
      async () =>
        (await bubbleCount()) >= bubblesBefore + 2 &&
        s.execute("const b = [...document.querySelectorAll('.chat-bubble')]; return b[b.length - 1].innerText.trim() === 'Noted.'"),
    ),
  );
  const prompt = model.requests.filter((r) => r.path === "/v1/chat/completions").at(-1)?.json?.messages?.[0]?.content ?? "";
  step("the surfaces measured");

  // --- the search dialog typed into --------------------------------------------------------
  await press(s, "k", true);
  await waitFor(has("return !!document.querySelector('.search-input') && !document.body.innerText.includes('Reading your notebook…')"), { timeout: long, what: "the search dialog" });
  const searches = [];
  for (const query of ["de", "de ka", "zephyrine"]) searches.push({ query, ...must(await typeSearch(s, query), `the search for ${query}`) });
  await press(s, "Escape");
  step("the searches measured");

  // --- a second launch with nothing changed, a third after changes made while closed ------
  const relaunch = async () => {
    if (!(await cacheSettled(s))) step("the kept snapshot did not settle");
    // The launch before has wholly ended before this one is timed.
    if (!(await s.closeAndWait())) step("the launch before had not ended after 15 s");
    // Nor do its writes still go to the disk while this one starts.
    execFileSync("sync");
    launchStart = Date.now();
    s = await startProgram({ env });
    await s.cmd("POST", "/timeouts", { script: long });
    await s.waitForApp(60000);
    await countReads(s);
    const launch = await watchLaunch(s, launchStart, { warm: true });
    // Then the day's setup asked for again, as the tray does (again until the page listens).
    await waitFor(
      () => s.execute(`if (!document.querySelector('[data-slot="daily-setup"]')) window.__orbelinEvent({ event: "tray://run-daily-setup", payload: null });
        return !!document.querySelector('[data-slot="daily-setup"] .ds-plan');`),
      { timeout: long, interval: 100, what: "the daily setup asked for again" },
    );
    launch.planMs = Date.now() - launchStart;
    await finishDailySetup(s);
    launch.bridgeReads = notesRead(await takeReads(s, { timeout: long })).length;
    return launch;
  };
  let secondLaunch = null;
  let thirdLaunch = null;
  let expected = [];
  let readThird = [];
  let exact = false;
  let differential = { notes: 0, differs: ["not run"] };
  let launchError = null;
  try {
  secondLaunch = await relaunch();
  step("second launch measured");
  const listNotes = (dir) =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? listNotes(join(dir, e.name)) : e.name.endsWith(".md") ? [join(dir, e.name)] : []));
  const corpus = listNotes(notebook).filter((p) => !p.includes("/Journal/dreams/") && p !== garden && p !== pulled && p !== entry).sort();
  const changedNotes = corpus.filter((_, i) => i % 97 === 5).slice(0, 100);
  const deletedNotes = corpus.filter((_, i) => i % 97 === 50).slice(0, 10);
  const addedNotes = Array.from({ length: 10 }, (_, i) => join(notebook, `Journal/added-while-closed-${i}.md`));
  if (!(await cacheSettled(s))) step("the kept snapshot did not settle");
  if (!(await s.closeAndWait())) step("the second launch had not ended after 15 s");
  const misses = keptMisses(listNotes(notebook));
  if (misses.length > 0) step(`after the second launch, notes the kept snapshot does not hold as they are: ${JSON.stringify(misses.slice(0, 5))}`);
  for (const [i, p] of changedNotes.entries()) appendFileSync(p, `\n- [ ] changed while closed ${i}\n`);
  for (const p of deletedNotes) unlinkSync(p);
  for (const [i, p] of addedNotes.entries()) writeFileSync(p, `# Added while closed ${i}\n\nThe de ka lanterns ${i}.\n`);
  // The program was closed: the relaunch below starts one anew (the close above is repeated harmlessly).
  s = { close: async () => undefined, closeAndWait: async () => true };
  thirdLaunch = await relaunch();
  expected = [...changedNotes, ...addedNotes].sort();
  readThird = [...new Set(thirdLaunch.readPaths)].sort();
  exact = JSON.stringify(readThird) === JSON.stringify(expected);
  differential = must(await s.executeAsync("const done = arguments[arguments.length - 1]; window.__orbelinNotebook.differential(arguments[0]).then(done, (e) => done({ error: String(e) }));", [[notebook]]), "the differential");
  step("third launch measured");
  } catch (err) {
    launchError = String(err?.stack ?? err);
    step(`the launches failed: ${launchError}`);
  }

  // --- the floor: a small notebook's first and second launch --------------------------------
  let small = null;
  try {
    // One instance runs at a time on a session bus: the big notebook's program is closed first
    // (its kept snapshot settled, so that its warm launches below change nothing).
    if (thirdLaunch && !(await cacheSettled(s))) step("the third launch's kept snapshot did not settle");
    if (!(await s.closeAndWait())) step("the big notebook's launch had not ended after 15 s");
    s = { close: async () => undefined, closeAndWait: async () => true };
    small = await smallNotebookLaunches(100);
    step("the small notebook's launches measured");
  } catch (err) {
    step(`the small notebook's launches failed: ${String(err?.stack ?? err)}`);
  }

  // --- warm launches of both, in rounds, which goes first alternating ----------------------
  // The second launches above come at different points of the run (the big one after its
  // first session's work, the small one at the end); these come side by side, so that the
  // machine's state falls on both alike.
  const rounds = { big: [], small: [] };
  if (small && secondLaunch && thirdLaunch) {
    try {
      for (let r = 0; r < warmRounds; r++) {
        for (const side of r % 2 === 0 ? ["big", "small"] : ["small", "big"]) {
          rounds[side].push(side === "big" ? await warmLaunch(env, data) : await warmLaunch(small.env, small.data));
        }
      }
      step("the warm launches in rounds measured");
    } catch (err) {
      step(`the warm launches in rounds failed: ${String(err?.stack ?? err)}`);
    }
  }

  const batch = "plugin:fs|read_text_files";
  const pct = (ms) => `${((100 * ms) / plain).toFixed(2)}%`;
  lines.push(
    `notes: ${reads[0].files}, characters: ${reads[0].chars.toLocaleString("en")}`,
    `cold start to the first daily plan: ${coldMs} ms, ${coldReads.length} file reads (${readCount(coldReads, batch)} in batches)`,
    `plain full read from the page (one scan, the batch reads; median of 3): ${plain.toFixed(0)} ms`,
    `of which the scan alone (median of 3): ${median(reads.map((r) => r.scanMs)).toFixed(0)} ms`,
    `task checked off -> index holds it: ${checked.changedMs.toFixed(1)} ms from the note's write (${checked.ms.toFixed(1)} ms from the click)`,
    `note pulled      -> index holds it: ${pull.changedMs.toFixed(1)} ms from the note's write`,
    `ratio checked off / plain read: ${pct(checked.changedMs)} (under 5%: ${checked.changedMs < 0.05 * plain ? "yes" : "NO"}); from the click: ${pct(checked.ms)}`,
    `ratio pulled / plain read:      ${pct(pull.changedMs)} (under 5%: ${pull.changedMs < 0.05 * plain ? "yes" : "NO"})`,
    ...timeline("check-off (ms from the click)", checked),
    ...timeline("pull (ms from the write)", pull),
    `reads after the check-off: ${checkReads.length} (${JSON.stringify(checkReads.map(([c, p]) => `${c.replace("plugin:fs|", "")} ${p.replace(notebook, "")}`))})`,
    `reads after the pull:      ${pullReads.length} (${JSON.stringify(pullReads.map(([c, p]) => `${c.replace("plugin:fs|", "")} ${p.replace(notebook, "")}`))})`,
    `--- the everyday surfaces on the warm snapshot (baselines: the plain full read ${plain.toFixed(0)} ms; the cold start's pass to the first daily plan ${coldMs} ms) ---`,
    ...surfaces.flatMap(({ what, ms, trace, reads: rs }) => {
      const notes = notesRead(rs);
      return [
        `  (${what.split(":")[0]}: the page's main thread busy ${trace.busyMs} ms of it, its longest span ${trace.longest} ms; ${trace.calls} bridge calls; refresh steps ${JSON.stringify(trace.phases)})`,
        `${what}: ${ms} ms = ${pct(ms)} of the plain read, ${((100 * ms) / coldMs).toFixed(2)}% of the cold start (within 10% of the plain read: ${ms <= 0.1 * plain ? "yes" : "NO"}); ` +
          `${notes.length} notes read${notes.length > 0 && notes.length <= 10 ? ` ${JSON.stringify(notes.map(([, p]) => p.replace(notebook, "")))}` : ""}, ${rs.length} file reads in all`,
      ];
    }),
    `the dream message's prompt holds the Dream Cache: ${prompt.includes("## Dream Cache") ? "yes" : "NO"}`,
    `--- launches (from the launch; "index whole" and "plan shown") ---`,
    `first launch: index whole at ${firstLaunch.readyMs} ms against the plain full read's ${plain.toFixed(0)} ms: ${(firstLaunch.readyMs / plain).toFixed(2)}x`,
    ...(launchError ? [`the second and third launches failed: ${launchError}`] : []),
    ...[["first launch", firstLaunch], ["second launch, nothing changed", secondLaunch], ["third launch, 100 changed, 10 deleted, 10 added", thirdLaunch]].filter(([, l]) => l).flatMap(([what, l]) => [
      `${what}: index whole at ${l.readyMs} ms, first daily plan at ${l.planMs} ms (${((100 * l.readyMs) / firstLaunch.readyMs).toFixed(1)}% and ${((100 * l.planMs) / firstLaunch.planMs).toFixed(1)}% of the first launch's); ` +
        `${new Set(l.readPaths).size} notes read by the snapshot${l.bridgeReads === undefined ? "" : `, ${l.bridgeReads} notes read through the bridge after the hooks were in`}`,
      ...(l.todayPlanMs === null ? [] : [`  the day's plan in the Today panel (opened at once; the daily setup above was asked for again after it): at ${l.todayPlanMs} ms (${((100 * l.todayPlanMs) / firstLaunch.planMs).toFixed(1)}% of the first launch's first daily plan)`]),
      `  longest frame gap from the first paint until the index was whole: ${l.longestGap} ms (under 200 ms: ${l.longestGap < 200 ? "yes" : "NO"}); ` +
        `a click answered (from the press to the next frame) in at most ${l.pressMax} ms, median ${l.pressMedian} ms, of ${l.presses} clicks${l.failed ? ` (${l.failed} failed)` : ""} (under 200 ms: ${l.pressMax < 200 ? "yes" : "NO"})`,
      ...(l.slowPresses.length === 0 ? [] : [`  clicks answered in 150 ms or more [which click, ms from the launch to the press, ms]: ${JSON.stringify(l.slowPresses)}`]),
      `  the driver's click (its look-ups into the page, then the press) took at most ${l.clickMax} ms, median ${l.clickMedian} ms` +
        (l.slowClicks.length === 0 ? "" : `; those of 150 ms or more [which click, ms from the launch, ms]: ${JSON.stringify(l.slowClicks)}`),
      `  page times: ${JSON.stringify(l.timeline)}`,
      `  page main thread busy over 50 ms (a 10 ms timer held back; page times): ${JSON.stringify(l.busy)}`,
    ]),
    ...(secondLaunch && thirdLaunch ? [
    `second launch: at most 50 notes read: ${new Set(secondLaunch.readPaths).size <= 50 ? "yes" : "NO"}`,
    `third launch: the notes read are exactly the ${expected.length} changed and added: ${exact ? "yes" : `NO (${readThird.length} read; ${JSON.stringify(readThird.filter((p) => !expected.includes(p)).slice(0, 5).map((p) => p.replace(notebook, "")))} not expected, ${JSON.stringify(expected.filter((p) => !readThird.includes(p)).slice(0, 5).map((p) => p.replace(notebook, "")))} missing)`}`,
    `third launch: answers equal a fresh build's over ${differential.notes} notes (index, context, tasks): ${differential.differs.length === 0 ? "yes" : `NO (${differential.differs.join(", ")})`}`,
    ] : []),
    ...(small ? [
    `--- the floor: a small notebook (${small.count} notes) launched the same way in the same run ---`,
    `small notebook, first launch: index whole at ${small.first.readyMs} ms, first daily plan at ${small.first.planMs} ms; longest frame gap ${small.first.longestGap} ms; ` +
      `a click answered in at most ${small.first.pressMax} ms (the driver's click at most ${small.first.clickMax} ms)`,
    `small notebook, second launch: index whole at ${small.second.readyMs} ms, the day's plan in the Today panel at ${small.second.todayPlanMs} ms`,
    ...(secondLaunch ? [`big notebook's second launch against the small one's: index whole ${secondLaunch.readyMs} ms against ${small.second.readyMs} ms, ` +
      `${(secondLaunch.readyMs / small.second.readyMs).toFixed(2)}x (within 1.25x: ${secondLaunch.readyMs <= 1.25 * small.second.readyMs ? "yes" : "NO"}); ` +
      `the day's plan in the Today panel ${secondLaunch.todayPlanMs} ms against ${small.second.todayPlanMs} ms, ` +
      `${(secondLaunch.todayPlanMs / small.second.todayPlanMs).toFixed(2)}x (within 1.25x: ${secondLaunch.todayPlanMs <= 1.25 * small.second.todayPlanMs ? "yes" : "NO"}); ` +
      `page time from the first paint to the index whole ${secondLaunch.timeline.ready - secondLaunch.timeline.paint} ms against ${small.second.timeline.ready - small.second.timeline.paint} ms; ` +
      `from the launch to the first paint ${untilPaint(secondLaunch)} ms against ${untilPaint(small.second)} ms ` +
      `(to the page's start ${untilPage(secondLaunch)} ms against ${untilPage(small.second)} ms)`] : []),
    ] : []),
    ...(rounds.big.length > 0 && rounds.big.length === rounds.small.length ? (() => {
      const figure = (what, key) => {
        const big = rounds.big.map((l) => l[key]);
        const few = rounds.small.map((l) => l[key]);
        const ratio = median(big) / median(few);
        return `  ${what}: ${median(big)} ms against ${median(few)} ms (medians; big ${JSON.stringify(big)}, small ${JSON.stringify(few)}), ` +
          `${ratio.toFixed(2)}x (within 1.25x: ${ratio <= 1.25 ? "yes" : "NO"}); per round ${big.map((b, i) => (b / few[i]).toFixed(2)).join(", ")}`;
      };
      return [
        `big notebook's warm launch against the small one's, ${rounds.big.length} rounds of one each, which goes first alternating:`,
        figure("index whole", "readyMs"),
        figure("the day's plan in the Today panel", "todayPlanMs"),
        // A round whose plan came well after its index was whole: where the time went.
        ...[["big", rounds.big], ["small", rounds.small]].flatMap(([side, ls]) =>
          ls.flatMap((l, i) => (l.todayPlanMs - l.readyMs > 300
            ? [`  ${side} notebook, round ${i + 1}: the plan ${l.todayPlanMs - l.readyMs} ms after the index was whole; page times ${JSON.stringify(l.timeline)}; main thread busy ${JSON.stringify(l.busy)}`]
            : []))),
        `  page time from the first paint to the index whole: ${median(rounds.big.map((l) => l.timeline.ready - l.timeline.paint))} ms against ${median(rounds.small.map((l) => l.timeline.ready - l.timeline.paint))} ms; ` +
          `from the launch to the page's start ${median(rounds.big.map(untilPage))} ms against ${median(rounds.small.map(untilPage))} ms, ` +
          `to its first paint ${median(rounds.big.map(untilPaint))} ms against ${median(rounds.small.map(untilPaint))} ms; ` +
          `longest frame gap ${Math.max(...rounds.big.map((l) => l.longestGap))} ms (under 200 ms: ${rounds.big.every((l) => l.longestGap < 200) ? "yes" : "NO"})`,
      ];
    })() : []),
    `--- the search dialog typed into (a key every 120 ms; times from the last key) ---`,
    ...searches.map((q) => `"${q.query}": first hit ${q.firstHit} ms, whole answer ${q.answer} ms, ${q.rows} rows; longest frame gap while typing ${q.longest} ms (under 100 ms: ${q.longest < 100 ? "yes" : "NO"})`),
    ...surfaces
      .filter(({ what }) => what.startsWith("journal entry") || what.startsWith("chat message"))
      .map(({ what, ms }) => `${what.split(":")[0]}: ${ms} ms = ${((100 * ms) / coldMs).toFixed(2)}% of the first launch's pass (within 10% or under 500 ms: ${ms <= 0.1 * coldMs || ms < 500 ? "yes" : "NO"})`),
    `daily setup on the warm snapshot: ${setupMs} ms, ${setupReads.length} file reads, ${notesRead(setupReads).length} of them notes, ${twice(setupReads).length} read more than once ${JSON.stringify(twice(setupReads).map((p) => p.replace(notebook, "")))}`,
  );
} finally {
  await s.close();
  await model.close();
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch {
    // A web process that is still closing may write its cache a moment longer.
  }
}
console.log(`\n${lines.join("\n")}\n`);
