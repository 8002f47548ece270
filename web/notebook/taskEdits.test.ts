process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emptyNoteMeta, extractTasks } from "./grammar";
import type { MemoryFs } from "./memoryFs";
import { freshSnapshot, setSnapshotProbe } from "./snapshot";
import {
  alreadyCheckedOffError,
  applyTaskCategories,
  backfillTaskIds,
  captureInboxTask,
  checkOffInText,
  insertUnderHeading,
  markTaskDoneAnywhere,
  markTaskDoneAtPath,
  markTaskDoneInFile,
  isTaskNotFound,
  reconcileInbox,
  reopenTaskAnywhere,
  reopenTaskAtPath,
} from "./taskEdits";

import { freshMemoryNotebook, releaseMemoryNotebook } from "./testing/memoryNotebook";
const root = "/n";
const inbox = `${root}/Journal/inbox.md`;
let fs: MemoryFs;

beforeEach(() => {
  fs = freshMemoryNotebook(root, "2026-01-08T10:00:00Z");
});
afterEach(releaseMemoryNotebook);

const taskLines = (text: string | undefined) => (text ?? "").split("\n").filter((l) => l.startsWith("- ["));

describe("captureInboxTask", () => {
  it("creates the inbox with its frontmatter and captures a text once", async () => {
    expect(await captureInboxTask(root, "Buy milk")).toBe("added");
    expect(await captureInboxTask(root, "  buy   MILK ")).toBe("already-captured");
    const text = fs.text(inbox)!;
    expect(text).toMatch(
      /^---\ntype: tracker\nproject: inbox\nupdated: 2026-01-08\n---\n\n# Inbox\n\n- \[ \] Buy milk \^t-[0-9a-z]{6}\n$/,
    );
    expect(taskLines(text)).toHaveLength(1);
  });

  it("stores a text holding line ends as one line, and refuses a blank one", async () => {
    await captureInboxTask(root, "Buy\n  oat\r\nmilk");
    expect(taskLines(fs.text(inbox))[0]).toMatch(/^- \[ \] Buy oat milk \^t-[0-9a-z]{6}$/);
    await expect(captureInboxTask(root, " \n\t")).rejects.toThrow();
    expect(taskLines(fs.text(inbox))).toHaveLength(1);
  });

  it("compares with the due label and tells recently done tasks apart", async () => {
    expect(await captureInboxTask(root, "Call the plumber", "2026-01-09")).toBe("added");
    expect(taskLines(fs.text(inbox))[0]).toMatch(/^- \[ \] Call the plumber — Fri 1\/9 \^t-[0-9a-z]{6}$/);
    expect(await captureInboxTask(root, "Call the plumber", "2026-01-09")).toBe("already-captured");
    expect(await captureInboxTask(root, "Call the plumber", "2026-01-10")).toBe("added");
    fs.addFile(inbox, `${fs.text(inbox)}\n- [X] Pay rent ✅ 2026-01-05 ^t-aaaaaa\n- [x] Water plants ✅ 2025-12-31 ^t-bbbbbb`);
    expect(await captureInboxTask(root, "Pay rent")).toBe("already-done");
    expect(await captureInboxTask(root, "Water plants")).toBe("added");
    expect(fs.text(inbox)!.split("\n").slice(-2)[0]).toBe("- [x] Water plants ✅ 2025-12-31 ^t-bbbbbb");
    expect(fs.text(inbox)!.split("\n").slice(-1)[0]).toMatch(/^- \[ \] Water plants \^t-[0-9a-z]{6}$/);
  });

  it("keeps one line when the same text is captured twice at once", async () => {
    fs.delay = () => new Promise((resolve) => setTimeout(resolve, 1));
    const statuses = await Promise.all([captureInboxTask(root, "Buy milk"), captureInboxTask(root, "Buy milk")]);
    expect(statuses).toEqual(["added", "already-captured"]);
    expect(taskLines(fs.text(inbox))).toHaveLength(1);
  });

  it("fails on an unreadable inbox and writes nothing", async () => {
    fs.addFile(inbox, "keep");
    fs.unreadable.add(inbox);
    await expect(captureInboxTask(root, "Buy milk")).rejects.toThrow(`Could not read ${inbox}: Permission denied.`);
    expect(fs.writes).toEqual([]);
  });
});

describe("checkOffInText", () => {
  const stamped = (text: string | undefined) => (text ?? "").split("\n").filter((l) => l.includes("✅"));

  it("checks off by id even when the text changed", () => {
    const text = "# Tasks\n- [ ] Call the plumber ^t-9dq2mr\n- [ ] Other";
    expect(checkOffInText(text, "something else entirely", "t-9dq2mr")).toBe(
      "# Tasks\n- [x] Call the plumber ✅ 2026-01-08 ^t-9dq2mr\n- [ ] Other",
    );
  });

  it.each([
    [["- [ ] Call the plumber about the sink"], "call the plumber", 0],
    [["- [ ] Call the plumber about the sink"], "Call plumber", -1],
    [["- [ ] Email Ann", "- [ ] Email Ann's boss"], "Email Ann", 0],
    [["- [ ] Email Ann", "- [ ] Email Ann's boss"], "Email", -1],
    [["- [ ] Pay rent"], "Pay rent — Focus block · ~30m · home", 0],
    [["- [~] Pay rent ^t-aaaaaa"], "Pay rent — Quick win · ~10m · home · ^t-aaaaaa", 0],
    [["- [ ] Pay rent", "- [ ] Buy milk"], "  ", -1],
    [["- [ ] ^t-abcdef", "- [ ] Buy milk"], "something unrelated", -1],
    [["- [x] Pay rent ✅ 2026-01-01 ^t-aaaaaa"], "Pay rent", -1],
  ])("in %j the query %j checks off line %i", (lines, query, index) => {
    const result = checkOffInText(lines.join("\n"), query);
    if (index < 0) {
      expect(result).toBeUndefined();
      return;
    }
    const out = result!.split("\n");
    expect(stamped(result)).toHaveLength(1);
    expect(out[index]).toMatch(/^- \[x\] .* ✅ 2026-01-08 \^t-[0-9a-z]{6}$/);
  });

  it("gives the stamped line its exact form", () => {
    expect(checkOffInText("- [ ] Call the plumber ^t-9dq2mr", "Call the plumber")).toBe(
      "- [x] Call the plumber ✅ 2026-01-08 ^t-9dq2mr",
    );
  });
});

describe("check-off and reopen in files", () => {
  it("checks off at a path and reports a task it can't find", async () => {
    fs.addFile(`${root}/Projects/site.md`, "- [ ] Fix header\n");
    await markTaskDoneAtPath(`${root}/Projects/site.md`, "Fix header");
    expect(fs.text(`${root}/Projects/site.md`)).toMatch(/^- \[x\] Fix header ✅ 2026-01-08 \^t-[0-9a-z]{6}\n$/);
    await expect(markTaskDoneAtPath(`${root}/Projects/site.md`, "Fix footer")).rejects.toThrow(
      'Task not found in site.md: "Fix footer"',
    );
    await expect(markTaskDoneAtPath(`${root}/missing.md`, "x")).rejects.toThrow();
    await expect(markTaskDoneInFile(root, "../etc/x.md", "x")).rejects.toThrow(/^Can't write/);
    fs.addFile(`${root}/a.md`, "- [ ] Walk the dog");
    await markTaskDoneInFile(root, "a.md", "walk the dog");
    expect(fs.text(`${root}/a.md`)).toContain("- [x] Walk the dog ✅ 2026-01-08");
  });

  it("checks off anywhere, or says why it can't", async () => {
    fs.addFile(inbox, "- [x] Pay rent ✅ 2026-01-07 ^t-aaaaaa");
    fs.addFile(`${root}/Locked/x.md`, "- [ ] Hidden task");
    fs.unreadable.add(`${root}/Locked/x.md`);
    fs.addFile("/ext/Projects/list.md", "- [ ] Renew passport");
    await expect(markTaskDoneAnywhere([root, "/ext"], "Pay rent")).rejects.toThrow(alreadyCheckedOffError);
    await expect(markTaskDoneAnywhere([root, "/ext"], "Hidden task")).rejects.toThrow(
      'no open task matching "Hidden task" anywhere in the notebook',
    );
    expect(await markTaskDoneAnywhere([root, "/ext"], "renew passport")).toBe("/ext/Projects/list.md");
    await expect(markTaskDoneAnywhere(root, "")).rejects.toThrow('no open task matching "" anywhere in the notebook');
  });

  it("reopens by id or exact text, removing the stamp and keeping the id", async () => {
    fs.addFile(`${root}/a.md`, "- [x] Call the plumber ✅ 2026-01-08 ^t-9dq2mr\n- [X] Email Ann ✅ 2026-01-02 ^t-bbbbbb");
    await reopenTaskAtPath(`${root}/a.md`, "", "t-9dq2mr");
    await reopenTaskAtPath(`${root}/a.md`, "email ann");
    expect(fs.text(`${root}/a.md`)).toBe("- [ ] Call the plumber ^t-9dq2mr\n- [ ] Email Ann ^t-bbbbbb");
    fs.addFile(`${root}/b.md`, "- [x] Call the plumber about the sink ✅ 2026-01-08");
    await expect(reopenTaskAtPath(`${root}/b.md`, "Call the plumber")).rejects.toThrow(
      'Completed task not found in b.md: "Call the plumber"',
    );
    await expect(reopenTaskAnywhere(root, "Call the plumber")).rejects.toThrow(
      'no completed task matching "Call the plumber" anywhere in the notebook',
    );
    expect(await reopenTaskAnywhere(root, "Call the plumber about the sink")).toBe(`${root}/b.md`);
  });

  it("keeps both a check-off and an id backfill of one note started together", async () => {
    // Slow writes: without the queue both edits would read the old text before either writes.
    fs.delay = (op) => new Promise((resolve) => setTimeout(resolve, op === "write" ? 20 : 1));
    fs.addFile(`${root}/a.md`, "- [ ] First task\n- [ ] Second task");
    const [, stamped] = await Promise.all([markTaskDoneAtPath(`${root}/a.md`, "First task"), backfillTaskIds(root)]);
    const lines = fs.text(`${root}/a.md`)!.split("\n");
    expect(lines[0]).toMatch(/^- \[x\] First task ✅ 2026-01-08 \^t-[0-9a-z]{6}$/);
    expect(lines[1]).toMatch(/^- \[ \] Second task \^t-[0-9a-z]{6}$/);
    expect(stamped).toBe(1);
  });
});

describe("insertUnderHeading", () => {
  it("inserts after the section's last line, before blank lines and the next heading", () => {
    expect(insertUnderHeading("# Day\n## Done\n- [x] one\n\n## Notes\ntext", "## done", ["- [x] two", "- [x] three"])).toBe(
      "# Day\n## Done\n- [x] one\n- [x] two\n- [x] three\n\n## Notes\ntext",
    );
    expect(insertUnderHeading("# Day\n## Done\n\n", "## Done", ["- a"])).toBe("# Day\n## Done\n- a\n\n");
  });

  it("adds the heading when it is missing", () => {
    expect(insertUnderHeading("# Day\n\n", "## Done", ["- a", "- b"])).toBe("# Day\n\n## Done\n\n- a\n- b\n");
  });
});

describe("reconcileInbox", () => {
  it("moves completed lines under the Done heading of their day", async () => {
    fs.addFile(
      inbox,
      [
        "---",
        "type: tracker",
        "---",
        "# Inbox",
        "- [x] Fix sink ✅ 2026-01-05 ^t-aaaaaa   ",
        "- [x] Stamped today ✅ 2026-01-06 ^t-bbbbbb",
        "   -    [x] No stamp at all",
        "- [X] Upper case stays ✅ 2026-01-01",
        "- [ ] Still open",
        "- [x] Already filed ✅ 2026-01-04 ^t-cccccc",
      ].join("\n"),
    );
    fs.addFile(`${root}/Journal/daily/2026-01-04.md`, "# 2026-01-04\n\n## Done\n- [x] Already filed ✅ 2026-01-04 ^t-cccccc\n");
    expect(await reconcileInbox(root, "2026-01-06")).toEqual({ moved: 3 });
    expect(fs.text(inbox)).toBe(
      [
        "---",
        "type: tracker",
        "---",
        "# Inbox",
        "- [x] Stamped today ✅ 2026-01-06 ^t-bbbbbb",
        "- [X] Upper case stays ✅ 2026-01-01",
        "- [ ] Still open",
      ].join("\n"),
    );
    expect(fs.text(`${root}/Journal/daily/2026-01-05.md`)).toBe(
      "---\ntype: daily\nupdated: 2026-01-05\n---\n\n# 2026-01-05\n\n## Done\n\n- [x] Fix sink ✅ 2026-01-05 ^t-aaaaaa\n",
    );
    expect(fs.text(`${root}/Journal/daily/2026-01-06.md`)).toMatch(
      /^---\ntype: daily\nupdated: 2026-01-06\n---\n\n# 2026-01-06\n\n## Done\n\n- \[x\] No stamp at all \^t-[0-9a-z]{6}\n$/,
    );
    expect(fs.writes).not.toContain(`${root}/Journal/daily/2026-01-04.md`);
    expect(await reconcileInbox(root, "2026-01-06")).toEqual({ moved: 0 });
  });

  it("leaves lines whose daily note can't be read in the inbox", async () => {
    fs.addFile(inbox, "- [x] A ✅ 2026-01-02 ^t-aaaaaa\n- [x] B ✅ 2026-01-03 ^t-bbbbbb");
    fs.addFile(`${root}/Journal/daily/2026-01-02.md`, "locked");
    fs.unreadable.add(`${root}/Journal/daily/2026-01-02.md`);
    expect(await reconcileInbox(root, "2026-01-06")).toEqual({ moved: 1 });
    expect(fs.text(inbox)).toBe("- [x] A ✅ 2026-01-02 ^t-aaaaaa");
    expect(await reconcileInbox("", "2026-01-06")).toEqual({ moved: 0 });
    expect(await reconcileInbox("/nowhere", "2026-01-06")).toEqual({ moved: 0 });
  });

  it.each([
    ["an id-less line with a stamp", "- [x] Water plants ✅ 2026-01-05", "2026-01-05"],
    ["an id-less line without a stamp", "- [x] Water plants", "2026-01-06"],
    ["a line with an id", "- [x] Water plants ✅ 2026-01-05 ^t-aaaaaa", "2026-01-05"],
  ])("files %s once when the inbox write failed after the daily note was written", async (_name, line, date) => {
    fs.addFile(inbox, `# Inbox\n${line}\n- [ ] Open`);
    const daily = `${root}/Journal/daily/${date}.md`;
    let failing = true;
    fs.delay = async (op, path) => {
      if (failing && op === "write" && path === inbox && fs.text(daily) !== undefined) throw new Error("disk full");
    };
    await expect(reconcileInbox(root, "2026-01-06")).rejects.toThrow("disk full");
    failing = false;
    expect(await reconcileInbox(root, "2026-01-06")).toEqual({ moved: 1 });
    expect(taskLines(fs.text(daily))).toEqual([expect.stringMatching(/^- \[x\] Water plants (✅ 2026-01-05 )?\^t-[0-9a-z]{6}$/)]);
    expect(fs.text(inbox)).toBe("# Inbox\n- [ ] Open");
  });
});

describe("task-like lines in code blocks and comments", () => {
  const code = ["- [ ] water the code ^t-code01", "- [ ] sweep the code", "- [x] dust the code ✅ 2026-01-02 ^t-code02", "- [x] mop the code"];
  it.each([
    ["a fence", ["```md", ...code, "```"]],
    ["a tilde fence in a list item", ["- [ ] real first ^t-real01", "  ~~~", ...code.map((l) => `  ${l}`), "  ~~~"]],
    ["an indented code block", ["# Notes", "", ...code.map((l) => `    ${l}`)]],
    ["an indented code block in tabs, in CR LF lines", ["# Notes\r", "\r", ...code.map((l) => `\t${l}\r`)]],
    ["a comment", ["<!-- old list:", ...code, "-->"]],
  ])("in %s are no tasks: not listed, matched, stamped, tagged, filed or counted", async (_, block) => {
    const text = ["---", "type: tracker", "---", ...block, "", "- [ ] real task", ""].join("\n");
    fs.addFile(inbox, text);
    expect(extractTasks(text, emptyNoteMeta(), "inbox.md", inbox).map((t) => t.text)).toEqual(
      block[0].startsWith("- [ ] real") ? ["real first", "real task"] : ["real task"],
    );
    expect(checkOffInText(text, "sweep the code")).toBeUndefined();
    expect(checkOffInText(text, "nothing like it", "t-code01")).toBeUndefined();
    expect(await backfillTaskIds(root)).toBe(1);
    expect(await applyTaskCategories(root, [{ id: "t-code01", category: "home" }, { id: "t-code02", category: "home" }])).toBe(0);
    for (const edit of [markTaskDoneAnywhere(root, "sweep the code"), reopenTaskAnywhere(root, "dust the code")]) {
      expect(isTaskNotFound(await edit.then(() => null, (err: unknown) => err))).toBe(true);
    }
    expect(await reconcileInbox(root, "2026-01-08")).toEqual({ moved: 0 });
    expect(await captureInboxTask(root, "sweep the code")).toBe("added");
    // Every line of the block as it was, in order.
    const now = fs.text(inbox)!;
    expect(now.startsWith(["---", "type: tracker", "---", ...block, ""].join("\n"))).toBe(true);
    expect(now).toMatch(/\n- \[ \] real task \^t-[0-9a-z]{6}\n- \[ \] sweep the code \^t-[0-9a-z]{6}$/);
  });
});

describe("adding an id or a category keeps the rest of the line", () => {
  it.each([
    ["an id before a hard break", "- [ ] water the ferns  \nnext line\n", () => backfillTaskIds(root), /^- \[ \] water the ferns \^t-[0-9a-z]{6} {2}\nnext line\n$/],
    ["an id before a tab and a CR LF line end", "- [~] water the ferns\t\r\n", () => backfillTaskIds(root), /^- \[~\] water the ferns \^t-[0-9a-z]{6}\t\r\n$/],
    [
      "a category before a hard break",
      "- [ ] water the ferns ^t-aaaaaa  \r\nnext line",
      () => applyTaskCategories(root, [{ id: "t-aaaaaa", category: "home" }]),
      /^- \[ \] water the ferns #cat\/home \^t-aaaaaa {2}\r\nnext line$/,
    ],
  ] as const)("%s", async (_, before, run, wanted) => {
    fs.addFile(`${root}/a.md`, before);
    expect(await run()).toBe(1);
    expect(fs.text(`${root}/a.md`)).toMatch(wanted);
  });
});

describe("categories and ids", () => {
  it("tags a line once, before its stamp and id, and never re-tags", async () => {
    fs.addFile(`${root}/a.md`, "- [x] Fix sink ✅ 2026-01-02 ^t-9dq2mr\n- [ ] Call mom ^t-bbbbbb\n- [ ] No id");
    expect(
      await applyTaskCategories(root, [
        { id: "t-9dq2mr", category: "home" },
        { id: "t-bbbbbb", category: "bad\n- [ ] injected" },
      ]),
    ).toBe(1);
    expect(fs.text(`${root}/a.md`)).toBe("- [x] Fix sink #cat/home ✅ 2026-01-02 ^t-9dq2mr\n- [ ] Call mom ^t-bbbbbb\n- [ ] No id");
    expect(await applyTaskCategories(root, [{ id: "t-9dq2mr", category: "work" }])).toBe(0);
    expect(fs.text(`${root}/a.md`)).toContain("#cat/home");
    fs.addFile(`${root}/b.md`, "- [ ] Plain ^t-cccccc  ");
    expect(await applyTaskCategories(root, [{ id: "t-cccccc", category: "errands" }])).toBe(1);
    expect(fs.text(`${root}/b.md`)).toBe("- [ ] Plain #cat/errands ^t-cccccc  ");
  });

  it("tags the task line, not a plan's line that names the task's id in a note listed before it", async () => {
    const plan = "## Focus\n\n1. Review numbers — Focus block · ~30m · ^t-alpha2\n";
    fs.addFile(`${root}/Journal/daily/2026-01-08.md`, plan);
    fs.addFile(`${root}/Projects/alpha.md`, "- [ ] Review numbers ^t-alpha2\n");
    expect(await applyTaskCategories(root, [{ id: "t-alpha2", category: "work" }])).toBe(1);
    expect(fs.text(`${root}/Projects/alpha.md`)).toBe("- [ ] Review numbers #cat/work ^t-alpha2\n");
    expect(fs.text(`${root}/Journal/daily/2026-01-08.md`)).toBe(plan);
  });

  it("the backfill's write is refused when the note was replaced with the same size and time since the snapshot saw it", async () => {
    fs.addFile(`${root}/a.md`, "- [ ] water the ferns\n");
    await freshSnapshot(root);
    const mtime = fs.statOf(`${root}/a.md`)!.mtime;
    let replaced = false;
    fs.delay = async (op, path) => {
      if (op !== "write" || replaced || path !== `${root}/a.md`) return;
      replaced = true;
      // Another program saves by renaming a new file over the note and keeps its time.
      fs.delay = null;
      await fs.writeTextFile(path, "- [ ] water the herbs\n");
      fs.setStamp(path, mtime);
    };
    expect(await backfillTaskIds(root)).toBe(1);
    expect(fs.text(`${root}/a.md`)).toMatch(/^- \[ \] water the herbs \^t-[0-9a-z]{6}\n$/);
  });

  it.each([
    ["the id backfill", () => backfillTaskIds(root), "- [ ] water the ferns\n", "- [ ] water the herbs\n", /^- \[ \] water the herbs \^t-[0-9a-z]{6}\n$/],
    [
      "the categorising",
      () => applyTaskCategories(root, [{ id: "t-aaaaaa", category: "home" }]),
      "- [ ] water the ferns ^t-aaaaaa\n",
      "- [ ] water the herbs ^t-aaaaaa\n",
      /^- \[ \] water the herbs #cat\/home \^t-aaaaaa\n$/,
    ],
  ] as const)("on a coarse clock, %s keeps a same-size edit made in the scan's tick after the scan read the note", async (_name, run, before, after, wanted) => {
    // A FAT stick: times in whole two seconds, and the same change time for an edit in place.
    vi.setSystemTime(new Date("2026-01-08T10:00:00.400Z"));
    fs.timeTick = 2000;
    fs.addFile(`${root}/a.md`, before);
    await freshSnapshot(root);
    let edited = false;
    setSnapshotProbe((phase) => {
      // Another program saves the note in place just after the edit's own refresh read it.
      if (phase !== "indexed" || edited) return;
      edited = true;
      fs.addFile(`${root}/a.md`, after);
    });
    try {
      await run();
    } finally {
      setSnapshotProbe(null);
    }
    expect(edited).toBe(true);
    expect(fs.text(`${root}/a.md`)).toMatch(wanted);
  });

  it("stamps at most the limit of ids per run", async () => {
    const open = (from: number, n: number) => Array.from({ length: n }, (_, i) => `- [ ] task ${from + i}  `).join("\n");
    fs.addFile(`${root}/a.md`, open(0, 150));
    fs.addFile(`${root}/b.md`, `${open(150, 100)}\n- [x] done stays`);
    expect(await backfillTaskIds(root)).toBe(200);
    expect(await backfillTaskIds(root)).toBe(50);
    expect(await backfillTaskIds(root)).toBe(0);
    const all = `${fs.text(`${root}/a.md`)}\n${fs.text(`${root}/b.md`)}`.split("\n");
    expect(all.filter((l) => /^- \[ \] task \d+ \^t-[0-9a-z]{6} {2}$/.test(l))).toHaveLength(250);
    expect(all).toContain("- [x] done stays");
  });

  it("on a warm snapshot reads only the notes that may need an id or a category", async () => {
    fs.addFile(`${root}/open.md`, "- [ ] needs an id\n");
    fs.addFile(`${root}/plain.md`, "# Nothing to do here\n");
    fs.addFile(`${root}/tagged.md`, "- [x] done ^t-aaaaaa\n");
    await freshSnapshot(root);
    fs.reads.length = 0;
    expect(await backfillTaskIds(root)).toBe(1);
    // The snapshot already holds what each edit needs: nothing is read again.
    expect(fs.reads).toEqual([]);
    const id = /\^(t-[a-z0-9]{6})/.exec(fs.text(`${root}/open.md`) ?? "")?.[1];
    expect(id).toBeDefined();
    expect(await applyTaskCategories(root, [{ id: "t-aaaaaa", category: "home" }, { id: id!, category: "work" }])).toBe(2);
    expect(fs.reads).toEqual([]);
    expect(fs.text(`${root}/tagged.md`)).toBe("- [x] done #cat/home ^t-aaaaaa\n");
    expect(fs.text(`${root}/open.md`)).toBe(`- [ ] needs an id #cat/work ^${id}\n`);
  });

  it("edits a note changed on disk after the snapshot saw it from what it holds now", async () => {
    fs.addFile(`${root}/a.md`, "- [ ] first\n");
    await freshSnapshot(root);
    fs.reads.length = 0;
    let changed = false;
    fs.delay = async (op, path) => {
      if (op !== "write" || path !== `${root}/a.md` || changed) return;
      changed = true;
      fs.addFile(path, "- [ ] first\n- [ ] added elsewhere\n");
    };
    expect(await backfillTaskIds(root)).toBe(2);
    expect(fs.reads).toEqual([`${root}/a.md`]);
    expect(taskLines(fs.text(`${root}/a.md`))).toEqual([
      expect.stringMatching(/^- \[ \] first \^t-[a-z0-9]{6}$/),
      expect.stringMatching(/^- \[ \] added elsewhere \^t-[a-z0-9]{6}$/),
    ]);
  });
});
