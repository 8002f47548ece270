import { afterEach, describe, expect, it, vi } from "vitest";

// Counts the frontmatter parses, to hold the dream log's work to the dream notes.
const parses = vi.hoisted(() => ({ count: 0 }));
vi.mock("./grammar", async (importOriginal) => {
  const real = await importOriginal<typeof import("./grammar")>();
  return {
    ...real,
    parseFrontmatter: (text: string) => {
      parses.count++;
      return real.parseFrontmatter(text);
    },
  };
});

import {
  dreamLabel,
  dreamMotifs,
  dreamPhrases,
  dreamsFromNotes,
  formatDreamCache,
  listDreams,
  mentionsDream,
  parseDreamEntry,
  type DreamEntry,
} from "./dreams";
import { scanNotes } from "./files";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { notebookSnapshot, resetNotebookSnapshot } from "./snapshot";
import { generateNotebook, generatedMemoryFs } from "./testing/generatedNotebook";
import { starterDreamPhrases } from "./starterSkills";

afterEach(() => {
  setNotebookFs(null);
  resetNotebookSnapshot();
});

const dreamNote = (fields: string[], body = "") => ["---", "type: dream", ...fields, "---", "", body].join("\n");
const entry = (relativePath: string, date: string, motifs: string[], title = relativePath): DreamEntry => ({
  relativePath,
  date,
  title,
  motifs,
});

describe("parseDreamEntry", () => {
  it.each([
    ["Journal/2025-06-01-dream-deer.md", "updated: 2025-06-03", "2025-06-03"],
    ["Journal/2025-06-01-dream-deer.md", "updated: 2025-6-3", "2025-06-01"],
    ["notes_dream.md", "status: active", ""],
    ["Journal/2025-13-45_x.md", "", "2025-13-45"],
  ])("dates %s with %j as %j", (path, field, date) => {
    expect(parseDreamEntry(path, dreamNote([field]))?.date).toBe(date);
  });

  it.each([
    ["Journal/2025-06-01-dream-deer-in-the-house.md", "no heading", "dream deer in the house"],
    ["Journal/2025-06-01_deer.md", "", "deer"],
    ["Journal/x.md", "text\n## Open questions\n# Later", "Open questions"],
    ["Journal/x.md", "  ###   Deer in the house  \r\nmore", "Deer in the house"],
    ["Journal/2025-06-01-x.md", "#nospace\n####### seven", "x"],
  ])("titles %s", (path, body, title) => {
    expect(parseDreamEntry(path, dreamNote([], body))?.title).toBe(title);
  });

  it("reads motifs from the tags and needs the exact type", () => {
    expect(parseDreamEntry("a.md", dreamNote(["tags: [dream, Water, water, dreams, ' Small Child ']"]))?.motifs).toEqual([
      "water",
      "small child",
    ]);
    expect(parseDreamEntry("a.md", "---\ntype: Dream\n---\n")).toBeUndefined();
    expect(parseDreamEntry("a.md", "# no frontmatter")).toBeUndefined();
  });

  it("gives CRLF notes the same entry as LF ones", () => {
    const lf = dreamNote(["updated: 2025-06-03", "tags: [water]"], "# Deer in the house\nbody");
    expect(parseDreamEntry("x.md", lf.replace(/\n/g, "\r\n"))).toEqual(parseDreamEntry("x.md", lf));
  });
});

describe("listDreams and dreamsFromNotes", () => {
  it("finds dream notes anywhere under the root, newest first", async () => {
    const root = "/home/user/Orbel";
    const fs = new MemoryFs({
      [`${root}/Journal/2025-06-01-dream-deer.md`]: dreamNote(["updated: 2025-06-01", "tags: [dream, water]"], "# Deer in the house"),
      [`${root}/Dreams/old/undated.md`]: dreamNote([], "# Old one"),
      [`${root}/Journal/2025-07-01-dream-sea.md`]: dreamNote(["tags: [water]"]),
      [`${root}/Journal/2025-07-02.md`]: "---\ntype: journal\n---\n# Not a dream",
      [`${root}/.git/2025-08-01-dream.md`]: dreamNote([]),
      [`${root}/Journal/locked.md`]: dreamNote(["updated: 2025-09-09"]),
    });
    fs.unreadable.add(`${root}/Journal/locked.md`);
    setNotebookFs(fs);
    const dreams = await listDreams(root);
    expect(dreams.map((d) => [d.relativePath, d.date])).toEqual([
      ["Journal/2025-07-01-dream-sea.md", "2025-07-01"],
      ["Journal/2025-06-01-dream-deer.md", "2025-06-01"],
      ["Dreams/old/undated.md", ""],
    ]);
    expect(await listDreams("")).toEqual([]);
  });

  it("ignores notes outside the root and orders equal dates by path", () => {
    const note = dreamNote(["updated: 2025-01-01"]);
    const dreams = dreamsFromNotes("/r/", [
      { path: "/r/b.md", content: note },
      { path: "/other/a.md", content: note },
      { path: "/rx/a.md", content: note },
      { path: "/r/a.md", content: note },
    ]);
    expect(dreams.map((d) => d.relativePath)).toEqual(["a.md", "b.md"]);
  });
});

describe("the dream log over a large notebook", () => {
  const root = "/nb";
  // Notes that look like dreams in some way, beside a generated notebook with none.
  const lookalikes: Record<string, string> = {
    "Journal/dreams/2026-01-04-pier.md": dreamNote(["updated: 2026-01-04", "tags: [pier, water]"], "# The flooded pier"),
    "Journal/dreams/2026-02-11-pier.md": dreamNote(["updated: 2026-02-11", "tags: [Pier]"], "# Pier at night").replace(/\n/g, "\r\n"),
    "Memory/undated.md": dreamNote(["tags: [water, dreams]"], "no heading"),
    "Journal/capital.md": "---\ntype: Dream\n---\n# Not exactly a dream\n",
    "Journal/quoted.md": '---\ntype: "dream"\n---\n# Quoted\n',
    "Journal/unclosed.md": "---\ntype: dream\n# never closed\n",
    "Journal/body.md": "# Journal\n\ntype: dream\nI had a dream about the pier.\n",
    "Journal/late.md": "\n---\ntype: dream\n---\n",
  };

  function notebook(): MemoryFs {
    const fs = generatedMemoryFs(root, generateNotebook(300, "2026-03-10", 11));
    for (const [rel, text] of Object.entries(lookalikes)) fs.addFile(`${root}/${rel}`, text);
    return fs;
  }

  /** What the notes on disk give, read one by one. */
  async function plainDreams(fs: MemoryFs): Promise<DreamEntry[]> {
    const notes = (await scanNotes(root)).flatMap((f) => {
      const content = fs.text(f.path);
      return content === undefined ? [] : [{ path: f.path, content }];
    });
    return dreamsFromNotes(root, notes);
  }

  async function counted(): Promise<{ dreams: DreamEntry[]; parsed: number }> {
    parses.count = 0;
    const dreams = await listDreams(root);
    return { dreams, parsed: parses.count };
  }

  it("parses only the dream notes on a warm snapshot, then nothing until a note changes", async () => {
    const fs = notebook();
    setNotebookFs(fs);
    await notebookSnapshot().refresh(root);

    const first = await counted();
    expect(first.dreams).toEqual(await plainDreams(fs));
    expect(first.dreams.map((d) => d.relativePath)).toEqual([
      "Journal/dreams/2026-02-11-pier.md",
      "Journal/dreams/2026-01-04-pier.md",
      "Memory/undated.md",
    ]);
    expect(first.parsed).toBe(3);

    const again = await counted();
    expect(again.dreams).toEqual(first.dreams);
    expect(again.parsed).toBe(0);
  });

  it("follows every change of the notebook with the log a plain read gives, parsing only what changed", async () => {
    const fs = notebook();
    setNotebookFs(fs);
    await notebookSnapshot().refresh(root);
    await listDreams(root);
    const steps: [string, () => Promise<void> | void][] = [
      ["a dream retyped", () => fs.addFile(`${root}/Memory/undated.md`, "---\ntype: note\n---\n# Now a note\n")],
      ["a note becomes a dream", () => fs.addFile(`${root}/Journal/capital.md`, dreamNote(["updated: 2026-03-01", "tags: [pier]"], "# Pier"))],
      ["a dream added in a new folder", () => fs.addFile(`${root}/Dreams/2026-03-02-sea.md`, dreamNote(["tags: [water]"]))],
      ["a dream removed", () => fs.remove(`${root}/Journal/dreams/2026-01-04-pier.md`)],
      ["a dream moved", async () => {
        fs.addFile(`${root}/Memory/pier.md`, fs.text(`${root}/Journal/dreams/2026-02-11-pier.md`)!);
        await fs.remove(`${root}/Journal/dreams/2026-02-11-pier.md`);
      }],
      ["a dream's tags edited", () => fs.addFile(`${root}/Dreams/2026-03-02-sea.md`, dreamNote(["tags: [water, pier]"], "# Sea"))],
    ];
    for (const [what, change] of steps) {
      await change();
      const { dreams, parsed } = await counted();
      expect(dreams, what).toEqual(await plainDreams(fs));
      // The search index takes in the changed notes, the log parses only changed dreams.
      expect(parsed, what).toBeLessThanOrEqual(4);
    }
  });
});

describe("dreamMotifs", () => {
  it("orders by count, then newest dream, then motif text", () => {
    const dreams = [
      entry("a", "2025-01-01", ["fire", "water", "bird"]),
      entry("b", "2025-02-01", ["fire", "water", "bird"]),
      entry("c", "2025-03-01", ["water", "bird", "tree"]),
      entry("d", "2025-04-01", ["fire"]),
      entry("e", "", ["tree"]),
    ];
    const motifs = dreamMotifs(dreams);
    expect(motifs.map((m) => [m.motif, m.dreams.map((d) => d.relativePath)])).toEqual([
      ["fire", ["d", "b", "a"]],
      ["bird", ["c", "b", "a"]],
      ["water", ["c", "b", "a"]],
      ["tree", ["c", "e"]],
    ]);
    expect(dreamMotifs(dreams, 3).map((m) => m.motif)).toEqual(["fire", "bird", "water"]);
  });
});

describe("formatDreamCache", () => {
  it("is empty without dreams", () => {
    expect(formatDreamCache([])).toBe("");
  });

  it("lists three dreams with one recurring motif", () => {
    const dreams = [
      entry("Journal/2025-06-01-dream-deer.md", "2025-06-01", ["water", "deer"], "Deer in the house"),
      entry("Journal/2025-06-20-dream-fire.md", "2025-06-20", ["fire"], "Fire"),
      entry("Journal/2025-07-04-dream-sea.md", "2025-07-04", ["water"], "The sea"),
    ];
    const lines = formatDreamCache(dreams).split("\n");
    expect(lines.slice(0, 12)).toEqual([
      "## Dream Cache",
      "",
      "The dreamer's own dream log: 3 dreams on file, 2025-06-01 through 2025-07-04. This is the record a chat window doesn't have.",
      "",
      "Motifs that recur across two or more dreams, most-repeated first:",
      '- water — 2 dreams: 2025-07-04 "The sea"; 2025-06-01 "Deer in the house"',
      "",
      "Dreams on file, newest first:",
      '- 2025-07-04 "The sea" [Journal/2025-07-04-dream-sea.md] — water',
      '- 2025-06-20 "Fire" [Journal/2025-06-20-dream-fire.md] — fire',
      '- 2025-06-01 "Deer in the house" [Journal/2025-06-01-dream-deer.md] — water, deer',
      "",
    ]);
    expect(lines).toHaveLength(13);
    expect(lines[12]).toContain("read_note");
  });

  it("handles a single dream and a long log", () => {
    const one = formatDreamCache([entry("a.md", "", [], "Alone")]).split("\n");
    expect(one[2]).toBe("The dreamer's own dream log: 1 dream on file. This is the record a chat window doesn't have.");
    expect(one[4]).toBe(
      "No motif has repeated yet — every tag on file so far appears in a single dream. Say there's no through-line yet rather than manufacturing one.",
    );
    expect(one[7]).toBe('- undated "Alone" [a.md]');

    const ten = Array.from({ length: 10 }, (_, i) => entry(`d${i}.md`, `2025-01-${String(i + 10)}`, []));
    const lines = formatDreamCache(ten).split("\n");
    const listed = lines.filter((l) => l.startsWith('- 2025-'));
    expect(listed).toHaveLength(8);
    expect(listed[0]).toContain("2025-01-19");
    expect(lines).toContain("- …and 2 older.");
  });

  it("gives a span only when two dreams are dated", () => {
    const text = formatDreamCache([entry("a.md", "2025-01-01", []), entry("b.md", "", [])]);
    expect(text).toContain("2 dreams on file. This");
  });
});

describe("mentionsDream", () => {
  it.each([
    ["I had a weird dream last night", true],
    ["What does it mean when I dream about teeth?", true],
    ["A NIGHTMARE, honestly", true],
    ["Nightmares again", false],
    ["in my dreams", false],
    ["dreamy music", false],
    ["in  my dream", false],
  ])("%j → %s", (message, expected) => {
    expect(mentionsDream(message)).toBe(expected);
  });

  it("uses the same phrases as the dream-cache starter skill", () => {
    expect(dreamPhrases).toHaveLength(16);
    expect([...starterDreamPhrases]).toEqual([...dreamPhrases]);
  });

  it("labels a dream with its date and title", () => {
    expect(dreamLabel(entry("x.md", "2025-06-01", [], "Deer in the house"))).toBe('2025-06-01 "Deer in the house"');
  });
});

describe("the Dream Cache of a chat message", () => {
  it("brings a dated dream note and its motifs when the message speaks of dreams", async () => {
    const root = "/n";
    setNotebookFs(
      new MemoryFs({
        [`${root}/Journal/2025-06-01-dream-deer.md`]: dreamNote(
          ["status: active", "updated: 2025-06-03", "tags: [dream, small child, water, an animal indoors]"],
          "# Deer in the house\n\nA deer stood in the kitchen.",
        ),
      }),
    );
    const message = "I dreamt about a deer again";
    expect(mentionsDream(message)).toBe(true);
    const block = formatDreamCache(await listDreams(root));
    expect(block).toContain(
      '- 2025-06-03 "Deer in the house" [Journal/2025-06-01-dream-deer.md] — small child, water, an animal indoors',
    );
  });
});
