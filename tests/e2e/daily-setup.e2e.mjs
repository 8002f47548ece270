// The daily setup in the real program, run to its plan: the inbox's completed task filed into
// its day, the plan written as the day's note without losing what the note already held, a
// focus task marked done in its note, and a second run the same day replacing the plan.
import { join } from "node:path";
import { assert, assertEqual, waitFor } from "./webdriver.mjs";
import { clickWhen, gardenNote, readText, startOnNotebook, waitForFile } from "./notebookRun.mjs";

const overlay = '[data-slot="daily-setup"]';
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const count = (text, part) => text.split(part).length - 1;

const notebookFiles = ({ today, yesterday }) => ({
  "Projects/garden.md": gardenNote(today, ["- [ ] Water the ferns ^t-fern01", "- [ ] Repot the basil ^t-basil1", "- [ ] Fix the gate latch ^t-gate01"]),
  "Journal/inbox.md": `- [x] Buy seeds ✅ ${yesterday} ^t-seeds1\n- [ ] Call the plumber ^t-plumb1\n`,
  [`Journal/daily/${today}.md`]: [
    "---",
    "type: daily",
    `updated: ${today}`,
    "---",
    "",
    `# ${today}`,
    "",
    "Rainy morning — wrote this before the setup.",
    "",
    "## Done",
    "",
    `- [x] Sweep the porch ✅ ${today} ^t-porch1`,
    "",
    "## Notes",
    "",
    "Ask Ada about the ferry times.",
    "",
  ].join("\n"),
});

// What the day's note must hold after every run besides the plan: the user's own lines.
function keepsOwnLines(text, today) {
  return (
    count(text, "Rainy morning — wrote this before the setup.") === 1 &&
    count(text, `## Done\n\n- [x] Sweep the porch ✅ ${today} ^t-porch1\n`) === 1 &&
    count(text, "## Notes\n\nAsk Ada about the ferry times.\n") === 1
  );
}

const focusTexts = (s) => s.execute(`return [...document.querySelectorAll('${overlay} .ds-focus-row')].map((r) => r.dataset.task)`);

async function waitForPlan(s) {
  await waitFor(() => s.execute(`return !!document.querySelector('${overlay} .ds-plan')`), { timeout: 60000, what: "the daily plan" });
}

async function startTheDay(s) {
  await clickWhen(s, `${overlay} button.ds-primary`, { text: "Start the day" });
  await waitFor(() => s.execute(`return !document.querySelector('${overlay}')`), { what: "the daily setup to close" });
}

export const tests = [
  {
    name: "the daily setup on a notebook without Journal/daily/ makes the folder and writes the plan there",
    async run(ctx) {
      // Nothing to file from the inbox, so the plan is the first write that needs the folder.
      const files = ({ today }) => ({
        "Projects/garden.md": gardenNote(today, ["- [ ] Water the ferns ^t-fern01", "- [ ] Repot the basil ^t-basil1"]),
        "Journal/inbox.md": "- [ ] Call the plumber ^t-plumb1\n",
      });
      const { s, notebook, today } = await startOnNotebook(ctx, files, { keepSetup: true });
      try {
        await waitForPlan(s);
        const planned = await focusTexts(s);
        assert(planned.length > 0, "the plan shows no focus task");
        await waitForFile(
          join(notebook, `Journal/daily/${today}.md`),
          (text) =>
            text.startsWith(`---\ntype: daily\nstatus: active\nupdated: ${today}\n---\n\n# Daily Plan — `) &&
            planned.every((task, i) => text.includes(`\n${i + 1}. ${task} — `)),
          "the plan in a new Journal/daily/ folder",
        );
        assertEqual(await s.execute(`return document.querySelector('${overlay} [role=alert]')?.textContent ?? null`), null, "a write failure shown:");
        await startTheDay(s);
      } finally {
        await s.close();
      }
    },
  },
  {
    name: "the daily setup files the inbox, writes the day's plan keeping its own lines and marks a focus task done",
    async run(ctx) {
      const { s, notebook, today, yesterday } = await startOnNotebook(ctx, notebookFiles, { keepSetup: true });
      const daily = join(notebook, `Journal/daily/${today}.md`);
      const garden = join(notebook, "Projects/garden.md");
      try {
        // The first start of the day opens the setup by itself.
        await waitForPlan(s);
        const planned = await focusTexts(s);
        assert(planned.length > 0, "the plan shows no focus task");
        const planNote = (text) =>
          text.startsWith(`---\ntype: daily\nstatus: active\nupdated: ${today}\n---\n\n# Daily Plan — `) &&
          count(text, "\n## Focus\n") === 1 &&
          planned.every((task, i) => text.includes(`\n${i + 1}. ${task} — `)) &&
          count(text, "\n## Summary\n") === 1;
        await waitForFile(daily, (text) => planNote(text) && keepsOwnLines(text, today), "the plan in the day's note with the note's own lines");
        assert(!readText(daily).includes(`# ${today}\n`), "the note's old title stayed beside the plan's");

        // Yesterday's completed inbox task went into yesterday's note.
        await waitForFile(join(notebook, `Journal/daily/${yesterday}.md`), (t) => /## Done\n+- \[x\] Buy seeds ✅ \S+ \^t-seeds1\n/.test(t), "yesterday's note");
        await waitForFile(join(notebook, "Journal/inbox.md"), (t) => !t.includes("Buy seeds") && t.includes("- [ ] Call the plumber"), "the inbox");

        // A focus task marked done is checked off in its note and leaves the list.
        const first = planned[0];
        await s.execute(`[...document.querySelectorAll('${overlay} .ds-focus-row')].find((r) => r.dataset.task === arguments[0]).querySelector('.ds-check').click(); return true;`, [first]);
        if (["Water the ferns", "Repot the basil", "Fix the gate latch"].includes(first)) {
          const checked = new RegExp(`^- \\[x\\] ${escapeRegExp(first)}\\b.* ✅ ${today} \\^t-[a-z0-9]{6}$`, "m");
          await waitForFile(garden, (t) => checked.test(t), `"${first}" checked off in its note`);
        } else {
          await waitForFile(join(notebook, "Journal/inbox.md"), (t) => new RegExp(`^- \\[x\\] ${escapeRegExp(first)}\\b`, "m").test(t), `"${first}" checked off`);
        }
        await waitFor(async () => !(await focusTexts(s)).includes(first), { what: "the done task to leave the focus list" });
        await startTheDay(s);
        assertEqual(await s.execute("return localStorage.getItem('orbel-daily-setup-last')"), today, "the day the setup last ran:");

        // A second run the same day replaces the plan and still keeps the note's own lines.
        await clickWhen(s, "aside.sidebar button", { text: "Set up my day" });
        await waitForPlan(s);
        const replanned = await focusTexts(s);
        assert(!replanned.includes(first), `the done task is planned again: ${replanned.join(", ")}`);
        await waitForFile(
          daily,
          (text) => keepsOwnLines(text, today) && count(text, "\n## Focus\n") === 1 && !text.includes(`${first} — `) && replanned.every((task) => text.includes(`. ${task} — `)),
          "the second plan in the day's note",
        );
        await startTheDay(s);
      } finally {
        await s.close();
      }
    },
  },
];
