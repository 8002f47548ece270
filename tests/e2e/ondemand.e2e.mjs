// Screens whose code arrives on demand, used in the real program the moment they open: keys
// typed straight after the search shortcut, text typed straight after the first send,
// the daily setup closed with Escape at once, and a pasted document kept as a note that
// comes back after Escape.
import { startFakeServer } from "../fakes/fake-http.mjs";
import { assert, assertEqual, keys, pressKeys, startOnboarded, startProgram, waitFor, writeSettingsJson } from "./webdriver.mjs";
import { join } from "node:path";
import { localModelRoutes } from "../fakes/presets.mjs";

/** Presses each key in turn (down and up), as one burst of real key events. */
async function typeKeys(s, ...sequence) {
  const actions = [];
  for (const key of sequence) {
    if (Array.isArray(key)) {
      // Keys held together: the first is the modifier.
      actions.push(...key.map((value) => ({ type: "keyDown", value })), ...[...key].reverse().map((value) => ({ type: "keyUp", value })));
    } else {
      actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
    }
  }
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await s.cmd("DELETE", "/actions");
}

const searchInput = '[data-slot="search"] input.search-input';

const isGreeting = (request) => String(request.json?.messages?.[0]?.content ?? "").includes("The user just opened the app");

async function fakeModel() {
  return startFakeServer({
    routes: [
      ...localModelRoutes(),
      {
        method: "POST",
        path: "/v1/chat/completions",
        response: (request) =>
          isGreeting(request)
            ? { sse: { chat: { text: ["Good evening."] } } }
            : { sse: { chat: { text: ["Hello ", "from ", "the fake."] }, chunkSize: 40, chunkDelayMs: 30 } },
      },
    ],
  });
}

const pastedDocument = [
  "# Harbour notes",
  "",
  ...Array.from({ length: 24 }, (_, i) => `- Crane ${i + 1} unloaded timber from the late ferry, stacked by the east quay.`),
  "",
].join("\n");

export const tests = [
  {
    name: "Ctrl+K typed straight into the first search keeps every key",
    async run(ctx) {
      const { s } = await startOnboarded(ctx);
      try {
        assert(!(await s.execute(`return !!document.querySelector('${searchInput}')`)), "the search is open before the shortcut");
        await typeKeys(s, [keys.ctrl, "k"], "f", "e", "r", "n");
        // The dialog itself (its result list) has taken over from the box drawn at once.
        await waitFor(() => s.execute(`return !!document.querySelector('[data-slot="search"] #search-results')`), { what: "the search dialog" });
        await waitFor(async () => (await s.execute(`return document.querySelector('${searchInput}').value`)) === "fern", {
          what: "every key in the search box",
        }).catch(async (e) => {
          throw new Error(`${e.message}; the box holds "${await s.execute(`return document.querySelector('${searchInput}')?.value`)}"`);
        });
        assert(await s.execute(`return document.activeElement === document.querySelector('${searchInput}')`), "the search box has the focus");
        await typeKeys(s, keys.escape);
        await waitFor(() => s.execute(`return !document.querySelector('[data-slot="search"]')`), { what: "Escape to close the search" });
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "the daily setup opened at start closes with Escape pressed at once",
    async run(ctx) {
      writeSettingsJson(ctx.env, { onboardingComplete: true, orbelHome: join(ctx.home, "Documents/Orbel") });
      const s = await startProgram();
      try {
        await s.waitForApp();
        // The opening rule stores the day as it opens the setup: Escape goes straight after.
        // The page notes the keys that reach it: in the first second of a start the web view
        // has been seen to drop a synthesized Escape before any listener of the page saw it
        // (about one start in twelve, only while the window held no keydown listener from
        // the start). Only a key the page never saw is pressed again: one it saw must have
        // closed the setup.
        await waitFor(
          () =>
            s.execute(
              `if (localStorage.getItem('orbel-daily-setup-last') === null) return false;
               if (!window.__keysSeen) {
                 window.__keysSeen = [];
                 addEventListener('keydown', (event) => window.__keysSeen.push(event.key), true);
               }
               return true;`,
            ),
          { timeout: 20000, what: "the daily setup to open" },
        );
        for (let press = 1; ; press++) {
          await pressKeys(s, keys.escape);
          const seen = await waitFor(() => s.execute("return window.__keysSeen.includes('Escape')"), { timeout: 1000, what: "the Escape on the page" }).catch(() => false);
          if (seen) break;
          if (press === 3) throw new Error("no Escape reached the page in three presses");
          console.log(`     the web view dropped Escape press ${press}; pressed again`);
        }
        // With the setup closed the shortcuts work again.
        await waitFor(
          async () => {
            await pressKeys(s, keys.ctrl, "k");
            return s.execute(`return !!document.querySelector('${searchInput}')`);
          },
          { interval: 500, what: "Ctrl+K to open the search once the setup is closed" },
        ).catch(async (e) => {
          const setup = await s.execute("return !!document.querySelector('[data-slot=\"daily-setup\"]')");
          throw new Error(`${e.message}; the daily setup is ${setup ? "shown" : "not shown"}`);
        });
        assert(!(await s.execute("return !!document.querySelector('[data-slot=\"daily-setup\"]')")), "the daily setup is shown");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "text typed straight after the first send stays in the composer",
    async run(ctx) {
      const server = await fakeModel();
      const { s } = await startOnboarded(ctx, { mode: "local", localEndpoint: server.url, model: "fake-model" });
      try {
        await waitFor(
          () => s.execute("const t = document.querySelector('.chat-composer'); return !!t && !t.disabled && !document.querySelector('[data-streaming=\"true\"]')"),
          { timeout: 20000, what: "the composer" },
        );
        // "hello" sent, then more typed in the same moment: the send's code is still on its
        // way (the text area is disabled only once the turn runs).
        await s.execute(
          `const t = document.querySelector('.chat-composer');
           const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
           const type = (value) => {
             setter.call(t, value);
             t.dispatchEvent(new Event("input", { bubbles: true }));
           };
           t.focus();
           type("hello");
           t.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
           type("hellonext");
           return true;`,
        );
        await waitFor(
          () => s.execute("return [...document.querySelectorAll('.chat-bubble')].some((b) => b.innerText.includes('Hello from the fake.'))"),
          { timeout: 20000, what: "the reply" },
        );
        const sent = server.requests.filter((r) => r.path === "/v1/chat/completions" && !isGreeting(r)).map((r) => r.json.messages.at(-1).content);
        assertEqual(sent, ["hello"], "the messages sent:");
        assertEqual(await s.execute("return document.querySelector('.chat-composer').value"), "next", "the composer after the send:");
      } finally {
        await s.close();
        await server.close();
      }
    },
  },
  {
    name: "a pasted document kept as a note and left with Escape comes back with the next New note",
    async run(ctx) {
      const { s } = await startOnboarded(ctx);
      try {
        await waitFor(() => s.execute("return !!document.querySelector('.chat-composer')"), { what: "the composer" });
        await s.execute(
          `const t = document.querySelector('.chat-composer');
           t.focus();
           const data = new DataTransfer();
           data.setData('text/plain', arguments[0]);
           t.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
           return true;`,
          [pastedDocument],
        );
        await waitFor(() => s.execute("return !!document.querySelector('.composer-paste-keep')"), { what: "the paste offer" });
        await s.execute("document.querySelector('.composer-paste-keep').click(); return true;");
        const title = () => s.execute("return document.querySelector('.journal-composer-title')?.value ?? null");
        await waitFor(async () => (await title()) === "Harbour notes", { timeout: 20000, what: "the composer with the document" });
        await waitFor(() => s.execute("return document.activeElement === document.querySelector('.journal-composer-body')"), { what: "the composer's focus" });

        await pressKeys(s, keys.escape);
        await waitFor(() => s.execute("return !document.querySelector('.journal-composer')"), { what: "Escape to leave the composer" });
        await waitFor(() => s.execute("const b = document.querySelector('[data-slot=\"workspace\"] button[aria-label=\"New note\"]'); if (!b) return false; b.click(); return true;"), {
          what: "New note",
        });
        await waitFor(async () => (await title()) !== null, { what: "the composer" });
        assertEqual(await title(), "Harbour notes", "the title of the next New note:");
        const body = await s.execute("return document.querySelector('.journal-composer-body').value");
        assert(body.includes("- Crane 24 unloaded timber"), `the body of the next New note:\n${body}`);
      } finally {
        await s.close();
      }
    },
  },
];
