// Helpers for the end-to-end tests that write to the notebook: a notebook laid out on disk
// before the start, the program started on it with onboarding done, and the files read back.
import { chmodSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { keys, pressKeys, settleDailySetup, startProgram, waitFor, writeSettingsJson } from "./webdriver.mjs";

// The notes the program writes into a new notebook.
export const starterNotes = [
  "Profile/about.md",
  "Rituals/morning.md",
  "Rituals/evening.md",
  "Rituals/weekly.md",
  "Skills/tour.md",
  "Skills/decision-framework.md",
  "Skills/brain-dump.md",
  "Skills/hard-situation.md",
  "Skills/pre-event.md",
  "Skills/time-box.md",
  "Skills/spec-out.md",
  "Skills/dream-cache.md",
  "Skills/daily-checkin.md",
  "Hats/editor.md",
  "Hats/budget-reviewer.md",
  "Hats/spec-reviewer.md",
];

// A time zone in which it is now around noon, with its calendar days as "YYYY-MM-DD". The
// program runs in it, so that its calendar day and its plan day (which starts at 04:00)
// agree whenever the tests run.
export function daytimeZone(now = new Date()) {
  const offset = 12 - now.getUTCHours(); // -11 … 12
  const zone = offset >= 0 ? `Etc/GMT-${offset}` : `Etc/GMT+${-offset}`;
  const format = new Intl.DateTimeFormat("en-CA", { timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit" });
  return { zone, today: format.format(now), yesterday: format.format(new Date(now.getTime() - 86_400_000)) };
}

// Writes `files` (relative path to text) under `root`.
export function writeFiles(root, files) {
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    writeFileSync(join(root, rel), text);
  }
}

// The garden project note, updated `today` (so that its tasks rank among the day's), with
// `lines` below its title.
export const gardenNote = (today, lines) =>
  ["---", "type: project", "project: garden", `updated: ${today}`, "---", "# Garden", "", ...lines, ""].join("\n");

// Everything under `dir` as relative path to content: a file's text, "-> <target>" for a
// link (never followed), "" for an empty folder (its path ends in "/").
export function readTree(dir) {
  const out = {};
  const walk = (folder) => {
    const entries = readdirSync(folder, { withFileTypes: true });
    if (entries.length === 0 && folder !== dir) out[`${relative(dir, folder)}/`] = "";
    for (const entry of entries) {
      const full = join(folder, entry.name);
      const rel = relative(dir, full);
      if (lstatSync(full).isSymbolicLink()) out[rel] = `-> ${readlinkSync(full)}`;
      else if (entry.isDirectory()) walk(full);
      else out[rel] = readFileSync(full, "utf8");
    }
  };
  walk(dir);
  return out;
}

export function readText(path) {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return null;
  }
}

// Waits until the file at `path` reads `expected` (text, or a test of the text), and
// reports what it last read when it never does.
export async function waitForFile(path, expected, what, timeout = 20000) {
  const holds = typeof expected === "function" ? expected : (text) => text === expected;
  try {
    await waitFor(() => {
      const text = readText(path);
      return text !== null && holds(text);
    }, { timeout, what });
  } catch (e) {
    throw new Error(`${e.message}; the file reads:\n${readText(path)}`);
  }
}

// Lays out `files` (or what `files(days)` gives for the days of `daytimeZone`) in
// ~/Documents/Orbel, starts the program on it with onboarding done and no model connected,
// in that time zone, and closes the daily setup that the first start of the day opens
// (unless `keepSetup`); `binary` starts another program file in its place. Resolves with
// the session, the notebook folder and the days.
export async function startOnNotebook({ home, env }, files = {}, { settings = {}, keepSetup = false, binary } = {}) {
  const notebook = join(home, "Documents/Orbel");
  const day = daytimeZone();
  writeFiles(notebook, typeof files === "function" ? files(day) : files);
  writeSettingsJson(env, { onboardingComplete: true, orbelHome: notebook, mode: "claude", ...settings });
  const s = await startProgram({ env: { TZ: day.zone }, ...(binary ? { binary } : {}) });
  try {
    await s.waitForApp();
    await waitFor(() => s.execute("return !!document.querySelector('aside.sidebar')"), { timeout: 30000, what: "the sidebar" });
    if (!keepSetup) await settleDailySetup(s, "true", { timeout: 30000 });
  } catch (e) {
    await s.close();
    throw e;
  }
  return { s, notebook, ...day };
}

// A program file that starts the program as an ordinary user would meet the file system:
// run by root, it drops the capabilities that let root past a folder's permissions (the
// program itself is otherwise the same). Null when not run by root (permissions hold).
export function asOrdinaryUser(dir, program) {
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return null;
  const wrapper = join(dir, "orbelin-as-user");
  writeFileSync(wrapper, `#!/bin/sh\nexec setpriv --bounding-set=-dac_override,-dac_read_search "${program}" "$@"\n`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

export { pressKeys };
export const ctrl = (s, key) => pressKeys(s, keys.ctrl, key);

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// The first element matching `css` whose text content holds `text`, as a WebDriver element.
async function locate(s, css, text) {
  const found = await s.execute(
    "return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1])) || null",
    [css, text],
  );
  if (!found) return null;
  const id = found[ELEMENT];
  return {
    id,
    click: () => s.cmd("POST", `/element/${id}/click`, {}),
    sendKeys: (keys) => s.cmd("POST", `/element/${id}/value`, { text: keys }),
  };
}

const waitToLocate = (s, css, { text = "", what = css, timeout = 20000 } = {}) =>
  waitFor(() => locate(s, css, text), { timeout, what });

// Waits for the element matching `css` whose text holds `text` (when given) and clicks it
// as the user would.
export async function clickWhen(s, css, options = {}) {
  const el = await waitToLocate(s, css, options);
  await el.click();
  return el;
}

// Moves the mouse over the element matching `css` (whose text holds `text`), so that what
// shows only on hover appears.
export async function hover(s, css, options = {}) {
  const el = await waitToLocate(s, css, options);
  await s.cmd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", duration: 0, origin: { [ELEMENT]: el.id }, x: 0, y: 0 }],
      },
    ],
  });
  return el;
}

// Fails with the paths whose content differs between two trees of `readTree`.
export function assertSameTree(actual, expected, what) {
  const paths = [...new Set([...Object.keys(actual), ...Object.keys(expected)])].sort();
  const differ = paths.filter((p) => actual[p] !== expected[p]);
  if (differ.length === 0) return;
  const show = (v) => (v === undefined ? "(missing)" : JSON.stringify(v.length > 80 ? `${v.slice(0, 80)}…` : v));
  throw new Error(`${what} differs at:\n${differ.map((p) => `  ${p}: ${show(actual[p])}, expected ${show(expected[p])}`).join("\n")}`);
}
