// The Today panel in the real program: a task checked off and reopened there, read back
// from its note on disk after each step, and the sound set up before the first check-off.
import { chmodSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { assert, waitFor } from "./webdriver.mjs";
import { asOrdinaryUser, clickWhen, ctrl, gardenNote, hover, startOnNotebook, starterNotes, waitForFile, writeFiles } from "./notebookRun.mjs";

const garden = (today, ferns) =>
  gardenNote(today, ["Notes on the beds by the wall.", "", ferns, "- [ ] Order mulch for the beds ^t-mulch1"]);

const panel = '[data-slot="today-panel"]';
const rows = `${panel} [data-testid="task-row"]`;
const rowTexts = (s) => s.execute(`return [...document.querySelectorAll('${rows}')].map((r) => r.textContent)`);
const showsTask = async (s, text) => (await rowTexts(s)).some((t) => t.includes(text));

export const tests = [
  {
    name: "a task checked off and reopened in the Today panel changes only its line in the note",
    async run(ctx) {
      const open = "- [ ] Water the ferns ^t-fern01";
      const { s, notebook, today } = await startOnNotebook(ctx, ({ today }) => ({ "Projects/garden.md": garden(today, open) }));
      const note = join(notebook, "Projects/garden.md");
      try {
        await ctrl(s, "j");
        const row = `${panel} [data-testid="task-row"]`;
        const fernsRow = `[...document.querySelectorAll('${row}')].find((r) => r.textContent.includes('Water the ferns'))`;
        await waitFor(() => s.execute(`return !!(${fernsRow})`), { timeout: 30000, what: "the ferns task in the Today panel" });
        await s.execute(`(${fernsRow}).querySelector('button.task-done').click(); return true;`);

        await waitForFile(note, garden(today, `- [x] Water the ferns ✅ ${today} ^t-fern01`), "the task checked off on disk");
        await waitFor(() => s.execute(`return !(${fernsRow})`), { what: "the task to leave the open groups" });

        // Done today lists it with its undo; undo puts the note back as it was.
        await hover(s, `${panel} section[aria-label="Done today"] .done-row`, { text: "Water the ferns", what: "the task under Done today" });
        await clickWhen(s, `${panel} section[aria-label="Done today"] .done-undo`, { what: "the undo of the checked-off task" });
        await waitForFile(note, garden(today, open), "the task reopened on disk");
        await waitFor(() => s.execute(`return !!(${fernsRow})`), { what: "the reopened task back in the panel" });
        const done = await s.execute(`return !!document.querySelector('${panel} section[aria-label="Done today"]')`);
        assert(!done, "Done today still shows after the reopen");
      } finally {
        await s.close();
      }
    },
  },
  {
    // The chime's first tone makes the web view set up its sound output (GStreamer). In an
    // account whose cache holds no plugin registry yet, as a new user's, that first scans
    // every installed plugin, on the page's main thread: the first check-off froze the page.
    name: "a new user's program has built the sound output's plugin registry before the first check-off asks for the chime",
    async run(ctx) {
      const cache = join(ctx.env.XDG_CACHE_HOME, "gstreamer-1.0");
      const registries = () => (existsSync(cache) ? readdirSync(cache).filter((f) => /^registry\..+\.bin$/.test(f)) : []);
      assert(registries().length === 0, "the fresh home holds a plugin registry already");
      const { s } = await startOnNotebook(ctx, ({ today }) => ({ "Projects/garden.md": garden(today, "- [ ] Water the ferns ^t-fern01") }));
      try {
        await waitFor(() => registries().length > 0, { timeout: 30000, what: "the plugin registry, with no sound played yet" });
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "in a new notebook the tasks of a note the user wrote without frontmatter show beside the starter notes",
    async run(ctx) {
      const move = "# Move\n\n## Packing\n\n- [ ] Book the van for Saturday\n- [ ] Label the kitchen boxes\n";
      const { s, notebook } = await startOnNotebook(ctx, { "Projects/move.md": move });
      try {
        await waitFor(() => starterNotes.every((f) => existsSync(join(notebook, f))), { timeout: 30000, what: "the starter notebook" });
        await ctrl(s, "j");
        for (const text of ["Book the van for Saturday", "Label the kitchen boxes"]) {
          await waitFor(() => showsTask(s, text), { timeout: 30000, what: `"${text}" in the Today panel` });
        }
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "a note linked to a file elsewhere in home shows its tasks, and the id backfill writes only the notebook's own notes",
    async run(ctx) {
      const elsewhere = join(ctx.home, "elsewhere");
      const sharedText = "# Shared with the family\n\n- [ ] Book the ferry to Stone Town\n";
      writeFiles(elsewhere, { "shared.md": sharedText });
      const own = join(ctx.home, "Documents/Orbel/Projects/seeds.md");
      const { s, notebook } = await startOnNotebook(ctx, (day) => {
        mkdirSync(join(ctx.home, "Documents/Orbel/Journal"), { recursive: true });
        symlinkSync(join(elsewhere, "shared.md"), join(ctx.home, "Documents/Orbel/Journal/shared.md"));
        return { "Projects/seeds.md": gardenNote(day.today, ["- [ ] Sort the seed packets"]) };
      });
      try {
        // The daily setup's backfill has stamped the notebook's own task.
        await waitForFile(own, (text) => /- \[ \] Sort the seed packets \^t-[0-9a-z]{6}\n/.test(text), "the own note's task stamped with an id", 30000);
        await ctrl(s, "j");
        await waitFor(() => showsTask(s, "Book the ferry to Stone Town"), { timeout: 30000, what: "the linked note's task in the Today panel" });
        assert(readFileSync(join(elsewhere, "shared.md"), "utf8") === sharedText, "the linked file was written");
        assert(lstatSync(join(notebook, "Journal/shared.md")).isSymbolicLink(), "the link was replaced");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "a folder the program cannot enter costs only its own tasks, with its error shown, until it can be entered again",
    async run(ctx) {
      const binary = asOrdinaryUser(join(ctx.home, ".."), ctx.program);
      const trip = (today) => ["---", "type: plan", `updated: ${today}`, "---", "# Zanzibar", "- [ ] Renew the passport ^t-pass01", ""].join("\n");
      const { s, notebook, today: today0 } = await startOnNotebook(
        ctx,
        ({ today }) => ({ "Projects/garden.md": garden(today, "- [ ] Water the ferns ^t-fern01"), "Trips/zanzibar.md": trip(today) }),
        { settings: { devMode: true }, binary: binary ?? undefined },
      );
      const trips = join(notebook, "Trips");
      try {
        await ctrl(s, "j");
        await waitFor(() => showsTask(s, "Renew the passport"), { timeout: 30000, what: "the trip's task in the Today panel" });
        await ctrl(s, "j");
        // Listed but not entered, as after a chmod -R 644 of it.
        chmodSync(trips, 0o644);
        await ctrl(s, "j");
        await waitFor(async () => (await showsTask(s, "Water the ferns")) && !(await showsTask(s, "Renew the passport")), {
          timeout: 30000,
          what: "the panel with the garden's tasks and without the trip's",
        });
        await clickWhen(s, `${panel} button[aria-label$="tasks loaded — show notebook file list"]`, { what: "the notebook file list" });
        const shown = trips.replace(ctx.home, "~");
        const error = `Could not read the folder ${shown}: Permission denied.`;
        await waitFor(
          () => s.execute(`return [...document.querySelectorAll('${panel} .panel-debug-error')].filter((e) => e.textContent === arguments[0]).length === 1`, [error]),
          { what: `the folder's error "${error}", once` },
        );
        // Said where anyone sees it, not only in developer mode.
        const notice = `Some notes couldn't be read, so they are missing here: ${shown}.`;
        await waitFor(() => s.execute(`return document.querySelector('${panel} .notebook-unreadable')?.textContent === arguments[0]`, [notice]), {
          what: `the panel's line "${notice}"`,
        });
        assert(!binary || (await showsTask(s, "Water the ferns")), "the garden's task left the panel");
        // The Journal column names the folder and why where its notes would be.
        await clickWhen(s, "aside.sidebar nav button", { text: "Journal", what: "the sidebar's Journal item" });
        const row = "Couldn't open Trips: you don't have permission to open it.";
        await waitFor(
          () => s.execute(`return document.querySelector('[data-slot="workspace"] [data-folder="Trips"] .ws-unreadable')?.textContent === arguments[0]`, [row]),
          { what: `the Journal column's row "${row}"` },
        );
        assert(!(await s.execute(`return document.querySelector('[data-slot="workspace"] [data-folder="Trips"]').textContent.includes("Empty")`)), "the folder shows as empty");
        // Search says the same, once, over its answers.
        await clickWhen(s, 'aside.sidebar button[aria-label="Search your notebook"]', { what: "the search button" });
        await waitFor(
          () => s.execute(`return [...document.querySelectorAll('[role="dialog"] .notebook-unreadable')].map((e) => e.textContent).join("|") === arguments[0]`, [notice]),
          { what: `search's line "${notice}"` },
        );
        await s.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");
        await waitFor(() => s.execute(`return !document.querySelector('[role="dialog"] .notebook-unreadable')`), { what: "the search dialog to close" });
        await clickWhen(s, "aside.sidebar nav button", { text: "Today", what: "the sidebar's Today item" });

        chmodSync(trips, 0o755);
        await ctrl(s, "j");
        await ctrl(s, "j");
        await waitFor(() => showsTask(s, "Renew the passport"), { timeout: 30000, what: "the trip's task back in the Today panel" });
        assert(await showsTask(s, "Water the ferns"), "the garden's task left the panel");
        assert(readFileSync(join(trips, "zanzibar.md"), "utf8") === trip(today0), "the unreadable folder's note changed");
      } finally {
        chmodSync(trips, 0o755);
        await s.close();
      }
    },
  },
];
