// An own companion in the real program's Companions window: created from a description
// through the local model server with an avatar from the file dialog, edited in its
// character sheet, then deleted, with what settings.json holds after each save.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { startFakeServer } from "../fakes/fake-http.mjs";
import {
  assert,
  assertEqual,
  chooseInFileDialog,
  clickButton,
  fill,
  keys,
  pressKeys,
  readSettingsJson,
  settleDailySetup,
  startOnboarded,
  startProgram,
  waitFor,
} from "./webdriver.mjs";

const description = "The bulldog mascot of our rowing club, gruff but kind.";
const sheet = {
  name: "Captain Bark",
  hook: "Gruff on deck, soft at heart.",
  tags: "gruff · loyal · encouraging",
  lore: "Rowed with the club for ten seasons.",
  personality: "- Barks orders\n- Means well",
  voice: "Short sentences, coach's whistle.",
  primary: "#336699",
  accent: "#99CCFF",
};

function modelServer() {
  return startFakeServer({
    routes: [
      { method: "GET", path: "/api/tags", response: { json: { models: [{ name: "fake-model" }] } } },
      { method: "POST", path: "/api/show", response: { json: { capabilities: ["completion", "tools"] } } },
      {
        method: "POST",
        path: "/v1/chat/completions",
        response: (request) =>
          JSON.stringify(request.json?.messages ?? []).includes(description)
            ? { sse: { chat: { text: ["```json\n", JSON.stringify(sheet, null, 1).slice(0, 40), JSON.stringify(sheet, null, 1).slice(40), "\n```"] } } }
            : { sse: { chat: { text: ["Hi."] } } },
      },
    ],
  });
}

// A 2 x 2 PNG.
const pngBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNgYPj/n4GBgYGB4f9/AAn8A/2mTcZ6AAAAAElFTkSuQmCC";

const win = '[data-slot="companions"]';
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function openCompanions(s) {
  await clickButton(s, "Companions", { within: "aside.sidebar" });
  await waitFor(() => s.execute(`return !!document.querySelector('${win}')`), { what: "the Companions window" });
}

async function saveCompanions(s) {
  await clickButton(s, "Save", { within: `${win} .companions-window .companions-footer-right` });
  await waitFor(() => s.execute(`return !document.querySelector('${win}')`), { what: "the Companions window to close" });
}

const listNames = (s) => s.execute(`return [...document.querySelectorAll('${win} .companions-list [data-companion-id]')].map((e) => e.dataset.companionId)`);

const storedAfter = (env, test, what) =>
  waitFor(() => {
    const r = readSettingsJson(env);
    return r && test(r) && r;
  }, { what });

export const tests = [
  {
    name: "a companion created from a description, edited and deleted in the Companions window lands in settings.json at each save",
    async run(ctx) {
      const server = await modelServer();
      const picture = join(ctx.home, "Pictures/bark.png");
      mkdirSync(dirname(picture), { recursive: true });
      writeFileSync(picture, Buffer.from(pngBase64, "base64"));
      const { s } = await startOnboarded(ctx, { mode: "local", localEndpoint: server.url, model: "fake-model" });
      try {
        // Create: describe, generate through the model, tweak the hook, save the sheet.
        await openCompanions(s);
        await clickButton(s, "Create your own", { within: win });
        await waitFor(() => s.execute("return !!document.querySelector('[data-dialog=\"create-companion\"] textarea')"), { what: "the creation dialog" });
        // The avatar comes from the system's file dialog, read whole through the file service.
        await chooseInFileDialog("Choose an avatar image", picture, {
          open: () => clickButton(s, "Choose avatar image", { within: '[data-dialog="create-companion"]' }),
        });
        await waitFor(() => s.execute("return !!document.querySelector('[data-dialog=\"create-companion\"] .create-avatar img')"), { what: "the chosen avatar" });
        await fill(s, '[data-dialog="create-companion"] textarea', description);
        await clickButton(s, "Generate with AI", { within: '[data-dialog="create-companion"]' });
        await waitFor(() => s.execute("return document.querySelector('[data-dialog=\"create-companion\"] .sheet-name')?.value === 'Captain Bark'"), {
          timeout: 20000,
          what: "the generated sheet",
        });
        const request = server.requests.find((r) => r.path === "/v1/chat/completions" && JSON.stringify(r.json.messages).includes(description));
        assertEqual(request.json.model, "fake-model", "the model asked:");
        assert(JSON.stringify(request.json.messages).includes("character sheets"), "the request carries the sheet instructions");
        assertEqual(
          await s.execute("const d = document.querySelector('[data-dialog=\"create-companion\"]'); return [d.querySelector('#sheet-primary').value, d.querySelector('#sheet-accent').value, d.querySelector('#sheet-personality').value]"),
          ["#336699", "#99ccff", sheet.personality],
          "the review step:",
        );
        await fill(s, '[data-dialog="create-companion"] .sheet-hook', "  Gruff on deck, soft at heart!  ");
        await clickButton(s, "Save companion", { within: '[data-dialog="create-companion"]' });
        await waitFor(() => s.execute("return !document.querySelector('[data-dialog=\"create-companion\"]')"), { what: "the creation dialog to close" });

        // The new companion is shown and stored at once; its personal context joins it on Save.
        const id = (await listNames(s)).at(-1);
        assert(uuid.test(id), `the new companion's id: ${id}`);
        await storedAfter(ctx.env, (r) => Object.keys(r.customCompanions ?? {}).join() === id, "settings.json to hold the companion at once");
        await fill(s, "#companion-display-name", "Cap");
        await fill(s, "#companion-personal-context", "I row on Tuesdays.");
        const voice = await waitFor(() => s.execute("return document.querySelector('#companion-voice').options[1]?.value ?? null"), {
          timeout: 15000,
          what: "the system voices",
        });
        await fill(s, "#companion-voice", voice);
        await saveCompanions(s);

        let stored = await storedAfter(ctx.env, (r) => Object.keys(r.customCompanions ?? {}).length === 1 && !!r.companionConfigs?.[id], "settings.json to hold the saved window");
        const created = stored.customCompanions[id];
        assertEqual(
          [created.id, created.name, created.hook, created.tags, created.lore, created.personality, created.voice, created.initials, created.image],
          [id, "Captain Bark", "Gruff on deck, soft at heart!", sheet.tags, sheet.lore, sheet.personality, sheet.voice, "CB", `data:image/png;base64,${pngBase64}`],
          "the stored companion:",
        );
        assertEqual([created.theme.primary.toLowerCase(), created.theme.accent.toLowerCase()], ["#336699", "#99ccff"], "its colours:");
        assert(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(created.createdAt), `createdAt: ${created.createdAt}`);
        assertEqual(stored.companionConfigs, { [id]: { name: "Cap", customPrompt: "I row on Tuesdays.", voiceId: voice } }, "companionConfigs:");
        // Saving the window made the companion current: the page wears its colours.
        assertEqual(await s.execute("return document.documentElement.dataset.companion"), "custom", "data-companion:");
        assertEqual(
          (await s.execute("return document.documentElement.style.getPropertyValue('--companion-primary')")).trim().toLowerCase(),
          "#336699",
          "--companion-primary:",
        );
        const sidebar = await s.execute("return document.querySelector('aside.sidebar').innerText");
        assert(sidebar.includes("Captain Bark"), `the sidebar lists the companion:\n${sidebar}`);

        // Edit: a new name and primary colour in the character sheet; id and createdAt stay.
        await openCompanions(s);
        await clickButton(s, "Edit character sheet", { within: win });
        await waitFor(() => s.execute("return !!document.querySelector('[data-dialog=\"edit-sheet\"] .sheet-name')"), { what: "the sheet overlay" });
        await fill(s, '[data-dialog="edit-sheet"] .sheet-name', " Captain Woof ");
        await fill(s, '[data-dialog="edit-sheet"] #sheet-primary', "#aa3300");
        await clickButton(s, "Done", { within: '[data-dialog="edit-sheet"]' });
        await waitFor(() => s.execute("return !document.querySelector('[data-dialog=\"edit-sheet\"]')"), { what: "the sheet overlay to close" });
        await saveCompanions(s);

        stored = await storedAfter(ctx.env, (r) => r.customCompanions?.[id]?.name === "Captain Woof", "settings.json to hold the edited sheet");
        const edited = stored.customCompanions[id];
        assertEqual(
          [edited.id, edited.createdAt, edited.initials, edited.hook, edited.theme.primary.toLowerCase(), edited.theme.accent.toLowerCase()],
          [id, created.createdAt, "CW", created.hook, "#aa3300", "#99ccff"],
          "the edited companion:",
        );
        assert(edited.theme.surface !== created.theme.surface, "the surface colour follows the new primary");
        assertEqual(stored.companionConfigs[id], { name: "Cap", customPrompt: "I row on Tuesdays.", voiceId: voice }, "its personal settings:");

        // Delete: no confirmation; Orbel is shown and becomes current on saving.
        await openCompanions(s);
        await clickButton(s, "Delete Cap", { within: win });
        await waitFor(async () => !(await listNames(s)).includes(id), { what: "the list entry to go" });
        await saveCompanions(s);
        stored = await storedAfter(ctx.env, (r) => r.customCompanions && !(id in r.customCompanions), "settings.json to drop the companion");
        assertEqual([stored.customCompanions, stored.companionConfigs], [{}, {}], "after deleting:");
        assertEqual(await s.execute("return document.documentElement.dataset.companion"), "journal", "data-companion after deleting:");
      } finally {
        await s.close();
        await server.close();
      }
    },
  },
  {
    name: "a companion made with Save companion stays after the window is left with Escape, across a restart",
    async run(ctx) {
      let { s } = await startOnboarded(ctx);
      try {
        await openCompanions(s);
        await clickButton(s, "Create your own", { within: win });
        await clickButton(s, "Skip — I'll fill it in myself", { within: '[data-dialog="create-companion"]' });
        await fill(s, '[data-dialog="create-companion"] .sheet-name', "Night Owl");
        await clickButton(s, "Save companion", { within: '[data-dialog="create-companion"]' });
        await waitFor(() => s.execute("return !document.querySelector('[data-dialog=\"create-companion\"]')"), { what: "the creation dialog to close" });
        const id = (await listNames(s)).at(-1);
        assert(uuid.test(id), `the new companion's id: ${id}`);
        await pressKeys(s, keys.escape);
        await waitFor(() => s.execute(`return !document.querySelector('${win}')`), { what: "Escape to close the Companions window" });
        const stored = await storedAfter(ctx.env, (r) => r.customCompanions?.[id]?.name === "Night Owl", "settings.json to keep the companion");
        assertEqual(Object.keys(stored.customCompanions), [id], "the stored companions:");

        await s.close();
        s = await startProgram();
        await s.waitForApp();
        await waitFor(() => s.execute("return !!document.querySelector('aside.sidebar')"), { timeout: 20000, what: "the sidebar after the restart" });
        await settleDailySetup(s);
        await openCompanions(s);
        assert((await listNames(s)).includes(id), "the companion is in the list after the restart");
        const name = await s.execute(`return document.querySelector('${win} [data-companion-id="${id}"] .companions-entry-name')?.innerText ?? null`);
        assertEqual(name, "Night Owl", "its name in the list:");
      } finally {
        await s.close();
      }
    },
  },
];
