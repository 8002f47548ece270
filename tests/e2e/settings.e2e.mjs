// The Settings dialog of the real program saved: fields changed on every tab land in
// settings.json, the web-search key in the desktop's keyring only, and the dialog opened
// again shows them; a cancelled change stores nothing.
import { mkdirSync, readFileSync } from "node:fs";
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
  keys,
  pressKeys,
  readSettingsJson,
  secretFields,
  settingsPath,
  startOnboarded,
  waitFor,
} from "./webdriver.mjs";

function localModelServer(models) {
  return startFakeServer({
    routes: [
      { method: "GET", path: "/api/tags", response: { json: { models: models.map((name) => ({ name })) } } },
      { method: "POST", path: "/api/show", response: { json: { capabilities: ["completion", "tools"] } } },
      { method: "POST", path: "/v1/chat/completions", response: { sse: { chat: { text: ["Hi."] } } } },
    ],
  });
}

const dialog = '[data-slot="settings"]';

async function openSettings(s) {
  await clickButton(s, "Settings", { within: '[data-slot="chat"]' });
  await waitFor(() => s.execute(`return !!document.querySelector('${dialog}')`), { what: "the Settings dialog" });
}

async function showTab(s, label) {
  await clickButton(s, label, { within: `${dialog} [role="tablist"]` });
  await waitFor(() => s.execute(`return document.querySelector('${dialog} [role="tabpanel"][aria-label="${label}"]')?.hidden === false`), {
    what: `the ${label} tab`,
  });
}

// What the dialog shows on its tabs, read without switching them (hidden panels stay mounted).
const shown = (s) =>
  s.execute(`
    const d = document.querySelector('${dialog}');
    const value = (css) => d.querySelector(css)?.value ?? null;
    const on = (title) => [...d.querySelectorAll('[role="switch"]')].find((b) => b.querySelector('.sd-switch-title')?.innerText === title)?.getAttribute('aria-checked') ?? null;
    return [
      ['endpoint', value('input[aria-label="Local endpoint"]')],
      ['model', value('select[aria-label="Model"]')],
      ['theme', [...d.querySelectorAll('[role="radio"][aria-checked="true"]')].map((r) => r.querySelector('.sd-choice-title').innerText).join()],
      ['speak', on('Speak replies aloud')],
      ['voice', value('select[aria-label="Voice"]')],
      ['chime', on('Completion sound')],
      ['notebook', d.querySelector('[data-field="external-notebook"]').innerText.trim()],
      ['github', value('input[aria-label="GitHub repository"]')],
      ['tavily', value('input[aria-label="Tavily API key"]')],
      ['dev', on('Dev mode')],
      ['stats', on('Share anonymous usage stats')],
    ];`);

const closed = (s) => waitFor(() => s.execute(`return !document.querySelector('${dialog}')`), { what: "the Settings dialog to close" });

export const tests = [
  {
    name: "the Settings dialog saves every tab's fields to settings.json and the web-search key to the keyring; reopened it shows them",
    async run(ctx) {
      const tavilyKey = `tvly-e2e-${process.pid}`;
      for (const field of secretFields) await clearKeyring(field);
      const first = await localModelServer(["fake-first:7b"]);
      const second = await localModelServer(["other-a:3b", "other-b:8b"]);
      const vault = join(ctx.home, "Vault");
      mkdirSync(vault, { recursive: true });
      const { s } = await startOnboarded(ctx, { mode: "local", localEndpoint: first.url, model: "fake-first:7b", writableDirs: [] });
      try {
        await openSettings(s);

        // AI Source: another local server, one of its models.
        await fill(s, `${dialog} input[aria-label="Local endpoint"]`, second.url);
        await waitFor(
          () => s.execute(`return [...(document.querySelector('${dialog} select[aria-label="Model"]')?.options ?? [])].map((o) => o.value).includes('other-b:8b')`),
          { timeout: 15000, what: "the second server's models" },
        );
        await fill(s, `${dialog} select[aria-label="Model"]`, "other-b:8b");

        // Appearance: the Paper theme, previewed at once.
        await showTab(s, "Appearance");
        await clickButton(s, "Paper", { within: dialog });
        await waitFor(() => s.execute("return document.documentElement.dataset.theme === 'paper'"), { what: "the previewed theme" });

        // Companion: spoken replies with a system voice, no chime.
        await showTab(s, "Companion");
        await clickButton(s, "Speak replies aloud", { within: dialog });
        const voice = await waitFor(
          () => s.execute(`return document.querySelector('${dialog} select[aria-label="Voice"]')?.options[1]?.value ?? null`),
          { timeout: 15000, what: "the system voices" },
        );
        await fill(s, `${dialog} select[aria-label="Voice"]`, voice);
        await clickButton(s, "Completion sound", { within: dialog });

        // Notebook: an existing notebook chosen in the folder dialog, the repository and the
        // web-search key, both typed with blanks around them.
        await showTab(s, "Notebook");
        // This build sets no hosted address: where sync would be, one line says so.
        assertEqual(
          await s.execute(`return document.querySelector('${dialog} [data-block="sync"] .sd-note')?.textContent ?? null`),
          "Orbel Sync isn't available in this build: it works through Orbelin Cloud, which this build has no address for.",
          "the Notebook tab's sync block:",
        );
        await chooseInFileDialog("Select your notebook folder", vault, { open: () => clickButton(s, "Browse…", { within: dialog }) });
        await waitFor(() => s.execute(`return document.querySelector('${dialog} [data-field="external-notebook"]').innerText.trim() === '~/Vault'`), {
          what: "the chosen notebook folder",
        });
        await fill(s, `${dialog} input[aria-label="GitHub repository"]`, "  octo/orbit ");
        await (await s.find(`${dialog} input[aria-label="Tavily API key"]`)).sendKeys(` ${tavilyKey} `);

        // Advanced: dev mode and usage stats.
        await showTab(s, "Advanced");
        await clickButton(s, "Dev mode", { within: dialog });
        await clickButton(s, "Share anonymous usage stats", { within: dialog });
        const edited = (github, tavily) => [
          ["endpoint", second.url], ["model", "other-b:8b"], ["theme", "Paper"], ["speak", "true"], ["voice", voice], ["chime", "false"],
          ["notebook", "~/Vault"], ["github", github], ["tavily", tavily], ["dev", "true"], ["stats", "true"],
        ];
        assertEqual(await shown(s), edited("  octo/orbit ", ` ${tavilyKey} `), "the dialog before saving:");

        await clickButton(s, "Save", { within: `${dialog} .sd-footer` });
        await closed(s);

        const stored = await waitFor(() => readSettingsJson(ctx.env)?.devMode === true && readSettingsJson(ctx.env), {
          what: "settings.json to record the save",
        });
        const fields = ["mode", "localEndpoint", "model", "theme", "voiceEnabled", "voiceId", "completionSoundEnabled", "githubRepo", "devMode", "telemetryEnabled", "externalNotebookPath", "writableDirs"];
        assertEqual(
          fields.map((f) => [f, stored[f]]),
          [
            ["mode", "local"], ["localEndpoint", second.url], ["model", "other-b:8b"], ["theme", "paper"], ["voiceEnabled", true],
            ["voiceId", voice], ["completionSoundEnabled", false], ["githubRepo", "octo/orbit"], ["devMode", true], ["telemetryEnabled", true],
            ["externalNotebookPath", vault], ["writableDirs", ["Journal"]],
          ],
          "settings.json:",
        );
        for (const field of secretFields) assert(!(field in stored), `settings.json holds ${field}`);
        const raw = readFileSync(settingsPath(ctx.env), "utf8") + ((await s.execute("return localStorage.getItem('orbel:settings')")) ?? "");
        assert(!raw.includes(tavilyKey), "the web-search key appears in a stored settings copy");
        await waitFor(async () => (await keyringItems("tavilyApiKey")).length === 1, { what: "the web-search key in the keyring" });
        assertEqual(await hostCall(s, "read_secret", { name: "tavilyApiKey" }), { ok: true, value: tavilyKey }, "the stored key, trimmed:");
        assertEqual(await s.execute("return document.documentElement.dataset.theme"), "paper", "theme after saving:");

        // Opened again, on the AI Source tab, it shows what was saved.
        await openSettings(s);
        assertEqual(await s.execute(`return document.querySelector('${dialog} [role="tab"][aria-selected="true"]').innerText`), "AI Source", "first tab:");
        await waitFor(() => s.execute(`return document.querySelector('${dialog} select[aria-label="Model"]')?.value === 'other-b:8b'`), {
          timeout: 15000,
          what: "the saved model in its selection",
        });
        assertEqual(await shown(s), edited("octo/orbit", tavilyKey), "the dialog reopened:");

        // A change left with Escape is dropped and its theme preview undone.
        await showTab(s, "Appearance");
        await clickButton(s, "E-Ink", { within: dialog });
        await waitFor(() => s.execute("return document.documentElement.dataset.theme === 'eink'"), { what: "the E-Ink preview" });
        await pressKeys(s, keys.escape);
        await closed(s);
        assertEqual(await s.execute("return document.documentElement.dataset.theme"), "paper", "theme after Escape:");

        // Clearing the key and disconnecting the notebook, then saving, removes the key from the
        // keyring and the folder with its writable folders from settings.json.
        await openSettings(s);
        await fill(s, `${dialog} input[aria-label="Tavily API key"]`, "");
        await clickButton(s, "✕", { within: dialog });
        await clickButton(s, "Save", { within: `${dialog} .sd-footer` });
        await closed(s);
        await waitFor(async () => (await keyringItems("tavilyApiKey")).length === 0, { what: "the web-search key to leave the keyring" });
        const after = await waitFor(() => readSettingsJson(ctx.env)?.externalNotebookPath === "" && readSettingsJson(ctx.env), {
          what: "settings.json to record the second save",
        });
        assertEqual(
          [after.theme, after.externalNotebookPath, after.writableDirs, "tavilyApiKey" in after],
          ["paper", "", [], false],
          "settings.json after clearing the key and the notebook:",
        );
      } finally {
        await s.close();
        await first.close();
        await second.close();
        for (const field of secretFields) await clearKeyring(field);
      }
    },
  },
  {
    name: "the Settings dialog keeps one height on every tab, so its tab bar never moves",
    async run(ctx) {
      const { s } = await startOnboarded(ctx);
      try {
        await openSettings(s);
        const seen = [];
        for (const label of ["AI Source", "Appearance", "Companion", "Notebook", "Advanced"]) {
          await showTab(s, label);
          const box = await s.execute(
            `const panel = document.querySelector('${dialog} [role="dialog"]').getBoundingClientRect();
             const tabs = document.querySelector('${dialog} [role="tablist"]').getBoundingClientRect();
             return [Math.round(panel.height), Math.round(tabs.top)];`,
          );
          seen.push([label, ...box]);
        }
        const [, height, top] = seen[0];
        assertEqual(seen, seen.map(([label]) => [label, height, top]), "the dialog's height and its tab bar's place on each tab:");
      } finally {
        await s.close();
      }
    },
  },
];
