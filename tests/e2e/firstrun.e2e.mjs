// A new user's first run in the real program, built without a hosted service address:
// the quick setup's defaults with a local model server answering on its default port, a
// chat whose server has stopped, a stored own companion missing its initials, and a
// screen that fails to draw.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startFakeServer } from "../fakes/fake-http.mjs";
import { assert, assertEqual, clickWhenThere, finishQuickSetup, freePort, readSettingsJson, settleDailySetup, startProgram, waitFor } from "./webdriver.mjs";

const CTRL = "\uE009";
const ESCAPE = "\uE00C";

function writeSettings(env, settings) {
  const dir = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "settings.json"), JSON.stringify({ ...settings, _savedAt: Date.now() }), { mode: 0o600 });
}

async function pressKeys(s, ...keys) {
  const down = keys.map((value) => ({ type: "keyDown", value }));
  const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
  await s.cmd("DELETE", "/actions");
}

const bubbles = (s) => s.execute("return [...document.querySelectorAll('.chat-bubble')].map((b) => b.innerText.trim())");

// The rest of the quick setup once the source is chosen: every later step skipped, up to the chat.
async function finishSetupToChat(s) {
  await finishQuickSetup(s);
  await reachChat(s);
}

// Waits for the chat, closing the daily setup the first start of a day opens over it.
async function reachChat(s) {
  await waitFor(() => s.execute("return !!document.querySelector('.chat-composer')"), { timeout: 20000, what: "the chat screen" });
  await settleDailySetup(s, "!document.querySelector('[data-streaming]')", { what: "the opening to settle" });
}

async function send(s, text) {
  await s.execute(
    `const area = document.querySelector('.chat-composer');
     const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
     setter.call(area, arguments[0]);
     area.dispatchEvent(new Event('input', { bubbles: true }));
     area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
     return true;`,
    [text],
  );
  await waitFor(async () => (await bubbles(s)).includes(text), { what: `the message "${text}" in the chat` });
  await waitFor(() => s.execute("return document.querySelector('.chat-composer').disabled === false"), { timeout: 30000, what: "the turn to end" });
}

const localRoutes = [
  { method: "GET", path: "/api/tags", response: { json: { models: [{ name: "fake-first:7b" }, { name: "fake-second:1b" }] } } },
  { method: "POST", path: "/api/show", response: { json: { capabilities: ["completion", "tools"] } } },
  { method: "POST", path: "/v1/chat/completions", response: { sse: { chat: { text: ["Hello ", "from the local server."] } } } },
];

/** A local model server on one of the two default ports, listing two models. */
async function localServerOnDefaultPort(ports = [11434, 11435]) {
  const routes = localRoutes;
  let lastError;
  for (const port of ports) {
    try {
      return await startFakeServer({ port, routes });
    } catch (e) {
      lastError = e;
    }
  }
  throw new Error(`neither default local port is free: ${lastError}`);
}

export const tests = [
  {
    name: "accepting the quick setup's defaults with a local server running gives a working chat on a model it lists",
    async run() {
      const server = await localServerOnDefaultPort();
      const s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
      try {
        await s.waitForApp();
        await waitFor(() => s.execute("return !!document.querySelector('[data-companion-card=\"journal\"]')"), { timeout: 20000, what: "the companion pick" });
        await s.execute("document.querySelector('[data-companion-card=\"journal\"]').click(); return true;");
        // The hosted source is not in this build; the local server on its default port is chosen.
        await waitFor(
          () => s.execute("return document.querySelector('[aria-label=\"Local endpoint\"]')?.value ?? ''"),
          { timeout: 15000, what: "the local source to be chosen" },
        ).then(async () => {
          assertEqual(await s.execute("return document.querySelector('[aria-label=\"Local endpoint\"]').value"), server.url, "endpoint:");
        });
        const hosted = await s.execute("return document.querySelector('.onb-radio').innerText");
        assert(hosted.includes("Not available in this build"), `the hosted card reads "${hosted}"`);
        await waitFor(() => s.execute("return document.querySelector('select[aria-label=\"Model\"]')?.value === 'fake-first:7b'"), {
          what: "the first listed model",
        });
        await finishSetupToChat(s);
        await send(s, "hello");
        await waitFor(async () => (await bubbles(s)).at(-1) === "Hello from the local server.", { what: "the streamed reply" });
        const turn = server.requests.filter((r) => r.path === "/v1/chat/completions").at(-1);
        assertEqual(turn.json.model, "fake-first:7b", "the model sent:");
      } finally {
        await s.close();
        await server.close();
      }
    },
  },
  {
    name: "with no server running the quick setup keeps the advised server; once it starts, the next turn is answered without Settings",
    async run({ env }) {
      const s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
      let server = null;
      try {
        await s.waitForApp();
        await waitFor(() => s.execute("return !!document.querySelector('[data-companion-card=\"journal\"]')"), { timeout: 20000, what: "the companion pick" });
        await s.execute("document.querySelector('[data-companion-card=\"journal\"]').click(); return true;");
        await waitFor(() => s.execute("return !document.querySelector('.onb-checking')"), { timeout: 20000, what: "the default ports to be checked" });
        await clickWhenThere(s, "Local (oMLX / Ollama)");
        await waitFor(async () => (await s.execute("return document.querySelector('.onb-hint')?.innerText ?? ''")).includes("install Ollama"), {
          timeout: 20000,
          what: "the advice to install Ollama",
        });
        await waitFor(() => s.execute("return document.querySelector('[aria-label=\"Local endpoint\"]')?.value === 'http://127.0.0.1:11434'"), {
          timeout: 15000,
          what: "the advised server's address",
        });
        await finishSetupToChat(s);
        await waitFor(() => readSettingsJson(env)?.onboardingComplete === true, { what: "the finished setup in settings.json" });
        const stored = readSettingsJson(env);
        assertEqual(stored.localEndpoint, "http://127.0.0.1:11434", "the stored address:");
        assertEqual(stored.model, "", "the stored model:");

        // The advised server starts later, on its default port.
        server = await localServerOnDefaultPort([11434]);
        await send(s, "hello");
        await waitFor(async () => (await bubbles(s)).at(-1) === "Hello from the local server.", { what: "the streamed reply" });
        const turn = server.requests.filter((r) => r.path === "/v1/chat/completions").at(-1);
        assertEqual(turn.json.model, "fake-first:7b", "the model sent:");
        await waitFor(() => readSettingsJson(env)?.model === "fake-first:7b", { what: "the model stored in settings.json" });
      } finally {
        await s.close();
        await server?.close();
      }
    },
  },
  {
    name: "a chat sent while the local server is stopped names its address and Settings → AI Source",
    async run({ home, env }) {
      const port = await freePort();
      const endpoint = `http://127.0.0.1:${port}`;
      writeSettings(env, { mode: "local", localEndpoint: endpoint, model: "fake-first:7b", onboardingComplete: true, orbelHome: join(home, "Documents/Orbel") });
      const s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
      try {
        await s.waitForApp();
        await reachChat(s);
        await send(s, "hello");
        const last = (await bubbles(s)).at(-1);
        assertEqual(
          last,
          `Error: Couldn't reach the local model server at ${endpoint} — check that it's running, or change the address in Settings → AI Source.`,
          "the reply bubble:",
        );
        assert(!last.includes("Load failed"), "the raw transport text is not shown");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "a stored own companion without initials is drawn; a screen that throws shows the error panel, the window stays",
    async run({ home, env }) {
      writeSettings(env, {
        mode: "local",
        localEndpoint: `http://127.0.0.1:${await freePort()}`,
        onboardingComplete: true,
        orbelHome: join(home, "Documents/Orbel"),
        customCompanions: { "c-owl": { id: "c-owl", name: "Night Owl", hook: "Up late." } },
      });
      const s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
      try {
        await s.waitForApp();
        await reachChat(s);
        const sidebar = await s.execute("return document.querySelector('aside.sidebar')?.innerText ?? ''");
        assert(sidebar.includes("Night Owl"), `the sidebar lists the own companion:\n${sidebar}`);
        assertEqual(await s.execute("return document.querySelectorAll('[data-error-panel]').length"), 0, "error panels at start:");

        // Make the shortcut sheet's rows fail to draw, then open it.
        await s.execute(
          `const map = Array.prototype.map;
           Array.prototype.map = function (...args) {
             if (this.length > 0 && this[0] && typeof this[0] === 'object' && 'keys' in this[0] && 'label' in this[0]) throw new Error('broken row');
             return map.apply(this, args);
           };
           return true;`,
        );
        await pressKeys(s, CTRL, "/");
        await waitFor(() => s.execute("return !!document.querySelector('[data-error-panel]')"), { what: "the error panel" });
        const panel = await s.execute("return document.querySelector('[data-error-panel]').innerText");
        assert(panel.includes("Something went wrong here.") && panel.includes("Reload"), `the panel reads:\n${panel}`);
        assert(await s.execute("return !!document.querySelector('aside.sidebar') && !!document.querySelector('.chat-composer')"), "the sidebar and the chat are still drawn");
        await pressKeys(s, ESCAPE);
      } finally {
        await s.close();
      }
    },
  },
];
