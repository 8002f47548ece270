// The chat screen in the real program against a fake local model server: a streamed
// reply with the notebook in its system prompt, tabs, the offline quick actions and the
// slash commands.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startFakeServer } from "../fakes/fake-http.mjs";
import { assert, assertEqual, settleDailySetup, startProgram, waitFor } from "./webdriver.mjs";
import { localModelRoutes } from "../fakes/presets.mjs";

const defaultOpening = "Ready when you are. Want to start with a quick priorities check, or is there something on your mind?";

const isGreeting = (request) =>
  String(request.json?.messages?.[0]?.content ?? "").includes("The user just opened the app");

function chatReply(text) {
  return { sse: { chat: { text }, chunkSize: 40, chunkDelayMs: 30 } };
}

async function fakeModel() {
  const server = await startFakeServer({
    routes: [
      ...localModelRoutes(),
      {
        method: "POST",
        path: "/v1/chat/completions",
        response: (request) =>
          isGreeting(request) ? chatReply(["Good morning — ", "ready when you are."]) : chatReply(["Hello ", "from ", "the fake."]),
      },
    ],
  });
  return {
    server,
    turns: () => server.requests.filter((r) => r.path === "/v1/chat/completions" && !isGreeting(r)).map((r) => r.json),
  };
}

function writeSettings(env, settings) {
  const dir = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "settings.json"), JSON.stringify({ ...settings, _savedAt: Date.now() }), { mode: 0o600 });
}

const bodyText = (s) => s.execute("return document.body.innerText");
const bubbles = (s) => s.execute("return [...document.querySelectorAll('.chat-bubble')].map((b) => b.innerText.trim())");
const tabs = (s) =>
  s.execute("return [...document.querySelectorAll('.chat-tab-title')].map((t) => [t.innerText.trim(), t.getAttribute('aria-selected')])");

async function openChat({ home, env }, { connected = true } = {}) {
  const model = await fakeModel();
  const notebook = join(home, "Documents/Orbel");
  writeSettings(env, {
    ...(connected ? { mode: "local", localEndpoint: model.server.url, model: "fake-model" } : { mode: "claude", apiKey: "" }),
    onboardingComplete: true,
    orbelHome: notebook,
  });
  const s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
  const close = async () => {
    await s.close();
    await model.server.close();
  };
  try {
    await s.waitForApp();
    await waitFor(() => s.execute("return !!document.querySelector('.chat-composer')"), { timeout: 20000, what: "the chat screen" });
    // The daily setup may open over the chat at the first start of a day: close it.
    await settleDailySetup(s, "!document.querySelector('[data-streaming]')", { what: "the opening to settle" });
    await waitFor(() => existsSync(join(notebook, "Skills/tour.md")), { timeout: 10000, what: "the starter notebook" });
  } catch (e) {
    await close();
    throw e;
  }
  return { s, model, notebook, close };
}

// Types into the composer the way React sees it, then presses Enter in it.
async function send(s, text) {
  await s.execute(
    `const area = document.querySelector('.chat-composer');
     const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
     setter.call(area, arguments[0]);
     area.dispatchEvent(new Event('input', { bubbles: true }));
     return true;`,
    [text],
  );
  await s.execute(
    "document.querySelector('.chat-composer').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;",
  );
  await waitFor(async () => (await bubbles(s)).includes(text), { what: `the message "${text}" in the chat` });
  await waitFor(() => s.execute("return document.querySelector('.chat-composer').disabled === false"), { timeout: 30000, what: "the turn to end" });
}

const click = (s, css, index = 0) => s.execute(`document.querySelectorAll(arguments[0])[arguments[1]].click(); return true;`, [css, index]);

export const tests = [
  {
    name: "at the default window size with the Today panel open the send button lies inside the chat column",
    async run(ctx) {
      const { s, close } = await openChat(ctx);
      try {
        await s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'j', ctrlKey: true, bubbles: true })); return true;");
        await waitFor(() => s.execute("return !!document.querySelector('[data-slot=\"today-panel\"]')"), { what: "the Today panel" });
        // The panel slides in: measure once no animation or transition runs on the page.
        await waitFor(() => s.execute("return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)"), {
          what: "the panel's entrance to finish",
        });
        const g = await s.execute(
          `const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
           return {
             viewport: [window.innerWidth, window.innerHeight],
             send: box(document.querySelector('.chat-send')),
             column: box(document.querySelector('.chat-composer-area.chat-column')),
             chat: box(document.querySelector('[data-slot="chat"]')),
             panel: box(document.querySelector('[data-slot="today-panel"]')),
           };`,
        );
        assertEqual(g.viewport, [1200, 800], "page size at the default window size:");
        const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
        const where = JSON.stringify(g);
        assert(inside(g.send, g.column), `the send button leaves the chat column: ${where}`);
        assert(inside(g.column, g.chat), `the chat column leaves the chat screen: ${where}`);
        assert(g.send.right <= g.panel.left + 0.5, `the send button lies under the Today panel: ${where}`);
      } finally {
        await close();
      }
    },
  },
  {
    name: "hello streams the companion's reply; the system prompt holds the notebook; the header counts the files",
    async run(ctx) {
      const { s, model, close } = await openChat(ctx);
      try {
        // The first tab's greeting came from the model when the notebook gave it something to say.
        const greeted = model.server.requests.some(isGreeting);
        assertEqual((await bubbles(s))[0], greeted ? "Good morning — ready when you are." : defaultOpening, "opening:");
        await send(s, "hello");
        await waitFor(async () => (await bubbles(s)).at(-1) === "Hello from the fake.", { what: "the streamed reply" });
        const all = await bubbles(s);
        assertEqual(all.slice(-2), ["hello", "Hello from the fake."], "the last two bubbles:");
        const request = model.turns()[0];
        assert(request, "a turn request reached the model server");
        assertEqual(request.messages.at(-1), { role: "user", content: "hello" }, "the user message:");
        const system = request.messages[0];
        assertEqual(system.role, "system", "first message role:");
        assert(system.content.includes("## Notebook Context"), "the system prompt carries the notebook context");
        assert(/\n## \S/.test(system.content.split("## Notebook Context")[1]), "with one section per note");
        const label = await s.execute("return document.querySelector('.chat-context-button')?.innerText ?? ''");
        assert(/^\d+ files? in context ▾$/.test(label), `the header reads "${label}"`);
      } finally {
        await close();
      }
    },
  },
  {
    name: '"+" opens a tab "Chat" with the default opening; closing follows the neighbour rule and the last close leaves a fresh "Chat"',
    async run(ctx) {
      const { s, close } = await openChat(ctx);
      try {
        const first = (await tabs(s))[0][0];
        await click(s, ".chat-tab-new");
        await click(s, ".chat-tab-new");
        assertEqual(await tabs(s), [[first, "false"], ["Chat", "false"], ["Chat", "true"]], "three tabs:");
        assertEqual(await bubbles(s), [defaultOpening], "the new tab's only message:");
        // Close the shown third tab: the second is shown.
        await s.execute("document.querySelectorAll('.chat-tab-close')[2].click(); return true;");
        assertEqual(await tabs(s), [[first, "false"], ["Chat", "true"]], "after closing the third:");
        // Close the first (not shown): the shown one stays.
        await s.execute("document.querySelectorAll('.chat-tab-close')[0].click(); return true;");
        assertEqual(await tabs(s), [["Chat", "true"]], "after closing the first:");
        await s.execute("document.querySelector('.chat-tab-close').click(); return true;");
        assertEqual(await tabs(s), [["Chat", "true"]], "after closing the last:");
        assertEqual(await bubbles(s), [defaultOpening], "the fresh tab:");
      } finally {
        await close();
      }
    },
  },
  {
    name: "not connected: the header offers setup and a quick action answers from the notebook without a model",
    async run(ctx) {
      const { s, model, close } = await openChat(ctx, { connected: false });
      try {
        const status = await s.execute("return document.querySelector('.chat-status-link')?.innerText ?? ''");
        assertEqual(status, "Not connected — tap to set up →", "header status:");
        const actions = await s.execute("return [...document.querySelectorAll('.chat-quick-action')].map((b) => b.innerText.trim())");
        assertEqual(actions, ["What's on my plate today?", "What's overdue?", "Notebook health check"], "quick actions:");
        await click(s, ".chat-quick-action", 0);
        await waitFor(async () => (await bubbles(s)).length >= 3, { what: "the quick action's answer" });
        const all = await bubbles(s);
        assertEqual(all.at(-2), "What's on my plate today?", "the user message:");
        assert(/Nothing due today|Due today:|In progress:/.test(all.at(-1)), `the answer: ${all.at(-1)}`);
        assertEqual(model.server.requests.filter((r) => r.path === "/v1/chat/completions").length, 0, "model requests:");
      } finally {
        await close();
      }
    },
  },
  {
    name: "/tour turns on the tour skill with its chip; /nosuch posts a note and sends nothing; a path is sent as a message",
    async run(ctx) {
      const { s, model, close } = await openChat(ctx);
      try {
        await send(s, "/tour");
        await waitFor(async () => (await bodyText(s)).includes("✦ skill: tour"), { what: "the skill chip" });
        const tour = model.turns()[0];
        assert(tour.messages[0].content.includes("## Active Skill: tour"), "the tour skill is in the system prompt");

        await send(s, "what is next?");
        const next = model.turns()[1];
        assert(
          next.messages[0].content.includes("This skill is active for the whole conversation."),
          "the skill stays on for the next message",
        );

        // In a new tab, where the tour is not on.
        await click(s, ".chat-tab-new");
        const before = model.turns().length;
        await send(s, "/nosuch");
        await waitFor(async () => /^No skill or hat called "\/nosuch" — I know \/.*\/tour\b/.test((await bubbles(s)).at(-1)), {
          what: "the unknown-command note",
        });
        assertEqual(model.turns().length, before, "no request for an unknown command:");

        await send(s, "/etc/hosts — what's in it?");
        await waitFor(() => model.turns().length === before + 1, { what: "the path message to reach the model" });
        assertEqual(model.turns().at(-1).messages.at(-1).content, "/etc/hosts — what's in it?", "sent as a message:");
      } finally {
        await close();
      }
    },
  },
];
