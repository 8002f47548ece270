import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scanNotes } from "../../notebook/files";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { resetNotebookSnapshot } from "../../notebook/snapshot";
import { generatedMemoryFs, generateNotebook } from "../../notebook/testing/generatedNotebook";
import {
  buildSearchDocs,
  clearSearchDocCache,
  foldCase,
  loadSearchSources,
  makeSnippet,
  matchRanges,
  maxSearchHits,
  searchDocWork,
  searchNotebook,
  searchRankWork,
  searchSources,
  searchSteps,
  toSearchDoc,
  type SearchDoc,
} from "./notebookSearch";

const root = "/nb";
const journal = (title: string, body: string, updated = "") =>
  `${updated ? `---\nupdated: ${updated}\n---\n` : ""}# ${title}\n\n${body}\n`;

function docsOf(notes: Record<string, string>): SearchDoc[] {
  return buildSearchDocs(
    `${root}/`,
    Object.entries(notes).map(([rel, content]) => ({ path: `${root}/${rel}`, content })),
  );
}

describe("search documents", () => {
  it("describes journal notes, task lists and mind notes", () => {
    const [j, t, m] = docsOf({
      "Trips/lisbon.md": "---\nupdated: 2026-05-01\ntags: [travel, spring]\n---\n# Lisbon trip\n\nPack light.\n## Days\n- [ ] Book the tram tour\n- [x] Buy tickets\n",
      "chores.md": "# Chores\n- [ ] Water plants\n- [~] Sort the garage\n- [x] Take out bins\n",
      "Memory/prefs.md": "Likes quiet mornings.\n",
    });
    expect(j).toMatchObject({
      path: "/nb/Trips/lisbon.md",
      title: "Lisbon trip",
      folder: "Trips",
      updated: "2026-05-01",
      surface: "journal",
      titleText: "Lisbon trip lisbon travel spring",
      lines: ["Pack light.", "## Days", "- [ ] Book the tram tour", "- [x] Buy tickets"],
      headings: ["## Days"],
    });
    expect(j.note?.title).toBe("Lisbon trip");
    expect(j.tasks.map((task) => task.text)).toEqual(["Book the tram tour"]);
    expect(t).toMatchObject({ title: "chores", folder: "", surface: "tasks", note: null, headings: ["# Chores"] });
    expect(t.tasks.map((task) => [task.text, task.status])).toEqual([
      ["Water plants", "open"],
      ["Sort the garage", "in-progress"],
    ]);
    expect(m).toMatchObject({ surface: "mind", title: "prefs", folder: "Memory" });
  });

  it("skips app notes and notes outside the root", () => {
    const docs = buildSearchDocs(root, [
      { path: "/nb/orbel-projects.md", content: "Projects here\n" },
      { path: "/nb/Work/orbel-habits.md", content: "Habits here\n" },
      { path: "/nbx/elsewhere.md", content: "Nope\n" },
      { path: "/external/other.md", content: "Nope\n" },
      { path: "/nb/kept.md", content: "Kept\n" },
    ]);
    expect(docs.map((d) => d.path)).toEqual(["/nb/kept.md"]);
    expect(toSearchDoc("/nb/orbel-projects.md", "orbel-projects.md", "x")).toBeNull();
  });
});

describe("searchNotebook", () => {
  const docs = docsOf({
    "a.md": journal("Garden plans", "Plant tomatoes in May.\nWater the basil.", "2026-04-02"),
    "b.md": journal("Kitchen", "## Tomatoes and basil\nA sauce idea.", "2026-04-05"),
    "c.md": journal("Notes", "Tomatoes grow fast.\nBasil loves sun.", "2026-04-09"),
    "tomato-basil.md": journal("Recipes", "## Heading only first\nNothing here matches."),
    "d.md": journal("Dinner", "Tomatoes again.\nMore basil.", "2026-04-09"),
    "e.md": journal("Brunch", "Tomatoes and basil.\n"),
    "tasks.md": "- [ ] buy basil seeds\n- [ ] plant tomatoes and basil\n- [x] tomatoes and basil done\n",
  });

  it("needs two characters; single-letter terms count inside a longer query", () => {
    expect(searchNotebook(docs, " t ")).toEqual([]);
    expect(searchNotebook(docs, "")).toEqual([]);
    const both = searchNotebook(docs, "q z");
    expect(both).toEqual([]);
    const letters = searchNotebook(docsOf({ "x.md": journal("X", "a quiet zone") }), "q z");
    expect(letters.map((h) => h.doc.title)).toEqual(["X"]);
  });

  it("ranks by title, heading, text; then newest date, undated last, then title", () => {
    const hits = searchNotebook(docs, "Tomato BASIL");
    expect(hits.map((h) => [h.doc.title, h.rank])).toEqual([
      ["Recipes", 3],
      ["Kitchen", 2],
      ["Dinner", 1],
      ["Notes", 1],
      ["Garden plans", 1],
      ["Brunch", 1],
      ["tasks", 1],
    ]);
  });

  it("does not mix fields: a title term and a body term do not make a hit", () => {
    const only = docsOf({ "j.md": journal("Sailing log", "Wind picked up.") });
    expect(searchNotebook(only, "sailing wind")).toEqual([]);
    expect(searchNotebook(only, "wind")).toHaveLength(1);
  });

  it("snippets the matching lines, else the first plain line without highlights", () => {
    const byTitle = (title: string, query: string) => searchNotebook(docs, query).find((h) => h.doc.title === title)!;
    expect(byTitle("Recipes", "tomato basil").snippets).toEqual([{ text: "Nothing here matches.", ranges: [] }]);
    expect(byTitle("Garden plans", "tomato basil").snippets).toEqual([
      { text: "Plant tomatoes in May.", ranges: [[6, 12]] },
      { text: "Water the basil.", ranges: [[10, 15]] },
    ]);
    const many = docsOf({ "m.md": journal("M", "kiwi 1\nkiwi 2\nkiwi 3\nkiwi 4") });
    expect(searchNotebook(many, "kiwi")[0].snippets.map((s) => s.text)).toEqual(["kiwi 1", "kiwi 2", "kiwi 3"]);
  });

  it("names the first open task holding every term", () => {
    const hit = searchNotebook(docs, "tomatoes basil").find((h) => h.doc.title === "tasks")!;
    expect(hit.task?.text).toBe("plant tomatoes and basil");
    expect(searchNotebook(docs, "Garden").find((h) => h.doc.title === "Garden plans")!.task).toBeNull();
  });

  it("stops at the limit", () => {
    const many = docsOf(Object.fromEntries(Array.from({ length: 45 }, (_, i) => [`n${i}.md`, journal(`N${i}`, "same word")])));
    expect(searchNotebook(many, "word")).toHaveLength(40);
    expect(searchNotebook(many, "word", 5)).toHaveLength(5);
  });
});

describe("snippets and ranges", () => {
  it("merges overlapping and touching matches", () => {
    expect(matchRanges("Tomatoes and basil", ["tom", "mato"])).toEqual([[0, 6]]);
    expect(matchRanges("abcdef", ["abc", "def"])).toEqual([[0, 6]]);
    expect(matchRanges("aXa a", ["a"])).toEqual([[0, 1], [2, 3], [4, 5]]);
    expect(matchRanges("aaaa", ["aa"])).toEqual([[0, 4]]);
  });

  const lineWith = (at: number, length = 400) => `${"x".repeat(at)}KEY${"y".repeat(length - at - 3)}`;
  it.each([
    { at: 100, from: 55, to: 235, lead: true, tail: true },
    { at: 300, from: 255, to: 400, lead: true, tail: false },
    { at: 10, from: 0, to: 180, lead: false, tail: true },
  ])("a 400-character line matched at $at shows characters $from to $to", ({ at, from, to, lead, tail }) => {
    const line = lineWith(at);
    const snippet = makeSnippet(line, ["key"]);
    expect(snippet.text).toBe(`${lead ? "…" : ""}${line.slice(from, to)}${tail ? "…" : ""}`);
    const offset = (lead ? 1 : 0) + at - from;
    expect(snippet.ranges).toEqual([[offset, offset + 3]]);
  });

  it("shows a 180-character line whole and drops highlights the window cuts", () => {
    const exact = lineWith(170, 180);
    expect(makeSnippet(exact, ["key"])).toEqual({ text: exact, ranges: [[170, 173]] });
    const cut = `${"x".repeat(50)}KEY${"y".repeat(132)}ZZ${"w".repeat(150)}`;
    const snippet = makeSnippet(cut, ["key", "yz"]);
    expect(snippet.text.endsWith("…")).toBe(true);
    expect(snippet.ranges).toEqual([[46, 49]]);
  });
});

describe("loadSearchSources", () => {
  let fs: MemoryFs;
  beforeEach(() => {
    clearSearchDocCache();
    fs = new MemoryFs({ "/nb/one.md": journal("One", "first"), "/nb/Sub/two.md": "- [ ] a task here\n" });
    fs.unreadable.add("/nb/Sub/two.md");
    setNotebookFs(fs);
  });
  afterEach(() => setNotebookFs(null));

  it("reads once per folder and version, leaving out unreadable notes", async () => {
    const read = vi.spyOn(fs, "readTextFile");
    expect(await loadSearchSources("", 1)).toEqual([]);
    const first = await loadSearchSources("/nb", 1);
    expect(first.map((s) => s.relativePath)).toEqual(["one.md"]);
    const reads = read.mock.calls.length;
    expect(await loadSearchSources("/nb", 1)).toBe(first);
    expect(read.mock.calls.length).toBe(reads);
    fs.unreadable.delete("/nb/Sub/two.md");
    const next = await loadSearchSources("/nb", 2);
    expect(searchSources(next, "task here").map((h) => h.doc.title)).toEqual(["two"]);
    expect(read.mock.calls.length).toBeGreaterThan(reads);
  });
});

describe("searching only the notes a query could match", () => {
  const today = "2026-03-10";
  // Notes whose documents differ from their text: a title only in the file name, tags,
  // words whose lower case changes length or depends on the neighbours (the Greek final
  // sigma), CRLF line ends, an app note.
  const tricky: Record<string, string> = {
    "Trips/Straße-İzmir.md": "---\ntags: [Fernweh, \"Côte d'Azur\"]\n---\nPacking list.\n- [ ] Book the ÉCOLE tour\n",
    "Greek/ΟΔΟΣ.md": "ΚΟΣΜΟΣ and ΛΟΓΟΣ.\nΣΣ\n",
    "Greek/λόγος.md": "# Ο ΛΟΓΟΣ\r\n\r\nΚΑΛΟΣ.\r\n## Δρόμος\r\n",
    "Journal/ß.md": "# STRASSE notes\n\nGroß und klein: İstanbul, ıı, ǅ.\n",
    "Journal/orbel-projects.md": "## Active — High Priority\n- zephyrine\n",
    "Projects/zephyrine.md": "# Zephyrine\n\n## Plan A\nThe plan for Zephyrine.\n- [ ] Plan the Zephyrine trip\n",
  };
  const queries = [
    "zephyrine",
    "ZEPHYRINE plan",
    "GaRdEn PLAN",
    "straße",
    "STRASSE",
    "İzmir",
    "izmir",
    "i̇zmir",
    "fernweh",
    "côte d'azur",
    "école tour",
    "οδος",
    "ΟΔΟΣ",
    "κοσμος λογος",
    "λογοσ",
    "σσ",
    "ςς",
    "δρόμος",
    "İSTANBUL",
    "groß",
    "ǆ",
    "ka lo",
    "de",
    "weekly",
    "café",
    "call mom",
    "email the bank",
    "secret",
    "md",
    "xyzzyqwv",
    "garden xyzzyqwv",
  ];
  let fs: MemoryFs;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(`${today}T09:00:00Z`));
    const notebook = generateNotebook(400, today, 11);
    fs = generatedMemoryFs(root, { ...notebook, files: { ...notebook.files, ...tricky } });
    setNotebookFs(fs);
    resetNotebookSnapshot();
    clearSearchDocCache();
  });
  afterEach(() => {
    vi.useRealTimers();
    setNotebookFs(null);
    resetNotebookSnapshot();
  });

  /** The notes as a plain read gives them, for the search over every note's document. */
  const plainNotes = async () =>
    Promise.all((await scanNotes(root)).map(async (f) => ({ path: f.path, content: await fs.readTextFile(f.path) })));

  it("answers every query as the search over every note's document does, ties and snippets included", async () => {
    const sources = await loadSearchSources(root, 1);
    const docs = buildSearchDocs(root, await plainNotes());
    expect(sources.length).toBeGreaterThan(400);
    for (const query of queries) {
      const expected = searchNotebook(docs, query, Infinity);
      expect({ query, hits: searchSources(sources, query, Infinity) }).toEqual({ query, hits: expected });
      expect(searchSources(sources, query)).toEqual(expected.slice(0, maxSearchHits));
    }
    // The table reaches each kind of match: titles, headings, lines, tasks and no match at all.
    const ranks = new Set(queries.flatMap((q) => searchSources(sources, q).map((h) => h.rank)));
    expect([...ranks].sort()).toEqual([1, 2, 3]);
    expect(searchSources(sources, "call mom").some((h) => h.task !== null)).toBe(true);
    for (const [query, title] of [["οδος", "ΟΔΟΣ"], ["straße", "Straße-İzmir"], ["İzmir", "Straße-İzmir"], ["fernweh", "Straße-İzmir"]]) {
      expect(searchSources(sources, query).map((h) => [h.doc.title, h.rank])).toContainEqual([title, 3]);
    }
    expect(searchSources(sources, "xyzzyqwv")).toEqual([]);
  });

  it("makes documents only for the notes holding every term, once per state of a note", async () => {
    searchDocWork.built = 0;
    const sources = await loadSearchSources(root, 1);
    const hits = searchSources(sources, "Zephyrine");
    expect(hits.map((h) => h.doc.title)).toEqual(["Zephyrine"]);
    // The project note and the app note that also names it; nothing else is looked at.
    expect(searchDocWork.built).toBe(2);
    searchSources(sources, "zephyrine plan");
    searchSources(sources, "xyzzyqwv");
    expect(searchDocWork.built).toBe(2);

    // An edited note gets a new document when a query needs it; the others keep theirs.
    expect(searchSources(sources, "garden").length).toBeGreaterThan(0);
    fs.addFile(`${root}/Projects/zephyrine.md`, "# Zephyrine\n\nZephyrine moved to the garden.\n");
    searchDocWork.built = 0;
    const next = await loadSearchSources(root, 2);
    expect(searchSources(next, "zephyrine garden").map((h) => h.doc.title)).toEqual(["Zephyrine"]);
    searchSources(next, "garden");
    expect(searchDocWork.built).toBe(1);
  });

  it("ranks in every step, the last included, no more than one hit among the best so far", async () => {
    const sources = await loadSearchSources(root, 1);
    // At most one comparison with the last of the best, then a binary search among them.
    const bound = 1 + Math.ceil(Math.log2(maxSearchHits + 1));
    for (const query of ["de", "ka lo", "garden"]) {
      const steps = searchSteps(sources, query);
      let most = 0;
      let step;
      do {
        const before = searchRankWork.compared;
        step = steps.next();
        most = Math.max(most, searchRankWork.compared - before);
      } while (!step.done);
      expect(searchSources(sources, query, Infinity).length, query).toBeGreaterThan(4 * maxSearchHits);
      expect(most, query).toBeLessThanOrEqual(bound);
    }
  });

  it("relies on lower case mapping each character alone but for the capital sigma", () => {
    // Every code point of the planes that hold letters with a case but the surrogates, with
    // neighbours that could change how it is lowered.
    const chars: string[] = [];
    for (let cp = 0; cp <= 0x1ffff; cp++) if (cp < 0xd800 || cp > 0xdfff) chars.push(String.fromCodePoint(cp));
    const alone = chars.map(foldCase);
    for (const between of ["", "Σ", "A", "."]) {
      expect(foldCase(chars.join(between)) === alone.join(foldCase(between))).toBe(true);
    }
  });
});
