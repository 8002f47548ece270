// The surfaces that need many notes (search, the Journal list, the Mind view, a journal
// entry's free name, the Dream Cache, check-off and reopen by text, read_note by name, the
// turn's skills and hats) answer from the notebook snapshot: once it is warm they read only
// the notes that changed, and they answer what a plain read of every note gives.
process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dreamsFromNotes, listDreams, type StoredNote } from "../notebook/dreams";
import { scanNotes } from "../notebook/files";
import { notebookFs, setNotebookFs, type NotebookFs } from "../notebook/fs";
import { loadHats } from "../notebook/hats";
import { journalNotesUnder, listJournalNotes, sortJournalNotes } from "../notebook/journal";
import { saveJournalEntry } from "../notebook/journalEntries";
import { MemoryFs } from "../notebook/memoryFs";
import { readNotebookNote } from "../notebook/ranked";
import { loadSkills } from "../notebook/skills";
import { notebookSnapshot, resetNotebookSnapshot } from "../notebook/snapshot";
import { starterHats } from "../notebook/starterHats";
import { starterSkills } from "../notebook/starterSkills";
import { alreadyCheckedOffError, markTaskDoneAnywhere, reopenTaskAnywhere } from "../notebook/taskEdits";
import { generateNotebook, generatedMemoryFs } from "../notebook/testing/generatedNotebook";
import { loadMindNotes, toMindNote } from "./mind/mindNotes";
import { buildSearchDocs, clearSearchDocCache, loadSearchSources, searchNotebook, searchSources } from "./search/notebookSearch";

const root = "/n";
const today = "2026-03-10";
const locked = `${root}/Memory/locked.md`;
/** The notes read, but for the unreadable one, which every refresh tries again. */
const reads = () => fs.reads.filter((p) => p !== locked);
let fs: MemoryFs;
/** The calls that reach the file service, by name, as the bridge would carry them. */
const calls: string[] = [];

function counted(target: MemoryFs): NotebookFs {
  return new Proxy(target, {
    get(t, key) {
      const value: unknown = Reflect.get(t, key, t);
      if (typeof value !== "function") return value;
      return (...args: unknown[]) => {
        calls.push(String(key));
        return (value as (...a: unknown[]) => unknown).apply(t, args);
      };
    },
  });
}

const dream = (day: string, title: string, tags: string) =>
  `---\ntype: dream\nupdated: ${day}\ntags: [${tags}]\n---\n# ${title}\n\nI was somewhere else.\n`;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(`${today}T09:00:00Z`));
  fs = generatedMemoryFs(root, generateNotebook(60, today, 5));
  fs.addFile(`${root}/Journal/dreams/2026-03-01-deer.md`, dream("2026-03-01", "Deer in the house", "deer, house"));
  fs.addFile(`${root}/Journal/dreams/2026-03-05-flood.md`, dream("2026-03-05", "The flood", "water, house"));
  fs.addFile(`${root}/Projects/a/pets.md`, "# Pets\n\n- [ ] Feed the quokka\n- [x] Water the ferns\n");
  fs.addFile(`${root}/Projects/b/pets.md`, "# More pets\n\n- [ ] Feed the quokka\n");
  fs.addFile(`${root}/Journal/2026-03-10-quokka.md`, "# Quokka\n\nAlready here.\n");
  for (const { relativePath, content } of starterSkills(today)) fs.addFile(`${root}/${relativePath}`, content);
  for (const { relativePath, content } of starterHats(today)) fs.addFile(`${root}/${relativePath}`, content);
  fs.unreadable.add(locked);
  fs.addFile(locked, "# Locked\n\nsecret garden\n");
  setNotebookFs(counted(fs));
  resetNotebookSnapshot();
  clearSearchDocCache();
  await notebookSnapshot().refresh(root);
  fs.reads.length = 0;
  calls.length = 0;
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
  resetNotebookSnapshot();
});

/** Every readable note under the root, read one by one as a plain listing finds them. */
async function plainRead(): Promise<StoredNote[]> {
  const out: StoredNote[] = [];
  for (const f of await scanNotes(root)) {
    const text = await notebookFs()
      .readTextFile(f.path)
      .catch(() => null);
    if (text !== null) out.push({ path: f.path, content: text });
  }
  return out;
}

/** The answer and the reads of one call, and what a plain read of every note answers. */
async function measured<T>(run: () => Promise<T>, reference: (notes: StoredNote[]) => unknown) {
  fs.reads.length = 0;
  const answer = await run();
  const read = reads();
  const expected = reference(await plainRead());
  fs.reads.length = 0;
  return { answer, reads: read, expected };
}

let version = 1;
const surfaces: { name: string; run: () => Promise<unknown>; reference: (notes: StoredNote[]) => unknown }[] = [
  {
    name: "the search dialog's documents and hits",
    run: async () => searchSources(await loadSearchSources(root, version++), "garden plan"),
    reference: (notes) => searchNotebook(buildSearchDocs(root, notes), "garden plan"),
  },
  {
    name: "the Journal view's list",
    run: () => listJournalNotes(root),
    reference: (notes) => sortJournalNotes(journalNotesUnder(root, notes)),
  },
  {
    name: "the Mind view",
    run: () => loadMindNotes(root),
    reference: (notes) => notes.map((n) => toMindNote(root, n.path, n.content)).filter((n) => n !== null),
  },
  {
    name: "the Dream Cache",
    run: () => listDreams(root),
    reference: (notes) => dreamsFromNotes(root, notes),
  },
];

describe("surfaces over a warm snapshot", () => {
  it.each(surfaces)("$name reads nothing unchanged and answers as a plain read does", async ({ run, reference }) => {
    const warm = await measured(run, reference);
    expect(warm.reads).toEqual([]);
    expect(warm.answer).toEqual(warm.expected);
    expect(warm.answer).not.toEqual([]);

    // One note edited outside, one added, one removed: only the first two are read.
    fs.addFile(`${root}/Journal/2026-03-10-quokka.md`, "---\nupdated: 2026-03-09\n---\n# Garden plan redo\n\nThe garden plan, again.\n");
    fs.addFile(`${root}/Memory/new-dream.md`, dream("2026-03-08", "House again", "house"));
    await fs.remove(`${root}/Journal/dreams/2026-03-01-deer.md`);
    const changed = await measured(run, reference);
    expect(changed.reads.sort()).toEqual([`${root}/Journal/2026-03-10-quokka.md`, `${root}/Memory/new-dream.md`]);
    expect(changed.answer).toEqual(changed.expected);
  });

  it("saves a journal entry under the next free name without reading the notebook, and the surfaces take it in unread", async () => {
    const saved = await saveJournalEntry(root, { title: "Quokka", tags: [], body: "Saw one in the garden plan." }, new Date(`${today}T10:00:00`));
    expect(saved.rel).toBe("Journal/2026-03-10-quokka-2.md");
    expect(fs.text(saved.path)).toBe(saved.content);
    expect(reads()).toEqual([]);

    const list = await listJournalNotes(root);
    const hits = searchSources(await loadSearchSources(root, 99), "quokka");
    expect(reads()).toEqual([]);
    expect(list.map((n) => n.path)).toContain(saved.path);
    expect(hits.map((h) => h.doc.path)).toContain(saved.path);
  });

  it("checks off and reopens by text in the first note that holds the task, reading none", async () => {
    expect(await markTaskDoneAnywhere(root, "Feed the quokka")).toBe(`${root}/Projects/a/pets.md`);
    expect(fs.text(`${root}/Projects/a/pets.md`)).toMatch(/- \[x\] Feed the quokka/);
    expect(fs.text(`${root}/Projects/b/pets.md`)).toBe("# More pets\n\n- [ ] Feed the quokka\n");
    expect(await markTaskDoneAnywhere(root, "Feed the quokka")).toBe(`${root}/Projects/b/pets.md`);
    await expect(markTaskDoneAnywhere(root, "Feed the quokka")).rejects.toThrow(alreadyCheckedOffError);
    await expect(markTaskDoneAnywhere(root, "Tame a dragon")).rejects.toThrow('no open task matching "Tame a dragon" anywhere in the notebook');

    expect(await reopenTaskAnywhere(root, "Water the ferns")).toBe(`${root}/Projects/a/pets.md`);
    expect(fs.text(`${root}/Projects/a/pets.md`)).toMatch(/- \[ \] Water the ferns/);
    await expect(reopenTaskAnywhere(root, "Water the ferns")).rejects.toThrow('no completed task matching "Water the ferns"');
    expect(reads()).toEqual([]);
  });

  it("checks off a note changed on disk since the snapshot saw it in what the disk holds now", async () => {
    await markTaskDoneAnywhere(root, "Feed the quokka");
    fs.addFile(`${root}/Projects/b/pets.md`, "# More pets\n\n- [ ] Brush the wombat\n- [ ] Feed the quokka\n");
    expect(await markTaskDoneAnywhere(root, "Feed the quokka")).toBe(`${root}/Projects/b/pets.md`);
    expect(fs.text(`${root}/Projects/b/pets.md`)).toMatch(/^# More pets\n\n- \[ \] Brush the wombat\n- \[x\] Feed the quokka/);
  });

  it("finds read_note's bare names in the snapshot's listing, reading only the chosen note", async () => {
    const ops = { realpath: (p: string) => notebookFs().canonicalize(p), readTextFile: (p: string) => notebookFs().readTextFile(p) };
    const read = await readNotebookNote(root, "goals", ops);
    expect(read.displayPath).toBe("Profile/goals.md");
    expect(read.content).toBe(fs.text(`${root}/Profile/goals.md`));
    expect(reads()).toEqual([`${root}/Profile/goals.md`]);
    await expect(readNotebookNote(root, "pets.md", ops)).rejects.toThrow(
      '"pets.md" is ambiguous — 2 notes share that name: Projects/a/pets.md, Projects/b/pets.md.',
    );
    await expect(readNotebookNote(root, "nowhere", ops)).rejects.toThrow('no note named "nowhere.md" in the notebook');
    // One scan per call, no folder listing of its own.
    expect(calls.filter((c) => c === "readDir")).toEqual([]);
    expect(reads()).toEqual([`${root}/Profile/goals.md`]);
  });

  it("takes a turn's skills and hats from the snapshot, and an edited skill on the next turn", async () => {
    const skills = await loadSkills(root);
    const hats = await loadHats(root);
    expect(reads()).toEqual([]);
    expect(skills.length).toBe(starterSkills(today).length);
    expect(hats.length).toBe(starterHats(today).length);

    const first = starterSkills(today)[0];
    fs.addFile(`${root}/${first.relativePath}`, first.content.replace("status: active", "status: paused"));
    const next = await loadSkills(root);
    expect(reads()).toEqual([`${root}/${first.relativePath}`]);
    expect(next.map((s) => s.relativePath)).toEqual(skills.map((s) => s.relativePath).filter((p) => p !== first.relativePath));
  });
});
