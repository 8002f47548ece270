process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { buildFallbackContext, loadTasks } from "./ranked";
import { freshSnapshot, resetNotebookSnapshot } from "./snapshot";
import { applyTaskCategories, backfillTaskIds, markTaskDoneAtPath } from "./taskEdits";

const home = "/home/user";
const root = `${home}/nb`;
const shared = `${home}/elsewhere/shared.md`;
const key = `${home}/.ssh/id_rsa`;
const sharedText = "# Shared with the family\n- [ ] Plan the zanzibar trip\n- [ ] Book the ferry ^t-ferry1\n";
const keyText = "-----BEGIN OPENSSH PRIVATE KEY-----\n- [ ] zanzibar\n";
let fs: MemoryFs;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-01-10T12:00:00Z"));
  fs = new MemoryFs({
    [shared]: sharedText,
    [key]: keyText,
    [`${root}/Projects/own.md`]: "# Own\n- [ ] Water the zanzibar palms\n",
  });
  fs.home = home;
  fs.symlink(`${root}/Journal/shared.md`, "../../elsewhere/shared.md");
  fs.symlink(`${root}/Journal/zanzibar-trip.md`, "../../.ssh/id_rsa");
  fs.symlink(`${root}/Journal/outside.md`, "/srv/notes/outside.md");
  fs.addFile("/srv/notes/outside.md", "- [ ] zanzibar outside home\n");
  setNotebookFs(fs);
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
  resetNotebookSnapshot();
});

describe("notes that are links", () => {
  it("a link to a file elsewhere in home is a note with its tasks; one into a hidden folder or out of home is none", async () => {
    const snapshot = await freshSnapshot(root);
    expect(snapshot.listed(root).map((n) => [n.path, n.target])).toEqual([
      [`${root}/Journal/shared.md`, shared],
      [`${root}/Projects/own.md`, undefined],
    ]);
    expect(snapshot.index.search("zanzibar").map((r) => r.entry.path).sort()).toEqual([`${root}/Journal/shared.md`, `${root}/Projects/own.md`]);
    expect((await loadTasks(root)).tasks.map((t) => t.text).sort()).toEqual(["Book the ferry", "Plan the zanzibar trip", "Water the zanzibar palms"]);
    const context = await buildFallbackContext(root);
    expect(context.text).toContain("Plan the zanzibar trip");
    expect(context.text).not.toContain("PRIVATE KEY");
  });

  it("the program's own writes pass over a note whose file lies outside the notebook; the user's check-off goes through", async () => {
    expect(await backfillTaskIds(root)).toBe(1);
    expect(await applyTaskCategories(root, [{ id: "t-ferry1", category: "travel" }])).toBe(0);
    expect(fs.text(shared)).toBe(sharedText);
    expect(fs.text(key)).toBe(keyText);
    expect(fs.writes).toEqual([`${root}/Projects/own.md`]);

    await markTaskDoneAtPath(`${root}/Journal/shared.md`, "Book the ferry", "t-ferry1");
    expect(fs.text(shared)).toBe(sharedText.replace("- [ ] Book the ferry ^t-ferry1", "- [x] Book the ferry ✅ 2026-01-10 ^t-ferry1"));
  });

  it("a link inside the notebook is written by the housekeeping as any note", async () => {
    fs.addFile(`${root}/Projects/real.md`, "- [ ] Sort the seeds\n");
    fs.symlink(`${root}/Journal/alias.md`, "../Projects/real.md");
    // The link and its file are one note: stamped once, with the note of its own.
    expect(await backfillTaskIds(root)).toBe(2);
    expect(fs.text(`${root}/Projects/real.md`)).toMatch(/^- \[ \] Sort the seeds \^t-[0-9a-z]{6}\n$/);
    expect(fs.text(shared)).toBe(sharedText);
  });
});
