process.env.TZ = "Pacific/Kiritimati";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNotebookFs } from "./fs";
import { topFolders } from "./files";
import { MemoryFs } from "./memoryFs";
import { createStarterNotebook, starterFileContents, starterFiles } from "./starter";
import { starterHats } from "./starterHats";
import { starterDreamPhrases, starterSkills } from "./starterSkills";

const root = "/home/user/Documents/Orbel";
let fs: MemoryFs;

beforeEach(() => {
  vi.useFakeTimers();
  // 2026-01-05 10:00 in Kiritimati (UTC+14) is still 2026-01-04 in UTC.
  vi.setSystemTime(new Date("2026-01-04T20:00:00Z"));
  fs = new MemoryFs();
  setNotebookFs(fs);
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
});

function section(body: string, title: string): string {
  const m = new RegExp(`^##\\s+${title}\\s*$`, "mi").exec(body);
  if (!m) return "";
  const rest = body.slice(m.index + m[0].length);
  const end = /^##(\s|$)/m.exec(rest);
  return (end ? rest.slice(0, end.index) : rest).trim();
}

describe("createStarterNotebook", () => {
  it("lays down the top folders and sixteen notes dated today, then writes nothing more", async () => {
    await createStarterNotebook(root);
    for (const folder of topFolders) expect(fs.isDir(`${root}/${folder}`)).toBe(true);
    const notes = fs.filePaths();
    expect(notes).toHaveLength(16);
    for (const path of notes) expect(fs.text(path)!.split("\n")).toContain("updated: 2026-01-05");
    const written = fs.writes.length;
    await createStarterNotebook(root);
    expect(fs.writes.length).toBe(written);
  });

  it("never touches an edited starter note and restores a deleted one", async () => {
    fs.addFile(`${root}/Profile/about.md`, "my own profile");
    fs.addFile(`${root}/Skills/tour.md`, "");
    await createStarterNotebook(root);
    expect(fs.text(`${root}/Profile/about.md`)).toBe("my own profile");
    expect(fs.text(`${root}/Skills/tour.md`)).toBe("");
    await fs.remove(`${root}/Hats/editor.md`);
    vi.setSystemTime(new Date("2026-02-01T00:00:00Z"));
    await createStarterNotebook(root);
    expect(fs.text(`${root}/Hats/editor.md`)).toContain("updated: 2026-02-01");
  });

  it("goes on past a failed write", async () => {
    fs.addDir(root);
    fs.unwritable.add(`${root}/Profile/about.md`);
    await expect(createStarterNotebook(root)).resolves.toBeUndefined();
    expect(fs.filePaths()).toHaveLength(15);
  });
});

describe("starter texts", () => {
  it("lists the sixteen files in order", () => {
    expect(starterFiles("/r", "2026-01-05").map((f) => f.path)).toEqual([
      "/r/Profile/about.md",
      "/r/Rituals/morning.md",
      "/r/Rituals/evening.md",
      "/r/Rituals/weekly.md",
      "/r/Skills/tour.md",
      "/r/Skills/decision-framework.md",
      "/r/Skills/brain-dump.md",
      "/r/Skills/hard-situation.md",
      "/r/Skills/pre-event.md",
      "/r/Skills/time-box.md",
      "/r/Skills/spec-out.md",
      "/r/Skills/dream-cache.md",
      "/r/Skills/daily-checkin.md",
      "/r/Hats/editor.md",
      "/r/Hats/budget-reviewer.md",
      "/r/Hats/spec-reviewer.md",
    ]);
    const contents = starterFileContents();
    expect(contents).toHaveLength(16);
    for (const c of contents) expect(c).toContain("\nupdated: 2026-01-05\n");
  });

  it("writes the profile and ritual notes exactly", () => {
    const [about, morning, , weekly] = starterFiles("/r", "2026-01-05").map((f) => f.content);
    expect(about).toBe(
      "---\ntype: reference\nstatus: active\nupdated: 2026-01-05\nproject: personal\n---\n\n# About Me\n\n" +
        "*Orbel will build this profile through our conversations.*\n\n## What's on my mind\n\nNot shared yet.\n\n" +
        "## How I work\n\nNot shared yet.\n\n## Keep in mind\n\nNothing noted.\n\n## Goals and habits\n\nNot shared yet.",
    );
    expect(morning).toBe(
      "---\ntype: reference\nupdated: 2026-01-05\n---\n\n# Morning Ritual\n\n" +
        "Start with the most important thing on the agenda today.\nCheck in on anything in progress.\nKeep it to 2-3 minutes.",
    );
    expect(weekly.endsWith("# Weekly Review\n\nClose last week. Set up this week.\nTop 2-3 priorities.\nAny decisions that need to be made.")).toBe(true);
  });

  it("gives every starter note its frontmatter, heading and short prose lines", () => {
    for (const { content } of starterFiles("/r", "2026-01-05")) {
      const lines = content.split("\n");
      expect(lines[0]).toBe("---");
      const close = lines.indexOf("---", 1);
      expect(lines.slice(1, close)).toContain("updated: 2026-01-05");
      if (!content.includes("Ritual") && !content.includes("# Evening") && !content.includes("# Weekly")) {
        expect(lines[3]).toBe("updated: 2026-01-05");
      }
      expect(content.endsWith("\n")).toBe(false);
      expect(lines[close + 1]).toBe("");
      expect(lines[close + 2]).toMatch(/^# \S/);
      for (const line of lines.slice(close + 1)) expect(line.length).toBeLessThan(90);
    }
  });

  it("writes the skills' frontmatter and headings exactly", () => {
    const skills = starterSkills("2026-01-05");
    expect(skills[0].content.split("\n").slice(0, 10)).toEqual([
      "---",
      "type: skill",
      "status: active",
      "updated: 2026-01-05",
      "mode: session",
      "aliases: [demo]",
      "triggers: [give me a tour, show me around, what can you do, start the tour, run the demo]",
      "---",
      "",
      "# Guided Tour",
    ]);
    expect(skills.map((s) => s.content.split("\n").find((l) => l.startsWith("# ")))).toEqual([
      "# Guided Tour",
      "# Decision Framework",
      "# Brain Dump → Priorities",
      "# Hard Situation Support",
      "# Pre-Event Send-off",
      '# Time Box — "I have N minutes"',
      "# Spec Out — idea → rubber-duck → spec → work item",
      "# Dream Cache",
      "# Daily Check-in",
    ]);
    const dream = skills[7].content.split("\n")[4];
    expect(dream).toBe(`triggers: [${starterDreamPhrases.join(", ")}]`);
    expect(starterDreamPhrases).toHaveLength(16);
    expect(skills[0].content).toContain("**Ctrl+Shift+Space**");
    expect(skills[5].content.split("\n")[4]).toBe(
      "triggers: [have 10 minutes, have 15 minutes, have 20 minutes, have 30 minutes, have 45 minutes, have an hour, have a free hour, what can I knock out, what can I do right now]",
    );
  });

  it("writes the hats with their frontmatter and three sections", () => {
    const [editor, budget, spec] = starterHats("2026-01-05").map((h) => h.content);
    expect(editor.split("\n").slice(0, 14)).toEqual([
      "---",
      "type: hat",
      "status: active",
      "updated: 2026-01-05",
      "name: Editor",
      "triggers: [editor hat, review this draft, edit this doc, tighten this up, proofread this, give me edits, red-pen this]",
      "artifacts: [draft, essay, blog post, README, announcement, email, cover letter]",
      "traits: [reader-first, ruthless about throat-clearing, protects the author's voice, verdict before line notes]",
      "model_hint: sonnet",
      "---",
      "",
      "# Editor",
      "",
      "## Role",
    ]);
    expect(budget).not.toContain("model_hint");
    expect(budget.split("\n")[8]).toBe("---");
    const titles = {
      editor: ["Verdict", "What's working", "Biggest fixes", "Line edits", "One cut"],
      budget: ["Bottom line", "The numbers as I read them", "Risks", "Levers", "Before you decide"],
      spec: ["Ship verdict", "Sharpest risk", "Scope table", "Open questions", "Smallest shippable slice"],
    };
    for (const [text, names] of [
      [editor, titles.editor],
      [budget, titles.budget],
      [spec, titles.spec],
    ] as const) {
      const body = text.slice(text.indexOf("\n---\n") + 5);
      expect(section(body, "Role")).not.toBe("");
      for (const title of ["Output contract", "Strict contract"]) {
        const items = section(body, title)
          .split("\n")
          .filter((l) => /^\d\. /.test(l))
          .map((l) => /^\d\. \*\*(.+?)\*\*/.exec(l)?.[1]);
        expect(items).toEqual(names);
      }
    }
    expect(section(budget, "Strict contract")).toContain('"No material risks found."');
  });
});
