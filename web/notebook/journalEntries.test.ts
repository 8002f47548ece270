import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNotebookFs } from "./fs";
import {
  composeJournalDraft,
  formatJournalNote,
  journalDraftKind,
  journalEntryPath,
  journalSlug,
  parseJournalDraft,
  saveJournalEntry,
  suggestTags,
  truncateAtWord,
} from "./journalEntries";
import { MemoryFs } from "./memoryFs";

const root = "/home/user/Notes";

describe("parseJournalDraft", () => {
  const long = "word ".repeat(24).trim(); // 119 characters
  it.each([
    ["blank lines only", "\n  \r\n\t\n", "", ""],
    ["a heading", "\n## Trip to Lisbon\r\nDay one.\r\n\r\nDay two.\n", "Trip to Lisbon", "Day one.\n\nDay two."],
    ["a bold title line", "**Standup**\nnotes here", "Standup", "notes here"],
    ["a checkbox first line", "- [ ] call the bank\nlater", "[ ] call the bank", "later"],
    ["a quoted title", "> `Ideas` __\nx", "Ideas", "x"],
    ["a sentence", "I went to the market today and it was lovely.\nMore.", "I went to the market today and it was lovely.", "I went to the market today and it was lovely.\nMore."],
  ])("%s", (_name, text, title, body) => {
    const draft = parseJournalDraft(text);
    expect(draft.title).toBe(title);
    expect(draft.body).toBe(body);
  });

  it("cuts a long first line at a word and keeps it in the body", () => {
    const draft = parseJournalDraft(`${long}\nsecond`);
    expect(draft.title).toBe("word word word word word word word word word word word word");
    expect(draft.title.length).toBeLessThanOrEqual(60);
    expect(draft.body).toBe(`${long}\nsecond`);
  });

  it("truncateAtWord cuts at a space only past the middle", () => {
    expect(truncateAtWord("short", 60)).toBe("short");
    expect(truncateAtWord("abcdefghij klmnop", 12)).toBe("abcdefghij");
    expect(truncateAtWord("ab cdefghijklmnop", 12)).toBe("ab cdefghijk");
    expect(truncateAtWord("a".repeat(31) + " " + "b".repeat(40), 60)).toBe("a".repeat(31));
    expect(truncateAtWord("a".repeat(30) + " " + "b".repeat(40), 60)).toBe("a".repeat(30) + " " + "b".repeat(29));
  });
});

describe("suggestTags", () => {
  it("draws from title and headings only, ranks by occurrences in the whole text", () => {
    const body = "## Budget review\nThe review went well, another review soon. Groceries groceries groceries.\n### 2025 and the fun";
    expect(suggestTags("Budget", body)).toEqual(["review", "budget"]);
  });

  it("skips short words, stop words and numbers, breaks ties alphabetically, honours the limit", () => {
    expect(suggestTags("The fun about 2025 things", "")).toEqual([]);
    expect(suggestTags("zebra apple mango kiwis", "")).toEqual(["apple", "kiwis", "mango"]);
    expect(suggestTags("zebra apple mango kiwis", "", 2)).toEqual(["apple", "kiwis"]);
    expect(suggestTags("Köln trip's plan", "köln")).toEqual(["köln", "plan", "trip's"]);
  });
});

describe("journal note text and path", () => {
  it("formats frontmatter, title and body; no tags line without tags", () => {
    expect(formatJournalNote({ title: "  Hi ", tags: ["a", "b-c"], body: "\n text \n" }, "2025-01-02")).toBe(
      "---\ntype: journal\nupdated: 2025-01-02\ntags: [a, b-c]\n---\n\n# Hi\n\ntext\n",
    );
    expect(formatJournalNote({ title: "", tags: [], body: "" }, "2025-01-02")).toBe("---\ntype: journal\nupdated: 2025-01-02\n---\n");
  });

  it.each([
    ["Café — Plans for Q3!", "cafe-plans-for-q3"],
    ["日本語のタイトル", "note"],
    ["a".repeat(100), "a".repeat(48)],
    [`${"a".repeat(47)} b`, "a".repeat(47)],
    ["Trip to Köln!", "trip-to-koln"],
  ])("journalSlug(%j) is %j", (title, slug) => {
    expect(journalSlug(title)).toBe(slug);
  });

  it("numbers a taken path -2, -3 …", () => {
    const taken = new Set(["Journal/2025-05-01-note.md", "Journal/2025-05-01-note-2.md"]);
    expect(journalEntryPath({ title: "", tags: [], body: "x" }, "2025-05-01", taken)).toBe("Journal/2025-05-01-note-3.md");
  });

  it("tells a task list from a journal note", () => {
    expect(journalDraftKind({ title: "Shopping", tags: [], body: "- [ ] milk" }, "2025-05-01")).toBe("tasks");
    expect(journalDraftKind({ title: "Shopping", tags: [], body: "- [ ] milk\nfor Sunday" }, "2025-05-01")).toBe("journal");
  });

  it("composes the draft from the composer's fields", () => {
    expect(composeJournalDraft("  Trip to Köln! ", "road trip, , food ", " body ")).toEqual({
      title: "Trip to Köln!",
      tags: ["road-trip", "food"],
      body: " body ",
    });
  });
});

describe("saveJournalEntry", () => {
  let fs: MemoryFs;
  beforeEach(() => {
    fs = new MemoryFs();
    fs.addDir(root);
    setNotebookFs(fs);
  });
  afterEach(() => setNotebookFs(null));

  it("writes the dated note and never overwrites a second one of the same title", async () => {
    const draft = composeJournalDraft("Trip to Köln!", "road trip, , food ", "We drove all day.\n");
    const moment = new Date(2025, 2, 4, 15, 30);
    const first = await saveJournalEntry(root, draft, moment);
    const text = "---\ntype: journal\nupdated: 2025-03-04\ntags: [road-trip, food]\n---\n\n# Trip to Köln!\n\nWe drove all day.\n";
    expect(first.rel).toBe("Journal/2025-03-04-trip-to-koln.md");
    expect(first.path).toBe(`${root}/Journal/2025-03-04-trip-to-koln.md`);
    expect(first.content).toBe(text);
    expect(fs.text(first.path)).toBe(text);
    expect(first.note).toMatchObject({ title: "Trip to Köln!", folder: "Journal", updated: "2025-03-04", body: "We drove all day." });

    const second = await saveJournalEntry(root, { ...draft, body: "Second day." }, moment);
    expect(second.rel).toBe("Journal/2025-03-04-trip-to-koln-2.md");
    expect(fs.text(first.path)).toBe(text);
  });

  it("dates by the calendar day, not the plan day, and saves a task list with no journal note", async () => {
    const saved = await saveJournalEntry(root, { title: "Shopping", tags: [], body: "- [ ] milk" }, new Date(2025, 4, 2, 1, 0));
    expect(saved.rel).toBe("Journal/2025-05-02-shopping.md");
    expect(saved.note).toBeNull();
    expect(fs.text(saved.path)).toContain("- [ ] milk");
  });

  it("does not replace a note at the chosen path that the scan could not read", async () => {
    fs.addFile(`${root}/Journal/2025-05-01-note.md`, "keep me");
    fs.unreadable.add(`${root}/Journal/2025-05-01-note.md`);
    const saved = await saveJournalEntry(root, { title: "", tags: [], body: "new" }, new Date(2025, 4, 1, 9));
    expect(saved.rel).toBe("Journal/2025-05-01-note-2.md");
    fs.unreadable.clear();
    expect(fs.text(`${root}/Journal/2025-05-01-note.md`)).toBe("keep me");
  });

  it("lists and reads nothing of the notebook, and takes the first free name on disk", async () => {
    for (let i = 0; i < 30; i++) fs.addFile(`${root}/Journal/n${i}.md`, `# N${i}\n\nprose`);
    fs.addFile(`${root}/Journal/2025-05-01-walk.md`, "taken");
    fs.addDir(`${root}/Journal/2025-05-01-walk-2.md`);
    const saved = await saveJournalEntry(root, { title: "Walk", tags: [], body: "By the sea." }, new Date(2025, 4, 1, 9));
    expect(saved.rel).toBe("Journal/2025-05-01-walk-3.md");
    expect(fs.scans).toEqual([]);
    expect(fs.reads).toEqual([]);
    expect(fs.text(`${root}/Journal/2025-05-01-walk.md`)).toBe("taken");
  });

  it("reports a failed write with the file service's message", async () => {
    fs.unwritable.add(`${root}/Journal/2025-05-01-x.md`);
    await expect(saveJournalEntry(root, { title: "x", tags: [], body: "y" }, new Date(2025, 4, 1, 9))).rejects.toThrow(`Could not write ${root}/Journal/2025-05-01-x.md: Permission denied.`);
  });
});
