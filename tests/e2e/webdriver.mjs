// A small W3C WebDriver client for WebKitWebDriver, and helpers to start the real program
// under it. Used by the end-to-end tests (tests/e2e/*.e2e.mjs).
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../..");
export const buildDir = resolve(process.env.ORBELIN_BUILD_DIR ?? join(repoRoot, "build"));
export const programPath = join(buildDir, "orbelin");
export const screenshotDir = join(here, "screenshots");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The environment that points the program at a fresh HOME, with its XDG folders made. */
export function homeEnv(home) {
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true });
  return env;
}

/** Types `text` into the chat composer until the screen takes it (the opening may still be
 *  settling), then presses send. */
export async function sendChatMessage(s, text) {
  await waitFor(
    () =>
      s.execute(
        `const t = document.querySelector(".chat-composer");
         if (!t) return false;
         if (t.value !== arguments[0]) {
           const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
           setter.call(t, arguments[0]);
           t.dispatchEvent(new Event("input", { bubbles: true }));
         }
         return !t.disabled && !document.querySelector(".chat-send").disabled;`,
        [text],
      ),
    { timeout: 20000, what: "the send button" },
  );
  await s.execute("document.querySelector('.chat-send').click(); return true;");
}

export async function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

export async function waitFor(fn, { timeout = 10000, interval = 100, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  click() {
    return this.session.cmd("POST", `/element/${this.id}/click`, {});
  }
  async text() {
    return this.session.cmd("GET", `/element/${this.id}/text`);
  }
  sendKeys(text) {
    return this.session.cmd("POST", `/element/${this.id}/value`, { text });
  }
  attribute(name) {
    return this.session.cmd("GET", `/element/${this.id}/attribute/${encodeURIComponent(name)}`);
  }
}

// Closes the daily setup that the first start of a plan day opens by itself, then waits until
// `ready` (a script expression) holds. The setup's screen loads on demand, so it can appear a
// moment after the decision to open it: settled means no setup has been seen for a second, and
// either the decision was taken (its day is stored) or three seconds have passed.
export function settleDailySetup(s, ready = "true", { timeout = 20000, what = "the daily setup to close" } = {}) {
  return waitFor(
    () =>
      s.execute(
        `if (!window.__setupWatchSince) window.__setupWatchSince = Date.now();
         if (document.querySelector('[data-slot="daily-setup"]')) {
           window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
           window.__setupQuietSince = 0;
           return false;
         }
         if (!window.__setupQuietSince) window.__setupQuietSince = Date.now();
         const decided = localStorage.getItem('orbel-daily-setup-last') !== null || Date.now() - window.__setupWatchSince >= 3000;
         return decided && Date.now() - window.__setupQuietSince >= 1000 && !!(${ready});`,
      ),
    { timeout, what },
  );
}

export class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }
  async cmd(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) {
      const v = json.value ?? {};
      throw new Error(`WebDriver ${method} ${path}: ${v.error ?? res.status} ${v.message ?? ""}`);
    }
    return json.value;
  }
  url() {
    return this.cmd("GET", "/url");
  }
  title() {
    return this.cmd("GET", "/title");
  }
  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }
  execute(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }
  executeAsync(script, args = []) {
    return this.cmd("POST", "/execute/async", { script, args });
  }
  async find(css) {
    const v = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return new Element(this, v[ELEMENT]);
  }
  async findAll(css) {
    const v = await this.cmd("POST", "/elements", { using: "css selector", value: css });
    return v.map((e) => new Element(this, e[ELEMENT]));
  }
  // Finds the first element matching `css` whose text contains `text`.
  async findByText(css, text) {
    for (const el of await this.findAll(css)) {
      if ((await el.text()).includes(text)) return el;
    }
    return null;
  }
  windowRect() {
    return this.cmd("GET", "/window/rect");
  }
  // A PNG of the window's page, as bytes.
  async picture() {
    // Where the web view does not composite on the GPU (the test desktop), it hands out a
    // picture only once it draws again, and an idle page never does: a mark that changes
    // every frame (a pixel at 1% opacity at most) keeps it drawing while the picture is taken.
    await this.execute(`if (!document.getElementById("wd-shot-pulse")) {
        const mark = document.createElement("div");
        mark.id = "wd-shot-pulse";
        mark.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
        mark.animate([{ opacity: 0 }, { opacity: 0.01 }], { duration: 500, iterations: Infinity });
        document.body.appendChild(mark);
      }
      return true;`);
    try {
      return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
    } finally {
      await this.execute(`document.getElementById("wd-shot-pulse")?.remove(); return true;`).catch(() => undefined);
    }
  }
  async screenshot(name) {
    const png = await this.picture();
    mkdirSync(screenshotDir, { recursive: true });
    const file = join(screenshotDir, `${name}.png`);
    writeFileSync(file, png);
    return file;
  }
  // Waits until the page has run its script and rendered into #root.
  async waitForApp(timeout = 20000) {
    await waitFor(
      async () => (await this.execute("return document.readyState === 'complete' && !!document.querySelector('#root > *')")),
      { timeout, what: "the page to render" },
    );
  }
  async close() {
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: "DELETE" });
    } catch {}
    await this.driver.stop();
  }
  // Closes the session and waits (up to `timeout` ms) until every process the driver started
  // (the program, its web and network processes) has ended, so that a launch timed next does
  // not share the machine with this one's exit. True once all are gone.
  async closeAndWait(timeout = 15000) {
    const pids = descendants(this.driver.child.pid);
    await this.close();
    const deadline = Date.now() + timeout;
    for (;;) {
      const left = pids.filter(running);
      if (left.length === 0) return true;
      if (Date.now() > deadline) return false;
      await sleep(20);
    }
  }
}

// The state letter of a process from /proc (null once it is gone).
function procState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

// Running: there and not a zombie (an exited child nobody has reaped yet holds nothing).
const running = (pid) => {
  const fields = procState(pid);
  return fields !== null && fields[0] !== "Z";
};

// Every process below `pid`, as /proc tells their parents now.
function descendants(pid) {
  const parentOf = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    const fields = procState(name);
    if (fields) parentOf.set(Number(name), Number(fields[1]));
  }
  const out = [];
  const walk = (p) => {
    for (const [child, parent] of parentOf) {
      if (parent === p) {
        out.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

// Starts WebKitWebDriver and, through it, the real program (or `binary`) with --automation.
export async function startProgram({ args = [], env = {}, binary = programPath } = {}) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const driver = {
    child,
    log: () => log,
    stop: async () => {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
    },
  };
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${base}/status`)).ok, { what: "WebKitWebDriver" });
  const res = await fetch(`${base}/session`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
        },
      },
    }),
  });
  const json = await res.json();
  if (!res.ok) {
    await driver.stop();
    throw new Error(`could not start a session: ${JSON.stringify(json.value)}\n${log}`);
  }
  const session = new Session(base, json.value.sessionId, driver);
  return session;
}

// Starts the program directly (no automation) and resolves with its process handle.
export function launchProgram(args = [], env = {}) {
  const child = spawn(programPath, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const exited = new Promise((res) => child.once("exit", (code, signal) => res({ code, signal, output: out })));
  return { child, exited, output: () => out };
}

export function run(cmd, args, opts = {}) {
  return new Promise((res) => {
    const child = spawn(cmd, args, { ...opts, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.once("exit", (code) => res({ code, stdout, stderr }));
    child.once("error", (e) => res({ code: -1, stdout, stderr: String(e) }));
  });
}

// Calls a host command from the page through the bridge and returns its answer.
export function hostCall(s, cmd, args) {
  return s.executeAsync(
    `const done = arguments[arguments.length - 1];
     Promise.resolve(window.webkit.messageHandlers.orbelin.postMessage({ cmd: arguments[0], args: arguments[1] }))
       .then((a) => (typeof a === "string" ? JSON.parse(a) : a))
       .then(done, (e) => done({ ok: false, error: String(e) }));`,
    [cmd, args],
  );
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

export function assertEqual(actual, expected, message = "") {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message} expected ${e}, got ${a}`);
}

// ---- the program's own files and keyring items, and form controls ------------------------

// The application data folder of a fresh HOME, its settings file, and the record in it.
export const appDataDir = (env) => join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
export const settingsPath = (env) => join(appDataDir(env), "settings.json");

export function readSettingsJson(env) {
  try {
    return JSON.parse(readFileSync(settingsPath(env), "utf8"));
  } catch {
    return null;
  }
}

export function writeSettingsJson(env, settings) {
  mkdirSync(appDataDir(env), { recursive: true });
  writeFileSync(settingsPath(env), JSON.stringify({ ...settings, _savedAt: Date.now() }), { mode: 0o600 });
}

// The settings fields kept in the credential store, never in a settings copy.
export const secretFields = ["apiKey", "openaiApiKey", "tavilyApiKey", "deviceToken"];

// Item paths in the desktop's Secret Service (asked directly, not through the program) for
// one settings secret. The keyring lives as long as the desktop session, across tests.
export async function keyringItems(account) {
  const r = await run("gdbus", [
    "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
    "--method", "org.freedesktop.Secret.Service.SearchItems", `{'service': 'com.kestrum.orbelin', 'account': '${account}'}`,
  ]);
  if (r.code !== 0) throw new Error(`SearchItems failed: ${r.stderr}`);
  return [...r.stdout.matchAll(/'(\/org\/freedesktop\/secrets\/[^']+)'/g)].map((m) => m[1]);
}

// Today's local "YYYY-MM-DD", as the notes written today carry it.
export function localDateKey(now = new Date()) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// Sets the value of the input, text area or selection matching `css` in one change, the way
// React sees a user's edit.
export function fill(s, css, value) {
  return s.execute(
    `const el = document.querySelector(arguments[0]);
     if (!el) throw new Error('no element ' + arguments[0]);
     const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
       : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event('input', { bubbles: true }));
     el.dispatchEvent(new Event('change', { bubbles: true }));
     return true;`,
    [css, value],
  );
}

// Waits for an enabled button (inside `within`) whose first line of text, accessible name or
// the text of one of its parts is `text`, and clicks it.
// Clicks the first enabled button whose first line is `text`; false when there is none yet.
export const clickText = (s, text) =>
  s.execute(
    `const button = [...document.querySelectorAll('button')].find((b) => b.innerText.trim().split(/\\s*\\n/)[0] === arguments[0] && !b.disabled);
     if (!button) return false;
     button.click();
     return true;`,
    [text],
  );

// Clicks the button whose first line is `text` as soon as it is there.
export async function clickWhenThere(s, text, { timeout = 15000 } = {}) {
  await waitFor(() => clickText(s, text), { timeout, what: `the button "${text}"` });
}

// The rest of the first-run flow once the model source is chosen: every later step skipped,
// no support style, "Let's go →".
export async function finishQuickSetup(s, { timeout = 15000 } = {}) {
  for (const text of ["Continue →", "Skip", "Planner", "Next →", "Skip", "Skip", "Skip", "Skip for now", "Let's go →"]) {
    await clickWhenThere(s, text, { timeout });
  }
}

export function clickButton(s, text, { within = "body", timeout = 15000 } = {}) {
  return waitFor(
    () =>
      s.execute(
        `const scope = document.querySelector(arguments[1]);
         const button = scope && [...scope.querySelectorAll('button, [role="button"], [role="radio"]')].find((b) =>
           !b.disabled && (b.innerText.trim().split(/\\s*\\n/)[0] === arguments[0] || b.getAttribute('aria-label') === arguments[0] ||
             [...b.querySelectorAll('span, div')].some((part) => part.innerText.trim() === arguments[0])));
         if (!button) return false;
         button.click();
         return true;`,
        [text, within],
      ),
    { timeout, what: `the button "${text}"` },
  );
}

// Deletes every keyring item of one settings secret, straight in the Secret Service.
export async function clearKeyring(account) {
  for (const item of await keyringItems(account)) {
    const r = await run("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", item, "--method", "org.freedesktop.Secret.Item.Delete"]);
    if (r.code !== 0) throw new Error(`Delete of ${item} failed: ${r.stderr}`);
  }
}

// Presses the keys together as real key events (held in order, released in reverse).
export async function pressKeys(s, ...keys) {
  const down = keys.map((value) => ({ type: "keyDown", value }));
  const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
  await s.cmd("DELETE", "/actions");
}

export const keys = { ctrl: "\uE009", shift: "\uE008", escape: "\uE00C", enter: "\uE007" };

// Starts the program on a notebook whose onboarding is done (`extra` joins the stored
// settings), waits for the main screen and closes the daily setup that the first start of a
// plan day opens by itself. Resolves with the session and the notebook folder.
export async function startOnboarded({ home, env }, extra = {}, programEnv = {}) {
  const notebook = join(home, "Documents/Orbel");
  writeSettingsJson(env, { onboardingComplete: true, orbelHome: notebook, ...extra });
  const s = await startProgram({ env: programEnv });
  try {
    await s.waitForApp();
    await waitFor(() => s.execute("return !!document.querySelector('aside.sidebar')"), { timeout: 20000, what: "the sidebar" });
    await settleDailySetup(s);
  } catch (e) {
    await s.close();
    throw e;
  }
  return { s, notebook };
}

// Answers the program's file dialog titled `title` as a user would, after `open()` has made
// the program show it: GTK's location field opened with "/" (Ctrl+L would toggle it, and GTK
// remembers within a run whether it was shown), the path typed over what it holds, and
// Enter. Keys typed while the field is still appearing can be lost, so a dialog that stays
// open is cancelled (with any message GTK put over it) and opened again. A folder is taken
// only when it holds no folder of its own: GTK's folder chooser goes into the typed folder
// and takes its first subfolder.
export async function chooseInFileDialog(title, path, { open }) {
  const find = async () => (await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`])).stdout.split("\n").filter(Boolean)[0];
  const xdo = (...args) => run("xdotool", args);
  for (let attempt = 1; ; attempt++) {
    await open();
    const win = await waitFor(find, { timeout: 15000, what: `the file dialog "${title}"` });
    await xdo("windowactivate", "--sync", win);
    await waitFor(async () => (await xdo("getwindowfocus")).stdout.trim() === win, { what: `the file dialog "${title}" to take the focus` });
    await xdo("type", "--clearmodifiers", "/");
    await xdo("key", "--clearmodifiers", "ctrl+a");
    await xdo("type", "--clearmodifiers", "--delay", "30", path);
    await xdo("key", "--clearmodifiers", "Return");
    try {
      await waitFor(async () => !(await find()), { timeout: 8000, what: `the file dialog "${title}" to close` });
      return;
    } catch (e) {
      if (attempt === 4) throw e;
    }
    // One Escape per look, a second apart, while the dialog is still there.
    await waitFor(
      async () => {
        if (!(await find())) return true;
        await xdo("key", "--clearmodifiers", "Escape");
        return false;
      },
      { timeout: 20000, interval: 1000, what: `the file dialog "${title}" to be cancelled` },
    );
  }
}
