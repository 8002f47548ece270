process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../settings/settings";
import { gatherDailySetupInputs } from "./dailySetup";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { buildFallbackContext, loadTasks } from "./ranked";
import { freshSnapshot, resetNotebookSnapshot } from "./snapshot";

const home = "/home/user";
const root = `${home}/nb`;
let fs: MemoryFs;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-01-10T12:00:00Z"));
  fs = new MemoryFs({
    [`${root}/Projects/move.md`]: "---\ntype: plan\nupdated: 2026-01-10\n---\n# Move\n- [ ] Book the van\n",
    [`${root}/Journal/trip.md`]: "# Trip to Zanzibar\n- [ ] Renew the passport\n",
  });
  fs.home = home;
  setNotebookFs(fs);
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
  resetNotebookSnapshot();
});

const taskTexts = async () => (await loadTasks(root)).tasks.map((t) => t.text).sort();

describe("a root the scan cannot read", () => {
  it("keeps its notes for every reader, reports the failure, and takes up the disk's notes again once it reads", async () => {
    expect(await taskTexts()).toEqual(["Book the van", "Renew the passport"]);
    fs.unreadable.add(root);
    const failure = `${root}: Could not read the folder ${root}: Permission denied.`;

    const { tasks, errors } = await loadTasks(root);
    expect(tasks.map((t) => t.text).sort()).toEqual(["Book the van", "Renew the passport"]);
    expect(errors).toEqual([failure]);
    expect((await freshSnapshot(root)).index.search("zanzibar").map((r) => r.entry.path)).toEqual([`${root}/Journal/trip.md`]);
    expect((await buildFallbackContext(root)).text).toContain("Book the van");
    const inputs = await gatherDailySetupInputs({ ...defaultSettings, orbelHome: root });
    expect(inputs.tasks.map((t) => t.text).sort()).toEqual(["Book the van", "Renew the passport"]);

    // Changed on disk while it could not be read: taken up at the next scan that reads it.
    fs.addFile(`${root}/Journal/trip.md`, "# Trip to Zanzibar\n- [ ] Pack the sun hat\n");
    fs.unreadable.delete(root);
    expect(await taskTexts()).toEqual(["Book the van", "Pack the sun hat"]);
    expect((await loadTasks(root)).errors).toEqual([]);
  });

  it("costs a folder below it only that folder's notes", async () => {
    fs.unreadable.add(`${root}/Journal`);
    const { tasks, errors } = await loadTasks(root);
    expect(tasks.map((t) => t.text)).toEqual(["Book the van"]);
    expect(errors).toEqual([`${root}/Journal: Could not read the folder ${root}/Journal: Permission denied.`]);
  });
});
