// The notebook workspace in the real program: a folder made in the tree, a note moved into
// it through the move dialog and a journal entry written in the composer, each read back
// from disk; and long lists (the Journal view's rows, the Mind view's cards), which draw a
// first part and the rest as they are scrolled towards their end.
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { writeNotebookCorpus } from "../../bench/notebookCorpus.mjs";
import { assert, assertEqual, fill, settleDailySetup, waitFor } from "./webdriver.mjs";
import { clickWhen, readText, startOnNotebook, waitForFile } from "./notebookRun.mjs";

const ENTER = "\uE007";
const workspace = '[data-slot="workspace"]';

const visitNote = [
  "---",
  "type: journal",
  "updated: 2025-11-02",
  "---",
  "",
  "# Harbour visit",
  "",
  "The ferry was late, so we watched the cranes unload timber.",
  "",
].join("\n");

const shownText = (s, css) => s.execute(`const el = document.querySelector(arguments[0]); return el ? el.innerText.trim() : null;`, [css]);

export const tests = [
  {
    name: "the workspace makes a folder, moves a note into it and saves a journal entry, all on disk",
    async run(ctx) {
      const { s, notebook, today } = await startOnNotebook(ctx, { "Journal/2025-11-02-harbour-visit.md": visitNote });
      try {
        await clickWhen(s, "aside.sidebar nav button", { text: "Journal", what: "the sidebar's Journal item" });
        await clickWhen(s, `${workspace} .ws-note-open`, { text: "Harbour visit", what: "the note in the tree", timeout: 30000 }).catch(async (e) => {
          throw new Error(`${e.message}; the page reads:\n${await s.execute("return document.body.innerText")}`);
        });

        // --- a folder in Journal: the typed name loses the marks a file name cannot hold ---
        await clickWhen(s, `${workspace} button[aria-label="New folder in Journal"]`);
        const field = await clickWhen(s, `${workspace} input[aria-label="Name of the new folder in Journal"]`, { what: "the folder name field" });
        await field.sendKeys(`Trips: 2026?${ENTER}`);
        const folder = join(notebook, "Journal/Trips 2026");
        await waitFor(() => existsSync(folder) && statSync(folder).isDirectory(), { what: "the folder Journal/Trips 2026 on disk" });
        await waitFor(() => s.execute(`return !!document.querySelector('${workspace} button[aria-label="Journal/Trips 2026"]')`), {
          what: "the new folder in the tree",
        });

        // --- the open note moved into it ------------------------------------------------
        await waitFor(async () => (await shownText(s, `${workspace} .note-view-title`)) === "Harbour visit", { what: "the note to open" });
        await clickWhen(s, `${workspace} .ws-move-open`, { what: "Move…" });
        const dialog = `${workspace} [role="dialog"][aria-label="Move Harbour visit"]`;
        await waitFor(() => s.execute(`return !!document.querySelector('${dialog}')`), { what: "the move dialog" });
        const here = await s.execute(
          `return [...document.querySelectorAll('${dialog} .ws-move-target')].filter((b) => b.disabled).map((b) => [b.querySelector('.ws-move-path').textContent, b.querySelector('.ws-move-here')?.textContent])`,
        );
        assertEqual(here, [["Journal", "already here"]], "disabled targets:");
        await clickWhen(s, `${dialog} .ws-move-target`, { text: "Journal/Trips 2026", what: "the target Journal/Trips 2026" });
        const before = join(notebook, "Journal/2025-11-02-harbour-visit.md");
        const after = join(folder, "2025-11-02-harbour-visit.md");
        await waitForFile(after, visitNote, "the note in its new folder");
        assert(!existsSync(before), "the note is still in its old place");
        await waitFor(async () => (await shownText(s, `${workspace} .note-view-folder`)) === "Journal/Trips 2026", {
          what: "the open note to show its new folder",
        });
        await waitFor(
          () => s.execute(`return !!document.querySelector('${workspace} [data-folder="Journal/Trips 2026"] [data-path="${after}"]')`),
          { what: "the moved note under its folder in the tree" },
        );

        // --- a new journal entry ---------------------------------------------------------
        await clickWhen(s, `${workspace} button[aria-label="New note"]`);
        await (await clickWhen(s, `${workspace} input[aria-label="Note title"]`, { what: "the title field" })).sendKeys("Harbour walk");
        await (await clickWhen(s, `${workspace} textarea[aria-label="Note"]`)).sendKeys("We walked the length of the pier at dusk.");
        await (await clickWhen(s, `${workspace} input[aria-label="Tags"]`)).sendKeys(" sea air, , walks ");
        await clickWhen(s, `${workspace} .journal-composer-save`, { text: "Save to Journal", what: "Save to Journal" });
        const entry = join(notebook, `Journal/${today}-harbour-walk.md`);
        await waitForFile(
          entry,
          ["---", "type: journal", `updated: ${today}`, "tags: [sea-air, walks]", "---", "", "# Harbour walk", "", "We walked the length of the pier at dusk.", ""].join("\n"),
          "the saved journal entry",
        );
        await waitFor(async () => (await shownText(s, `${workspace} .note-view-title`)) === "Harbour walk", { what: "the saved entry to open" });
        await waitFor(() => s.execute(`return !!document.querySelector('${workspace} [data-folder="Journal"] [data-path="${entry}"]')`), {
          what: "the saved entry in the tree",
        });
        assertEqual(readText(after), visitNote, "the moved note after the save:");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "long lists in the Journal and Mind views draw a first part, then every note in order as they are scrolled to the end",
    async run(ctx) {
      const journalCount = 260;
      const memoryCount = 130;
      const day = (i) => new Date(Date.UTC(2024, 0, 1) + i * 86_400_000).toISOString().slice(0, 10);
      const files = {};
      for (let i = 0; i < journalCount; i++) {
        files[`Journal/long-${i}.md`] = `---\ntype: journal\nupdated: ${day(i)}\n---\n\n# Entry ${i}\n\nWe walked again, day ${i}.\n`;
      }
      for (let i = 0; i < memoryCount; i++) {
        files[`Memory/m-${i}.md`] = `---\ntype: reference\nupdated: ${day(i)}\n---\n\n# Memory ${i}\n\nSomething worth keeping, ${i}.\n`;
      }
      const { s, notebook } = await startOnNotebook(ctx, files);
      // Scrolls every scrolling column to its end until `count` reaches `total`; gives the counts seen.
      const scrollUntil = async (count, total, what) => {
        const seen = [];
        await waitFor(
          async () => {
            const n = await s.execute(count);
            seen.push(n);
            if (n >= total) return true;
            await s.execute(
              `for (const el of document.querySelectorAll('*')) { const o = getComputedStyle(el).overflowY; if (o === 'auto' || o === 'scroll') el.scrollTop = el.scrollHeight; } return true;`,
            );
            return false;
          },
          { timeout: 60000, interval: 100, what },
        );
        return seen;
      };
      try {
        await clickWhen(s, "aside.sidebar nav button", { text: "Journal", what: "the sidebar's Journal item" });
        const journalRows = `return [...document.querySelectorAll('${workspace} [data-path^="${notebook}/Journal/long-"]')].map((r) => r.dataset.path)`;
        await waitFor(async () => (await s.execute(journalRows)).length > 0, { timeout: 30000, what: "the Journal rows" });
        const firstJournal = (await s.execute(journalRows)).length;
        assert(firstJournal < journalCount, `the Journal view drew all ${journalCount} rows at once`);
        await scrollUntil(`${journalRows}.length`, journalCount, "every Journal row drawn as the column scrolls");
        const newestFirst = Array.from({ length: journalCount }, (_, i) => `${notebook}/Journal/long-${journalCount - 1 - i}.md`);
        assertEqual(await s.execute(journalRows), newestFirst, "the Journal rows in order:");
        await s.execute(`document.querySelector('${workspace} .ws-back').click(); return true;`);
        await waitFor(() => s.execute(`return !document.querySelector('${workspace}')`), { what: "the workspace to close" });

        await clickWhen(s, "aside.sidebar nav button", { text: "Mind", what: "the sidebar's Mind item" });
        const memories = `.mind-section[aria-label="Memories"]`;
        const memoryCards = `return [...document.querySelectorAll('${memories} .mind-card-name')].map((c) => c.textContent).filter((t) => t.startsWith("Memory/m-"))`;
        await waitFor(async () => (await s.execute(memoryCards)).length > 0, { timeout: 30000, what: "the Memories cards" });
        const firstMind = (await s.execute(memoryCards)).length;
        assert(firstMind < memoryCount, `the Mind view drew all ${memoryCount} memory cards at once`);
        await scrollUntil(`${memoryCards}.length`, memoryCount, "every memory card drawn as the view scrolls");
        const newestMemories = Array.from({ length: memoryCount }, (_, i) => `Memory/m-${memoryCount - 1 - i}`);
        assertEqual(await s.execute(memoryCards), newestMemories, "the memory cards in order:");
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "at 10,000 notes a saved entry's row is in view, and the Journal column's end reached at once meets no half-drawn folder on the way back",
    async run(ctx) {
      const folders = ["Journal/Trips/", "Journal/Work/", "Journal/"];
      const day = (i) => new Date(Date.UTC(2020, 0, 1) + (i % 2000) * 86_400_000).toISOString().slice(0, 10);
      const files = {};
      for (let i = 0; i < 10_000; i++) {
        files[`${folders[i % 3]}n-${i}.md`] = `---\ntype: journal\nupdated: ${day(i)}\n---\n\n# Entry ${i}\n\nDay ${i}.\n`;
      }
      const { s, notebook, today } = await startOnNotebook(ctx, files);
      const tree = `${workspace} .ws-tree`;
      // What of the column shows: the rows whose place is still kept for them (a folder drawn
      // in part), and whether the row of `path` lies inside the column's visible part.
      const view = (path = "") =>
        s.execute(
          `const tree = document.querySelector(arguments[0]);
           if (!tree) return { kept: 0, row: null, top: 0, end: 0, rows: 0 };
           const box = tree.getBoundingClientRect();
           const inView = (el) => { const r = el.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; };
           const row = arguments[1] ? tree.querySelector('[data-path="' + arguments[1] + '"]') : null;
           return {
             kept: [...tree.querySelectorAll('.ws-more')].filter(inView).length,
             row: row ? inView(row) : null,
             top: tree.scrollTop,
             end: tree.scrollHeight - tree.clientHeight,
             rows: tree.querySelectorAll('.ws-note').length,
           };`,
          [tree, path],
        );
      // A notebook this large keeps a busy machine drawing for a while (the daily setup, a
      // notice): a click that lands on something drawn over its target is tried again.
      const clickWhenFree = (css, options) =>
        waitFor(
          () =>
            clickWhen(s, css, options).then(
              () => true,
              async (e) => {
                if (!/intercepted/.test(e.message)) throw e;
                // The daily setup opened late, over the target: it is closed as the user would.
                await s.execute(
                  "if (document.querySelector('[data-slot=\"daily-setup\"]')) window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;",
                );
                return false;
              },
            ),
          { timeout: 60000, what: `${options.what ?? css} to take a click` },
        ).catch(async (e) => {
          await s.screenshot("workspace-click-intercepted");
          throw e;
        });
      try {
        // The daily setup waits on the notebook's first read, which takes a while at this size.
        await settleDailySetup(s, "localStorage.getItem('orbel-daily-setup-last') !== null", { timeout: 120000 });
        await clickWhenFree("aside.sidebar nav button", { text: "Journal", what: "the sidebar's Journal item" });
        await waitFor(async () => (await view()).rows > 0, { timeout: 120000, what: "the Journal rows" });
        const first = await view();
        assert(first.rows < 1000, `the Journal view drew ${first.rows} rows at once`);

        // A saved entry goes below the 6,667 notes of the sub-folders; its row is brought into view.
        await clickWhenFree(`${workspace} button[aria-label="New note"]`, {});
        await (await clickWhen(s, `${workspace} input[aria-label="Note title"]`, { what: "the title field" })).sendKeys("Harbour walk");
        await (await clickWhen(s, `${workspace} textarea[aria-label="Note"]`)).sendKeys("We walked the length of the pier at dusk.");
        await clickWhen(s, `${workspace} .journal-composer-save`, { text: "Save to Journal", what: "Save to Journal" });
        const entry = join(notebook, `Journal/${today}-harbour-walk.md`);
        await waitFor(() => existsSync(entry), { what: "the saved entry on disk" });
        await waitFor(async () => (await view(entry)).row === true, { timeout: 20000, what: "the saved entry's row in the column's view" });

        // The column's end at once (End, or the scroll bar dragged down), then back up a view at a time.
        await s.execute(`const tree = document.querySelector(arguments[0]); tree.scrollTop = tree.scrollHeight; return true;`, [tree]);
        await waitFor(async () => (await view()).kept === 0, { timeout: 20000, what: "the rows at the column's end" });
        const atEnd = await view();
        assert(atEnd.top >= atEnd.end - 1, `the jump did not land at the end: ${JSON.stringify(atEnd)}`);
        for (let step = 0; step < 30; step++) {
          const top = await s.execute(
            `const tree = document.querySelector(arguments[0]); tree.scrollTop = Math.max(0, tree.scrollTop - tree.clientHeight * 12); return tree.scrollTop;`,
            [tree],
          );
          await waitFor(async () => (await view()).kept === 0, { timeout: 20000, what: `the rows in view ${step} views up from the end` });
          const seen = await view();
          assertEqual(seen.top, top, "the view moved while the rows in it were drawn:");
          if (top === 0) break;
        }
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "at 10,000 notes the search dialog marks its list busy and counts its hits as so far until the whole answer, then counts them as results",
    async run(ctx) {
      const notebook = join(ctx.home, "Documents/Orbel");
      writeNotebookCorpus(notebook, 10000);
      const { s } = await startOnNotebook(ctx, {});
      try {
        await waitFor(() => s.execute("return window.__orbelinNotebook.state().settled && window.__orbelinNotebook.state().notes >= 10000"), {
          timeout: 120000,
          what: "the notebook indexed",
        });
        await clickWhen(s, 'aside.sidebar button[aria-label="Search your notebook"]', { what: "the search button" });
        await waitFor(() => s.execute("return !!document.querySelector('.search-results') && !document.body.innerText.includes('Reading your notebook…')"), {
          timeout: 60000,
          what: "the search dialog",
        });
        // Every state the list and its footer go through, as the page draws them.
        await s.execute(`
          window.__searchStates = [];
          const list = document.querySelector(".search-results");
          const note = () => window.__searchStates.push([list.getAttribute("aria-busy"), document.querySelector(".search-footer span")?.textContent ?? ""]);
          new MutationObserver(note).observe(list.parentElement, { subtree: true, childList: true, attributes: true, characterData: true });
          return true;`);
        await fill(s, ".search-input", "de");
        const final = await waitFor(
          async () => {
            const states = await s.execute("return window.__searchStates");
            const last = states.at(-1);
            return last && last[0] === "false" && /^\d+ results?$/.test(last[1]) ? states : null;
          },
          { timeout: 60000, what: "the whole answer's count" },
        );
        const partial = final.filter(([busy, footer]) => busy === "true" && / so far$/.test(footer));
        assert(partial.length > 0, `no partial state was drawn: ${JSON.stringify(final.slice(0, 12))}`);
        assert(final.every(([busy, footer]) => !/ results?$/.test(footer) || busy === "false"), `a count read "results" while the list was busy: ${JSON.stringify(final)}`);
        const whole = Number(final.at(-1)[1].split(" ")[0]);
        assert(whole >= Number(partial.at(-1)[1].split(" ")[0]), `the whole count ${whole} is below the partial one`);
      } finally {
        await s.close();
      }
    },
  },
];
