// "Start fresh" in the real program: the Settings dialog's content reset copies the journal,
// project and source files into a backup folder beside the notebook, empties those folders,
// leaves everything else alone and never follows a link out of the notebook.
import { existsSync, mkdirSync, readdirSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { assert, waitFor } from "./webdriver.mjs";
import { assertSameTree, clickWhen, ctrl, readTree, startOnNotebook, starterNotes, writeFiles } from "./notebookRun.mjs";

const cleared = ["Journal", "Projects", "Sources"];
const dialog = '[role="dialog"][aria-label="Start fresh"]';

const notebookFiles = {
  "Journal/2025-11-02-harbour-visit.md": "---\ntype: journal\nupdated: 2025-11-02\n---\n\n# Harbour visit\n\nThe ferry was late.\n",
  "Journal/daily/2025-11-02.md": "---\ntype: daily\nupdated: 2025-11-02\n---\n\n# 2025-11-02\n\n## Done\n\n- [x] Buy seeds ✅ 2025-11-02 ^t-seeds1\n",
  "Journal/inbox.md": "- [ ] Call the plumber ^t-plumb1\n",
  "Projects/garden.md": "---\ntype: project\nproject: garden\n---\n# Garden\n\n- [ ] Order mulch ^t-mulch1\n",
  "Projects/archive/2024/old-shed.md": "# Old shed\n\nTaken down in the spring.\n",
  "Sources/calendar/today.md": "# Calendar\n\n- 09:00 Dentist\n",
  "Profile/goals.md": "# Goals\n\nRun the harbour 10k.\n",
  "Memory/people.md": "# People\n\nAda likes tea.\n",
  "Hats/gardener.md": "# Gardener\n\nThinks in seasons.\n",
  "README.md": "My notebook.\n",
};

const isCleared = (rel) => cleared.some((f) => rel.startsWith(`${f}/`));

export const tests = [
  {
    name: "Start fresh backs up and empties Journal, Projects and Sources and leaves linked folders untouched",
    async run(ctx) {
      // Folders the notebook links to: one outside the home folder, one in it.
      const outside = join(ctx.home, "..", "outside");
      const elsewhere = join(ctx.home, "elsewhere");
      writeFiles(outside, { "shared/photo-notes.md": "# Photos\n\nFrom the pier.\n", "linked.md": "# Linked\n\nKept out there.\n" });
      writeFiles(elsewhere, { "feeds/news.md": "# News\n\nThe ferry timetable changes.\n" });
      const notebook = join(ctx.home, "Documents/Orbel");
      mkdirSync(join(notebook, "Sources"), { recursive: true });
      mkdirSync(join(notebook, "Projects"), { recursive: true });
      mkdirSync(join(notebook, "Journal"), { recursive: true });
      symlinkSync(join(outside, "shared"), join(notebook, "Journal/shared"));
      symlinkSync(join(outside, "linked.md"), join(notebook, "Projects/linked.md"));
      symlinkSync(elsewhere, join(notebook, "Sources/elsewhere"));
      const outsideBefore = readTree(outside);
      const elsewhereBefore = readTree(elsewhere);

      const { s } = await startOnNotebook(ctx, notebookFiles);
      try {
        await waitFor(() => starterNotes.every((f) => existsSync(join(notebook, f))), { what: "the starter notebook" });
        await ctrl(s, ",");
        await clickWhen(s, '[data-slot="settings"] [role="tab"]', { text: "Advanced", what: "the Advanced tab" });
        await clickWhen(s, '[data-slot="settings"] button', { text: "Start fresh — clear content…", what: "Start fresh" });
        const field = await clickWhen(s, `${dialog} input.cr-field`, { what: "the confirmation field" });
        await field.sendKeys("Reset ");

        const before = readTree(notebook);
        for (const link of ["Journal/shared", "Projects/linked.md", "Sources/elsewhere"]) assert(before[link]?.startsWith("-> "), `no link ${link}`);
        await clickWhen(s, `${dialog} button.cr-clear`, { text: "Clear content" });
        await waitFor(async () => (await s.execute(`return document.querySelector('${dialog} .cr-title')?.textContent`)) === "Fresh start ready", {
          timeout: 30000,
          what: "the reset to finish",
        });

        // The backup holds every cleared file, at its place in the notebook, and no link.
        const backups = join(ctx.home, "Documents/Orbelin-backups");
        const made = readdirSync(backups);
        assert(made.length === 1 && /^backup-\d{4}-\d{2}-\d{2}-\d{6}$/.test(made[0]), `backup folders: ${made.join(", ")}`);
        const copied = Object.fromEntries(Object.entries(before).filter(([rel, text]) => isCleared(rel) && !text.startsWith("-> ") && !rel.endsWith("/")));
        assertSameTree(readTree(join(backups, made[0])), copied, "the backup");
        for (const rel of Object.keys(notebookFiles).filter(isCleared)) assert(rel in copied, `${rel} was not backed up`);

        // The cleared folders stay, empty; everything else is as it was; the links' targets too.
        const kept = Object.fromEntries(Object.entries(before).filter(([rel]) => !isCleared(rel)));
        assertSameTree(readTree(notebook), { ...kept, ...Object.fromEntries(cleared.map((f) => [`${f}/`, ""])) }, "the notebook after the reset");
        assertSameTree(readTree(outside), outsideBefore, "the folder outside the home folder");
        assertSameTree(readTree(elsewhere), elsewhereBefore, "the folder elsewhere in the home folder");

        const done = await s.execute(`return document.querySelector('${dialog}').innerText`);
        const count = Object.keys(copied).length;
        for (const line of [
          "Cleared Journal, Projects, Sources — your companion setup is untouched.",
          `~/Documents/Orbelin-backups/${made[0]}`,
          `${count} files copied here first — move or delete this folder whenever you like.`,
        ]) {
          assert(done.includes(line), `the dialog lacks "${line}":\n${done}`);
        }
      } finally {
        await s.close();
      }
    },
  },
];
