// A note that begins with a byte-order mark (as some editors save them) reads like the same
// note without one, for every reader of note text; every writer keeps the mark, once, and in
// front of the note's own frontmatter.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseDailyPlanNote, writeDailyPlanNote, type DailyPlanSource } from "./dailyPlan";
import { parseFollowupFrontmatter, setLastChecked } from "./followups";
import { setNotebookFs } from "./fs";
import { extractTasks, frontmatterSpan, parseFrontmatter, stripFrontmatter } from "./grammar";
import { parseHatFile } from "./hats";
import { classifyNoteKind } from "./journal";
import { MemoryFs } from "./memoryFs";
import { indexBodyText } from "./notebookIndex";
import { parseSkillFile } from "./skills";
import { parseTuningNote, readFrontmatterFields } from "./support";
import { applyTaskCategories, backfillTaskIds, markTaskDoneInFile, reconcileInbox, reopenTaskAtPath } from "./taskEdits";

const bom = "\uFEFF";
const now = new Date(2026, 11, 14, 9, 0);

const note = [
  "---",
  "type: tracker",
  "status: active",
  "updated: 2026-12-13",
  "project: home",
  "tags: [a, 'b']",
  "kind: tuning",
  "style: gentle",
  "cadence: weekly",
  "last-checked: 2026-12-01",
  "triggers: [plan the week]",
  "name: Planner",
  "---",
  "# Chores",
  "- [ ] Fix the gate ^t-aaaaaa",
  "- [x] Paint the fence ✅ 2026-12-13 ^t-bbbbbb",
  "",
].join("\n");
const daily = "---\ntype: daily\nstatus: active\nupdated: 2026-12-14\n---\n\n# Daily Plan — Monday, December 14\n\n## Focus\n\n1. Fix the gate — Admin · ~10m · home\n\n## Summary\n\n2 open tasks. Picked 1 to focus on.\n";

describe("every reader of note text skips a leading byte-order mark", () => {
  const readers: [string, (text: string) => unknown][] = [
    ["the frontmatter (type, status, tags, updated)", (t) => parseFrontmatter(t)],
    ["the body without frontmatter", (t) => stripFrontmatter(t)],
    ["the task lines", (t) => extractTasks(t, parseFrontmatter(t), "chores.md", "/n/chores.md", now)],
    ["the daily plan", (t) => parseDailyPlanNote(t.replace(note, daily))],
    ["a skill note", (t) => parseSkillFile(t)],
    ["a hat note", (t) => parseHatFile(t)],
    ["a tuning note's fields", (t) => Object.fromEntries(readFrontmatterFields(t))],
    ["a tuning note", (t) => parseTuningNote(t)],
    ["a follow-up's fields", (t) => parseFollowupFrontmatter(t)],
    ["the note's kind in the Journal", (t) => classifyNoteKind("Projects/chores.md", t.replace("type: tracker", "type: weekly"))],
    ["the search index's body", (t) => indexBodyText(t)],
  ];
  it.each(readers)("%s", (_, read) => {
    const plain = read(note);
    expect(read(bom + note)).toEqual(plain);
    // Not an empty answer that happens to agree.
    expect(JSON.stringify(plain)).not.toBe(JSON.stringify(read("")));
  });
});

describe("every writer of note text keeps a leading byte-order mark", () => {
  let fs: MemoryFs;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"], now });
    fs = new MemoryFs();
    fs.addDir("/n");
    setNotebookFs(fs);
  });
  afterEach(() => {
    vi.useRealTimers();
    setNotebookFs(null);
  });

  const plan: DailyPlanSource = {
    date: "Monday, December 14",
    onYourPlate: "2 open tasks. Picked 0 to focus on.",
    classify: { items: [] },
    calendar: { todayLines: [] },
    doctor: { signals: [] },
  };
  const kept = (path: string) => {
    const text = fs.text(path)!;
    expect(text.startsWith(bom) && !text.startsWith(bom + bom), JSON.stringify(text)).toBe(true);
    expect(frontmatterSpan(text), JSON.stringify(text)).not.toBeNull();
    expect(text.slice(1).match(/^---$/gm)?.length, JSON.stringify(text)).toBe(2);
    return text;
  };

  const writers: [string, string, string, () => Promise<unknown>][] = [
    ["the daily plan", "/n/Journal/daily/2026-12-14.md", "---\ntype: daily\nmood: calm\n---\n\n# My day\n", () => writeDailyPlanNote("/n", plan, "2026-12-14")],
    ["a check-off", "/n/Projects/chores.md", note, () => markTaskDoneInFile("/n", "Projects/chores.md", "Fix the gate", "t-aaaaaa")],
    ["a reopen", "/n/Projects/chores.md", note, () => reopenTaskAtPath("/n/Projects/chores.md", "Paint the fence", "t-bbbbbb")],
    ["the task-id backfill", "/n/Projects/chores.md", note.replace(" ^t-aaaaaa", ""), () => backfillTaskIds("/n")],
    ["the categorising", "/n/Projects/chores.md", note, () => applyTaskCategories("/n", [{ id: "t-aaaaaa", category: "home" }])],
    [
      "filing the inbox's done tasks",
      "/n/Journal/daily/2026-12-13.md",
      "---\ntype: daily\nupdated: 2026-12-13\n---\n\n# 2026-12-13\n",
      async () => {
        fs.addFile("/n/Journal/inbox.md", `${bom}---\ntype: tracker\n---\n# Inbox\n- [x] Call the bank ✅ 2026-12-13 ^t-cccccc\n`);
        await reconcileInbox("/n", "2026-12-14");
        kept("/n/Journal/inbox.md");
      },
    ],
  ];
  it.each(writers)("%s", async (_, path, text, write) => {
    fs.addFile(path, bom + text);
    await write();
    expect(fs.text(path)).not.toBe(bom + text);
    kept(path);
  });

  it("a follow-up's check-in date", () => {
    const text = setLastChecked(bom + note, "2026-12-14")!;
    expect(text).toBe(bom + note.replace("last-checked: 2026-12-01", "last-checked: 2026-12-14"));
  });
});
