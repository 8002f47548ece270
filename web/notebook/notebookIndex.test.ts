process.env.TZ = "UTC";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNotebookFs } from "./fs";
import { listNotebookFiles } from "./files";
import { MemoryFs } from "./memoryFs";
import {
  bodyTerms,
  indexBodyText,
  indexedFormOf,
  indexStopWords,
  indexTerms,
  KeptTerms,
  numberedTerms,
  NotebookIndex,
  notesPerStep,
  notesTakenFromText,
  setIndexedForm,
  type FocusRequest,
  type IndexedForm,
  type IndexSource,
} from "./notebookIndex";
import { decodeKeptIndex, encodeKeptIndex } from "./keptIndex";
import { bodyIds, noteLinks, TermTable } from "./termTable";
import { generateNotebook, seededRandom } from "./testing/generatedNotebook";

const root = "/n";

async function buildIndex(files: Record<string, string>): Promise<NotebookIndex> {
  const fs = new MemoryFs();
  fs.addDir(root);
  for (const [rel, text] of Object.entries(files)) fs.addFile(`${root}/${rel}`, text);
  setNotebookFs(fs);
  const index = new NotebookIndex();
  await index.build(root, await listNotebookFiles(root));
  return index;
}

function note(fields: Record<string, string>, body: string): string {
  const lines = Object.entries(fields).map(([k, v]) => `${k}: ${v}`);
  return lines.length ? `---\n${lines.join("\n")}\n---\n${body}` : body;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-01-10T12:00:00Z"));
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
});

describe("terms and entries", () => {
  it("splits on everything but ASCII letters, digits and hyphens, dropping stop and short words", () => {
    expect(indexTerms("the café's -notes- follow-up on it, with my_list and 42 items")).toEqual([
      "caf",
      "notes",
      "follow-up",
      "list",
      "items",
    ]);
  });

  it("builds an entry without frontmatter and code blocks, with its links and weight", () => {
    const entryOf = (name: string, text: string) => {
      const index = new NotebookIndex();
      index.update([{ path: `/n/${name}`, name, text }], null);
      return { index, e: index.entries.get(`/n/${name}`)! };
    };
    const { index, e } = entryOf(
      "Plans.md",
      "---\ntype: weekly\nupdated: 2026-01-11\ntags: [Work]\n---\nSee [[Weekly Review|this week]] and [[Plans.md]]\n```\nsecret code\n```\nDone.",
    );
    expect(e.slug).toBe("plans");
    expect(e.bodyText).toBe("see [[weekly review|this week]] and [[plans.md]]\n \ndone.");
    expect(e.outlinks).toEqual(["weekly review", "plans"]);
    expect(index.termFrequency(e.path, "secret")).toBe(0);
    expect(index.termFrequency(e.path, "weekly")).toBe(1);
    expect(e.wordCount).toBe(5); // weekly review week plans done
    expect(e.score).toBe(10 + 21);
    expect(entryOf("a.md", note({ updated: "2025-12-16" }, "x")).e.score).toBe(2);
    expect(entryOf("a.md", note({ updated: "soon" }, "x")).e.score).toBe(2);
    expect(entryOf("a.md", "the and with this").e.wordCount).toBe(0);
  });
});

describe("search and relevance", () => {
  it("computes the worked relevance", async () => {
    const gardenBody = [...Array(5).fill("garden"), ...Array.from({ length: 95 }, (_, i) => `filler${i}`)].join(" ");
    const files: Record<string, string> = {
      "garden.md": note({ type: "plan", updated: "2026-01-05", project: "home" }, gardenBody),
      "linker.md": "about the [[garden]]",
    };
    for (let i = 0; i < 8; i++) files[`other${i}.md`] = `nothing relevant ${i}`;
    const index = await buildIndex(files);
    expect(index.totalDocs).toBe(10);
    const top = index.search("garden").find((r) => r.entry.slug === "garden")!;
    expect(top.relevance).toBeCloseTo(100 * (5 / 100) * Math.log(10 / 2 + 1) + 25 + 5 + 46, 4);
    expect(top.relevance).toBeCloseTo(84.9588, 3);
    expect(top.snippet.startsWith("garden garden")).toBe(true);
  });

  it("answers a term-less query with the top notes by weight, without archived ones", async () => {
    const index = await buildIndex({
      "a.md": note({ type: "weekly" }, "alpha"),
      "b.md": note({ type: "plan", status: "archived" }, "beta"),
      "c.md": note({ type: "tracker" }, "gamma"),
    });
    expect(index.search("the and of").map((r) => [r.entry.slug, r.relevance])).toEqual([
      ["a", 10],
      ["c", 9],
    ]);
  });

  it("gathers prefix matches and slug, project and tag matches; archived notes never come back", async () => {
    const index = await buildIndex({
      "planning.md": "the planning session",
      "x.md": note({ project: "Planner" }, "unrelated words"),
      "old.md": note({ status: "archived" }, "plan plan plan"),
      "y.md": note({ tags: "[replan]" }, "other words"),
    });
    const results = index.search("plan");
    expect(results.map((r) => r.entry.slug).sort()).toEqual(["planning", "x", "y"]);
    const planning = results.find((r) => r.entry.slug === "planning")!;
    expect(planning.relevance).toBe(25 + 4);
  });

  it("adds the phrase bonus only for the query as typed", async () => {
    const index = await buildIndex({
      "a.md": "weekly review! is done",
      "b.md": "weekly review is done",
      "c.md": "plan plan ahead",
    });
    const rel = (q: string, slug: string) => index.search(q).find((r) => r.entry.slug === slug)!.relevance;
    const withBang = rel("weekly review!", "a");
    const without = rel("weekly review!", "b");
    expect(withBang - without).toBeCloseTo(30, 6);
    const twice = index.search("plan plan")[0];
    expect(twice.entry.slug).toBe("c");
  });

  it("shares backlinks between notes of one slug", async () => {
    const index = await buildIndex({
      "A/ideas.md": "first ideas",
      "B/ideas.md": "first ideas",
      "C/thoughts.md": "first ideas",
      "hub.md": "see [[ideas]]",
    });
    const related = index.related("/n/hub.md");
    expect(related.map((e) => e.path)).toEqual(["/n/A/ideas.md", "/n/B/ideas.md"]);
    const rel = (path: string) => index.search("first").find((r) => r.entry.path === path)!.relevance;
    for (const path of ["/n/A/ideas.md", "/n/B/ideas.md"]) expect(rel(path) - rel("/n/C/thoughts.md")).toBeCloseTo(5, 9);
  });

  it("reads the manifest: priority projects gain, deprioritised ones drop out", async () => {
    const manifest = [
      "# Projects",
      "## Active — High Priority",
      "- garden — the allotment",
      "- Side Project",
      "- [ignored]",
      "## Active — Background",
      "- reading",
      "## Deprioritize",
      "- art",
      "### Notes",
      "- music",
      "## Focus: May 2025",
      "- not a goal",
      "Ship the garden plan",
      "",
    ].join("\n");
    const index = await buildIndex({
      "Journal/orbel-projects.md": manifest,
      "g.md": note({ project: "garden" }, "weekly plans for the week"),
      "s.md": note({ project: "side" }, "weekly plans too"),
      "r.md": note({ project: "reading" }, "weekly plans again"),
      "a.md": note({ project: "art" }, "weekly plans for art"),
      "m.md": note({ project: "music" }, "weekly plans for music"),
    });
    expect([...index.priorityProjects]).toEqual(["garden", "side"]);
    expect([...index.suppressedProjects]).toEqual(["art"]);
    expect(index.focusGoal).toBe("Ship the garden plan");
    const results = index.search("weekly plans");
    expect(results.slice(0, 2).map((r) => r.entry.slug).sort()).toEqual(["g", "s"]);
    expect(results.map((r) => r.entry.slug)).not.toContain("a");
    const ctx = index.assembleContextForQuery("weekly plans");
    expect(ctx.files.map((f) => f.slug)).not.toContain("a");
    expect(index.allProjects()).toEqual(["art", "garden", "music", "reading", "side"]);
  });
});

describe("assembleContextForQuery", () => {
  it("renders sections with their headers, separators and files", async () => {
    const index = await buildIndex({
      "Journal/daily/2026-01-10.md": note({ type: "daily", updated: "2026-01-10" }, "Today's Notes"),
      "roof.md": note({ type: "plan", project: "home", updated: "2026-01-09" }, "Roof Repair quote due"),
      "plain.md": "roof thoughts without meta",
    });
    const ctx = index.assembleContextForQuery("roof");
    expect(ctx.text).toBe(
      [
        "## 2026-01-10 [daily · updated:2026-01-10]\n\ntoday's notes",
        "## roof [plan · project:home · updated:2026-01-09]\n\nroof repair quote due",
        "## plain\n\nroof thoughts without meta",
      ].join("\n\n---\n\n"),
    );
    const lengths = ctx.text.split("\n\n---\n\n").map((s) => s.length);
    expect(ctx.files).toEqual([
      { slug: "2026-01-10", chars: lengths[0], type: "daily", project: "", updated: "2026-01-10" },
      { slug: "roof", chars: lengths[1], type: "plan", project: "home", updated: "2026-01-09" },
      { slug: "plain", chars: lengths[2], type: "", project: "", updated: "" },
    ]);
  });

  it("puts the plan day's daily note first until 04:00 the next day", async () => {
    const files = {
      "2026-01-10.md": note({ type: "daily" }, "daily things"),
      "other.md": "other roof",
    };
    vi.setSystemTime(new Date(2026, 0, 11, 3, 59));
    let index = await buildIndex(files);
    expect(index.assembleContextForQuery("roof").files.map((f) => f.slug)).toEqual(["2026-01-10", "other"]);
    vi.setSystemTime(new Date(2026, 0, 11, 4, 0));
    index = await buildIndex(files);
    expect(index.assembleContextForQuery("roof").files.map((f) => f.slug)).toEqual(["other"]);
  });

  it("applies focus boosts, then appends focus-project and related notes into free places", async () => {
    const index = await buildIndex({
      "w.md": note({ project: "work" }, "budget numbers"),
      "p.md": note({ project: "home", tags: "[Garden]" }, "budget for seeds"),
      "f.md": note({ project: "Launch", type: "plan" }, "launch checklist"),
      "f2.md": note({ project: "launch" }, "launch retro"),
      "rel.md": note({ tags: "[garden]" }, "compost"),
    });
    const focus: FocusRequest = { project: "launch", mode: "work", boostTags: ["GARDEN"] };
    const ctx = index.assembleContextForQuery("budget", focus);
    expect(ctx.files.map((f) => f.slug)).toEqual(["p", "w", "f", "f2", "rel"]);
    const personal = index.assembleContextForQuery("budget", { project: "", mode: "personal", boostTags: [] });
    expect(personal.files.map((f) => f.slug)).toEqual(["p", "w", "rel"]);
  });

  it("keeps nine sections of about 2,040 characters within the 20,000 budget", async () => {
    const files: Record<string, string> = {};
    for (let i = 0; i < 12; i++) files[`n${String(i).padStart(2, "0")}.md`] = `topic ${"x".repeat(2100)}`;
    const index = await buildIndex(files);
    const ctx = index.assembleContextForQuery("topic");
    expect(ctx.files).toHaveLength(9);
    expect(ctx.files.every((f) => f.chars === 2000 + "## n00\n\n".length)).toBe(true);
    expect(ctx.text.split("\n\n---\n\n")).toHaveLength(9);
  });

  it("names a deprioritised project by substring and then keeps its notes", async () => {
    const index = await buildIndex({
      "orbel-projects.md": "## Deprioritize\n- art\n",
      "a.md": note({ project: "art", type: "weekly", updated: "2026-03-01" }, "start my week plans"),
    });
    expect(index.search("week plans").map((r) => r.entry.slug)).toEqual(["a"]);
    expect(index.assembleContextForQuery("week plans").text).toBe("");
    expect(index.assembleContextForQuery("start my week").files.map((f) => f.slug)).toEqual(["a"]);
    expect(new NotebookIndex().assembleContextForQuery("anything")).toEqual({ text: "", files: [] });
  });
});

describe("updates in place", () => {
  const regexTerms = (text: string): string[] =>
    text
      .replace(/[^a-z0-9\-\s]/g, " ")
      .split(/\s+/)
      .map((p) => (p.length < 3 ? "" : p.replace(/^-+|-+$/g, "")))
      .filter((t) => t.length >= 3 && !indexStopWords.has(t));

  it("splits text into the same terms as the character-class rule", () => {
    const rand = seededRandom(3);
    const alphabet = "abz09-- \t\n\u00a0\u2028é_.,!İ\ud83d\ude00xyq";
    for (let round = 0; round < 200; round++) {
      let text = "";
      for (let i = 0; i < 80; i++) text += alphabet[Math.floor(rand() * alphabet.length)];
      const lower = text.toLowerCase();
      expect(indexTerms(lower)).toEqual(regexTerms(lower));
    }
  });

  it("reads a note's terms in place as from its lower-cased body", () => {
    const rand = seededRandom(9);
    const pieces = ["---\n", "type: x\n", "```", "\n", " ", "Ab", "ZOE", "-", "the", "AND", "İx", "\u212aelvin", "é", "kalo", "42", "--"];
    const cases = ["", "---", "---\n---\nbody", "-----\nkept", "```only opened", "a```code```b", "İİİ abİ", "\u212a\u212a\u212a"];
    for (let round = 0; round < 300; round++) {
      let text = "";
      for (let i = 0; i < 40; i++) text += pieces[Math.floor(rand() * pieces.length)];
      cases.push(text);
    }
    // And looked up as they are read: in a table shared by every case (each term added once,
    // found again later) and, without adding, in one that lacks them.
    const shared = new TermTable();
    for (const text of cases) {
      const terms = indexTerms(indexBodyText(text));
      expect(bodyTerms(text)).toEqual(terms);
      const known = new Set(shared.terms);
      const added: string[] = [];
      const n = shared.scanIds(text, added);
      expect(Array.from(bodyIds.subarray(0, n), (id) => shared.terms[id])).toEqual(terms);
      expect(added).toEqual([...new Set(terms)].filter((t) => !known.has(t)));
      const found = Array.from(bodyIds.subarray(0, shared.scanIds(text, null)));
      expect(found.filter((id) => id >= 0).map((id) => shared.terms[id])).toEqual(terms);
      const empty = new TermTable();
      expect(Array.from(bodyIds.subarray(0, empty.scanIds(text, null))).every((id) => id === -1)).toBe(true);
    }
  });

  it("finds the link targets the link pattern finds", () => {
    const pattern = /\[\[([^\]|]+)(?:\|[^\]]+)?\]\]/g;
    const byPattern = (text: string) => [...text.matchAll(pattern)].map((m) => m[1].trim().toLowerCase().replace(/\.md$/, ""));
    const rand = seededRandom(21);
    const pieces = ["[[", "[", "]]", "]", "|", "a", "Note", " ", "\n", ".md", ".MD", "x.md ", "İ"];
    const cases = ["", "[[a]]", "[[a|b]]", "[[|b]]", "[[a|]]", "[[a]", "[[[a]]", "[[a]]]", "[[ Plan.md ]]", "[[a|b|c]]", "[[a\nb]]", "[[a]] [[b|c]]"];
    for (let round = 0; round < 500; round++) {
      let text = "";
      for (let i = 0; i < 30; i++) text += pieces[Math.floor(rand() * pieces.length)];
      cases.push(text);
    }
    for (const text of cases) expect(noteLinks(text), text).toEqual(byPattern(text));
  });

  it("gives the phrase bonus to every note holding the query as it is", () => {
    // Two notes with the same terms: one holds the cut-out query, the other its words reversed.
    const rand = seededRandom(13);
    const words = ["there", "these", "which", "about", "Garden", "plan", "re-do", "-x-", "kalo", "İlo", "42", "ther", "the", "a"];
    for (let round = 0; round < 300; round++) {
      const list = Array.from({ length: 12 }, () => words[Math.floor(rand() * words.length)]);
      const a = list.join(rand() < 0.5 ? " " : ", ");
      const b = [...list].reverse().join(" ");
      const body = indexBodyText(a);
      const from = Math.floor(rand() * body.length);
      const q = body.slice(from, from + 4 + Math.floor(rand() * 20));
      if (indexTerms(q).length < 2 || indexBodyText(b).includes(q)) continue;
      const index = new NotebookIndex();
      index.update([{ path: "/n/x.md", name: "x.md", text: a }, { path: "/n/y.md", name: "y.md", text: b }], null);
      const relevance = (path: string) => index.search(q, 10).find((r) => r.entry.path === path)?.relevance ?? NaN;
      expect(relevance("/n/x.md") - relevance("/n/y.md"), q).toBeCloseTo(30, 9);
    }
  });

  it("answers after added, changed and removed notes as an index built afresh", () => {
    const { files } = generateNotebook(120, "2026-01-10", 11);
    const notes = Object.entries(files).map(([rel, text]) => ({ path: `/n/${rel}`, name: rel.split("/").pop()!, text }));
    const incremental = new NotebookIndex();
    incremental.update(notes.slice(0, 100), null);
    const rand = seededRandom(5);
    let current = notes.slice(0, 100);
    for (let step = 0; step < 4; step++) {
      const changed = new Set<string>();
      current = current
        .filter(() => rand() > 0.05)
        .map((n) => {
          if (rand() > 0.1) return n;
          changed.add(n.path);
          return { ...n, text: `${n.text}\nplus garden ${step} kalo-${step} extra\n` };
        });
      // Notes coming back mid-list, as a later scan lists them in their folder's place.
      const back = notes.slice(100 + step * 5, 105 + step * 5);
      current = [...current.slice(0, 10 * step), ...back, ...current.slice(10 * step)];
      for (const n of back) changed.add(n.path);
      incremental.update(current, changed);
      const fresh = new NotebookIndex();
      fresh.update(current, null);
      expect([...incremental.entries.keys()]).toEqual([...fresh.entries.keys()]);
      for (const q of ["garden", "kalo", "garden plan", "note-1", "work", ""]) {
        const strip = (rs: ReturnType<NotebookIndex["search"]>) => rs.map((r) => [r.entry.path, r.relevance, r.snippet]);
        expect(strip(incremental.search(q, 20))).toEqual(strip(fresh.search(q, 20)));
        expect(incremental.assembleContextForQuery(q)).toEqual(fresh.assembleContextForQuery(q));
      }
      expect(incremental.allTags()).toEqual(fresh.allTags());
    }
  });

  it("breaks ties between prefix matches as an index built afresh, whatever order the terms came in", () => {
    const cases: { before: string[]; after: string[]; query: string; first: string[] }[] = [
      // The longer terms' notes tie: the term met first in the notebook comes first.
      { before: ["nothing here", "garden"], after: ["gardening", "garden"], query: "gard", first: ["/n/a.md", "/n/b.md"] },
      // Both terms first met in the same note: the one that stands first in it.
      { before: ["garden", "gardening", "garden"], after: ["gardening garden", "gardening", "garden"], query: "gard", first: ["/n/a.md", "/n/b.md", "/n/c.md"] },
      { before: ["kalo", "", "kalos kalom"], after: ["kalo", "kalom", "kalos kalom"], query: "kal", first: ["/n/a.md", "/n/b.md", "/n/c.md"] },
      // A term that went and came back.
      { before: ["plans", "planning"], after: ["nothing", "planning plans"], query: "plan", first: ["/n/b.md"] },
    ];
    for (const { before, after, query, first } of cases) {
      const notes = (texts: string[]) => texts.map((text, i) => ({ path: `/n/${"abc"[i]}.md`, name: `${"abc"[i]}.md`, text }));
      const incremental = new NotebookIndex();
      incremental.update(notes(before), null);
      incremental.update(notes(after), new Set(notes(after).filter((n, i) => n.text !== before[i]).map((n) => n.path)));
      const fresh = new NotebookIndex();
      fresh.update(notes(after), null);
      const strip = (rs: ReturnType<NotebookIndex["search"]>) => rs.map((r) => [r.entry.path, r.relevance]);
      expect(strip(fresh.search(query, 10)).map(([path]) => path).slice(0, first.length), query).toEqual(first);
      for (const limit of [1, 2, 10]) expect(strip(incremental.search(query, limit)), `${query} ${limit}`).toEqual(strip(fresh.search(query, limit)));
      expect(incremental.assembleContextForQuery(query)).toEqual(fresh.assembleContextForQuery(query));
    }
  });

  it("scores recency as of the query, also when no note changed since the last update", () => {
    const { files } = generateNotebook(60, "2026-01-10", 17);
    const notes = Object.entries(files).map(([rel, text]) => ({ path: `/n/${rel}`, name: rel.split("/").pop()!, text }));
    const kept = new NotebookIndex();
    kept.update(notes, null);
    const updated = new NotebookIndex();
    updated.update(notes, null);
    const strip = (rs: ReturnType<NotebookIndex["search"]>) => rs.map((r) => [r.entry.path, r.relevance]);
    const paths = (es: { path: string }[]) => es.map((e) => e.path);
    // Forward by days and hours, and back (a clock set right).
    for (const at of ["2026-01-13T12:00:00Z", "2026-01-13T23:59:59Z", "2026-02-20T00:00:00Z", "2026-01-09T01:00:00Z"]) {
      vi.setSystemTime(new Date(at));
      updated.update(notes, new Set());
      const fresh = new NotebookIndex();
      fresh.update(notes, null);
      for (const index of [kept, updated]) {
        for (const q of ["garden", "kalo plan", ""]) expect(strip(index.search(q, 30)), `${at} ${q}`).toEqual(strip(fresh.search(q, 30)));
        expect(index.assembleContextForQuery("garden", { project: "home", mode: "all", boostTags: [] })).toEqual(
          fresh.assembleContextForQuery("garden", { project: "home", mode: "all", boostTags: [] }),
        );
        expect(paths(index.byProject("garden", 50))).toEqual(paths(fresh.byProject("garden", 50)));
        expect(paths(index.byTag("work", 50))).toEqual(paths(fresh.byTag("work", 50)));
        expect(paths(index.related(notes[5].path, 10))).toEqual(paths(fresh.related(notes[5].path, 10)));
      }
    }
  });

  it("patches its lookups for notes changed in place to what an index built afresh answers", () => {
    const { files } = generateNotebook(150, "2026-01-10", 13);
    let current = Object.entries(files).map(([rel, text]) => ({ path: `/n/${rel}`, name: rel.split("/").pop()!, text }));
    const incremental = new NotebookIndex();
    incremental.update(current, null);
    const full = vi.spyOn(incremental as unknown as { reorderSteps(): Generator<void> }, "reorderSteps");
    const at = (i: number) => (i * 37) % current.length;
    // Each kind of change a check-off or an edit makes, a few notes at a time.
    const edits: ((text: string, step: number) => string)[] = [
      (t, step) => `${t}\n- [x] checked garden kalo-${step} ✅ 2026-01-10\n`,
      (t) => t.replace(/^project: .*$/m, "project: brandnew").replace(/^---\n(?!.*project:)/s, "---\nproject: brandnew\n"),
      (t) => t.replace(/^tags: .*$/m, "tags: [zeta, garden, alpha]"),
      (t, step) => `${t}\nSee [[note-${step * 3}]] and [[note-${step * 3 + 1}]] and [[note-${step * 3}]].\n`,
      (t) => t.replace(/\[\[[^\]]+\]\]/g, ""),
      (t) => t.replace(/^updated: .*$/m, "updated: 2026-01-09"),
      (t) => t.replace(/^status: .*$/m, "status: archived"),
      (t) => t.replace(/^---\n[\s\S]*?\n---\n/, ""),
    ];
    for (let step = 0; step < edits.length * 2; step++) {
      const changed = new Set<string>();
      const picks = [at(step), at(step + 50), at(step + 101)];
      current = current.map((n, i) => {
        if (!picks.includes(i) || n.name === "orbel-projects.md" || n.text === null) return n;
        changed.add(n.path);
        return { ...n, text: edits[(step + picks.indexOf(i)) % edits.length](n.text, step) };
      });
      incremental.update(current, changed);
      const fresh = new NotebookIndex();
      fresh.update(current, null);
      expect([...incremental.entries.keys()]).toEqual([...fresh.entries.keys()]);
      for (const q of ["garden", "kalo", "garden plan", "note-1", "brandnew", "zeta", "alpha", ""]) {
        const strip = (rs: ReturnType<NotebookIndex["search"]>) => rs.map((r) => [r.entry.path, r.relevance, r.snippet]);
        expect(strip(incremental.search(q, 30)), q).toEqual(strip(fresh.search(q, 30)));
        expect(incremental.assembleContextForQuery(q, { project: "brandnew", mode: "all", boostTags: ["zeta"] })).toEqual(
          fresh.assembleContextForQuery(q, { project: "brandnew", mode: "all", boostTags: ["zeta"] }),
        );
      }
      const paths = (es: { path: string }[]) => es.map((e) => e.path);
      for (const project of ["brandnew", "garden", "home"]) expect(paths(incremental.byProject(project, 50))).toEqual(paths(fresh.byProject(project, 50)));
      for (const tag of ["zeta", "garden"]) expect(paths(incremental.byTag(tag, 50))).toEqual(paths(fresh.byTag(tag, 50)));
      for (const path of picks.map((i) => current[i].path)) expect(paths(incremental.related(path, 10))).toEqual(paths(fresh.related(path, 10)));
      expect(incremental.topByScore(40).map((r) => r.entry.path)).toEqual(fresh.topByScore(40).map((r) => r.entry.path));
      expect(incremental.allTags()).toEqual(fresh.allTags());
      expect(incremental.allProjects()).toEqual(fresh.allProjects());
    }
    expect(full).not.toHaveBeenCalled();
  });

  it("takes in notes added among the others as an index built afresh would, without ordering every note again", () => {
    const { files } = generateNotebook(150, "2026-01-10", 17);
    let current: { path: string; name: string; text: string | null }[] = Object.entries(files).map(([rel, text]) => ({ path: `/n/${rel}`, name: rel.split("/").pop()!, text }));
    const incremental = new NotebookIndex();
    incremental.update(current, null);
    const full = vi.spyOn(incremental as unknown as { reorderSteps(): Generator<void> }, "reorderSteps");
    const note = (name: string, text: string) => ({ path: `/n/${name}`, name, text });
    // Where each batch goes (an index into the notes, or the end) and what it holds: a new
    // project and tag (first in notebook order or not), links both ways, an unreadable note.
    const batches: [number, { path: string; name: string; text: string | null }[]][] = [
      [0, [note("aaa-first.md", "---\nproject: brandnew\ntags: [zeta]\nupdated: 2026-01-09\n---\n# First\n\ngarden kalo [[note-3]]\n")]],
      [-1, [note("zzz-last.md", "---\ntype: weekly\nproject: garden\ntags: [garden, alpha]\n---\nplan the garden [[aaa-first]]\n")]],
      [40, [note("mid-a.md", "kalo renka lomi [[note-1]] [[note-1]]"), note("mid-b.md", "---\nstatus: archived\n---\ngarden plan")]],
      [75, [{ path: "/n/unread.md", name: "unread.md", text: null }, note("note-1-followup.md", "about [[mid-a]] and the garden")]],
    ];
    for (const [where, added] of batches) {
      const at = where < 0 ? current.length : where;
      current = [...current.slice(0, at), ...added, ...current.slice(at)];
      incremental.update(current, new Set(added.filter((n) => n.text !== null).map((n) => n.path)));
      const fresh = new NotebookIndex();
      fresh.update(current, null);
      expect([...incremental.entries.keys()]).toEqual([...fresh.entries.keys()]);
      const strip = (rs: ReturnType<NotebookIndex["search"]>) => rs.map((r) => [r.entry.path, r.relevance, r.snippet]);
      for (const q of ["garden", "kalo", "garden plan", "note-1", "brandnew", "zeta", "alpha", "first", ""]) {
        expect(strip(incremental.search(q, 30)), q).toEqual(strip(fresh.search(q, 30)));
        const focus: FocusRequest = { project: "brandnew", mode: "all", boostTags: ["zeta"] };
        expect(incremental.assembleContextForQuery(q, focus)).toEqual(fresh.assembleContextForQuery(q, focus));
      }
      const paths = (es: { path: string }[]) => es.map((e) => e.path);
      for (const project of ["brandnew", "garden", "home"]) expect(paths(incremental.byProject(project, 50))).toEqual(paths(fresh.byProject(project, 50)));
      for (const tag of ["zeta", "garden", "alpha"]) expect(paths(incremental.byTag(tag, 50))).toEqual(paths(fresh.byTag(tag, 50)));
      for (const n of added) if (n.text !== null) expect(paths(incremental.related(n.path, 10))).toEqual(paths(fresh.related(n.path, 10)));
      expect(paths(incremental.related("/n/note-3.md", 10))).toEqual(paths(fresh.related("/n/note-3.md", 10)));
      expect(incremental.topByScore(60).map((r) => r.entry.path)).toEqual(fresh.topByScore(60).map((r) => r.entry.path));
      expect(incremental.allTags()).toEqual(fresh.allTags());
      expect(incremental.allProjects()).toEqual(fresh.allProjects());
    }
    expect(full).not.toHaveBeenCalled();
  });

  it("counts a term however often a note holds it", () => {
    const index = new NotebookIndex();
    const notes = [3, 300, 70_000].map((n, i) => ({ path: `/n/${i}.md`, name: `${i}.md`, text: "kalo ".repeat(n) }));
    index.update(notes, null);
    expect(notes.map((n) => index.termFrequency(n.path, "kalo"))).toEqual([3, 300, 70_000]);
    index.update(notes.slice(1), new Set());
    expect(notes.map((n) => index.termFrequency(n.path, "kalo"))).toEqual([0, 300, 70_000]);
  });

  it("closes an update of many notes in steps that each order at most a step's worth of notes", () => {
    const notes = Array.from({ length: 2300 }, (_, i) => ({ path: `/n/${String(i).padStart(4, "0")}.md`, name: `${i}.md`, text: `kalo v${i} [[${(i * 7) % 2300}]]` }));
    const index = new NotebookIndex();
    const steps = index.updateSteps(notes, null);
    const entries = () => [...(index as unknown as { entries: Map<string, { rank: number }> }).entries.values()];
    // Past the notes' own steps, each step places at most `notesPerStep` notes at their rank.
    for (let i = 0; i < notes.length; i++) steps.next();
    const placed = () => entries().filter((e, at) => at > 0 && e.rank === at).length;
    let before = placed();
    let closing = 0;
    let most = 0;
    while (!steps.next().done) {
      const now = placed();
      most = Math.max(most, now - before);
      before = now;
      closing++;
    }
    expect(before).toBe(notes.length - 1);
    expect(most).toBeGreaterThan(0);
    expect(most).toBeLessThanOrEqual(notesPerStep);
    expect(closing).toBeGreaterThanOrEqual(3 * Math.floor(notes.length / notesPerStep));
    const whole = new NotebookIndex();
    whole.update(notes, null);
    for (const q of ["kalo", "v17", "1"]) expect(index.search(q, 20).map((r) => [r.entry.path, r.relevance])).toEqual(whole.search(q, 20).map((r) => [r.entry.path, r.relevance]));
  });

  it("keeps its lists right once note ids outgrow 16 bits", () => {
    const index = new NotebookIndex();
    const notes = Array.from({ length: 66_000 }, (_, i) => ({ path: `/n/${i}.md`, name: `${i}.md`, text: `shared v${i}${i % 2 ? " kalo" : ""}` }));
    index.update(notes, null);
    const [first, last] = [notes[0], notes[notes.length - 1]];
    expect(index.termFrequency(last.path, "shared")).toBe(1);
    index.update([first, last], new Set());
    expect(index.search("shared", 5).map((r) => r.entry.path).sort()).toEqual([first.path, last.path].sort());
    expect(index.documentFrequency("kalo")).toBe(1);
    expect(index.search("v65999").map((r) => r.entry.path)).toEqual([last.path]);
  });

  it("holds none of the notes it indexed before while it indexes every note anew", async () => {
    vi.useRealTimers();
    setFlagsFromString("--expose-gc");
    const gc = runInNewContext("gc") as () => void;
    const notes = (tag: string) =>
      Array.from({ length: 40 }, (_, i) => ({ path: `/n/${i}.md`, name: `${i}.md`, text: `---\nproject: p${i % 3}\ntags: [t${i % 4}]\n---\n${tag} v${i} [[${(i + 1) % 40}]]` }));
    const index = new NotebookIndex();
    index.update(notes("first"), null);
    // Each earlier entry (and the text it holds) watched from outside.
    const earlier = [...index.entries.values()].map((e) => new WeakRef(e));
    const steps = index.updateSteps(notes("second"), null);
    for (let i = 0; i < 20; i++) steps.next();
    await new Promise((r) => setTimeout(r, 0));
    gc();
    expect(earlier.filter((e) => e.deref() !== undefined).length).toBe(0);
    while (!steps.next().done);
    expect(index.search("second").length).toBe(8);
    expect(index.search("first")).toEqual([]);
  });

  it("forgets the terms, links and manifest of a removed note", () => {
    const index = new NotebookIndex();
    const a = { path: "/n/a.md", name: "a.md", text: "zebra crossing [[b]]" };
    const b = { path: "/n/b.md", name: "b.md", text: "plain" };
    const manifest = { path: "/n/orbel-projects.md", name: "orbel-projects.md", text: "## Deprioritize\n- art\n" };
    index.update([a, b, manifest], null);
    expect(index.search("zebra").map((r) => r.entry.path)).toEqual(["/n/a.md"]);
    expect(index.suppressedProjects).toEqual(new Set(["art"]));
    index.update([b], new Set());
    expect(index.search("zebra")).toEqual([]);
    expect(index.search("zeb")).toEqual([]);
    expect(index.documentFrequency("zebra")).toBe(0);
    expect(index.related("/n/b.md")).toEqual([]);
    expect(index.suppressedProjects.size).toBe(0);
    expect(index.size).toBe(1);
  });
});

describe("notes taken in from their kept forms", () => {
  /** Every answer a surface asks the index for. */
  function indexAnswers(index: NotebookIndex) {
    const strip = (rs: ReturnType<NotebookIndex["search"]>) => rs.map((r) => [r.entry.path, r.relevance, r.snippet]);
    const paths = (es: { path: string }[]) => es.map((e) => e.path);
    const focus: FocusRequest = { project: "home", mode: "personal", boostTags: ["garden"] };
    const queries = ["garden", "ka", "de", "de ka", "plan review", "note-1", "work", "kalo-1", "istanbul", "kelvin", ""];
    return {
      entries: [...index.entries.values()].map((e) => [e.path, e.slug, e.meta, e.wordCount, e.outlinks, e.score, e.rank]),
      search: queries.map((q) => strip(index.search(q, 30))),
      context: queries.map((q) => index.assembleContextForQuery(q, focus)),
      top: strip(index.topByScore(40)),
      projects: index.allProjects().map((p) => [p, paths(index.byProject(p, 20))]),
      tags: index.allTags().map((t) => [t, paths(index.byTag(t, 20))]),
      related: [...index.entries.keys()].filter((_, i) => i % 7 === 0).map((p) => paths(index.related(p, 8))),
      terms: ["garden", "kalo-1", "plan", "istanbul"].map((t) => [index.documentFrequency(t), ...[...index.entries.keys()].slice(0, 30).map((p) => index.termFrequency(p, t))]),
      focusGoal: index.focusGoal,
      priority: [...index.priorityProjects],
    };
  }

  function generatedSources(count: number, seed: number): IndexSource[] {
    const { files } = generateNotebook(count, "2026-01-10", seed);
    const notes = Object.entries(files).map(([rel, text]) => ({ path: `/n/${rel}`, name: rel.split("/").pop()!, text }));
    // Texts the term rule reads with care: cases, a dotted capital I and the Kelvin sign,
    // code blocks, hyphen runs, a byte-order mark, CRLF lines and a term many times over.
    notes.splice(3, 0, { path: "/n/Memory/odd.md", name: "odd.md", text: "\ufeff---\r\ntype: reference\r\ntags: [garden, Odd]\r\n---\r\nİstanbul \u212Aelvin --garden-- a-b-c ```code garden``` de-ka [[Note-1.md]] [[x|y]]\r\n" });
    notes.splice(9, 0, { path: "/n/Memory/many.md", name: "many.md", text: `# Many\n${"garden ".repeat(1234)}plan\n` });
    notes.splice(12, 0, { path: "/n/orbel-projects.md", name: "orbel-projects.md", text: "## Focus\nGrow things\n## Active High Priority\n- home\n## Deprioritize\n- work\n" });
    return notes;
  }

  /**
   * The notebook as a start after some time away finds it: notes changed (one more link each,
   * to `link` or else a note of their own number), added, deleted and renamed, the rest as
   * they were; `changed` names the notes to take from their text.
   */
  function awayFrom(notes: readonly IndexSource[], seed: number, link?: string): { current: IndexSource[]; changed: Set<string> } {
    const rand = seededRandom(seed);
    const changed = new Set<string>();
    const current = notes
      .filter((n) => n.name === "orbel-projects.md" || rand() > 0.05)
      .map((n, i) => {
        if (i % 11 === 5) {
          changed.add(n.path);
          return { ...n, text: `${n.text}\nplus garden kalo-1 zeta-${i} [[${link ?? `note-${i}`}]]\n` };
        }
        if (i % 23 === 7) {
          const path = n.path.replace(/\.md$/, "-renamed.md");
          changed.add(path);
          return { ...n, path, name: path.split("/").pop()! };
        }
        return n;
      });
    const added = { path: "/n/Journal/new.md", name: "new.md", text: `---\nproject: brandnew\n---\nkalo-1 garden fresh${link ? ` [[${link}]]` : ""}\n` };
    changed.add(added.path);
    return { current: [...current.slice(0, 20), added, ...current.slice(20)], changed };
  }

  /** The form's terms by number in `dict`, as a kept file writes them. */
  function numbered(form: IndexedForm, dict: Map<string, number>): string {
    const terms = form.terms === "" ? [] : form.terms.split(" ");
    const pairs = terms.flatMap((part) => {
      const [term, count] = part.split(":");
      if (!dict.has(term)) dict.set(term, dict.size);
      return [dict.get(term)!, count ? Number(count) : 1];
    });
    return numberedTerms(pairs);
  }

  /** The form with its terms given by number, as a kept file's bytes hold them. */
  function byNumbers(form: IndexedForm, code: string, dict: KeptTerms): IndexedForm {
    const bytes = new Uint8Array([...code].map((c) => c.charCodeAt(0)));
    return { ...form, terms: "", numbered: { dict, bytes, start: 0, end: bytes.length } };
  }

  /**
   * The notes as a start finds them kept: each a note object of its own, with the form of its
   * text, its terms named (by default) or numbered as a kept file gives them.
   */
  function keptAs(notes: readonly IndexSource[], byNumber = false): IndexSource[] {
    const dict = new Map<string, number>();
    const forms = notes.map((n) => (n.text === null ? null : (JSON.parse(JSON.stringify(indexedFormOf(n.text))) as IndexedForm)));
    const codes = forms.map((f) => (f && byNumber ? numbered(f, dict) : ""));
    const terms = new KeptTerms([...dict.keys()]);
    return notes.map((n, i) => {
      const copy = { ...n };
      const form = forms[i];
      if (form) setIndexedForm(copy, byNumber ? byNumbers({ ...form, text: n.text! }, codes[i], terms) : { ...form, text: n.text! });
      return copy;
    });
  }

  it.each([["named", false], ["numbered", true]])("answers as an index built afresh from the texts, also once notes changed, came, went or were renamed since (terms %s)", (_, byNumber) => {
    const kept = (notes: readonly IndexSource[]) => keptAs(notes, byNumber);
    const notes = generatedSources(160, 17);
    const fromText = notesTakenFromText();
    const restored = new NotebookIndex();
    restored.update(kept(notes), null);
    expect(notesTakenFromText() - fromText).toBe(0);
    const fresh = new NotebookIndex();
    fresh.update(notes, null);
    expect(indexAnswers(restored)).toEqual(indexAnswers(fresh));

    // What a start after some time away finds: notes changed, added, deleted and renamed, the
    // rest still kept. Only the changed and new ones are taken from their text.
    const { current, changed } = awayFrom(kept(notes), 3);
    const before = notesTakenFromText();
    const again = new NotebookIndex();
    again.update(current, null);
    expect(notesTakenFromText() - before).toBe(changed.size);
    const freshAgain = new NotebookIndex();
    freshAgain.update(current.map((n) => ({ ...n })), null);
    expect(indexAnswers(again)).toEqual(indexAnswers(freshAgain));

    // And a restored index updated in place answers as a fresh one too.
    const edited = current.map((n, i) => (i % 13 === 2 ? { ...n, text: `${n.text}\nedited garden\n` } : n));
    again.update(edited, new Set(edited.filter((_, i) => i % 13 === 2).map((n) => n.path)));
    const freshEdited = new NotebookIndex();
    freshEdited.update(edited.map((n) => ({ ...n })), null);
    expect(indexAnswers(again)).toEqual(indexAnswers(freshEdited));
  });

  it("takes back its kept image as an index built afresh answers, before and after its lookups are finished, as the clock moves and once notes changed, came, went or were renamed", () => {
    const notes = generatedSources(150, 23);
    // Cases a lookup folds together: a project and tags in several cases, a tag and a link named twice.
    notes.splice(30, 0, { path: "/n/Projects/Cased.md", name: "Cased.md", text: "---\nproject: Home\ntags: [Garden, garden, GARDEN, Odd]\n---\n[[Note-2]] [[note-2]] [[cased]] garden kalo\n" });
    notes.splice(40, 0, { path: "/n/Projects/cased.md", name: "cased.md", text: "---\nproject: HOME\nstatus: archived\n---\n[[Cased]] garden\n" });
    const kept = new NotebookIndex();
    kept.update(notes, null);
    const state = kept.keptState(notes.map((n) => ({ path: n.path, size: n.text!.length, mtime: 1, text: n.text! })))!;
    const image = encodeKeptIndex(state);
    const textOf = new Map(notes.map((n) => [n.path, n.text!]));
    const restore = () => {
      const index = new NotebookIndex();
      expect(index.restoreKept(decodeKeptIndex(image.slice())!, (f) => textOf.get(f.path))).toBe(true);
      index.update(notes, new Set());
      return index;
    };
    const fresh = (current: readonly IndexSource[]) => {
      const index = new NotebookIndex();
      index.update(current.map((n) => ({ ...n })), null);
      return indexAnswers(index);
    };
    const freshNow = fresh(notes);
    // Asked at once (every lookup made on demand), and once the steps behind the first screen are done.
    expect(indexAnswers(restore())).toEqual(freshNow);
    const stepped = restore();
    let steps = 0;
    for (const _ of stepped.restoredLookupsSteps()) steps++;
    expect(steps).toBeGreaterThan(0);
    expect(indexAnswers(stepped)).toEqual(freshNow);

    // Taken back days later, or its first query days later: every score as of then.
    const later = restore();
    vi.setSystemTime(new Date("2026-01-14T03:00:00Z"));
    // (An entry's score is brought to the present by a query, as any index's is.)
    later.topByScore(1);
    expect(indexAnswers(later)).toEqual(fresh(notes));
    expect(indexAnswers(restore())).toEqual(fresh(notes));

    // A start after some time away: the restored index brought to the notebook as it is now.
    const { current, changed } = awayFrom(notes, 9, "cased");
    for (const few of [false, true]) {
      const index = new NotebookIndex();
      index.restoreKept(decodeKeptIndex(image.slice())!, (f) => textOf.get(f.path));
      // A few changed (patched in place) or many (the whole update).
      const edits = few ? new Set([...changed].slice(0, 3)) : changed;
      const now = few ? notes.map((n) => current.find((c) => c.path === n.path && edits.has(c.path)) ?? n) : current;
      index.update(now, edits);
      expect(indexAnswers(index), few ? "a few changed" : "changed, added, deleted and renamed").toEqual(fresh(now));
    }
    // The projects' manifest changed while closed: what it says now counts.
    const manifestAt = notes.findIndex((n) => n.name === "orbel-projects.md");
    const edited = notes.map((n, i) => (i === manifestAt ? { ...n, text: "## Active High Priority\n- work\n" } : n));
    const index = new NotebookIndex();
    index.restoreKept(decodeKeptIndex(image.slice())!, (f) => textOf.get(f.path));
    index.update(edited, new Set([edited[manifestAt].path]));
    expect(indexAnswers(index)).toEqual(fresh(edited));
  });

  it("takes a note from its text when its kept form is not one its text could give", () => {
    const kept = (notes: readonly IndexSource[]) => keptAs(notes);
    const base = generatedSources(40, 5);
    const target = base.findIndex((n, i) => i >= 10 && n.text !== null && indexedFormOf(n.text).terms.includes(":"));
    const text = base[target].text!;
    const good = indexedFormOf(text);
    const [first, ...rest] = good.terms.split(" ");
    const bad: [string, Partial<typeof good>][] = [
      ["another text", { text: `${text} ` }],
      ["a term twice", { terms: `${good.terms} ${first.split(":")[0]}` }],
      ["a new term twice", { terms: `zzqq zzqq ${good.terms}` }],
      ["a stop word", { terms: `${good.terms} the` }],
      ["a short term", { terms: `${good.terms} ab` }],
      ["an upper-case term", { terms: `Garden ${rest.join(" ")}` }],
      ["an outer hyphen", { terms: `-zzqq ${good.terms}` }],
      ["a character no term holds", { terms: `${good.terms} caf\u00e9` }],
      ["a count of one written out", { terms: `zzqq:1 ${good.terms}` }],
      ["a count of zero", { terms: `zzqq:0 ${good.terms}` }],
      ["a count with a leading zero", { terms: `zzqq:02 ${good.terms}` }],
      ["a count that is no number", { terms: `zzqq:x ${good.terms}` }],
      ["an empty count", { terms: `zzqq: ${good.terms}` }],
      ["a count too big", { terms: `zzqq:9999999999 ${good.terms}` }],
      ["a space at the end", { terms: `${good.terms} ` }],
      ["two spaces", { terms: good.terms.replace(" ", "  ") }],
    ];
    // The same for terms by number: a number out of range or named twice, a bad count, a
    // value not written as a kept file writes one.
    const dict = new Map<string, number>();
    base.forEach((n) => n.text !== null && numbered(indexedFormOf(n.text), dict));
    const terms = new KeptTerms([...dict.keys()]);
    const code = numbered(good, dict);
    const last = dict.size - 1;
    const badCodes: [string, string][] = [
      ["a number out of range", code + numberedTerms([dict.size, 1])],
      ["a number twice", code + numberedTerms([dict.get(first.split(":")[0])!, 1])],
      ["a character no value holds", `${code}~`],
      ["a space at the end", `${code} `],
      ["a value left unfinished", `${code}1`],
      ["a count missing at the end", code + numberedTerms([last, 2]).slice(0, -1)],
      ["a count too big", code + numberedTerms([last, 2 ** 31])],
      ["a leading zero", `0${code}`],
    ];
    const badNumbered: [string, IndexedForm][] = badCodes.map(([what, c]) => [what, byNumbers(good, c, terms)]);
    // The codes the checks above build on are good ones.
    expect(numberedTerms([0, 1, 31, 2, 40, 35])).toBe("P1oP2a1Q");
    const fresh = new NotebookIndex();
    fresh.update(base, null);
    const expected = indexAnswers(fresh);
    const good2 = good;
    for (const [what, change] of [...bad.map(([w, c]) => [w, { ...good2, ...c }] as const), ...badNumbered]) {
      const notes = keptAs(base);
      setIndexedForm(notes[target], change);
      const before = notesTakenFromText();
      const index = new NotebookIndex();
      index.update(notes, null);
      expect(notesTakenFromText() - before, what).toBe(1);
      expect(indexAnswers(index), what).toEqual(expected);
    }
  });
});

describe("a build that indexes while it reads", () => {
  /** The notebook fs whose batch reads each answer some turns late, so that batches in flight come back in any order. */
  class LateFs extends MemoryFs {
    /** Per batch read asked for: how many notes the build had indexed by then. */
    readonly asked: number[] = [];
    indexed = 0;
    failBatch = -1;
    constructor(private readonly rand: () => number) {
      super();
    }
    override async readTextFiles(paths: readonly string[]) {
      const batch = this.asked.push(this.indexed) - 1;
      for (let i = Math.floor(this.rand() * 40); i > 0; i--) await Promise.resolve();
      if (batch === this.failBatch) throw new Error("the file service stopped answering");
      return super.readTextFiles(paths);
    }
  }

  function notebookFs(seed: number, count: number): { fs: LateFs; files: Record<string, string> } {
    const rand = seededRandom(seed);
    const { files } = generateNotebook(count, "2026-01-10", seed);
    const fs = new LateFs(rand);
    fs.addDir(root);
    for (const [rel, text] of Object.entries(files)) fs.addFile(`${root}/${rel}`, text);
    return { fs, files };
  }

  function answersOf(index: NotebookIndex, texts: readonly { path: string; text: string }[]) {
    const strip = (rs: ReturnType<NotebookIndex["search"]>) => rs.map((r) => [r.entry.path, r.relevance, r.snippet]);
    const queries = ["garden plan", "work", "kalo", "secret", "the week ahead"];
    return {
      paths: [...index.entries.keys()],
      manifest: [[...index.priorityProjects], [...index.suppressedProjects], index.focusGoal],
      search: queries.map((q) => strip(index.search(q, 25))),
      context: queries.map((q) => index.assembleContextForQuery(q, { project: "home", mode: "all", boostTags: ["work"] })),
      top: strip(index.topByScore(20)),
      byProject: ["home", "work", "garden"].map((p) => index.byProject(p, 20).map((e) => e.path)),
      related: texts.filter((_, i) => i % 9 === 0).map((n) => index.related(n.path, 8).map((e) => e.path)),
      lists: [index.allProjects(), index.allTags()],
      // The kept image: term numbers, lists and entries byte for byte.
      image: [...encodeKeptIndex(index.keptState(texts.map((n) => ({ ...n, size: n.text.length, mtime: 0 })))!)],
    };
  }

  it("answers as the plain update over the same texts, whatever the batches' order and pace, one note unreadable", async () => {
    for (let seed = 1; seed <= 24; seed++) {
      const rand = seededRandom(1000 + seed);
      const { fs, files } = notebookFs(seed, 20 + Math.floor(rand() * 60));
      const listed = await (setNotebookFs(fs), listNotebookFiles(root));
      const lost = listed[Math.floor(rand() * listed.length)].path;
      fs.unreadable.add(lost);
      const built = new NotebookIndex();
      await built.build(root, listed, { batchNotes: 1 + Math.floor(rand() * 12), afterStep: () => fs.indexed++ });
      const sources = listed.map((f) => ({ path: f.path, name: f.name, text: f.path === lost ? null : files[f.path.slice(root.length + 1)] }));
      const plain = new NotebookIndex();
      plain.update(sources, null);
      const read = sources.filter((n) => n.text !== null) as { path: string; text: string }[];
      expect(built.size, `seed ${seed}`).toBe(listed.length - 1);
      expect(answersOf(built, read), `seed ${seed}`).toEqual(answersOf(plain, read));
    }
  });

  it("asks for the next batches before it indexes the notes of one", async () => {
    const { fs } = notebookFs(5, 50);
    setNotebookFs(fs);
    const index = new NotebookIndex();
    await index.build(root, await listNotebookFiles(root), { batchNotes: 10, afterStep: () => fs.indexed++ });
    // Two batches ahead: the third is asked for as soon as the first is in, before any of its
    // notes is indexed, and so on.
    expect(fs.asked.length).toBeGreaterThan(4);
    expect(fs.asked).toEqual(fs.asked.map((_, k) => Math.max(0, k - 2) * 10));
  });

  it.each([
    ["the first", 0, "kept as it was"],
    ["a later", 2, "left holding no note"],
  ])("fails with %s batch read that fails, the index %s", async (_, failBatch) => {
    const { fs } = notebookFs(8, 40);
    setNotebookFs(fs);
    const listed = await listNotebookFiles(root);
    const index = new NotebookIndex();
    await index.build(root, listed.slice(0, 5));
    const before = index.search("garden").map((r) => r.entry.path);
    fs.failBatch = failBatch + fs.asked.length;
    await expect(index.build(root, listed, { batchNotes: 8 })).rejects.toThrow("the file service stopped answering");
    if (failBatch === 0) {
      expect(index.size).toBe(5);
      expect(index.search("garden").map((r) => r.entry.path)).toEqual(before);
    } else {
      expect(index.size).toBe(0);
      expect(index.search("garden")).toEqual([]);
      expect(index.topByScore(5)).toEqual([]);
    }
  });
});
