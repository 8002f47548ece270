process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadDailyPlan } from "./dailyPlan";
import { gatherDailySetupInputs } from "./dailySetup";
import { writeNote } from "./files";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { NotebookIndex } from "./notebookIndex";
import { loadRankedNotes, loadTasks } from "./ranked";
import { pageTurn, setTurnHost } from "./slices";
import { freshSnapshot, freshTexts, NotebookSnapshot, notebookSnapshot } from "./snapshot";
import { applyTaskCategories, backfillTaskIds } from "./taskEdits";
import { generateNotebook, generatedMemoryFs } from "./testing/generatedNotebook";

let fs: MemoryFs;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-03-10T09:00:00Z"));
  fs = generatedMemoryFs("/n", generateNotebook(40, "2026-03-10", 3));
  setNotebookFs(fs);
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
});

const searchPaths = (index: NotebookIndex, q: string) => index.search(q, 50).map((r) => r.entry.path);

describe("refresh", () => {
  it("reads every note once, then only what changed, and keeps the index in step", async () => {
    const snapshot = new NotebookSnapshot();
    const first = await snapshot.refresh("/n");
    expect(new Set(fs.reads).size).toBe(fs.reads.length);
    expect(first?.added.length).toBe(snapshot.notes.length);
    expect(fs.reads.length).toBe(snapshot.notes.length);

    fs.reads.length = 0;
    expect(await snapshot.refresh("/n")).toEqual({ added: [], changed: [], removed: [] });
    expect(fs.reads).toEqual([]);

    fs.reads.length = 0;
    fs.addFile("/n/Projects/note-9.md", "# Quokka census\n");
    fs.addFile("/n/Memory/fresh.md", "wombat burrow\n");
    await fs.remove("/n/Journal/note-0.md");
    const changes = await snapshot.refresh("/n");
    expect(changes).toEqual({ added: ["/n/Memory/fresh.md"], changed: ["/n/Projects/note-9.md"], removed: ["/n/Journal/note-0.md"] });
    expect(fs.reads.sort()).toEqual(["/n/Memory/fresh.md", "/n/Projects/note-9.md"]);
    expect(searchPaths(snapshot.index, "quokka")).toEqual(["/n/Projects/note-9.md"]);
    expect(searchPaths(snapshot.index, "wombat")).toEqual(["/n/Memory/fresh.md"]);
    expect(snapshot.index.entries.has("/n/Journal/note-0.md")).toBe(false);

    const rebuilt = new NotebookIndex();
    rebuilt.update(snapshot.notes, null);
    expect(snapshot.index.assembleContextForQuery("garden plan")).toEqual(rebuilt.assembleContextForQuery("garden plan"));
  });

  it("takes in the notes we write without reading them, and reads one again once it changes after", async () => {
    const snapshot = notebookSnapshot();
    await snapshot.refresh("/n");
    fs.reads.length = 0;
    await writeNote("/n", "Projects/note-1.md", "# Quokka census\n\nSeven quokkas by the pier.\n");
    await writeNote("/n", "Memory/fresh.md", "wombat burrow\n");
    // The writes read what they replace; nothing reads them back.
    fs.reads.length = 0;
    // The index follows at once, before any refresh.
    expect(searchPaths(snapshot.index, "quokkas")).toEqual(["/n/Projects/note-1.md"]);
    expect(searchPaths(snapshot.index, "wombat")).toEqual(["/n/Memory/fresh.md"]);
    expect(await snapshot.refresh("/n")).toEqual({ added: [], changed: [], removed: [] });
    expect(fs.reads).toEqual([]);

    // A change by someone else after our write is noticed by its stat.
    fs.addFile("/n/Projects/note-1.md", "# Quokka census\n\nEight quokkas now.\n");
    expect(await snapshot.refresh("/n")).toEqual({ added: [], changed: ["/n/Projects/note-1.md"], removed: [] });
    expect(fs.reads).toEqual(["/n/Projects/note-1.md"]);
    expect(snapshot.index.search("quokkas")[0].snippet).toContain("eight quokkas");

    const rebuilt = new NotebookIndex();
    rebuilt.update(snapshot.notes, null);
    expect(snapshot.index.assembleContextForQuery("wombat quokkas")).toEqual(rebuilt.assembleContextForQuery("wombat quokkas"));
  });

  it("reads again a note we wrote on a service that does not tell the new stat", async () => {
    setNotebookFs(Object.assign(Object.create(fs) as MemoryFs, { writeTextFile: async (p: string, t: string) => void (await fs.writeTextFile(p, t)) }));
    const snapshot = notebookSnapshot();
    await snapshot.refresh("/n");
    const stamp = fs.stampOf("/n/Projects/note-1.md")!;
    const after = fs.text("/n/Projects/note-1.md")!.replace(/[a-z]/, "q");
    await writeNote("/n", "Projects/note-1.md", after);
    fs.setStamp("/n/Projects/note-1.md", stamp);
    fs.reads.length = 0;
    await snapshot.refresh("/n");
    expect(fs.reads).toEqual(["/n/Projects/note-1.md"]);
    expect(snapshot.note("/n/Projects/note-1.md")?.text).toBe(after);
    fs.reads.length = 0;
    await snapshot.refresh("/n");
    expect(fs.reads).toEqual([]);
  });

  it("keeps our write when a refresh that started before it ends after it", async () => {
    const snapshot = notebookSnapshot();
    await snapshot.refresh("/n");
    fs.addFile("/n/Journal/note-2.md", "outside state of the ibis note\n");
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    fs.delay = async (op, path) => {
      if (op === "read" && path === "/n/Journal/note-2.md") {
        fs.delay = null;
        await held;
      }
    };
    const older = snapshot.refresh("/n");
    await vi.waitFor(() => expect(fs.delay).toBeNull(), { timeout: 10_000 });
    await writeNote("/n", "Journal/note-2.md", "our state of the ibis note\n");
    await writeNote("/n", "Journal/new-one.md", "a heron note\n");
    release();
    await older;
    expect(snapshot.note("/n/Journal/note-2.md")?.text).toBe("our state of the ibis note\n");
    expect(snapshot.note("/n/Journal/new-one.md")?.text).toBe("a heron note\n");
    expect(snapshot.index.search("ibis")[0].snippet).toContain("our state");
    expect(searchPaths(snapshot.index, "heron")).toEqual(["/n/Journal/new-one.md"]);
    fs.reads.length = 0;
    await snapshot.refresh("/n");
    expect(fs.reads).toEqual([]);
  });

  it("reads no note we wrote after a refresh listed it: the refresh keeps our write", async () => {
    const snapshot = notebookSnapshot();
    await snapshot.refresh("/n");
    const path = snapshot.notes.find((n) => /^\/n\/Journal\/[^/]+\.md$/.test(n.path))!.path;
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    // The refresh has listed Journal/ (the note's stat before our write) and waits on a later folder.
    fs.delay = async (op, p) => {
      if (op === "list" && p === "/n/Projects") {
        fs.delay = null;
        await held;
      }
    };
    const older = snapshot.refresh("/n");
    await vi.waitFor(() => expect(fs.delay).toBeNull(), { timeout: 10_000 });
    await writeNote("/n", path.slice("/n/".length), "our state of the ibis note\n");
    fs.reads.length = 0;
    release();
    await older;
    expect(fs.reads).toEqual([]);
    expect(snapshot.note(path)?.text).toBe("our state of the ibis note\n");
    expect(snapshot.index.search("ibis")[0].snippet).toContain("our state");
    await snapshot.refresh("/n");
    expect(fs.reads).toEqual([]);
  });

  it("keeps the newer snapshot and index when an older refresh ends last", async () => {
    const snapshot = new NotebookSnapshot();
    await snapshot.refresh("/n");
    fs.addFile("/n/Journal/daily/today.md", "- [ ] old state of the kiwi task\n");
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    fs.delay = async (op, path) => {
      if (op === "read" && path.endsWith("today.md")) {
        fs.delay = null;
        await held;
      }
    };
    const older = snapshot.refresh("/n");
    await vi.waitFor(() => expect(fs.delay).toBeNull(), { timeout: 10_000 });
    fs.addFile("/n/Journal/daily/today.md", "- [x] new state of the kiwi task, done\n");
    const newer = await snapshot.refresh("/n");
    expect(newer?.added).toEqual(["/n/Journal/daily/today.md"]);
    release();
    expect(await older).toBeNull();
    expect(snapshot.note("/n/Journal/daily/today.md")?.text).toContain("new state");
    expect(snapshot.index.search("kiwi")[0].snippet).toContain("[x] new state");
  });

  it("keeps an older refresh's answer for a root that a newer refresh of another root did not cover", async () => {
    const snapshot = new NotebookSnapshot();
    fs.addFile("/ext/beta.md", "beta old heron\n");
    await snapshot.refresh(["/n", "/ext"]);
    fs.addFile("/ext/beta.md", "beta new egret\n");
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    fs.delay = async (op, path) => {
      if (op === "read" && path === "/ext/beta.md") {
        fs.delay = null;
        await held;
      }
    };
    const both = snapshot.refresh(["/n", "/ext"]);
    await vi.waitFor(() => expect(fs.delay).toBeNull(), { timeout: 10_000 });
    fs.addFile("/n/Memory/kiwi.md", "kiwi\n");
    expect((await snapshot.refresh("/n"))?.added).toEqual(["/n/Memory/kiwi.md"]);
    release();
    expect(await both).toEqual({ added: [], changed: ["/ext/beta.md"], removed: [] });
    expect(snapshot.note("/ext/beta.md")?.text).toBe("beta new egret\n");
    expect(searchPaths(snapshot.index, "egret")).toEqual(["/ext/beta.md"]);
    expect(searchPaths(snapshot.index, "kiwi")).toEqual(["/n/Memory/kiwi.md"]);
  });
});

describe("a coarse clock", () => {
  it("reads again at the next refresh a note changed within the tick its stat was seen in, and the backfill keeps the change", async () => {
    // A FAT notebook: times in whole two seconds, the change time no finer, edits in place.
    const fat = new MemoryFs();
    fat.timeTick = 2000;
    vi.setSystemTime(new Date("2026-03-09T09:00:00Z"));
    fat.addFile("/n/old.md", "- [ ] an old task ^t-old001\n");
    vi.setSystemTime(new Date("2026-03-10T09:00:00.200Z"));
    fat.addFile("/n/ferns.md", "- [ ] water the ferns\n");
    setNotebookFs(fat);
    const snapshot = notebookSnapshot();
    vi.setSystemTime(new Date("2026-03-10T09:00:00.400Z"));
    await snapshot.refresh("/n");
    vi.setSystemTime(new Date("2026-03-10T09:00:00.900Z"));
    fat.addFile("/n/ferns.md", "- [ ] water the herbs\n");
    fat.reads.length = 0;
    vi.setSystemTime(new Date("2026-03-10T09:00:01.300Z"));
    expect(await backfillTaskIds("/n")).toBe(1);
    expect(fat.text("/n/ferns.md")).toMatch(/^- \[ \] water the herbs \^t-[0-9a-z]{6}\n$/);
    // Read by the backfill's refresh, and once more inside the edit's queue: its time is still
    // within the tick of that scan.
    expect(fat.reads).toEqual(["/n/ferns.md", "/n/ferns.md"]);

    // Our write of it lies within the tick too: changed again in that tick, it is read at the next refresh.
    vi.setSystemTime(new Date("2026-03-10T09:00:01.600Z"));
    const ours = fat.text("/n/ferns.md")!;
    const theirs = ours.replace("herbs", "roses");
    fat.addFile("/n/ferns.md", theirs);
    fat.reads.length = 0;
    await snapshot.refresh("/n");
    expect(snapshot.note("/n/ferns.md")?.text).toBe(theirs);
    expect(searchPaths(snapshot.index, "roses")).toEqual(["/n/ferns.md"]);
    // Once a scan comes two seconds after the last change, the note is settled and read no more.
    vi.setSystemTime(new Date("2026-03-10T09:00:05Z"));
    await snapshot.refresh("/n");
    fat.reads.length = 0;
    await snapshot.refresh("/n");
    expect(fat.reads).toEqual([]);
  });
});

describe("a fine clock", () => {
  it("never reads back a note we wrote just now, nor one whose time shows finer than any coarse clock", async () => {
    // As ext4 or tmpfs: times carry parts of a millisecond.
    const fine = new MemoryFs();
    (fine as unknown as { tick: () => number }).tick = () => Date.now() + 0.4375;
    vi.setSystemTime(new Date("2026-03-10T09:00:00.200Z"));
    fine.addFile("/n/ferns.md", "- [ ] water the ferns\n");
    setNotebookFs(fine);
    const snapshot = notebookSnapshot();
    await snapshot.refresh("/n");
    vi.setSystemTime(new Date("2026-03-10T09:00:00.500Z"));
    await writeNote("/n", "Memory/kiwi.md", "kiwi\n");
    fine.reads.length = 0;
    vi.setSystemTime(new Date("2026-03-10T09:00:00.900Z"));
    await snapshot.refresh("/n");
    expect(fine.reads).toEqual([]);
    expect(snapshot.note("/n/Memory/kiwi.md")?.text).toBe("kiwi\n");
  });
});

describe("the notebook's readers", () => {
  it("daily setup reads no note twice, and none once the snapshot is warm", async () => {
    const settings = { orbelHome: "/n", appleCalendarEnabled: false, appleRemindersEnabled: false, githubRepo: "" };
    const cold = await gatherDailySetupInputs(settings);
    expect(fs.reads.length).toBeGreaterThan(40);
    expect(new Set(fs.reads).size).toBe(fs.reads.length);
    expect(cold.goalContent).toContain("# Run a marathon");
    expect(cold.tasks.length).toBeGreaterThan(0);

    fs.reads.length = 0;
    const warm = await gatherDailySetupInputs(settings);
    expect(fs.reads).toEqual([]);
    expect(warm.tasks).toEqual(cold.tasks);
    expect(warm.files.map((f) => f.path)).toEqual(cold.files.map((f) => f.path));
    expect(warm.followups).toEqual(cold.followups);
  });

  it("two refreshes started together share one scan and read each note once", async () => {
    const snapshot = notebookSnapshot();
    const [first, second] = await Promise.all([snapshot.refresh("/n"), snapshot.refresh("/n")]);
    expect(fs.scans).toEqual(["/n"]);
    expect(new Set(fs.reads).size).toBe(fs.reads.length);
    expect(fs.reads.length).toBe(snapshot.notes.length);
    expect(first?.added.length).toBe(snapshot.notes.length);
    expect(second).toBe(first);
    expect(snapshot.notes.every((n) => n.text === fs.text(n.path))).toBe(true);

    // A refresh started after the first one's run of code has its own scan.
    fs.addFile("/n/Memory/later.md", "later\n");
    const pending = snapshot.refresh("/n");
    await Promise.resolve();
    const later = await snapshot.refresh("/n");
    await pending;
    expect(fs.scans).toEqual(["/n", "/n", "/n"]);
    expect(snapshot.note("/n/Memory/later.md")?.text).toBe("later\n");
    expect(later).not.toBeNull();
  });

  it("the setup's edits work from the warm snapshot, and the snapshot takes in what they wrote", async () => {
    await notebookSnapshot().refresh("/n");
    fs.reads.length = 0;
    expect(await backfillTaskIds("/n", 1000)).toBeGreaterThan(0);
    const { tasks } = await loadTasks("/n");
    expect(fs.reads).toEqual([]);
    const stamped = tasks.find((t) => t.id)!;
    expect(await backfillTaskIds("/n", 1000)).toBe(0);
    expect(await applyTaskCategories("/n", [{ id: stamped.id!, category: "home" }])).toBe(1);
    expect(fs.reads).toEqual([]);
    expect(fs.text(stamped.path)).toContain(`#cat/home ^${stamped.id}`);
  });

  it("parallel readers of the same notebook share one refresh", async () => {
    await Promise.all([loadTasks("/n"), loadRankedNotes("/n"), loadTasks("/n", { includeDone: true })]);
    expect(fs.scans).toEqual(["/n"]);
    expect(new Set(fs.reads).size).toBe(fs.reads.length);
  });

  it("readers join a refresh started for a change, as the root's refresh is at start", async () => {
    const snapshot = notebookSnapshot();
    await Promise.all([snapshot.refresh("/n"), loadTasks("/n"), loadRankedNotes("/n")]);
    expect(fs.scans).toEqual(["/n"]);
    expect(new Set(fs.reads).size).toBe(fs.reads.length);
  });

  it("the day's plan comes from a warm snapshot, brought up to date, without a read of its own", async () => {
    const day = "/n/Journal/daily/2026-03-10.md";
    const plan = (title: string) => `---\ntype: daily\nupdated: 2026-03-10\n---\n# Daily Plan — ${title}\n`;
    fs.addFile(day, plan("Water the ferns"));
    await Promise.all([loadTasks(["/n", "/ext"]), loadDailyPlan("/n")]);
    fs.reads.length = 0;
    fs.scans.length = 0;
    fs.addFile(day, plan("Prune the roses"));
    const [, loaded] = await Promise.all([loadTasks(["/n", "/ext"]), loadDailyPlan("/n")]);
    expect(loaded?.dateLabel).toBe("Prune the roses");
    expect(fs.reads).toEqual([day]);
    expect(fs.scans).toEqual(["/n", "/ext"]);
  });

  it("reports folders that could not be read", async () => {
    fs.unreadable.add("/n/Memory");
    const first = await loadRankedNotes("/n");
    expect(first.errors).toEqual(["/n/Memory: Could not read the folder /n/Memory: Permission denied."]);
    // A root that cannot be scanned keeps its notes as they were.
    fs.unreadable.add("/n");
    expect(first.unreadable).toEqual([{ path: "/n/Memory", error: "Could not read the folder /n/Memory: Permission denied." }]);
    expect(await loadRankedNotes("/n")).toEqual({
      notes: first.notes,
      errors: ["/n: Could not read the folder /n: Permission denied."],
      unreadable: [{ path: "/n", error: "Could not read the folder /n: Permission denied." }],
    });
  });
});

describe("views made from the texts alone", () => {
  it("has a big notebook's tasks and ranked notes before the index has taken its notes in, and the same as after", async () => {
    fs = generatedMemoryFs("/n", generateNotebook(2100, "2026-03-10", 5));
    setNotebookFs(fs);
    // Turns the test hands out one at a time; every slice runs out of time at once.
    const turns: (() => void)[] = [];
    let clock = 0;
    setTurnHost({ now: () => (clock += 5), message: (go) => turns.push(go), timeout: (go) => turns.push(go), frame: () => undefined });
    try {
      const snapshot = notebookSnapshot();
      let early: [Awaited<ReturnType<typeof loadTasks>>, Awaited<ReturnType<typeof loadRankedNotes>>] | null = null;
      let indexWasWhole: boolean | null = null;
      void Promise.all([loadTasks("/n", { includeDone: true }), loadRankedNotes("/n")]).then((got) => {
        early = got;
        indexWasWhole = snapshot.settled;
      });
      for (let i = 0; i < 200_000 && !(early && snapshot.settled); i++) {
        const go = turns.shift();
        if (go) go();
        else await new Promise((r) => setTimeout(r, 0));
      }
      expect(snapshot.settled).toBe(true);
      expect(indexWasWhole).toBe(false);
      expect(early![0].tasks.length).toBeGreaterThan(0);
      expect(early![1].notes.length).toBeGreaterThan(0);
      setTurnHost(null);
      expect(early).toEqual([await loadTasks("/n", { includeDone: true }), await loadRankedNotes("/n")]);
    } finally {
      setTurnHost(null);
    }
  });
});

describe("the surfaces that wait for one refresh of a big notebook", () => {
  it("test every note's text in slices where they pick notes by their text (the task id backfill at start)", async () => {
    fs = generatedMemoryFs("/n", generateNotebook(2100, "2026-03-10", 5));
    setNotebookFs(fs);
    await freshSnapshot("/n");
    // Every look at the clock finds a slice's budget spent: a pass in slices asks for a turn
    // every note or two, one in one go for none.
    let clock = 0;
    let turns = 0;
    const later = (run: () => void) => {
      turns++;
      setTimeout(run, 0);
    };
    setTurnHost({ now: () => (clock += 5), message: later, timeout: later, frame: () => undefined });
    try {
      const before = turns;
      await backfillTaskIds("/n", 0);
      expect(turns - before).toBeGreaterThan(notebookSnapshot().noteCount / 4);
    } finally {
      setTurnHost(null);
    }
  });

  it("go on one per timer turn of the page, each queued after the one before has done its pass, so frames and input come between", async () => {
    fs = generatedMemoryFs("/n", generateNotebook(2100, "2026-03-10", 5));
    setNotebookFs(fs);
    await freshSnapshot("/n");
    // A page whose frame has just been drawn: a turn asked for now would be a posted message,
    // which lets no frame in. Each surface's pass over the notes takes 40 ms of its clock.
    let clock = 0;
    const queue: { kind: "message" | "timeout"; run: () => void }[] = [];
    const frames: (() => void)[] = [];
    setTurnHost({
      now: () => clock,
      message: (run) => queue.push({ kind: "message", run }),
      timeout: (run) => queue.push({ kind: "timeout", run }),
      frame: (run) => frames.push(run),
    });
    try {
      const drawn = pageTurn();
      for (const f of frames.splice(0)) f();
      queue.shift()!.run();
      await drawn;
      /** Per pass: the kind of the task it ran in, and whether another task ran since the one before. */
      const passes: { kind: string; task: number }[] = [];
      let task = 0;
      let kind = "";
      const callers = [
        freshSnapshot("/n"),
        freshTexts("/n"),
        freshSnapshot("/n"),
        freshTexts("/n"),
      ].map((p) =>
        p.then(() => {
          passes.push({ kind, task });
          clock += 40;
        }),
      );
      let all = false;
      void Promise.all(callers).then(() => (all = true));
      for (let guard = 0; !all && guard < 100_000; guard++) {
        const next = queue.shift();
        if (next) {
          task++;
          kind = next.kind;
          next.run();
        }
        await new Promise((r) => setTimeout(r, 0));
      }
      expect(all).toBe(true);
      expect(passes).toHaveLength(4);
      // Every pass in a timer turn of its own, asked for after the pass before it ran.
      expect(passes.map((p) => p.kind)).toEqual(["timeout", "timeout", "timeout", "timeout"]);
      for (let i = 1; i < passes.length; i++) expect(passes[i].task).toBeGreaterThan(passes[i - 1].task);
    } finally {
      setTurnHost(null);
    }
  });
});
