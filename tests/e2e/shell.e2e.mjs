// The desktop shell: window, embedded page, navigation rule, tray menu, global shortcut,
// single instance and exit codes.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { assert, assertEqual, launchProgram, run, sleep, startProgram, waitFor } from "./webdriver.mjs";

const BUS_NAME = "com.kestrum.orbelin";
const MENU_PATH = "/org/ayatana/NotificationItem/orbelin/Menu";
const ITEM_PATH = "/org/ayatana/NotificationItem/orbelin";

// The mapped windows titled Orbelin. A search that met an X error (a window went away while
// it looked) throws, so that the waits below ask again instead of seeing no window.
async function visibleWindows() {
  const r = await run("xdotool", ["search", "--onlyvisible", "--name", "^Orbelin$"]);
  if (r.stderr.trim()) throw new Error(`xdotool search: ${r.stderr.trim()}`);
  return r.stdout.split("\n").filter(Boolean);
}

// Waits for the window count to be `n`, and for it to stay so over a few searches in a row,
// so that a window the window manager maps anew is not seen in passing.
async function waitForWindows(n, what, timeout = 30000) {
  let seen = 0;
  await waitFor(async () => {
    seen = (await visibleWindows()).length === n ? seen + 1 : 0;
    return seen >= 3;
  }, { timeout, interval: 200, what });
}

async function waitForWindow() {
  return waitFor(async () => (await visibleWindows())[0], { timeout: 15000, what: "the Orbelin window" });
}

// Reads the tray menu the program exports over the session bus: [{id, label, type}].
async function trayMenu() {
  const r = await run("gdbus", [
    "call", "--session", "--dest", BUS_NAME, "--object-path", MENU_PATH,
    "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []",
  ]);
  if (r.code !== 0) throw new Error(`GetLayout failed: ${r.stderr}`);
  const items = [];
  const re = /<\((\d+), \{([^}]*)\}, @av \[\]\)>/g;
  for (const m of r.stdout.matchAll(re)) {
    const label = /'label': <'([^']*)'>/.exec(m[2])?.[1] ?? "";
    const type = /'type': <'([^']*)'>/.exec(m[2])?.[1] ?? "standard";
    items.push({ id: Number(m[1]), label, type });
  }
  return items;
}

async function clickTrayItem(label) {
  const item = (await trayMenu()).find((i) => i.label === label);
  assert(item, `no tray item ${label}`);
  const r = await run("gdbus", [
    "call", "--session", "--dest", BUS_NAME, "--object-path", MENU_PATH,
    "--method", "com.canonical.dbusmenu.Event", "--", String(item.id), "clicked", "<0>", "0",
  ]);
  if (r.code !== 0) throw new Error(`Event failed: ${r.stderr}`);
}

async function geometry(win) {
  const r = await run("xdotool", ["getwindowgeometry", win]);
  const m = /Geometry: (\d+)x(\d+)/.exec(r.stdout);
  const at = /Position: (-?\d+),(-?\d+)/.exec(r.stdout);
  return { width: Number(m[1]), height: Number(m[2]), x: Number(at?.[1]), y: Number(at?.[2]) };
}

// Resolves once the program's main loop has answered two calls over the session bus, so
// that the events it was sent before them have been handled.
async function programRoundTrip() {
  for (let i = 0; i < 2; i++) await trayMenu();
}

// Resolves with the program's exit, or null when it has not ended within `ms`.
const exitWithin = (p, ms) => Promise.race([p.exited, sleep(ms).then(() => null)]);

// Runs `script` in the page, then makes a call over the bridge and resolves with the leave
// events ("beforeunload", "pagehide") the page has seen by its answer. The call goes to the
// host after the navigation's policy request, over the same connection, so it is answered
// after the host's decision; a navigation let through has by then asked the page to leave.
function attemptThenAsk(s, script) {
  return s.executeAsync(
    `const done = arguments[arguments.length - 1];
     const left = [];
     for (const name of ["beforeunload", "pagehide"]) window.addEventListener(name, () => left.push(name));
     setTimeout(() => {
       ${script};
       setTimeout(() => {
         Promise.resolve(window.webkit.messageHandlers.orbelin.postMessage({ cmd: "plugin:app|version", args: {} }))
           .then(() => done(left), () => done(left));
       }, 0);
     }, 0);`,
  );
}

export const tests = [
  {
    name: "the window shows the embedded page at app://localhost",
    async run() {
      const s = await startProgram();
      try {
        await s.waitForApp();
        assertEqual(await s.url(), "app://localhost/index.html", "page address:");
        assertEqual(await s.title(), "Orbel", "page title:");
        const win = await waitForWindow();
        const { width, height } = await geometry(win);
        assertEqual({ width, height }, { width: 1200, height: 800 }, "window size:");
        const styled = await s.execute("return getComputedStyle(document.body).fontFamily");
        assert(String(styled).includes("Inter"), `the shipped font is in use (${styled})`);
        await s.screenshot("main-window");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "the screenshot tool saves a picture of the window as soon as it has drawn",
    async run({ home }) {
      const out = join(home, "orbelin.png");
      const tool = fileURLToPath(new URL("../../tools/screenshot.mjs", import.meta.url));
      // An idle page draws nothing more once it is shown; the tool must not wait for a drawing.
      const r = await run("timeout", ["120", process.execPath, tool, out, "0"], { env: process.env });
      assertEqual(r.code, 0, `the tool's exit code (${r.stderr.trim().split("\n").slice(-3).join(" | ")}):`);
      const png = readFileSync(out);
      assertEqual(png.subarray(1, 4).toString("latin1"), "PNG", "the picture's format:");
      assertEqual({ width: png.readUInt32BE(16), height: png.readUInt32BE(20) }, { width: 1200, height: 800 },
        "the picture's size (the window's):");
    },
  },
  {
    name: "a script cannot navigate the window away from the app origin",
    async run() {
      const s = await startProgram();
      try {
        await s.waitForApp();
        assertEqual(await attemptThenAsk(s, "location.href = 'https://example.com/'"), [], "leave events after navigating:");
        assertEqual(await s.url(), "app://localhost/index.html", "after navigating:");
        assertEqual(await attemptThenAsk(s, "window.open('https://example.com/')"), [], "leave events after window.open:");
        assertEqual(await s.url(), "app://localhost/index.html", "after window.open:");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "the tray menu holds its four entries and Set up my day reaches the page",
    async run() {
      const s = await startProgram();
      try {
        await s.waitForApp();
        const menu = await waitFor(async () => {
          const m = await trayMenu();
          return m.length ? m : null;
        }, { what: "the tray menu" });
        assertEqual(
          menu.map((i) => (i.type === "separator" ? "---" : i.label)),
          ["Open Orbelin", "Set up my day", "---", "Quit Orbelin"],
          "tray menu:",
        );
        await s.execute(`
          window.__heard = [];
          const previous = window.__orbelinEvent;
          window.__orbelinEvent = (m) => { window.__heard.push(m); if (previous) previous(m); };
          return true;`);
        const win = await waitForWindow();
        await run("xdotool", ["windowunmap", win]);
        await waitFor(async () => (await visibleWindows()).length === 0, { what: "the window to hide" });
        await clickTrayItem("Set up my day");
        const heard = await waitFor(async () => {
          const h = await s.execute("return window.__heard");
          return h.length ? h : null;
        }, { what: "the tray event" });
        assertEqual(heard, [{ event: "tray://run-daily-setup", payload: null }], "events:");
        await waitFor(async () => (await visibleWindows()).length === 1, { what: "the window to show again" });
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "a second launch hands over and ends with 0; closing the window ends the first with 0",
    async run() {
      const first = launchProgram();
      try {
        await waitForWindow();
        const second = launchProgram();
        const result = await exitWithin(second, 60000);
        assert(result, `the second launch did not end:\n${second.output()}`);
        assertEqual(result.code, 0, "second launch exit code:");
        // The hand-over presents the window again, which the window manager may map anew.
        await waitForWindows(1, "one window after the second launch");
        assertEqual((await trayMenu()).length, 4, "one tray icon with its menu:");

        const win = await waitForWindow();
        await run("xdotool", ["windowactivate", "--sync", win]);
        await run("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
        const end = await exitWithin(first, 60000);
        assert(end, `closing the window did not end the program:\n${first.output()}`);
        assertEqual(end.code, 0, "exit code after close:");
      } finally {
        first.child.kill("SIGKILL");
      }
    },
  },
  {
    name: "without a session bus a second launch still brings the hidden window back and ends with 0",
    async run() {
      const env = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" };
      const first = launchProgram([], env);
      try {
        const win = await waitForWindow();
        await run("xdotool", ["windowunmap", win]);
        await waitFor(async () => (await visibleWindows()).length === 0, { what: "the window to hide" });
        const second = launchProgram([], env);
        const result = await exitWithin(second, 60000);
        assert(result, `the second launch did not end:\n${second.output()}`);
        assertEqual(result.code, 0, "second launch exit code:");
        await waitFor(async () => (await visibleWindows()).length === 1, { what: "the window to come back" });
      } finally {
        first.child.kill("SIGKILL");
      }
    },
  },
  {
    name: "holding Ctrl+Shift+Space toggles the window once; a middle click on the tray icon toggles it",
    async run() {
      const p = launchProgram();
      try {
        await waitForWindow();
        // The first press hides the window. Held on for two seconds more (the hold is what is
        // tested, so it is timed), the keys repeat, and no repeat shows the window again.
        await run("xdotool", ["keydown", "ctrl+shift+space"]);
        await waitFor(async () => (await visibleWindows()).length === 0, { timeout: 30000, what: "the held keys to hide the window" });
        const samples = [];
        for (let i = 0; i < 20; i++) {
          await sleep(100);
          samples.push((await visibleWindows()).length);
        }
        await run("xdotool", ["keyup", "ctrl+shift+space"]);
        await programRoundTrip();
        assert(samples.every((n) => n === 0), `the held keys toggled more than once: ${samples.join("")}`);
        assertEqual((await visibleWindows()).length, 0, "visible windows after the release:");

        // The indicator's secondary activation is the host's middle click.
        const activate = () =>
          run("gdbus", [
            "call", "--session", "--dest", BUS_NAME, "--object-path", ITEM_PATH,
            "--method", "org.kde.StatusNotifierItem.SecondaryActivate", "--", "0", "0",
          ]);
        assertEqual((await activate()).code, 0, "SecondaryActivate exit code:");
        await waitFor(async () => (await visibleWindows()).length === 1, { what: "a middle click to show the window" });
        await activate();
        await waitFor(async () => (await visibleWindows()).length === 0, { what: "a middle click to hide the window" });
      } finally {
        p.child.kill("SIGKILL");
      }
    },
  },
  {
    name: "Ctrl+Shift+Space hides and shows the window; it cannot be made smaller than 900 x 600",
    async run() {
      const p = launchProgram();
      try {
        const win = await waitForWindow();
        await run("xdotool", ["key", "ctrl+shift+space"]);
        await waitFor(async () => (await visibleWindows()).length === 0, { what: "the shortcut to hide the window" });
        await run("xdotool", ["key", "ctrl+shift+space"]);
        await waitFor(async () => (await visibleWindows()).length === 1, { what: "the shortcut to show the window" });
        // The window manager handles requests in order: once the move that follows the resize
        // shows, the resize has been dealt with.
        const start = await geometry(win);
        await run("xdotool", ["windowsize", win, "300", "200"]);
        await run("xdotool", ["windowmove", win, String(start.x + 17), String(start.y + 13)]);
        const g = await waitFor(async () => {
          const now = await geometry(win);
          return now.x !== start.x || now.y !== start.y ? now : null;
        }, { timeout: 30000, what: "the window manager to move the window" });
        assert(g.width >= 900 && g.height >= 600, `window shrank to ${g.width}x${g.height}`);
        await clickTrayItem("Quit Orbelin");
        const end = await exitWithin(p, 60000);
        assert(end, "Quit Orbelin did not end the program");
        assertEqual(end.code, 0, "exit code after Quit:");
      } finally {
        p.child.kill("SIGKILL");
      }
    },
  },
];
