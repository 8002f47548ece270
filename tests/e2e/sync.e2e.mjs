// The sync panel in the real program against the fake sync service program: turning sync on,
// the recovery code and its kit, the acknowledgement, "Sync now" with its status, and a
// second device that restores the notebook with the recovery code.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { assert, assertEqual, buildDir, homeEnv, startProgram, waitFor } from "./webdriver.mjs";

const CTRL = "\uE009";
const ESCAPE = "\uE00C";

// The fake sync service as its own program; resolves once it listens.
async function startSyncService(tokens) {
  const args = ["--stdin-eof-exits", ...tokens.flatMap((t) => ["--token", t])];
  const child = spawn(join(buildDir, "fake-sync-service"), args, { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      const m = /^listening on (http:\/\/\S+)$/.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error(`fake-sync-service said: ${line}`));
    });
    child.once("exit", (code) => reject(new Error(`fake-sync-service ended with ${code}`)));
  });
  const control = async (path) => (await fetch(url + path)).json();
  return {
    url,
    blobs: () => control("/__fake/blobs"),
    requests: () => control("/__fake/requests"),
    close: async () => {
      child.stdin.end();
      await new Promise((r) => (child.exitCode === null ? child.once("exit", r) : r()));
    },
  };
}

// A device: its own HOME and XDG folders, its settings and notebook folder.
function deviceHome(root, token) {
  const home = join(root, "home");
  const env = homeEnv(home);
  const dataDir = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
  const notebook = join(home, "Documents/Orbel");
  mkdirSync(dataDir, { recursive: true });
  const settings = { onboardingComplete: true, orbelHome: notebook, deviceToken: token, _savedAt: Date.now() };
  writeFileSync(join(dataDir, "settings.json"), JSON.stringify(settings), { mode: 0o600 });
  return { home, env, dataDir, notebook, stateFile: join(dataDir, "sync-state.json") };
}

const bodyText = (s) => s.execute("return document.body.innerText");
async function waitForText(s, text, timeout = 20000) {
  try {
    await waitFor(async () => (await bodyText(s)).includes(text), { timeout, what: `"${text}" on the page` });
  } catch (e) {
    throw new Error(`${e.message}; the page reads:\n${await bodyText(s).catch(() => "?")}`);
  }
}

async function pressKeys(s, ...keys) {
  const down = keys.map((value) => ({ type: "keyDown", value }));
  const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
  await s.cmd("DELETE", "/actions");
}

async function click(s, css, text) {
  await waitFor(
    () =>
      s.execute(
        `const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]);
         if (!el || el.disabled) return false;
         el.click();
         return true;`,
        [css, text],
      ),
    { timeout: 20000, what: `an enabled ${css} "${text}"` },
  );
}

// Points the page's sync calls at the fake service (the cloud address is fixed in the build)
// and answers the save dialog with `kitPath` (no one can click a system dialog here).
async function pointAtFake(s, serviceUrl, kitPath) {
  const patched = await s.execute(
      `const [base, kitPath] = arguments;
       if (window.__syncWrapper && window.webkit?.messageHandlers?.orbelin?.postMessage === window.__syncWrapper) return true;
       const handler = window.webkit.messageHandlers.orbelin;
       const original = handler.postMessage.bind(handler);
       window.__syncCalls = window.__syncCalls || [];
       const wrapper = (message) => {
         window.__syncCalls.push(message && message.cmd);
         if (message && message.cmd === "plugin:dialog|save") return Promise.resolve(JSON.stringify({ ok: true, value: kitPath }));
         const sync = message && message.args && message.args.args;
         if (sync && typeof sync.apiBase === "string") {
           message = { ...message, args: { ...message.args, args: { ...sync, apiBase: base } } };
         }
         return original(message);
       };
       Object.defineProperty(handler, "postMessage", { value: wrapper, configurable: true });
       // Held here: a handler object that nothing holds may be dropped and handed out afresh,
       // without the patched method.
       window.__syncKeep = [window.webkit.messageHandlers, handler];
       window.__syncWrapper = wrapper;
       return window.webkit.messageHandlers.orbelin.postMessage === wrapper;`,
      [serviceUrl, kitPath],
    );
  assert(patched, "the bridge could not be pointed at the fake sync service");
}

// Starts the program for a device and opens Settings on its Notebook tab, with the page's
// sync calls on the fake service.
async function openSyncPanel(device, serviceUrl, kitPath) {
  const s = await startProgram({ env: { ...device.env, ORBELIN_CREDENTIAL_STORE: "memory" } });
  try {
    await s.waitForApp();
    await waitFor(() => s.execute("return !!document.querySelector('aside.sidebar')"), { timeout: 20000, what: "the sidebar" });
    // This build sets no hosted address, where sync says it is not available: the fake stands in for one.
    await s.execute("window.__orbelinEndpoints.set({ cloudApiBase: arguments[0] }); return true;", [serviceUrl]);
    // The daily setup may open over the frame at the first start of a day: close it.
    await waitFor(
      async () => {
        if (await s.execute(`return !!document.querySelector('[data-slot="daily-setup"]')`)) await pressKeys(s, ESCAPE);
        await pressKeys(s, CTRL, ",");
        return s.execute(`return !!document.querySelector('[data-slot="settings"]')`);
      },
      { timeout: 20000, what: "the Settings dialog" },
    );
    await click(s, '[role="tab"]', "Notebook");
    await waitForText(s, "Orbel Sync");
    await pointAtFake(s, serviceUrl, kitPath);
    return s;
  } catch (e) {
    await s.close();
    throw e;
  }
}

const mode = (path) => statSync(path).mode & 0o777;

// The time of a device's last finished run: a run that changed nothing keeps it in its own
// small file beside the state, which then holds an older time.
function lastSyncMs(device, state) {
  const file = join(dirname(device.stateFile), "sync-last.json");
  const apart = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).last_sync_ms : 0;
  return Math.max(state.last_sync_ms ?? 0, apart ?? 0);
}

export const tests = [
  {
    name: "the panel turns sync on, keeps the recovery kit, syncs, and a second device restores with the code",
    async run(ctx) {
      const service = await startSyncService(["tok-a", "tok-b"]);
      const secondRoot = mkdtempSync(join(tmpdir(), "orbelin-e2e-second-"));
      const first = deviceHome(join(ctx.home, ".."), "tok-a");
      const second = deviceHome(secondRoot, "tok-b");
      const kitPath = join(first.home, "Orbelin Recovery Kit.html");
      let s = null;
      try {
        // --- the first device turns sync on -------------------------------------------
        s = await openSyncPanel(first, service.url, kitPath);
        await pointAtFake(s, service.url, kitPath);
        await click(s, "button", "Enable Orbel Sync");
        await waitForText(s, "Your recovery code");
        const code = await s.execute(`return document.querySelector('[data-field="recovery-code"]').textContent.trim()`);
        assert(/^([A-Z0-9]{4}-){6}[A-Z0-9]{2}$/.test(code), `recovery code ${code}`);

        await click(s, "button", "Save Recovery Kit…");
        await waitForText(s, "Recovery Kit saved");
        const kit = readFileSync(kitPath, "utf8");
        assert(kit.includes("<title>Orbelin Recovery Kit</title>") && kit.includes(code), "the kit holds the code");
        assertEqual(mode(kitPath), 0o600, "kit mode:");

        await click(s, "button", "I saved my recovery code");
        await waitFor(() => existsSync(first.stateFile) && JSON.parse(readFileSync(first.stateFile, "utf8")).recovery_acked, {
          timeout: 20000,
          what: "the acknowledgement in sync-state.json",
        });
        assertEqual(mode(first.stateFile), 0o600, "state file mode:");
        assertEqual(mode(first.dataDir) & 0o077, 0, "data folder shared with others:");
        await waitFor(() => s.execute(`return !document.querySelector('[data-field="recovery-code"]')`), {
          what: "the recovery code to go away",
        });

        // --- Sync now uploads a new note and shows the status ---------------------------
        mkdirSync(join(first.notebook, "Notes"), { recursive: true });
        writeFileSync(join(first.notebook, "Notes/travel.md"), "# Travel\n\nPack the blue tent.\n");
        await pointAtFake(s, service.url, kitPath);
        await click(s, "button", "Sync now");
        await waitFor(
          async () => {
            const state = JSON.parse(readFileSync(first.stateFile, "utf8"));
            return state.files["Notes/travel.md"] !== undefined && lastSyncMs(first, state) > 0;
          },
          { timeout: 30000, what: "the note in the state file" },
        );
        const tracked = Object.keys(JSON.parse(readFileSync(first.stateFile, "utf8")).files).length;
        await waitForText(s, `${tracked} files · encrypted before they leave this computer`);
        const status = await bodyText(s);
        assert(!status.includes("Not synced yet"), `the status still reads "Not synced yet":\n${status}`);
        assert(Object.keys(await service.blobs()).length >= tracked, "the service holds the notebook");
        await s.close();
        s = null;

        // --- the second device restores with the code -----------------------------------
        s = await openSyncPanel(second, service.url, join(second.home, "kit.html"));
        await click(s, "button", "Lost every device? Restore from a recovery code");
        const typed = await s.execute(
          `const input = document.querySelector('input[placeholder="XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX"]');
           const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
           setter.call(input, arguments[0]);
           input.dispatchEvent(new Event("input", { bubbles: true }));
           return input.value;`,
          [code.toLowerCase().replaceAll("-", " ")],
        );
        assertEqual(typed, code, "the typed code, grouped:");
        await pointAtFake(s, service.url, join(second.home, "kit.html"));
        await click(s, "button", "Restore");
        await waitFor(() => existsSync(join(second.notebook, "Notes/travel.md")), { timeout: 30000, what: "the note on the second device" });
        assertEqual(readFileSync(join(second.notebook, "Notes/travel.md"), "utf8"), "# Travel\n\nPack the blue tent.\n", "restored note:");
        await waitForText(s, "Sync now");
        // The run that pulled the note ends by marking its first sync done.
        await waitFor(
          () => {
            const restored = JSON.parse(readFileSync(second.stateFile, "utf8"));
            return restored.recovery_acked === true && restored.first_sync_done === true && lastSyncMs(second, restored) > 0;
          },
          { timeout: 30000, what: "the second device's first sync to end" },
        );
        assertEqual(mode(second.stateFile), 0o600, "second state file mode:");
      } catch (e) {
        const page = s ? (await bodyText(s).catch(() => "?")) + "\ncalls: " + (await s.execute("return JSON.stringify([window.__syncCalls, !!window.__syncWrapper, window.webkit.messageHandlers.orbelin.postMessage === window.__syncWrapper])").catch(() => "?")) : "";
        const state = [first.stateFile, second.stateFile].map((f) => (existsSync(f) ? readFileSync(f, "utf8").slice(0, 400) : "none"));
        throw new Error(`${e.message}\n--- page:\n${page}\n--- states:\n${state.join("\n")}`);
      } finally {
        if (s) await s.close();
        await service.close();
        try {
          rmSync(secondRoot, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
        } catch {}
      }
    },
  },
];
