import { fromMarkdown } from "mdast-util-from-markdown";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  checkOffLine,
  cleanTaskText,
  dedupeTasks,
  emptyNoteMeta,
  extractTasks,
  focusLineText,
  markdownTextLines,
  newTaskId,
  noteFileScore,
  parseFocusLine,
  parseFrontmatter,
  stripFrontmatter,
  taskDedupeKey,
  taskIdOf,
  toFocusItem,
  uncheckLine,
} from "./grammar";
import { seededRandom } from "./testing/seededRandom.mjs";

afterEach(() => {
  vi.useRealTimers();
});

describe("frontmatter", () => {
  it("reads the known keys and ends the block at the first line starting with ---", () => {
    const meta = parseFrontmatter(
      "---\ntype: Plan\nstatus: active\nupdated: 2026-01-02\nproject: home\nTags: [ignored]\n" +
        "tags: ['a', \"b\",]\n----\nbody\n---\nlater: x\n",
    );
    expect(meta).toEqual({ type: "Plan", status: "active", updated: "2026-01-02", project: "home", tags: ["a", "b"] });
    expect(parseFrontmatter("---\ntags: x, y\n---\n").tags).toEqual(["x", "y"]);
    expect(parseFrontmatter("---\r\ntype: daily\r\n---\r\n").type).toBe("daily");
  });

  it("finds no frontmatter unless the text starts with it", () => {
    expect(parseFrontmatter("\n---\ntype: plan\n---\n")).toEqual(emptyNoteMeta());
    expect(stripFrontmatter("---\ntype: plan\n---\n\n  Body here  \n")).toBe("Body here");
    expect(stripFrontmatter("no block\n")).toBe("no block");
  });
});

describe("note file scores", () => {
  it.each([
    [{ type: "weekly" }, "w.md", 100],
    [{ type: "plan" }, "p.md", 80],
    [{ type: "tracker" }, "t.md", 70],
    [{ type: "journal" }, "j.md", 60],
    [{ type: "reference" }, "r.md", 40],
    [{ type: "whatever" }, "o.md", 20],
    [{ type: "plan", status: "archived" }, "p.md", -1],
    [{ type: "plan" }, "Plan-Print.md", -1],
    [{ type: "plan", updated: "2026-01-03" }, "p.md", 108],
  ])("scores %o %s as %d", (fields, name, score) => {
    const now = new Date("2026-01-05T12:00:00Z");
    expect(noteFileScore({ ...emptyNoteMeta(), ...fields }, name, now)).toBe(score);
  });
});

describe("task ids, check-off and reopen", () => {
  it("draws ids of six base-36 characters", () => {
    for (let i = 0; i < 50; i++) expect(newTaskId()).toMatch(/^t-[0-9a-z]{6}$/);
  });

  it("checks a line off with the stamp before the id", () => {
    expect(checkOffLine("- [ ] Call the plumber ^t-9dq2mr", "2026-01-08")).toBe(
      "- [x] Call the plumber ✅ 2026-01-08 ^t-9dq2mr",
    );
    const fresh = checkOffLine("  - [~] Draft the memo  ", "2026-01-08");
    expect(fresh).toMatch(/^ {2}- \[x\] Draft the memo ✅ 2026-01-08 \^t-[0-9a-z]{6}$/);
    expect(taskIdOf(fresh)).toBe(fresh.slice(-8));
  });

  it("reopens a done line, keeping its id", () => {
    expect(uncheckLine("- [X] a ✅ 2026-01-02 ^t-9dq2mr")).toBe("- [ ] a ^t-9dq2mr");
    expect(uncheckLine("- [x] Fix sink #cat/home ✅ 2026-01-02   ^t-9dq2mr  ")).toBe("- [ ] Fix sink #cat/home ^t-9dq2mr");
    const round = uncheckLine(checkOffLine("- [ ] Call the plumber ^t-9dq2mr", "2026-01-08"));
    expect(round).toBe("- [ ] Call the plumber ^t-9dq2mr");
  });
});

describe("task texts", () => {
  it.each([
    ["**Call mom** about the trip", "Call mom"],
    ["Fix [[Projects/site|the site]] — See notes", "Fix the site"],
    ["Read [[Books]] **now**", "Read Books now"],
    ["Pay rent #cat/home ✅ 2026-01-02 ^t-9dq2mr", "Pay rent"],
  ])("cleans %s", (raw, cleaned) => {
    expect(cleanTaskText(raw)).toBe(cleaned);
  });

  it("shortens long texts at a blank, ending in an ellipsis", () => {
    const long = "word ".repeat(24).trim(); // 119 characters
    const cleaned = cleanTaskText(long);
    expect(cleaned.length).toBeLessThanOrEqual(90);
    expect(cleaned.endsWith("word…")).toBe(true);
    expect(cleanTaskText("x".repeat(120))).toBe(`${"x".repeat(89)}…`);
  });

  it("gives texts that differ only by due label, case and spacing one dedupe key", () => {
    expect(new Set(["Pay rent — Fri 1/9", "Pay rent", "pay  rent - fri 1/9"].map(taskDedupeKey))).toEqual(
      new Set(["pay rent"]),
    );
    const tasks = [
      { text: "Pay rent", id: "t-aaaaaa" },
      { text: "Something else", id: "t-aaaaaa" },
      { text: "pay rent — Fri 1/9" },
      { text: "Walk the dog" },
    ];
    expect(dedupeTasks(tasks).map((t) => t.text)).toEqual(["Pay rent", "Walk the dog"]);
  });
});

describe("extractTasks", () => {
  it("reads states, headings, markers and skips non-tasks", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 0, 5, 12));
    const text = [
      "---",
      "type: weekly",
      "project: home",
      "---",
      "- [ ] Top of the note",
      "## Later this week",
      "- [x] Fix sink #cat/home ✅ 2026-01-02 ^t-9dq2mr",
      "## Snow removal",
      "- [~] Shovel the drive Fri 1/9",
      "#### Today",
      "- [ ] Still under snow",
      "## Backlog",
      "- [ ] abc",
      "-  [ ]no blank after bracket",
      "- [\t] Tab state counts as open",
      "- [ ] Carriage return line\r",
    ].join("\n");
    const meta = parseFrontmatter(text);
    const tasks = extractTasks(text, meta, "week.md", "/n/week.md");
    expect(tasks.map((t) => [t.text, t.status, t.score])).toEqual([
      ["Top of the note", "open", 90],
      ["Fix sink", "done", 110],
      ["Shovel the drive Fri 1/9", "in-progress", 165],
      ["Still under snow", "open", 140],
      ["Tab state counts as open", "open", 60],
      ["Carriage return line", "open", 60],
    ]);
    expect(tasks[1]).toMatchObject({ id: "t-9dq2mr", completedOn: "2026-01-02", category: "home", source: "week" });
    expect(tasks[2]).toMatchObject({ taskDate: "2026-01-09", project: "home", docType: "weekly", path: "/n/week.md" });
    expect(tasks[0].id).toBeUndefined();
  });
});

describe("which lines are Markdown text", () => {
  // Each note holds tasks named "real …", which are listed, and task-like lines in code or a
  // comment, which are not.
  it.each([
    ["a backtick fence", "```\n- [ ] code one\n```\n- [ ] real one"],
    ["a fence with an info text, indented three", "   ```ts\n- [ ] code one\n   ```\n- [ ] real one"],
    ["a longer tilde fence that a shorter one and a backtick one don't close", "~~~~\n- [ ] code one\n~~~\n```\n- [ ] code two\n~~~~~\n- [ ] real one"],
    ["a fence left open to the end", "- [ ] real one\n```\n- [ ] code one\n\n- [ ] code two"],
    ["a fence in a list item, ended with the item", "- [ ] real one\n  ```\n  - [ ] code one\n- [ ] real two"],
    ["an indented code block after a heading and a blank", "# Notes\n\n    - [ ] code one\n\t- [ ] code two\n\n- [ ] real one"],
    ["code in a list item's own indent", "- [ ] real one\n\n          - [ ] code one\n- [ ] real two"],
    ["a comment across lines", "<!--\n- [ ] code one\n- [x] code two\n-->\n- [ ] real one"],
    ["a one-line comment", "<!-- - [ ] code one -->\n- [ ] real one"],
    ["a comment opened after a paragraph", "Some words\n<!-- hidden:\n- [ ] code one -->\n- [ ] real one"],
    ["a nested item after a blank: a continuation", "- [ ] real one\n\n    - [ ] real two\n        - [ ] real three"],
    ["a paragraph's indented next line: a continuation", "Some words\n    - [ ] real one"],
    ["a backtick run with a backtick after it: no fence", "``` a`b\n- [ ] real one"],
    ["a fence and a comment in the frontmatter's shadow", "---\ntype: plan\n---\n```\n- [ ] code one\n```\n- [ ] real one\r\n<!--\r\n- [ ] code two\r\n-->\r\n- [ ] real two\r"],
  ])("%s", (_, text) => {
    const listed = extractTasks(text, parseFrontmatter(text), "n.md", "/n/n.md").map((t) => t.text);
    const wanted = [...text.matchAll(/real \w+/g)].map((m) => m[0]);
    expect(listed).toEqual(wanted);
    // The classifier's own answer: every line holding "code" is no text, every "real" one is.
    const flags = markdownTextLines(text);
    text.split("\n").forEach((line, i) => {
      if (line.includes("code")) expect([i, flags[i]]).toEqual([i, false]);
      if (line.includes("real")) expect([i, flags[i]]).toEqual([i, true]);
    });
  });

  // The property: a task-like line is text exactly where a CommonMark parser puts it outside
  // every code block and HTML comment, over generated notes of nested lists, paragraphs and
  // their lazy lines, fences, indents in blanks and tabs, comments and quotes.
  const textLinesNotes = Number(process.env.ORBELIN_TEXT_LINES_NOTES ?? 2000);
  it(`tells task-like lines in code and comments as a CommonMark parser does, over ${textLinesNotes} generated notes`, () => {
    const taskLike = /^\s*-\s+\[[ xX~]\]\s+\S/;
    let checked = 0;
    const wrong: string[] = [];
    for (let seed = 1; seed <= textLinesNotes; seed++) {
      const rand = seededRandom(seed);
      const pick = <T,>(xs: readonly T[]): T => xs[Math.floor(rand() * xs.length)];
      // The first line is text: a note opening with "---" has frontmatter, which is no Markdown.
      const lines = ["A note."];
      for (let i = 5 + Math.floor(rand() * 25); i > 0; i--) {
        const indent = pick(["", "", "", " ", "  ", "   ", "    ", "     ", "      ", "        ", "\t", "\t\t", "  \t"]);
        lines.push(
          pick([
            `${indent}- [ ] task`,
            `${indent}- [x] done`,
            `${indent}- item`,
            `${indent}1. item`,
            `${indent}* item`,
            "",
            "",
            `${indent}text`,
            "# heading",
            `${indent}${pick(["```", "````", "~~~", "~~~~", "```js", "``` a`b"])}`,
            `${indent}<!--`,
            `${indent}-->`,
            `${indent}<!-- one line -->`,
            "text <!-- opened",
            `${indent}> quote`,
            "---",
          ]),
        );
      }
      const text = lines.join(pick(["\n", "\r\n"]));
      const hidden = new Set<number>();
      type Node = { type: string; value?: string; position?: { start: { line: number }; end: { line: number; column: number } }; children?: Node[] };
      const walk = (node: Node, flow: boolean) => {
        const comment = node.type === "html" && flow && (node.value ?? "").trimStart().startsWith("<!--");
        if ((node.type === "code" || comment) && node.position) {
          const { start, end } = node.position;
          // A block's end lies at the start of the line after it.
          const last = end.column === 1 && end.line > start.line ? end.line - 1 : end.line;
          for (let l = start.line; l <= last; l++) hidden.add(l - 1);
        }
        for (const child of node.children ?? []) walk(child, ["root", "listItem", "blockquote"].includes(node.type));
      };
      walk(fromMarkdown(text) as Node, true);
      const flags = markdownTextLines(text);
      lines.forEach((line, i) => {
        if (!taskLike.test(line)) return;
        checked++;
        if (flags[i] === hidden.has(i) && wrong.length < 3) wrong.push(`seed ${seed}, line ${i}:\n${lines.map((l, k) => `${k === i ? ">" : " "} ${JSON.stringify(l)}`).join("\n")}`);
      });
    }
    expect(wrong.join("\n\n")).toBe("");
    expect(checked).toBeGreaterThan(textLinesNotes);
  });

  it("keeps a heading in a code block from setting the priority of the tasks after it", () => {
    const text = "## Backlog\n```\n## Today\n```\n- [ ] Sweep the porch";
    expect(extractTasks(text, parseFrontmatter(text), "n.md", "/n/n.md")[0].score).toBe(20);
  });
});

describe("focus lines", () => {
  it("reads the annotation after the last em dash", () => {
    expect(parseFocusLine("Pay rent — Fri 1/9 — focus block · ~45m · home · overdue · Blocked · stale · ^t-9dq2mr")).toEqual({
      text: "Pay rent — Fri 1/9",
      bucket: "focus-block",
      minutes: 45,
      project: "home",
      flags: ["overdue", "stale"],
      id: "t-9dq2mr",
    });
    expect(parseFocusLine("Email Ann — Quick win · ~10m")).toEqual({
      text: "Email Ann",
      bucket: "quick-win",
      minutes: 10,
      project: "",
      flags: [],
    });
    expect(parseFocusLine("Tidy — Admin · ~5m · · ^t-ABCDEF")?.id).toBeUndefined();
  });

  it.each(["Plain task", "Plan — Deep work · ~30m", "Plan — Admin · 30m", "Plan — Admin · ~30 m"])(
    "falls back to a plain item for %s",
    (line) => {
      expect(parseFocusLine(line)).toBeUndefined();
      expect(toFocusItem(`  ${line} `)).toEqual({ text: line, bucket: "focus-block", minutes: 30, project: "", flags: [] });
      expect(focusLineText(line)).toBe(line);
    },
  );
});
