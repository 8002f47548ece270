// Support tunings in the real program's Mind view: a saved tuning carried over, a new one
// saved, one given up removed from the notebook, and a save that cannot write.
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { assert, assertEqual, clickButton, fill, freePort, localDateKey, startOnboarded, waitFor } from "./webdriver.mjs";

const tuningNote = ({ style, label, body, created, updated }) =>
  [
    "---", "type: reference", "status: active", `updated: ${updated}`, "project: personal", "tags: [tuning, support]",
    "kind: tuning", "author: self", "editable_by: self", `style: ${style}`, `created: ${created}`, "---", "",
    `# How to support me — ${label}`, "", body, "",
  ].join("\n");

const modal = '[role="dialog"][aria-labelledby="tuning-title"]';

const cards = (s) =>
  s.execute("return [...document.querySelectorAll('[data-slot=\"today-panel\"] section[aria-label=\"Support\"] .mind-card')].map((c) => [c.querySelector('.mind-card-name').innerText, c.querySelector('.mind-card-preview').innerText])");

async function openTuning(s, link) {
  await clickButton(s, link, { within: '[data-slot="today-panel"] section[aria-label="Support"]' });
  await waitFor(() => s.execute(`return !!document.querySelector('${modal}')`), { what: "the Support tuning dialog" });
}

async function save(s) {
  await clickButton(s, "Save", { within: modal });
  await waitFor(() => s.execute(`return !document.querySelector('${modal}')`), { timeout: 15000, what: "the Support tuning dialog to close" });
}

export const tests = [
  {
    name: "a support tuning saved from the Mind view lands in Memory/, keeps an earlier tuning's date, one given up is removed, and a failed save stays open with its error",
    async run(ctx) {
      const memory = join(ctx.home, "Documents/Orbel/Memory");
      mkdirSync(memory, { recursive: true });
      const earlier = { style: "direct", label: "Direct & firm", body: "Tell me when I dodge.", created: "2024-01-02", updated: "2024-01-02" };
      writeFileSync(join(memory, "tuning-direct.md"), tuningNote(earlier));
      const { s } = await startOnboarded(ctx, { mode: "local", localEndpoint: `http://127.0.0.1:${await freePort()}`, model: "m" });
      try {
        await clickButton(s, "Mind", { within: "aside.sidebar nav" });
        await waitFor(async () => (await cards(s)).length === 1, { timeout: 15000, what: "the saved tuning in the Mind view" });
        assertEqual(await cards(s), [["Direct & firm", "Tell me when I dodge."]], "cards at start:");

        // Add a second style with its own wording; the others close at two.
        await openTuning(s, "re-tune ↗");
        assertEqual(
          await s.execute(`return document.querySelector('${modal} textarea[aria-label="Direct & firm wording"]')?.value`),
          "Tell me when I dodge.",
          "the saved wording in the dialog:",
        );
        await clickButton(s, "Focus guardian", { within: modal });
        await fill(s, `${modal} textarea[aria-label="Focus guardian wording"]`, "  Pick the one next step with me.  ");
        assertEqual(
          await s.execute(`return [...document.querySelectorAll('${modal} .onb-style-button')].filter((b) => !b.disabled).length`),
          2,
          "styles that can still be pressed:",
        );
        await save(s);
        const today = localDateKey();
        assertEqual(readFileSync(join(memory, "tuning-direct.md"), "utf8"), tuningNote({ ...earlier, updated: today }), "tuning-direct.md:");
        assertEqual(
          readFileSync(join(memory, "tuning-focus.md"), "utf8"),
          tuningNote({ style: "focus", label: "Focus guardian", body: "Pick the one next step with me.", created: today, updated: today }),
          "tuning-focus.md:",
        );
        assertEqual(await cards(s), [["Direct & firm", "Tell me when I dodge."], ["Focus guardian", "Pick the one next step with me."]], "cards after saving:");

        // Give up the first style: its note goes, the other stays as it was.
        await openTuning(s, "re-tune ↗");
        await clickButton(s, "Direct & firm", { within: modal });
        await save(s);
        await waitFor(() => !existsSync(join(memory, "tuning-direct.md")), { what: "tuning-direct.md to be removed" });
        assertEqual(readdirSync(memory).filter((f) => f.startsWith("tuning-")), ["tuning-focus.md"], "tuning notes left:");
        assertEqual(
          readFileSync(join(memory, "tuning-focus.md"), "utf8"),
          tuningNote({ style: "focus", label: "Focus guardian", body: "Pick the one next step with me.", created: today, updated: today }),
          "tuning-focus.md after the removal:",
        );
        assertEqual(await cards(s), [["Focus guardian", "Pick the one next step with me."]], "cards after the removal:");

        // A save that cannot write keeps the dialog open with the error. (A folder in the note's
        // place stops the write even for root.)
        const focusNote = join(memory, "tuning-focus.md");
        const focusText = readFileSync(focusNote, "utf8");
        await openTuning(s, "re-tune ↗");
        rmSync(focusNote);
        mkdirSync(focusNote);
        try {
          await fill(s, `${modal} textarea[aria-label="Focus guardian wording"]`, "Something else.");
          await clickButton(s, "Save", { within: modal });
          const alert = await waitFor(() => s.execute(`return document.querySelector('${modal} [role="alert"]')?.innerText ?? ''`), {
            timeout: 15000,
            what: "the save's error",
          });
          assert(alert.startsWith("Couldn't save your support tuning: "), `the error reads "${alert}"`);
          assertEqual(await s.execute(`return document.querySelector('${modal} .mind-modal-save').innerText`), "Save", "the Save button after the failure:");
          assert(statSync(focusNote).isDirectory(), "the failed save replaced what stood in the note's place");
        } finally {
          rmSync(focusNote, { recursive: true, force: true });
          writeFileSync(focusNote, focusText);
        }
      } finally {
        await s.close();
      }
    },
  },
];
