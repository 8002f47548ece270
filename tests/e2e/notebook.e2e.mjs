// The notebook kept by the page in the real program, counted at the bridge: once warm, a
// refresh after one note changes on disk and a task is checked off in the Today panel reads
// only those two files, the chat's search finds the new text, and the daily setup reads no
// file twice; a second start reads only the notes changed while the program was closed.
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startFakeServer } from "../fakes/fake-http.mjs";
import { countReads, takeReads } from "./bridgeReads.mjs";
import { assert, assertEqual, sendChatMessage, startProgram, waitFor } from "./webdriver.mjs";
import { localModelRoutes } from "../fakes/presets.mjs";

const isGreeting = (request) => String(request.json?.messages?.[0]?.content ?? "").includes("The user just opened the app");
const reply = (text) => ({ sse: { chat: { text: [text] } } });

async function fakeModel() {
  const server = await startFakeServer({
    routes: [
      ...localModelRoutes(),
      { method: "POST", path: "/v1/chat/completions", response: () => reply("Noted.") },
    ],
  });
  const turns = () => server.requests.filter((r) => r.path === "/v1/chat/completions" && !isGreeting(r)).map((r) => r.json);
  return { server, turns };
}

// A notebook of a few dozen notes: projects, people, plain notes and one task to check off.
function writeNotebook(notebook) {
  const write = (rel, text) => {
    mkdirSync(join(notebook, rel, ".."), { recursive: true });
    writeFileSync(join(notebook, rel), text);
  };
  for (let i = 0; i < 12; i++) {
    write(`Projects/project-${i}.md`, `---\ntype: project\nproject: p${i}\ntags: [work]\n---\n# Project ${i}\n\nPlans for part ${i} of the harbour works.\n`);
  }
  for (let i = 0; i < 10; i++) write(`People/person-${i}.md`, `---\ntype: person\n---\n# Person ${i}\n\nMet at the market, likes tea.\n`);
  for (let i = 0; i < 14; i++) write(`Notes/note-${i}.md`, `# Note ${i}\n\nA plain note about the garden, week ${i}.\n`);
  // Updated today, so that its task is among the best and shows in the Today panel.
  const d = new Date();
  const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  write("Projects/garden.md", `---\ntype: project\nproject: garden\nupdated: ${today}\n---\n# Garden\n\n- [ ] Water the ferns\n`);
}

function writeSettings(env, settings) {
  const dir = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "settings.json"), JSON.stringify({ ...settings, _savedAt: Date.now() }), { mode: 0o600 });
}

// The generated notes (the program adds its starter skills, hats and daily notes).
const isNote = (path) => /\/(Projects|People|Notes)\/[^/]+\.md$/.test(path);

const duplicates = (reads) => {
  const seen = new Set();
  return reads.map(([, p]) => p).filter((p) => (seen.has(p) ? true : (seen.add(p), false)));
};

const press = (s, key, ctrl = false) =>
  s.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0], ctrlKey: arguments[1], bubbles: true })); return true;", [
    key,
    ctrl,
  ]);

// Runs the daily setup to its plan and closes it.
async function runDailySetup(s, open) {
  if (open) await s.execute("window.__orbelinEvent({ event: 'tray://run-daily-setup', payload: null }); return true;");
  await waitFor(() => s.execute("return !!document.querySelector('[data-slot=\"daily-setup\"] .ds-plan')"), {
    timeout: 30000,
    what: "the daily plan",
  });
  await waitFor(
    async () => {
      await press(s, "Escape");
      return s.execute("return !document.querySelector('[data-slot=\"daily-setup\"]')");
    },
    { what: "the daily setup to close" },
  );
}

async function send(s, text) {
  await sendChatMessage(s, text);
  await waitFor(() => s.execute("return document.querySelector('.chat-composer').disabled === false"), { timeout: 30000, what: "the turn to end" });
}

export const tests = [
  {
    name: "a warm snapshot re-reads only the file changed on disk, not the one it wrote; search finds the new text; the daily setup reads no file twice",
    async run({ home, env }) {
      const model = await fakeModel();
      const notebook = join(home, "Documents/Orbel");
      writeNotebook(notebook);
      writeSettings(env, { mode: "local", localEndpoint: model.server.url, model: "fake-model", onboardingComplete: true, orbelHome: notebook });
      const s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
      try {
        await s.waitForApp();
        assert(await countReads(s), "the bridge could not be wrapped");
        // The first start of the day opens the daily setup; it warms the snapshot.
        await runDailySetup(s, false);
        await press(s, "j", true);
        await waitFor(() => s.execute("return !!document.querySelector('[data-slot=\"today-panel\"]')"), { what: "the Today panel" });
        const ferns = `[...document.querySelectorAll('[data-slot="today-panel"] *')].find((e) =>
          e.querySelector && e.querySelector('button[aria-label="Mark done (writes to notebook)"]') && e.textContent.includes("Water the ferns"))`;
        await waitFor(() => s.execute(`return !!(${ferns})`), { timeout: 20000, what: "the ferns task in the Today panel" }).catch(async (e) => {
          const panel = await s.execute(`const p = document.querySelector('[data-slot="today-panel"]'); return p.innerText + "\\n" + [...p.querySelectorAll("button")].map((b) => b.getAttribute("aria-label")).join("|")`);
          throw new Error(`${e.message}; the panel reads:\n${panel}`);
        });
        await takeReads(s);

        // --- one note changes on disk, one task is checked off --------------------------
        const changed = join(notebook, "Notes/note-7.md");
        const garden = join(notebook, "Projects/garden.md");
        writeFileSync(changed, "# Note 7\n\nThe zephyrine lanterns go up on the pier at dusk.\n");
        await s.execute(`(${ferns}).querySelector('button[aria-label="Mark done (writes to notebook)"]').click(); return true;`);
        await waitFor(() => /- \[x\] Water the ferns/.test(readFileSync(garden, "utf8")), { what: "the task checked off on disk" });
        const afterChange = await takeReads(s);
        const batch = [...new Set(afterChange.filter(([cmd]) => cmd === "plugin:fs|read_text_files").map(([, p]) => p))].sort();
        // The refresh reads the note changed on disk; the checked-off note is read once, by
        // its edit, and the snapshot takes in what the edit wrote.
        assertEqual(batch, [changed], `the refresh read (all reads: ${JSON.stringify(afterChange)}):`);
        assertEqual(afterChange.filter(([, p]) => p === garden).length, 1, `reads of the checked-off note (all reads: ${JSON.stringify(afterChange)}):`);
        // Besides the refresh, the Today panel reads the plan day's note again, once.
        const others = afterChange.filter(([, p]) => p !== changed && p !== garden);
        assert(
          others.every(([, p]) => /\/Journal\/daily\/\d{4}-\d{2}-\d{2}\.md$/.test(p)) && others.length <= 1,
          `files read besides the changed ones: ${JSON.stringify(others)}`,
        );

        // --- the chat's search finds the new text -----------------------------------------
        await press(s, "Escape");
        await send(s, "when do the zephyrine lanterns go up?");
        const question = "when do the zephyrine lanterns go up?";
        const turn = await waitFor(
          () => model.turns().find((t) => t.messages?.at(-1)?.content === question),
          { timeout: 20000, what: "the question to reach the model" },
        );
        const system = String(turn.messages[0]?.content ?? "");
        const context = system.split("## Notebook Context")[1] ?? "";
        assert(/## note-7\n\n# note 7\n\nthe zephyrine lanterns go up on the pier at dusk\./i.test(context), `the context lacks the new text:\n${context}`);
        const chatReads = await takeReads(s);
        // The turn's search is answered from the index (skills and hats are read for the turn).
        assertEqual(chatReads.filter(([, p]) => isNote(p)), [], "notes read for the chat turn:");

        // --- the daily setup on the warm snapshot -----------------------------------------
        await runDailySetup(s, true);
        const setupReads = await takeReads(s);
        assertEqual(duplicates(setupReads), [], `files the daily setup read twice (all reads: ${JSON.stringify(setupReads)}):`);
        const notesRead = setupReads.filter(([, p]) => isNote(p));
        assertEqual(notesRead, [], "unchanged notes the daily setup read again:");
      } finally {
        await s.close();
        await model.server.close();
      }
    },
  },
  {
    name: "a second start takes its notes from the kept snapshot: only the note changed while the program was closed is read; the kept files are the owner's and the page gets no other file by their road",
    async run({ home, env }) {
      const model = await fakeModel();
      const notebook = join(home, "Documents/Orbel");
      writeNotebook(notebook);
      writeSettings(env, { mode: "local", localEndpoint: model.server.url, model: "fake-model", onboardingComplete: true, orbelHome: notebook });
      const data = join(env.XDG_DATA_HOME, "com.kestrum.orbelin");
      const manifest = join(data, "notebook-cache.json");
      let s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
      try {
        await s.waitForApp();
        await runDailySetup(s, false);
        // Kept: the manifest is there and the page holds no change it has not written.
        await waitFor(() => existsSync(manifest) && s.execute("return window.__orbelinNotebook.state().kept === true"), {
          timeout: 30000,
          what: "the kept snapshot written",
        });
        const kept = readdirSync(data).filter((n) => n.startsWith("notebook-cache"));
        assert(kept.length >= 2, `the kept snapshot's files: ${kept}`);
        for (const name of kept) assertEqual(statSync(join(data, name)).mode & 0o777, 0o600, `the mode of ${name}`);
        await s.close();

        const changed = join(notebook, "Notes/note-3.md");
        writeFileSync(changed, "# Note 3\n\nThe heron came back to the sluice gate this morning.\n");
        s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
        await s.waitForApp();
        await waitFor(() => s.execute("return window.__orbelinNotebook.state().readyAt !== null"), { timeout: 30000, what: "the index whole" });
        const read = (await s.execute("return window.__orbelinNotebook.readPaths();")).filter(isNote);
        assertEqual(JSON.stringify(read), JSON.stringify([changed]), "the notes read on the second start");
        const hits = await s.execute("return window.__orbelinNotebook.state().notes;");
        assert(hits >= 37, `the snapshot holds ${hits} notes`);
        // The kept files' road gives those files and nothing else.
        const asked = await s.executeAsync(
          `const done = arguments[arguments.length - 1];
           const ask = (name) => window.webkit.messageHandlers.orbelinKept.postMessage(name);
           Promise.all(arguments[0].map(ask)).then((answers) => done(answers.map((a) => (typeof a === "string" ? atob(a).slice(0, 12) : a))), (e) => done(String(e)));`,
          [["notebook-cache.json", "settings.json", "../com.kestrum.orbelin/notebook-cache.json", "notebook-cache-../../x.jsonl", 7]],
        );
        assertEqual(JSON.stringify(asked), JSON.stringify([readFileSync(manifest, "utf8").slice(0, 12), null, null, null, null]), "the kept files' answers");
      } finally {
        await s.close();
        await model.server.close();
      }
    },
  },
  {
    name: "a note that is a link to a file elsewhere in the home is found by the chat's search and its task shows in the Today panel",
    async run({ home, env }) {
      const model = await fakeModel();
      const notebook = join(home, "Documents/Orbel");
      writeNotebook(notebook);
      const d = new Date();
      const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
      mkdirSync(join(home, "elsewhere"), { recursive: true });
      writeFileSync(
        join(home, "elsewhere", "shared.md"),
        `---\ntype: project\nproject: fence\nupdated: ${today}\n---\n# Fence\n\nThe quillwort fence needs painting before the frost.\n\n- [ ] Paint the quillwort fence\n`,
      );
      symlinkSync(join(home, "elsewhere", "shared.md"), join(notebook, "Projects", "shared.md"));
      writeSettings(env, { mode: "local", localEndpoint: model.server.url, model: "fake-model", onboardingComplete: true, orbelHome: notebook });
      const s = await startProgram({ env: { ORBELIN_CREDENTIAL_STORE: "memory" } });
      try {
        await s.waitForApp();
        await runDailySetup(s, false);
        await press(s, "j", true);
        await waitFor(() => s.execute("return !!document.querySelector('[data-slot=\"today-panel\"]')"), { what: "the Today panel" });
        await waitFor(
          () => s.execute(`return [...document.querySelectorAll('[data-slot="today-panel"] [data-testid="task-row"]')].some((r) => r.textContent.includes("Paint the quillwort fence"))`),
          { timeout: 20000, what: "the linked note's task in the Today panel" },
        ).catch(async (e) => {
          throw new Error(`${e.message}; the panel reads:\n${await s.execute(`return document.querySelector('[data-slot="today-panel"]').innerText`)}`);
        });
        await press(s, "Escape");
        const question = "when does the quillwort fence need painting?";
        await send(s, question);
        const turn = await waitFor(() => model.turns().find((t) => t.messages?.at(-1)?.content === question), {
          timeout: 20000,
          what: "the question to reach the model",
        });
        const context = String(turn.messages[0]?.content ?? "").split("## Notebook Context")[1] ?? "";
        assert(/the quillwort fence needs painting before the frost/i.test(context), `the context lacks the linked note:\n${context}`);
      } finally {
        await s.close();
        await model.server.close();
      }
    },
  },
];
