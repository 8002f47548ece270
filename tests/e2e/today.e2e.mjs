// The Today panel in the real program: a task checked off and reopened there, read back
// from its note on disk after each step.
import { join } from "node:path";
import { assert, waitFor } from "./webdriver.mjs";
import { clickWhen, ctrl, gardenNote, hover, startOnNotebook, waitForFile } from "./notebookRun.mjs";

const garden = (today, ferns) =>
  gardenNote(today, ["Notes on the beds by the wall.", "", ferns, "- [ ] Order mulch for the beds ^t-mulch1"]);

const panel = '[data-slot="today-panel"]';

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
];
