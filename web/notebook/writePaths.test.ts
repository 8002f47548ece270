// Every write path of the notebook that makes folders, against a folder that can't be made:
// the write fails with the file service's own text and nothing is written anywhere.
import { afterEach, describe, expect, it } from "vitest";
import { resetNotebookContent } from "./contentReset";
import { writeDailyPlanNote } from "./dailyPlan";
import { appendToNote, writeNote, writeNoteIfMissing } from "./files";
import { setNotebookFs, type NotebookExpect } from "./fs";
import { moveNote, storeNewNote } from "./journal";
import { MemoryFs } from "./memoryFs";
import { captureInboxTask, reconcileInbox } from "./taskEdits";

const root = "/home/user/Notes";

/**
 * A file service that, like the desktop one once did, acts on the same name in the deepest
 * folder that exists when a folder on the way is missing. A caller that goes on writing
 * after a failed folder creation puts the note in the wrong place, which the test sees.
 */
class MisplacingFs extends MemoryFs {
  private nearest(path: string): string {
    const name = path.slice(path.lastIndexOf("/") + 1);
    let dir = path.slice(0, path.lastIndexOf("/"));
    while (dir !== "" && !this.isDir(dir)) dir = dir.slice(0, dir.lastIndexOf("/"));
    return `${dir}/${name}`;
  }

  override async writeTextFile(path: string, text: string, expect?: NotebookExpect) {
    return super.writeTextFile(this.nearest(path), text, expect);
  }

  override async copyFile(from: string, to: string): Promise<void> {
    return super.copyFile(from, this.nearest(to));
  }

  override async rename(from: string, to: string, expect?: NotebookExpect): Promise<void> {
    return super.rename(from, this.nearest(to), expect);
  }

  override async exists(path: string): Promise<boolean> {
    return super.exists(this.nearest(path));
  }
}

function contents(fs: MemoryFs): Record<string, string | undefined> {
  return Object.fromEntries(fs.filePaths().map((p) => [p, fs.text(p)]));
}

const plan = {
  date: "Wednesday, December 16",
  onYourPlate: "1 open task. Picked 1 to focus on.",
  classify: { items: [] },
  calendar: { todayLines: [] },
  doctor: { signals: [] },
};

afterEach(() => setNotebookFs(null));

describe("a folder that can't be made", () => {
  // `blocker` is a file standing where the write needs a folder.
  const cases: { name: string; blocker: string; files?: Record<string, string>; run: () => Promise<unknown> }[] = [
    { name: "a note write", blocker: "Journal/daily", run: () => writeNote(root, "Journal/daily/2026-12-16.md", "x") },
    { name: "an append", blocker: "Journal/daily", run: () => appendToNote(root, "Journal/daily/2026-12-16.md", "x") },
    { name: "a memory write", blocker: "Memory", run: () => writeNote(root, "Memory/work.md", "- stress") },
    { name: "a memory append", blocker: "Memory", run: () => appendToNote(root, "Memory/work.md", "- stress") },
    { name: "the daily plan", blocker: "Journal/daily", run: () => writeDailyPlanNote(root, plan, "2026-12-16") },
    { name: "a journal save", blocker: "Journal/2026", run: () => storeNewNote(root, "Journal/2026/12-16.md", "# Entry\n") },
    { name: "a starter note", blocker: "Skills", run: () => writeNoteIfMissing(root, "Skills/tour.md", "---\ntype: skill\n---\n") },
    {
      name: "a move into a new folder",
      blocker: "Journal/old",
      files: { "Journal/a.md": "# A\n" },
      run: () => moveNote(root, `${root}/Journal/a.md`, "Journal/old/b.md"),
    },
    { name: "an inbox capture", blocker: "Journal", run: () => captureInboxTask(root, "Call the bank") },
    {
      name: "the inbox filing",
      blocker: "Journal/daily",
      files: { "Journal/inbox.md": "# Inbox\n- [x] Call the bank ✅ 2026-12-14 ^t-aaaaaa\n" },
      run: () => reconcileInbox(root, "2026-12-16"),
    },
  ];

  it.each(cases)("fails $name with the service's text and writes nothing", async ({ blocker, files, run }) => {
    const fs = new MisplacingFs({ [`${root}/${blocker}`]: "a file, not a folder\n", [`${root}/keep.md`]: "keep\n" });
    for (const [path, text] of Object.entries(files ?? {})) fs.addFile(`${root}/${path}`, text);
    setNotebookFs(fs);
    const before = contents(fs);
    const folders = fs.dirPaths().length;
    await expect(run()).rejects.toThrow(`Could not create the folder ${root}/${blocker}`);
    expect(contents(fs)).toEqual(before);
    expect(fs.dirPaths()).toHaveLength(folders);
  });

  it("fails a content reset whose backup folder can't be made, before anything is cleared", async () => {
    const now = new Date(2026, 11, 16, 9, 0, 0);
    const fs = new MisplacingFs({ [`${root}/Journal/a.md`]: "# A\n", "/home/user/Orbelin-backups": "a file\n" });
    setNotebookFs(fs);
    const before = contents(fs);
    await expect(resetNotebookContent(root, now)).rejects.toThrow(/^Could not create the folder \/home\/user\/Orbelin-backups\/.*: Not a directory\.$/);
    expect(contents(fs)).toEqual(before);
  });
});
