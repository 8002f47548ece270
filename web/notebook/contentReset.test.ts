import { afterEach, describe, expect, it } from "vitest";
import {
  abbreviateHomePath,
  backupFolderFor,
  backupStamp,
  resetDisposition,
  resetNotebookContent,
  type ResetResult,
} from "./contentReset";
import { appendToNote } from "./files";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";

const root = "/home/user/Orbelin";
const now = new Date(2026, 0, 2, 3, 4, 5);
const backup = "/home/user/Orbelin-backups/backup-2026-01-02-030405";

function notebook(extra: Record<string, string> = {}): MemoryFs {
  const fs = new MemoryFs({
    [`${root}/Journal/daily/2026-01-01.md`]: "# Jan 1\n",
    [`${root}/Journal/inbox.md`]: "- [ ] call\n",
    [`${root}/Projects/garden.md`]: "# Garden\n",
    [`${root}/Sources/calendar.md`]: "# Calendar\n",
    [`${root}/Profile/about.md`]: "# Me\n",
    [`${root}/Memory/notes.md`]: "likes tea\n",
    [`${root}/Skills/weekly-review.md`]: "# Review\n",
    [`${root}/Rituals/morning.md`]: "# Morning\n",
    [`${root}/Hats/coach.md`]: "# Coach\n",
    [`${root}/README.md`]: "top\n",
    ...extra,
  });
  fs.addDir(`${root}/Projects/empty/inner`);
  setNotebookFs(fs);
  return fs;
}

afterEach(() => setNotebookFs(null));

describe("resetNotebookContent", () => {
  it.each([root, `${root}/`, "/home//user///Orbelin//"])("backs up, then empties the cleared folders only (%s)", async (given) => {
    const fs = notebook();
    const result = await resetNotebookContent(given, now);
    expect(result).toEqual({ backupPath: backup, clearedDirs: ["Journal", "Projects", "Sources"], backedUpFiles: 4 });
    expect(fs.text(`${backup}/Journal/daily/2026-01-01.md`)).toBe("# Jan 1\n");
    expect(fs.text(`${backup}/Journal/inbox.md`)).toBe("- [ ] call\n");
    expect(fs.text(`${backup}/Projects/garden.md`)).toBe("# Garden\n");
    expect(fs.text(`${backup}/Sources/calendar.md`)).toBe("# Calendar\n");
    // Empty sub-folders are removed, not copied.
    expect(fs.isDir(`${backup}/Projects/empty`)).toBe(false);
    for (const name of ["Journal", "Projects", "Sources"]) {
      expect(fs.isDir(`${root}/${name}`)).toBe(true);
      expect(await fs.readDir(`${root}/${name}`)).toEqual([]);
    }
    const kept = fs.filePaths().filter((p) => p.startsWith(`${root}/`));
    expect(kept.sort()).toEqual(
      ["Hats/coach.md", "Memory/notes.md", "Profile/about.md", "README.md", "Rituals/morning.md", "Skills/weekly-review.md"].map(
        (p) => `${root}/${p}`,
      ),
    );
  });

  it("never follows links: linked files and folders are not copied, and only the links are removed", async () => {
    const fs = new MemoryFs({
      [`${root}/Journal/daily/2026-01-01.md`]: "# Jan 1\n",
      [`${root}/Journal/inbox.md`]: "- [ ] call\n",
      [`${root}/Projects/garden.md`]: "# Garden\n",
      "/home/user/outside/secret.md": "secret\n",
      "/home/user/elsewhere/plan.md": "plan\n",
    });
    fs.symlink(`${root}/Journal/secret.md`, "/home/user/outside/secret.md");
    fs.symlink(`${root}/Journal/outside`, "/home/user/outside");
    fs.symlink(`${root}/Sources`, "/home/user/elsewhere");
    setNotebookFs(fs);
    const result = await resetNotebookContent(root, now);
    expect(result.clearedDirs).toEqual(["Journal", "Projects"]);
    expect(result.backedUpFiles).toBe(3);
    expect(fs.filePaths().filter((p) => p.startsWith(`${backup}/`)).sort()).toEqual(
      [`${backup}/Journal/daily/2026-01-01.md`, `${backup}/Journal/inbox.md`, `${backup}/Projects/garden.md`],
    );
    expect(fs.text("/home/user/outside/secret.md")).toBe("secret\n");
    expect(fs.text("/home/user/elsewhere/plan.md")).toBe("plan\n");
    expect(await fs.readDir(`${root}/Journal`)).toEqual([]);
    // The linked Sources folder is left as it is.
    expect((await fs.readDir(root)).find((e) => e.name === "Sources")?.isSymlink).toBe(true);
  });

  it.each([
    ["", "No notebook home is configured — nothing to reset."],
    ["/", "No notebook home is configured — nothing to reset."],
    ["/home/user/Missing", "The notebook home folder does not exist."],
  ])("refuses %j", async (given, message) => {
    const fs = notebook();
    const before = fs.filePaths().length;
    await expect(resetNotebookContent(given, now)).rejects.toThrow(message);
    expect(fs.filePaths().length).toBe(before);
  });

  it("a folder path with a '..' segment backs up nothing and deletes nothing", async () => {
    const fs = notebook();
    fs.addDir("/home/user/x");
    const before = fs.filePaths().length;
    await expect(resetNotebookContent("/home/user/x/../Orbelin", now)).rejects.toThrow(
      "Refusing to delete unexpected path: /home/user/x/../Orbelin/Journal/",
    );
    expect(fs.filePaths().length).toBe(before);
  });

  it("a failing copy ends the reset before anything is deleted", async () => {
    const fs = notebook();
    fs.unwritable.add(`${backup}/Projects/garden.md`);
    await expect(resetNotebookContent(root, now)).rejects.toThrow(`Could not write ${backup}/Projects/garden.md: Permission denied.`);
    expect(fs.text(`${root}/Journal/inbox.md`)).toBe("- [ ] call\n");
    expect(fs.text(`${root}/Sources/calendar.md`)).toBe("# Calendar\n");
  });

  it.each([
    ["the move into the backup fails", "busy", null],
    ["the backup is on another file system and the removal after the copy fails", "Could not rename x: Invalid cross-device link.", "busy"],
  ])("a failing removal ends the reset; what was removed stays removed: %s", async (_name, renameError, removeError) => {
    const fs = notebook();
    const remove = fs.remove.bind(fs);
    const rename = fs.rename.bind(fs);
    fs.rename = async (from, to) => {
      if (from.endsWith("/Projects/garden.md")) throw new Error(renameError);
      return rename(from, to);
    };
    fs.remove = async (path) => {
      if (removeError && path.endsWith("/Projects/garden.md")) throw new Error(removeError);
      return remove(path);
    };
    await expect(resetNotebookContent(root, now)).rejects.toThrow("busy");
    expect(await fs.readDir(`${root}/Journal`)).toEqual([]);
    expect(fs.text(`${root}/Projects/garden.md`)).toBe("# Garden\n");
    expect(fs.text(`${backup}/Sources/calendar.md`)).toBe("# Calendar\n");
  });

  it.each([false, true])("a note another program saves after its copy was made leaves with that save in the backup (other file system: %s)", async (crossDevice) => {
    const fs = notebook();
    const note = `${root}/Journal/inbox.md`;
    const save = () => fs.saveByRename(note, "- [ ] call\n- [ ] typed just now\n");
    // The other program saves as the note is about to leave, long after its copy was made.
    if (crossDevice) {
      fs.rename = async (from) => {
        if (from === note) save();
        throw new Error(`Could not rename ${from}: Invalid cross-device link.`);
      };
    } else {
      fs.beforeCall = (call, path) => {
        if (call === "rename" && path === note) save();
      };
    }
    expect((await resetNotebookContent(root, now)).backedUpFiles).toBe(4);
    expect(fs.text(note)).toBeUndefined();
    expect(fs.text(`${backup}/Journal/inbox.md`)).toBe("- [ ] call\n- [ ] typed just now\n");
  });

  it("missing or empty cleared folders: count 0, no backup folder, only existing folders named", async () => {
    const fs = new MemoryFs({ [`${root}/Profile/about.md`]: "# Me\n" });
    fs.addDir(`${root}/Journal`);
    setNotebookFs(fs);
    expect(await resetNotebookContent(root, now)).toEqual({ backupPath: backup, clearedDirs: ["Journal"], backedUpFiles: 0 });
    expect(fs.isDir("/home/user/Orbelin-backups")).toBe(false);

    fs.remove(`${root}/Journal`);
    expect((await resetNotebookContent(root, now)).clearedDirs).toEqual([]);
  });
});

describe("resetNotebookContent under trouble", () => {
  const allCleared = { backupPath: backup, clearedDirs: ["Journal", "Projects", "Sources"], backedUpFiles: 4 };
  const untouched = (fs: MemoryFs) => {
    expect(fs.text(`${root}/Journal/inbox.md`)).toBe("- [ ] call\n");
    expect(fs.text(`${root}/Sources/calendar.md`)).toBe("# Calendar\n");
  };

  it.each<[string, (fs: MemoryFs) => Promise<unknown> | void, ResetResult | string, (fs: MemoryFs) => void]>([
    [
      "the notebook folder cannot be listed: each cleared folder is tested itself",
      (fs) => void fs.unreadable.add(root),
      allCleared,
      (fs) => expect(fs.text(`${backup}/Journal/inbox.md`)).toBe("- [ ] call\n"),
    ],
    [
      "a cleared folder cannot be listed: the listing's error, nothing deleted",
      (fs) => void fs.unreadable.add(`${root}/Projects`),
      `Could not read the folder ${root}/Projects: Permission denied.`,
      untouched,
    ],
    [
      "a folder below a cleared one cannot be listed: the listing's error, nothing deleted",
      (fs) => void fs.unreadable.add(`${root}/Journal/daily`),
      `Could not read the folder ${root}/Journal/daily: Permission denied.`,
      untouched,
    ],
    [
      "a cleared folder is a link: skipped, and named as skipped",
      (fs) => {
        fs.remove(`${root}/Sources`);
        fs.addFile("/home/user/feeds/news.md", "# News\n");
        fs.symlink(`${root}/Sources`, "/home/user/feeds");
      },
      { backupPath: backup, clearedDirs: ["Journal", "Projects"], backedUpFiles: 3, skippedDirs: ["Sources"] },
      (fs) => expect(fs.text(`${root}/Sources/news.md`)).toBe("# News\n"),
    ],
    [
      "a write to a cleared note is in flight: it lands first, is backed up, and does not come back",
      (fs) => {
        let release = () => {};
        const gate = new Promise<void>((resolve) => (release = resolve));
        let reached = () => {};
        const atGate = new Promise<void>((resolve) => (reached = resolve));
        fs.delay = async (op, path) => {
          if (op === "write" && path === `${root}/Journal/inbox.md`) {
            reached();
            await gate;
          }
        };
        const write = appendToNote(root, "Journal/inbox.md", "- [ ] new");
        // The reset starts while the write waits; the write goes on only after it began.
        return atGate.then(() => {
          setTimeout(release, 0);
          return write;
        });
      },
      allCleared,
      (fs) => {
        expect(fs.text(`${root}/Journal/inbox.md`)).toBeUndefined();
        expect(fs.text(`${backup}/Journal/inbox.md`)).toBe("- [ ] call\n- [ ] new");
      },
    ],
  ])("%s", async (_name, arrange, expected, check) => {
    const fs = notebook();
    const before = arrange(fs);
    const outcome = resetNotebookContent(root, now);
    await before;
    if (typeof expected === "string") await expect(outcome).rejects.toThrow(expected);
    else expect(await outcome).toEqual(expected);
    check(fs);
  });
});

describe("reset helpers", () => {
  it.each([
    ["/home/user/Orbelin", "/home/user/Orbelin-backups/backup-2026-01-02-030405"],
    ["/home/user/Orbelin//", "/home/user/Orbelin-backups/backup-2026-01-02-030405"],
    ["/Orbelin", "/Orbelin/Orbelin-backups/backup-2026-01-02-030405"],
    ["Orbelin", "Orbelin/Orbelin-backups/backup-2026-01-02-030405"],
  ])("backupFolderFor(%j)", (folder, expected) => {
    expect(backupFolderFor(folder, now)).toBe(expected);
  });

  it("backupStamp pads every field", () => {
    expect(backupStamp(new Date(987, 11, 31, 23, 59, 9))).toBe("0987-12-31-235909");
  });

  it.each([
    ["/n", "/n/Journal/a.md", "clear"],
    ["/n/", "/n//Sources", "clear"],
    ["/n", "/n/journal/a.md", "keep"],
    ["/n", "/n/Hats/a.md", "keep"],
    ["/n", "/n", "outside"],
    ["/n", "/nJournal/a.md", "outside"],
    ["/n", "/other/Journal/a.md", "outside"],
    ["/n", "/n/Journal/../../etc", "outside"],
    ["/", "/Journal/a.md", "outside"],
    ["", "/n/Journal", "outside"],
  ])("resetDisposition(%j, %j) is %s", (folder, path, expected) => {
    expect(resetDisposition(folder, path)).toBe(expected);
  });

  it.each([
    ["/Users/ann/Orbelin-backups/b", "", "~/Orbelin-backups/b"],
    ["/home/ann/Orbelin-backups/b", "", "~/Orbelin-backups/b"],
    ["/data/me/Orbelin-backups/b", "/data/me", "~/Orbelin-backups/b"],
    ["C:\\Users\\ann\\b", "", "C:\\Users\\ann\\b"],
    ["/Usersx/ann/b", "", "/Usersx/ann/b"],
  ])("abbreviateHomePath(%j)", (path, home, expected) => {
    expect(abbreviateHomePath(path, home)).toBe(expected);
  });
});
