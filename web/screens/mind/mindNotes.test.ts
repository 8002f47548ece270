import { afterEach, describe, expect, it } from "vitest";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { loadManifest, loadMindNotes, memoriesOf, notePreview, parseManifest, sortNewestFirst, type MindNote } from "./mindNotes";

afterEach(() => setNotebookFs(null));

describe("parseManifest", () => {
  const manifest = [
    "# Projects",
    "## Active — High Priority",
    "- Garden-Plan and more words",
    "- Home Renovation",
    "  - indented",
    "* starred",
    "# a level-one heading keeps the section",
    "- kitchen",
    "### Sub heading ends the section",
    "- lost",
    "## Active (Background)",
    "- taxes",
    "## Deprioritize",
    "- side_gig",
    "## Focus",
    "- not-an-entry",
    "Ship the garden plan",
    "# Finish the kitchen",
    "",
    "## Notes",
    "- ignored",
  ].join("\r\n");

  it("reads entries, section ends and the last focus line", () => {
    expect(parseManifest(manifest)).toEqual({
      high: ["garden-plan", "home", "kitchen"],
      background: ["taxes"],
      suppressed: ["side_gig"],
      focus: "# Finish the kitchen",
    });
  });

  it("keeps duplicates and ignores list lines outside any section", () => {
    expect(parseManifest("- early\n## ACTIVE high priority\n- a\n- A\n")).toEqual({
      high: ["a", "a"],
      background: [],
      suppressed: [],
      focus: "",
    });
  });
});

describe("notePreview", () => {
  it.each([
    ["frontmatter and heading only", "---\ntype: x\n---\n# Title\n", ""],
    ["blank line before the heading", "---\nupdated: 2025-01-01\n---\n\n# Title\n\nFirst\n\n\nSecond", "First · Second"],
    ["no frontmatter, no heading", "Plain text\nnext", "Plain text · next"],
    ["a heading further down stays", "Intro\n# Later", "Intro · # Later"],
  ])("%s", (_name, text, preview) => {
    expect(notePreview(text)).toBe(preview);
  });

  it("cuts the body at 150 characters before joining lines", () => {
    const preview = notePreview(`${"a".repeat(149)}\n\nbbb`);
    expect(preview).toBe(`${"a".repeat(149)} · `);
  });
});

describe("loadMindNotes", () => {
  it("lists the five folders only, by top folder, skipping unreadable notes", async () => {
    const fs = new MemoryFs({
      "/nb/top.md": "x",
      "/nb/Journal/j.md": "x",
      "/nb/Projects/p.md": "x",
      "/nb/Hats/h.md": "x",
      "/nb/Memory/people/ana.md": "---\nupdated: 2025-02-01\n---\n# Ana\nMet at the fair",
      "/nb/Skills/s.md": "skill",
      "/nb/Rituals/broken.md": "x",
    });
    fs.unreadable.add("/nb/Rituals/broken.md");
    setNotebookFs(fs);
    const notes = await loadMindNotes("/nb");
    expect(notes.map((n) => [n.dir, n.name, n.updated, n.preview])).toEqual([
      ["Memory", "ana", "2025-02-01", "Met at the fair"],
      ["Skills", "s", "", "skill"],
    ]);
  });

  it("gives empty sections for a missing manifest", async () => {
    setNotebookFs(new MemoryFs());
    expect(await loadManifest("/nb")).toEqual({ high: [], background: [], suppressed: [], focus: "" });
  });
});

describe("ordering", () => {
  const note = (dir: MindNote["dir"], name: string, updated: string): MindNote => ({
    path: `/nb/${dir}/${name}.md`,
    name,
    dir,
    updated,
    preview: "",
  });

  it("puts newest first, undated last, ties in listing order", () => {
    const sorted = sortNewestFirst([
      note("Memory", "undated", ""),
      note("Memory", "old", "2024-01-01"),
      note("Memory", "tie-1", "2025-01-01"),
      note("Memory", "tie-2", "2025-01-01"),
    ]);
    expect(sorted.map((n) => n.name)).toEqual(["tie-1", "tie-2", "old", "undated"]);
  });

  it("lists Profile before Memory and leaves out the tuning notes", () => {
    const memories = memoriesOf([
      note("Memory", "tuning-calm", "2025-05-01"),
      note("Memory", "habits", "2025-01-01"),
      note("Profile", "about", ""),
    ]);
    expect(memories.map((n) => `${n.dir}/${n.name}`)).toEqual(["Profile/about", "Memory/habits"]);
  });
});
