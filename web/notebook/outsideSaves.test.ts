process.env.TZ = "UTC";
// Another editor saves a note while one of our writers edits it: every writer keeps what that
// save put there and makes its own change on top, or fails naming the note; none writes over it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { writeDailyPlanNote, type DailyPlanSource } from "./dailyPlan";
import { appendToNote, editNoteIn, writeNoteIfMissing } from "./files";
import { checkInFollowup } from "./followups";
import type { MemoryFs, MemoryFsCall } from "./memoryFs";
import { memoryRecordStore, setPlanRecordStore } from "./planRecord";
import { freshSnapshot } from "./snapshot";
import {
  applyTaskCategories,
  backfillTaskIds,
  captureInboxTask,
  markTaskDoneAnywhere,
  markTaskDoneAtPath,
  reconcileInbox,
  reopenTaskAtPath,
} from "./taskEdits";

import { freshMemoryNotebook, releaseMemoryNotebook } from "./testing/memoryNotebook";
const root = "/n";
const typed = "- [ ] typed in another editor ^t-other1";
let fs: MemoryFs;

beforeEach(() => {
  fs = freshMemoryNotebook(root, "2026-12-14T10:00:00Z");
});
afterEach(releaseMemoryNotebook);

/**
 * Plays the other editor: at the first `times` calls of `call` on `path`, it saves the note
 * (a temporary renamed over it) with one more line of its own.
 */
function saveAt(call: MemoryFsCall, path: string, times = 2): { saves: number } {
  const seen = { saves: 0 };
  fs.beforeCall = (c, p) => {
    if (c !== call || p !== path || seen.saves >= times) return;
    seen.saves++;
    const now = fs.text(path) ?? "";
    fs.saveByRename(path, `${now.trimEnd()}\n${typed.replace("other1", `other${seen.saves}`)}\n`);
  };
  return seen;
}

const plan = (): DailyPlanSource => ({
  date: "Monday, December 14",
  onYourPlate: "1 open task. Picked 1 to focus on.",
  classify: { items: [{ task: { text: "Water the plants", status: "open", source: "work", path: "/n/Projects/work.md", project: "", docType: "tracker", updated: "", score: 50 }, project: "general", bucket: "quick-win", minutes: 15, flags: [] }] },
  calendar: { todayLines: [] },
  doctor: { signals: [] },
});

const day = `${root}/Journal/daily/2026-12-14.md`;
const inbox = `${root}/Journal/inbox.md`;
const work = `${root}/Projects/work.md`;
const followup = `${root}/Journal/call-mum.md`;

type Case = [name: string, note: string, text: string, act: () => Promise<unknown>, made: RegExp, saves?: () => { saves: number }];

const cases: Case[] = [
  [
    "the plan write, while it reads its record",
    day,
    "---\ntype: daily\n---\n\n# My day\n",
    () => writeDailyPlanNote(root, plan(), "2026-12-14"),
    /# Daily Plan — Monday, December 14/,
    () => {
      // The other editor saves while the write looks up what it wrote last (its record).
      const inner = memoryRecordStore();
      const seen = { saves: 0 };
      setPlanRecordStore({
        read: async (key) => {
          if (seen.saves === 0) {
            seen.saves++;
            fs.saveByRename(day, `${fs.text(day)!.trimEnd()}\n${typed}\n`);
          }
          return inner.read(key);
        },
        write: inner.write,
      });
      return seen;
    },
  ],
  ["an append", work, "# Work\n\n- [ ] old\n", () => appendToNote(root, "Projects/work.md", "- [ ] appended"), /- \[ \] appended$/],
  ["an inbox capture", inbox, "# Inbox\n\n- [ ] old ^t-aaaaaa\n", () => captureInboxTask(root, "Buy milk"), /- \[ \] Buy milk \^t-/],
  ["a check-off by path", work, "# Work\n\n- [ ] Call the bank\n", () => markTaskDoneAtPath(work, "Call the bank"), /- \[x\] Call the bank/],
  ["a reopen by path", work, "# Work\n\n- [x] Call the bank ✅ 2026-12-13\n", () => reopenTaskAtPath(work, "Call the bank"), /- \[ \] Call the bank/],
  [
    "a check-off by text",
    work,
    "# Work\n\n- [ ] Call the bank\n",
    async () => {
      await freshSnapshot(root);
      await markTaskDoneAnywhere([root], "Call the bank");
    },
    /- \[x\] Call the bank/,
  ],
  [
    "categorising",
    work,
    "# Work\n\n- [ ] Call the bank ^t-bank01\n",
    async () => {
      await freshSnapshot(root);
      expect(await applyTaskCategories(root, [{ id: "t-bank01", category: "errands" }])).toBe(1);
    },
    /Call the bank #cat\/errands \^t-bank01/,
  ],
  [
    "the id backfill",
    work,
    "# Work\n\n- [ ] Call the bank\n",
    async () => {
      await freshSnapshot(root);
      expect(await backfillTaskIds(root)).toBe(1);
    },
    /- \[ \] Call the bank \^t-[a-z0-9]{6}/,
  ],
  [
    "a follow-up check-in",
    followup,
    "---\ntype: followup\ncadence: w\nlast-checked: 2026-12-01\n---\n\n# Call mum\n",
    () => checkInFollowup([root], "Journal/call-mum.md"),
    /last-checked: 2026-12-14/,
  ],
  [
    "the inbox reconcile, while it files into the daily note",
    inbox,
    "# Inbox\n\n- [x] Paid rent ✅ 2026-12-13 ^t-rent01\n- [ ] open one ^t-open01\n",
    () => reconcileInbox(root, "2026-12-14"),
    /^(?![\s\S]*Paid rent)[\s\S]*- \[ \] open one/,
    () => saveInbox(),
  ],
];

/** The reconcile's window: the inbox is saved by the other editor while the daily note is written. */
function saveInbox(): { saves: number } {
  const seen = { saves: 0 };
  fs.beforeCall = (c, p) => {
    if (c !== "write" || p !== `${root}/Journal/daily/2026-12-13.md` || seen.saves > 0) return;
    seen.saves++;
    fs.saveByRename(inbox, `${fs.text(inbox)!.trimEnd()}\n${typed}\n`);
  };
  return seen;
}

describe("a note another editor saves while a writer edits it", () => {
  it.each(cases)("%s keeps the other editor's line and makes its own change on top", async (_name, note, text, act, made, saves) => {
    fs.addFile(note, text);
    const seen = saves ? saves() : saveAt("write", note);
    await act();
    fs.beforeCall = null;
    const after = fs.text(note)!;
    expect(seen.saves).toBeGreaterThan(0);
    // Each save's own line is there: the last one's too, which came while the edit was made again.
    for (let n = 1; n <= seen.saves; n++) expect(after).toContain(`typed in another editor ^t-other${n}`);
    expect(after).toMatch(made);
  });

  it("a same-size edit on a FAT stick that kept the note's time is not written over by the backfill", async () => {
    // FAT keeps no change time of its own and an edit in place keeps the inode: with the time
    // kept (a restore, `touch -r`) the whole stat is what the snapshot saw.
    fs.timeTick = 2000;
    const note = `${root}/Projects/garden.md`;
    fs.addFile(note, "- [ ] water plants\n");
    vi.setSystemTime(new Date("2026-12-14T10:00:30Z"));
    await freshSnapshot(root);
    const seen = fs.statOf(note)!;
    fs.addFile(note, "- [ ] water garden\n");
    fs.setStamp(note, seen.mtime);
    expect(fs.statOf(note)).toEqual(seen);
    expect(await backfillTaskIds(root)).toBe(1);
    expect(fs.text(note)).toMatch(/^- \[ \] water garden \^t-[a-z0-9]{6}\n$/);
  });

  it("a new journal entry never replaces a note another program made at its name meanwhile", async () => {
    const entry = `${root}/Journal/2026-12-14.md`;
    fs.beforeCall = (c, p) => {
      if (c === "write" && p === entry && fs.text(entry) === undefined) fs.saveByRename(entry, "# Theirs\n");
    };
    expect(await writeNoteIfMissing(root, "Journal/2026-12-14.md", "# Ours\n")).toBe(false);
    expect(fs.text(entry)).toBe("# Theirs\n");
  });

  it("a note that changes at every write fails the edit with an error naming it, and keeps the last save", async () => {
    fs.addFile(work, "# Work\n");
    let n = 0;
    fs.beforeCall = (c, p) => {
      if (c === "write" && p === work) fs.saveByRename(work, `# Work\n\nsave ${++n}\n`);
    };
    await expect(editNoteIn(root, "Projects/work.md", (t) => `${t}more\n`)).rejects.toThrow(
      `Could not write ${work}: it kept changing on disk while it was edited.`,
    );
    expect(fs.text(work)).toBe(`# Work\n\nsave ${n}\n`);
    expect(n).toBe(5);
  });
});
