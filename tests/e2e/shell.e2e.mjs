// The desktop shell: window, embedded page, navigation rule, tray menu, global shortcut,
// single instance and exit codes.
import { assert, assertEqual, launchProgram, run, sleep, startProgram, waitFor } from "./webdriver.mjs";

const BUS_NAME = "com.kestrum.orbelin";
const MENU_PATH = "/org/ayatana/NotificationItem/orbelin/Menu";
const ITEM_PATH = "/org/ayatana/NotificationItem/orbelin";

async function visibleWindows() {
  const r = await run("xdotool", ["search", "--onlyvisible", "--name", "^Orbelin$"]);
  return r.stdout.split("\n").filter(Boolean);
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
  return { width: Number(m[1]), height: Number(m[2]) };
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
        assertEqual(await geometry(win), { width: 1200, height: 800 }, "window size:");
        const styled = await s.execute("return getComputedStyle(document.body).fontFamily");
        assert(String(styled).includes("Inter"), `the shipped font is in use (${styled})`);
        await s.screenshot("main-window");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "a script cannot navigate the window away from the app origin",
    async run() {
      const s = await startProgram();
      try {
        await s.waitForApp();
        await s.execute("setTimeout(() => { location.href = 'https://example.com/'; }, 0); return true;");
        await sleep(1500);
        assertEqual(await s.url(), "app://localhost/index.html", "after navigating:");
        await s.execute("setTimeout(() => { window.open('https://example.com/'); }, 0); return true;");
        await sleep(500);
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
        const win = await waitForWindow();
        const second = launchProgram();
        const started = Date.now();
        const result = await Promise.race([second.exited, sleep(8000).then(() => null)]);
        assert(result, "the second launch did not end within 8 s");
        assertEqual(result.code, 0, "second launch exit code:");
        assert(Date.now() - started < 8000, "second launch took too long");
        // The hand-over presents the window again, which the window manager may map anew.
        await waitFor(async () => (await visibleWindows()).length === 1, { timeout: 3000, what: "one window after the second launch" });
        assertEqual((await trayMenu()).length, 4, "one tray icon with its menu:");

        await run("xdotool", ["windowactivate", "--sync", win]);
        await run("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
        const end = await Promise.race([first.exited, sleep(8000).then(() => null)]);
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
        const result = await Promise.race([second.exited, sleep(8000).then(() => null)]);
        assert(result, "the second launch did not end within 8 s");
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
        // Held for 3 s the keys repeat; every sample after the first hide still sees it hidden.
        await run("xdotool", ["keydown", "ctrl+shift+space"]);
        const samples = [];
        for (let i = 0; i < 30; i++) {
          await sleep(100);
          samples.push((await visibleWindows()).length);
        }
        await run("xdotool", ["keyup", "ctrl+shift+space"]);
        await sleep(300);
        const firstHidden = samples.indexOf(0);
        assert(firstHidden >= 0, `the held keys never hid the window: ${samples.join("")}`);
        assert(samples.slice(firstHidden).every((n) => n === 0), `the held keys toggled more than once: ${samples.join("")}`);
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
        await run("xdotool", ["windowsize", win, "300", "200"]);
        await sleep(500);
        const g = await geometry(win);
        assert(g.width >= 900 && g.height >= 600, `window shrank to ${g.width}x${g.height}`);
        await clickTrayItem("Quit Orbelin");
        const end = await Promise.race([p.exited, sleep(8000).then(() => null)]);
        assert(end, "Quit Orbelin did not end the program");
        assertEqual(end.code, 0, "exit code after Quit:");
      } finally {
        p.child.kill("SIGKILL");
      }
    },
  },
];
