// The first-run flow of the real program from the companion pick to "Let's go →": what
// lands in the notebook (the profile, the goal, the support tunings), in settings.json and
// in the desktop's keyring.
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { startFakeServer } from "../fakes/fake-http.mjs";
import {
  assert,
  assertEqual,
  chooseInFileDialog,
  clearKeyring,
  clickButton,
  fill,
  hostCall,
  keyringItems,
  localDateKey,
  readSettingsJson,
  secretFields,
  settingsPath,
  settleDailySetup,
  startProgram,
  waitFor,
} from "./webdriver.mjs";

/** A local model server listing two models; chat turns get a short streamed reply. */
function localModelServer() {
  return startFakeServer({
    routes: [
      { method: "GET", path: "/api/tags", response: { json: { models: [{ name: "fake-first:7b" }, { name: "fake-second:1b" }] } } },
      { method: "POST", path: "/api/show", response: { json: { capabilities: ["completion", "tools"] } } },
      { method: "POST", path: "/v1/chat/completions", response: { sse: { chat: { text: ["Welcome ", "in."] } } } },
    ],
  });
}

const step = (s) => s.execute("return document.querySelector('[data-slot=\"onboarding\"]')?.dataset.step ?? null");

async function waitForStep(s, name) {
  await waitFor(async () => (await step(s)) === name, { timeout: 15000, what: `the onboarding step ${name}` });
}

// Types into the question's text area with real key presses (a text of several lines is set
// in one change), then goes on.
async function answer(s, stepName, text) {
  await waitForStep(s, stepName);
  if (text.includes("\n")) await fill(s, ".onb-textarea", text);
  else await (await s.find(".onb-textarea")).sendKeys(text);
  await waitFor(async () => (await s.execute("return document.querySelector('.onb-textarea').value")) === text, {
    what: `the answer on ${stepName}`,
  });
  await clickButton(s, "Next →", { within: '[data-slot="onboarding"]' });
}

// Whether every element matching `css` lies inside the window and is the one drawn at its
// own centre (nothing pinned or laid over it).
const allInView = (s, css) =>
  s.execute(
    `return [...document.querySelectorAll(arguments[0])].map((e) => {
       const r = e.getBoundingClientRect();
       const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return r.top >= 0 && r.bottom <= innerHeight && !!top && (e === top || e.contains(top));
     })`,
    [css],
  );

export const tests = [
  {
    name: "in the smallest window the companion pick is whole and the quick setup's last line shows above its pinned buttons",
    async run() {
      const s = await startProgram();
      try {
        await s.waitForApp();
        await s.cmd("POST", "/window/rect", { width: 900, height: 600 });
        await waitFor(() => s.execute("return innerWidth === 900 && innerHeight === 600"), { what: "the window at 900 x 600" });
        await waitFor(() => s.execute("return document.querySelectorAll('[data-companion-card]').length === 3"), { timeout: 20000, what: "the companion pick" });
        const cards = await allInView(s, "[data-companion-card]");
        assertEqual(cards, [true, true, true], "the three cards in view:");
        await s.execute("document.querySelector('[data-companion-card=\"journal\"]').click(); return true;");
        await waitForStep(s, "setup");
        await s.execute("const o = document.querySelector('.onboarding'); o.scrollTop = o.scrollHeight; return true;");
        await waitFor(async () => (await allInView(s, '[data-step="setup"] .onb-section:last-of-type > *')).every(Boolean), {
          what: "the setup's last section above the pinned buttons",
        });
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "going from the first screen to Finish writes the profile, the goal, the tunings and settings.json; the keys go to the keyring only",
    async run({ home, env }) {
      const anthropicKey = `sk-ant-e2e-${process.pid}`;
      const openaiKey = ` sk-e2e-${process.pid} `;
      for (const field of secretFields) await clearKeyring(field);
      const server = await localModelServer();
      const vault = join(home, "Vault");
      mkdirSync(vault, { recursive: true });
      const s = await startProgram();
      try {
        await s.waitForApp();
        const root = join(home, "Documents/Orbel");

        // Pick Mirel; the questions that follow are hers.
        await waitFor(() => s.execute("return !!document.querySelector('[data-companion-card=\"doll\"]')"), { timeout: 20000, what: "the companion pick" });
        await s.execute("document.querySelector('[data-companion-card=\"doll\"]').click(); return true;");
        await waitForStep(s, "setup");
        await waitFor(async () => (await s.execute("return document.querySelector('[data-field=\"orbel-home\"]').innerText")).trim() === "~/Documents/Orbel", {
          what: "the notebook folder in the quick setup",
        });
        // The search for a server on the default ports comes first; then the sources are chosen by hand.
        await waitFor(() => s.execute("return !document.querySelector('.onb-checking')"), { timeout: 20000, what: "the default ports to be checked" });

        await clickButton(s, "Claude API");
        await (await s.find('input[aria-label="Anthropic API key"]')).sendKeys(anthropicKey);
        await clickButton(s, "ChatGPT");
        await waitFor(() => s.execute("return !!document.querySelector('input[aria-label=\"OpenAI API key\"]')"), { what: "the OpenAI key field" });
        await fill(s, 'input[aria-label="OpenAI API key"]', openaiKey);
        await clickButton(s, "Local (oMLX / Ollama)");
        await waitFor(() => s.execute("return !!document.querySelector('input[aria-label=\"Local endpoint\"]')"), { what: "the local endpoint field" });
        await fill(s, 'input[aria-label="Local endpoint"]', server.url);
        await waitFor(
          () => s.execute("return [...(document.querySelector('select[aria-label=\"Model\"]')?.options ?? [])].map((o) => o.value).includes('fake-second:1b')"),
          { timeout: 15000, what: "the server's models in the selection" },
        );
        await fill(s, 'select[aria-label="Model"]', "fake-second:1b");
        assertEqual(await s.execute("return document.querySelector('input[aria-label=\"Local endpoint\"]').value"), server.url, "endpoint:");
        // An existing notebook from the folder dialog.
        await chooseInFileDialog("Select your notebook folder", vault, { open: () => clickButton(s, "Browse…") });
        await waitFor(async () => (await s.execute("return document.querySelector('[data-field=\"external-notebook\"]').innerText")).trim() === "~/Vault", {
          what: "the chosen notebook folder",
        });
        await clickButton(s, "Continue →");

        await waitForStep(s, "q1");
        const question = await s.execute("return document.querySelector('.onb-question').innerText");
        assertEqual(question, "What's been taking up the most room in your head lately?", "Mirel's first question:");
        await answer(s, "q1", "  Moving to a new flat ");
        await waitForStep(s, "q2");
        await clickButton(s, "Explorer");
        await clickButton(s, "Next →", { within: '[data-slot="onboarding"]' });
        await answer(s, "q3", "my old job");
        await answer(s, "q4", "Walk every morning");
        await answer(s, "q5", "  Run a half marathon\nin under two hours  ");

        // Support styles: two at most; the second one's wording is edited.
        await waitForStep(s, "tuning");
        await clickButton(s, "Direct & firm");
        await clickButton(s, "Calm & unhurried");
        const disabled = await s.execute(
          "return [...document.querySelectorAll('.onb-style-button')].filter((b) => b.disabled).map((b) => b.querySelector('.onb-radio-label').innerText)",
        );
        assertEqual(disabled, ["Gentle encouragement", "Accountability partner", "Focus guardian", "Big-picture keeper"], "styles closed at two:");
        await fill(s, 'textarea[aria-label="Calm & unhurried wording"]', "  One thing at a time, please.  ");
        await clickButton(s, "Next →", { within: '[data-slot="onboarding"]' });

        await waitForStep(s, "done");
        const closing = await s.execute("return document.querySelector('.onb-done-closing').innerText");
        assertEqual(closing, "Thank you for telling me. I'll hold onto all of it. The rest I'll learn just from being here with you.", "closing line:");
        assertEqual(await s.execute("return document.querySelector('.onb-telemetry input').checked"), false, "usage stats box:");
        // Nothing is stored before Finish.
        assert(!existsSync(join(root, "Profile/goals.md")) && !existsSync(join(root, "Memory/tuning-direct.md")), "notes were written before Finish");
        assertEqual(readSettingsJson(env)?.onboardingComplete, false, "onboardingComplete before Finish:");
        const before = localDateKey();
        await clickButton(s, "Let's go →");

        // The main screen, with Mirel current; the daily setup opens over it at once.
        await waitFor(() => s.execute("return !!document.querySelector('aside.sidebar') && !document.querySelector('[data-slot=\"onboarding\"]')"), {
          timeout: 20000,
          what: "the main screen",
        });
        await settleDailySetup(s);
        assertEqual(await s.execute("return document.documentElement.dataset.companion"), "doll", "current companion:");
        const after = localDateKey();
        const date = [before, after].find((d) => readFileSync(join(root, "Profile/about.md"), "utf8").includes(`updated: ${d}`)) ?? before;

        assertEqual(
          readFileSync(join(root, "Profile/about.md"), "utf8"),
          [
            "---", "type: reference", "status: active", `updated: ${date}`, "project: personal", "---", "",
            "# About Me", "",
            "*Written during setup. Updated through conversations over time.*", "",
            "## What's on my mind", "", "Moving to a new flat", "",
            "## How I work", "", "Explorer", "",
            "## Keep in mind", "", "my old job", "",
            "## Goals and habits", "", "Walk every morning",
          ].join("\n"),
          "Profile/about.md:",
        );
        assertEqual(
          readFileSync(join(root, "Profile/goals.md"), "utf8"),
          [
            "---", "type: plan", "status: active", `updated: ${date}`, "project: personal", "tags: [goal, north-star]", "---", "",
            "# North Star", "", "Run a half marathon\nin under two hours", "",
            `*Set during setup on ${date}. Orbel helps break this down and chip away at it.*`, "",
            "## Next small steps", "", "*None yet — Orbel will propose the first one in conversation.*", "",
            "## Progress log", "",
          ].join("\n"),
          "Profile/goals.md:",
        );
        const tuning = (style, label, body) =>
          [
            "---", "type: reference", "status: active", `updated: ${date}`, "project: personal", "tags: [tuning, support]",
            "kind: tuning", "author: self", "editable_by: self", `style: ${style}`, `created: ${date}`, "---", "",
            `# How to support me — ${label}`, "", body, "",
          ].join("\n");
        assertEqual(
          readdirSync(join(root, "Memory")).filter((f) => f.startsWith("tuning-")).sort(),
          ["tuning-calm.md", "tuning-direct.md"],
          "tuning notes:",
        );
        assertEqual(
          readFileSync(join(root, "Memory/tuning-direct.md"), "utf8"),
          tuning("direct", "Direct & firm", "Be straight with me. If I'm avoiding something or making excuses, say so kindly but plainly — I'd rather hear the truth than be coddled."),
          "Memory/tuning-direct.md:",
        );
        assertEqual(readFileSync(join(root, "Memory/tuning-calm.md"), "utf8"), tuning("calm", "Calm & unhurried", "One thing at a time, please."), "Memory/tuning-calm.md:");

        // settings.json: the choices, no secret field at all.
        const stored = await waitFor(() => readSettingsJson(env)?.onboardingComplete === true && readSettingsJson(env), {
          what: "settings.json to record the finished onboarding",
        });
        const pick = (r) => ({
          mode: r.mode, localEndpoint: r.localEndpoint, model: r.model, externalNotebookPath: r.externalNotebookPath,
          writableDirs: r.writableDirs, habitGoal: r.habitGoal, longTermGoal: r.longTermGoal, telemetryEnabled: r.telemetryEnabled, orbelHome: r.orbelHome,
        });
        assertEqual(
          pick(stored),
          {
            mode: "local", localEndpoint: server.url, model: "fake-second:1b", externalNotebookPath: vault, writableDirs: ["Journal"],
            habitGoal: "Walk every morning", longTermGoal: "Run a half marathon\nin under two hours", telemetryEnabled: false, orbelHome: root,
          },
          "settings.json:",
        );
        for (const field of secretFields) assert(!(field in stored), `settings.json holds ${field}`);
        const raw = readFileSync(settingsPath(env), "utf8") + ((await s.execute("return localStorage.getItem('orbel:settings')")) ?? "");
        assert(!raw.includes(anthropicKey) && !raw.includes(openaiKey.trim()), "a key appears in a stored settings copy");

        // The keys, each exactly as typed, in the desktop's keyring.
        await waitFor(async () => (await keyringItems("apiKey")).length === 1 && (await keyringItems("openaiApiKey")).length === 1, {
          what: "the two keys in the keyring",
        });
        assertEqual(await hostCall(s, "read_secret", { name: "apiKey" }), { ok: true, value: anthropicKey }, "Anthropic key:");
        assertEqual(await hostCall(s, "read_secret", { name: "openaiApiKey" }), { ok: true, value: openaiKey }, "OpenAI key:");
        assertEqual((await keyringItems("tavilyApiKey")).length, 0, "Tavily key items:");

        // The chat now talks to the chosen server and model.
        await waitFor(() => server.requests.some((r) => r.path === "/v1/chat/completions" && r.json?.model === "fake-second:1b"), {
          timeout: 20000,
          what: "a chat request on the chosen model",
        });
      } finally {
        await s.close();
        await server.close();
        for (const field of secretFields) await clearKeyring(field);
      }
    },
  },
  {
    name: "in a 900 x 600 window the quick setup says it waits for a source, and Continue is in view without scrolling",
    async run() {
      const s = await startProgram();
      try {
        await s.waitForApp();
        await s.cmd("POST", "/window/rect", { width: 900, height: 600 });
        await waitFor(async () => (await s.execute("return [window.innerWidth, window.innerHeight]")).join() === "900,600", {
          what: "the window at 900 x 600",
        });
        await waitFor(() => s.execute("return !!document.querySelector('[data-companion-card=\"journal\"]')"), { timeout: 20000, what: "the companion pick" });
        await s.execute("document.querySelector('[data-companion-card=\"journal\"]').click(); return true;");
        await waitForStep(s, "setup");
        await waitFor(() => s.execute("return !!document.querySelector('[data-field=\"pick-source\"]')"), {
          timeout: 20000,
          what: "the quick setup to ask for a source (no server on the default ports)",
        });
        const layout = () =>
          s.execute(`
            const continueButton = [...document.querySelectorAll('[data-slot="onboarding"] button')].find((b) => b.innerText.trim() === 'Continue →');
            const box = continueButton.getBoundingClientRect();
            const atTop = [...document.querySelectorAll('[data-slot="onboarding"], [data-slot="onboarding"] *')].every((el) => el.scrollTop === 0);
            const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
            return [
              ['subtitle', document.querySelector('.onb-sub').innerText],
              ['disabled', continueButton.disabled],
              ['in view', box.top >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth],
              ['on top', continueButton.contains(hit)],
              ['not scrolled', atTop],
            ];`);
        assertEqual(
          await layout(),
          [["subtitle", "Almost ready — pick an AI source to continue; everything else is optional."], ["disabled", true], ["in view", true], ["on top", true], ["not scrolled", true]],
          "the quick setup waiting for a source:",
        );
        await clickButton(s, "ChatGPT");
        assertEqual(
          await layout(),
          [["subtitle", "Almost ready — nothing required, one thing optional."], ["disabled", false], ["in view", true], ["on top", true], ["not scrolled", true]],
          "the quick setup with a source:",
        );
      } finally {
        await s.close();
      }
    },
  },
];
