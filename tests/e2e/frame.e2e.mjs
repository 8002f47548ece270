// The application frame in the real program: the first launch's notebook folder and
// settings file, the sidebar, the tray's "Set up my day", the in-app shortcuts with their
// Ctrl labels, and the settings secrets kept in the real keyring only.
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { assert, assertEqual, hostCall, run, settleDailySetup, startProgram, waitFor } from "./webdriver.mjs";
import { starterNotes } from "./notebookRun.mjs";

const BUS_NAME = "com.kestrum.orbelin";
const MENU_PATH = "/org/ayatana/NotificationItem/orbelin/Menu";
const SECRET_SERVICE = "com.kestrum.orbelin";
const secretFields = ["apiKey", "openaiApiKey", "tavilyApiKey", "deviceToken"];

const topFolders = ["Profile", "Memory", "Journal", "Projects", "Rituals", "Skills", "Sources", "Hats"];
// ---- helpers ----------------------------------------------------------------------------

const dataDir = (env) => join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
const settingsFile = (env) => join(dataDir(env), "settings.json");

function writeSettings(env, settings) {
  mkdirSync(dataDir(env), { recursive: true });
  writeFileSync(settingsFile(env), JSON.stringify({ ...settings, _savedAt: Date.now() }), { mode: 0o600 });
}

function readSettingsFile(env) {
  try {
    return JSON.parse(readFileSync(settingsFile(env), "utf8"));
  } catch {
    return null;
  }
}

function assertNoSecrets(record, where) {
  assert(record && typeof record === "object", `${where} holds no record`);
  for (const field of secretFields) assert(!(field in record), `${where} holds the secret field ${field}`);
}

function filesUnder(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(full));
    else out.push(full);
  }
  return out;
}

// The local "YYYY-MM-DD" of the plan day, which starts at 04:00.
function planDay(now = new Date()) {
  const d = new Date(now.getTime());
  if (d.getHours() < 4) d.setDate(d.getDate() - 1);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const CTRL = "\uE009";
const SHIFT = "\uE008";
const ESCAPE = "\uE00C";

// Presses the keys together as real key events (held in order, released in reverse).
async function pressKeys(s, ...keys) {
  const down = keys.map((value) => ({ type: "keyDown", value }));
  const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
  await s.cmd("DELETE", "/actions");
}

// The window's picture trails the page by a frame or two after a change: wait for the
// animations to end and two frames to be drawn.
async function shot(s, name) {
  await waitFor(() => s.execute("return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)"), { what: "the animations to end" });
  await s.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  await s.screenshot(name);
}

const slotOpen = (s, slot) => s.execute(`return !!document.querySelector('[data-slot="${slot}"]')`);

async function waitForSlot(s, slot, open = true) {
  await waitFor(async () => (await slotOpen(s, slot)) === open, { what: `the ${slot} slot to ${open ? "open" : "close"}` });
}

// Starts the program on a notebook whose onboarding is done, and closes the daily setup
// that the first start of a plan day opens by itself.
async function startOnboarded({ home, env }, extra = {}, programEnv = {}) {
  writeSettings(env, { onboardingComplete: true, orbelHome: join(home, "Documents/Orbel"), ...extra });
  const s = await startProgram({ env: programEnv });
  try {
    await s.waitForApp();
    await waitFor(() => s.execute("return !!document.querySelector('aside.sidebar')"), { what: "the sidebar" });
    await waitForSlot(s, "daily-setup");
    await settleDailySetup(s);
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

async function trayMenu() {
  const r = await run("gdbus", [
    "call", "--session", "--dest", BUS_NAME, "--object-path", MENU_PATH,
    "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []",
  ]);
  if (r.code !== 0) throw new Error(`GetLayout failed: ${r.stderr}`);
  const items = [];
  for (const m of r.stdout.matchAll(/<\((\d+), \{([^}]*)\}, @av \[\]\)>/g)) {
    items.push({ id: Number(m[1]), label: /'label': <'([^']*)'>/.exec(m[2])?.[1] ?? "" });
  }
  return items;
}

async function clickTrayItem(label) {
  const item = await waitFor(async () => (await trayMenu()).find((i) => i.label === label), { what: `tray item ${label}` });
  const r = await run("gdbus", [
    "call", "--session", "--dest", BUS_NAME, "--object-path", MENU_PATH,
    "--method", "com.canonical.dbusmenu.Event", "--", String(item.id), "clicked", "<0>", "0",
  ]);
  if (r.code !== 0) throw new Error(`Event failed: ${r.stderr}`);
}

// Item paths in the Secret Service (not through the program) for one settings secret.
async function keyringItems(account) {
  const r = await run("gdbus", [
    "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
    "--method", "org.freedesktop.Secret.Service.SearchItems", `{'service': '${SECRET_SERVICE}', 'account': '${account}'}`,
  ]);
  if (r.code !== 0) throw new Error(`SearchItems failed: ${r.stderr}`);
  return [...r.stdout.matchAll(/'(\/org\/freedesktop\/secrets\/[^']+)'/g)].map((m) => m[1]);
}

const localCopy = async (s) => JSON.parse((await s.execute("return localStorage.getItem('orbel:settings')")) ?? "null");

// ---- tests ------------------------------------------------------------------------------

export const tests = [
  {
    name: "first launch creates ~/Documents/Orbel with its starter files and a private settings.json",
    async run({ home, env }) {
      const s = await startProgram();
      try {
        await s.waitForApp();
        const root = join(home, "Documents/Orbel");
        await waitFor(() => starterNotes.every((f) => existsSync(join(root, f))), { what: "the starter notes" });
        for (const folder of topFolders) assert(statSync(join(root, folder)).isDirectory(), `no folder ${folder}`);
        assertEqual(filesUnder(root).map((f) => relative(root, f)).sort(), [...starterNotes].sort(), "notebook files:");
        assert(readFileSync(join(root, "Skills/tour.md"), "utf8").includes("**Ctrl+Shift+Space**"), "the tour names Ctrl+Shift+Space");

        // The folder is recorded once the debounced write has run.
        const stored = await waitFor(() => readSettingsFile(env)?.orbelHome === root && readSettingsFile(env), {
          what: "settings.json to record the notebook folder",
        });
        assertEqual(statSync(settingsFile(env)).mode & 0o777, 0o600, "settings.json mode:");
        assert(!existsSync(`${settingsFile(env)}.tmp`), "settings.json.tmp was left behind");
        assertNoSecrets(stored, "settings.json");
        assertEqual([stored.onboardingComplete, stored.mode, stored.theme], [false, "orbelin", "dark"], "stored defaults:");
        assert(typeof stored._savedAt === "number" && stored._savedAt > 0, "settings.json carries _savedAt");
        const local = await localCopy(s);
        assertNoSecrets(local, "local storage");
        assertEqual(local.orbelHome, root, "local copy's notebook folder:");

        // Onboarding comes first: no sidebar yet, the page is marked as Linux.
        assertEqual(await s.execute("return !!document.querySelector('aside.sidebar')"), false, "sidebar during onboarding:");
        assertEqual(await s.execute("return document.documentElement.dataset.platform"), "linux", "data-platform:");
        await shot(s, "frame-first-launch");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "the sidebar shows its title, actions, six views, companions and the Ctrl tooltips",
    async run(ctx) {
      const s = await startOnboarded(ctx);
      try {
        const sidebar = await s.execute(`
          const aside = document.querySelector('aside.sidebar');
          const text = (el) => (el ? el.textContent.trim() : null);
          // Pairs are arrays: WebDriver does not keep an object's key order on the way out.
          const search = aside.querySelector('button[aria-label="Search your notebook"]');
          const toggle = aside.querySelector('button[aria-label="Toggle companion list"]');
          return {
            title: text(aside.querySelector('.sidebar-wordmark')),
            setup: [...aside.querySelectorAll('button')].some((b) => text(b) === 'Set up my day'),
            search: search && [text(search), search.title],
            nav: [...aside.querySelectorAll('nav button')].map((b) => [text(b), b.title]),
            switcher: toggle && [text(toggle), toggle.getAttribute('aria-expanded')],
            companions: [...aside.querySelectorAll('.sidebar-companion')].map((b) => [text(b), b.title]),
            footer: [...aside.querySelectorAll('button')].some((b) => text(b) === 'Companions'),
          };`);
        assertEqual(sidebar.title, "Orbelin", "title:");
        assert(sidebar.setup, "no Set up my day button");
        assertEqual(sidebar.search, ["SearchCtrl+K", "Search your notebook (Ctrl+K / Ctrl+F)"], "search button:");
        assertEqual(
          sidebar.nav,
          [["Today", "Today (Ctrl+J)"], ["Week", ""], ["Projects", ""], ["Journal", ""], ["Mind", ""], ["Insights", ""]],
          "navigation:",
        );
        assertEqual(sidebar.switcher, ["Companion", "true"], "companion switcher:");
        assertEqual(
          sidebar.companions,
          [["Orbel", "Orbel (Ctrl+1)"], ["Mirel", "Mirel (Ctrl+2)"], ["Nyxa", "Nyxa (Ctrl+3)"]],
          "companions:",
        );
        assert(sidebar.footer, "no Companions button");
        const title = await s.find(".sidebar-wordmark");
        assertEqual(await title.text(), "ORBELIN", "title as drawn:");
        await shot(s, "frame-sidebar");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "the tray's Set up my day stores the plan day and opens the daily setup",
    async run(ctx) {
      const s = await startOnboarded(ctx);
      try {
        const today = planDay();
        assertEqual(await s.execute("return localStorage.getItem('orbel-daily-setup-last')"), today, "opened at start:");
        await s.execute("localStorage.setItem('orbel-daily-setup-last', '2001-02-03'); return true;");
        await clickTrayItem("Set up my day");
        await waitForSlot(s, "daily-setup");
        assertEqual(await s.execute("return localStorage.getItem('orbel-daily-setup-last')"), today, "stored plan day:");
        await shot(s, "frame-tray-daily-setup");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "Ctrl+, opens Settings and Ctrl+/ the shortcut sheet with Ctrl labels",
    async run(ctx) {
      const s = await startOnboarded(ctx);
      try {
        await pressKeys(s, CTRL, ",");
        await waitForSlot(s, "settings");
        // While a dialog is open the root's shortcuts rest.
        await pressKeys(s, CTRL, "/");
        assertEqual(await slotOpen(s, "shortcut-sheet"), false, "shortcut sheet over Settings:");
        await pressKeys(s, ESCAPE);
        await waitForSlot(s, "settings", false);

        await pressKeys(s, CTRL, "/");
        await waitForSlot(s, "shortcut-sheet");
        const sheet = await s.execute("return document.querySelector('[data-slot=\"shortcut-sheet\"]').innerText");
        for (const keys of ["Ctrl+K / Ctrl+F", "Ctrl+,", "Ctrl+N", "Ctrl+Shift+S", "Ctrl+J", "Ctrl+1–Ctrl+3", "Ctrl+/", "Esc"]) {
          assert(sheet.includes(keys), `the sheet lacks ${keys}:\n${sheet}`);
        }
        assert(!sheet.includes("⌘"), `the sheet shows the Mac modifier:\n${sheet}`);
        await shot(s, "frame-shortcut-sheet");
        await pressKeys(s, ESCAPE);
        await waitForSlot(s, "shortcut-sheet", false);

        // Shift+Ctrl+/ opens the sheet too; Ctrl+J opens the Today panel.
        await pressKeys(s, CTRL, SHIFT, "/");
        await waitForSlot(s, "shortcut-sheet");
        await pressKeys(s, ESCAPE);
        await waitForSlot(s, "shortcut-sheet", false);
        await pressKeys(s, CTRL, "j");
        await waitForSlot(s, "today-panel");
      } finally {
        await s.close();
      }
    },
  },
  {
    // Runs last: the keyring belongs to the whole desktop session, not to one test.
    name: "an API key from an older settings copy moves into the keyring and stays out of both copies",
    async run(ctx) {
      const key = `sk-x-e2e-${process.pid}`;
      const s = await startOnboarded(ctx, { mode: "claude", apiKey: key });
      try {
        await waitFor(() => readSettingsFile(ctx.env) && !("apiKey" in readSettingsFile(ctx.env)), {
          what: "settings.json to drop the key",
        });
        assertEqual((await keyringItems("apiKey")).length, 1, "keyring items for apiKey:");
        const read = await hostCall(s, "read_secret", { name: "apiKey" });
        assertEqual(read, { ok: true, value: key }, "read_secret:");
        assertNoSecrets(await localCopy(s), "local storage");

        // A later update writes both copies again, still without the key.
        await (await s.find('button[aria-label="Toggle companion list"]')).click();
        const stored = await waitFor(() => readSettingsFile(ctx.env)?.companionListCollapsed === true && readSettingsFile(ctx.env), {
          what: "the update to reach settings.json",
        });
        assertNoSecrets(stored, "settings.json after an update");
        assertEqual(stored.mode, "claude", "stored mode:");
        const local = await localCopy(s);
        assertNoSecrets(local, "local storage after an update");
        assertEqual(local.companionListCollapsed, true, "local copy after an update:");
        const raw = readFileSync(settingsFile(ctx.env), "utf8") + JSON.stringify(local);
        assert(!raw.includes(key), "the key appears in a stored copy");
        assertEqual(statSync(settingsFile(ctx.env)).mode & 0o777, 0o600, "settings.json mode:");

        assertEqual(await hostCall(s, "delete_secret", { name: "apiKey" }), { ok: true, value: null }, "delete_secret:");
        assertEqual(await keyringItems("apiKey"), [], "keyring items after deleting:");
      } finally {
        try {
          await hostCall(s, "delete_secret", { name: "apiKey" });
        } catch {}
        await s.close();
      }
    },
  },
];
