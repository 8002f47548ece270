// What the index, the ranked views, the follow-ups and the daily setup answer over a
// generated notebook, against the answers recorded in testing/notebookAnswers.json.
// ORBELIN_RECORD_ANSWERS=1 rewrites the file from the tree as it stands.
process.env.TZ = "UTC";
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { gatherDailySetupInputs } from "./dailySetup";
import { listNotebookFiles } from "./files";
import { loadFollowups } from "./followups";
import { setNotebookFs } from "./fs";
import { NotebookIndex, type FocusRequest, type NotebookContext } from "./notebookIndex";
import { buildFallbackContext, loadRankedNotes, loadTasks } from "./ranked";
import { generateNotebook, generatedMemoryFs } from "./testing/generatedNotebook";

const answersFile = join(dirname(fileURLToPath(import.meta.url)), "testing", "notebookAnswers.json");
const today = "2026-03-10";
const roots = ["/n", "/ext"];

const queries = [
  "garden",
  "garden plan",
  "call mom about the garden plan",
  "ka",
  "kalo",
  "lomi renka",
  "the and of",
  "",
  "note-12",
  "work",
  "side-hustle",
  "art",
  "reading budget",
  "CAFÉ",
  "secret",
  "zzzz nothing here",
  "review launch draft sleep",
  "Work",
];

const focuses: (FocusRequest | null)[] = [
  null,
  { project: "home", mode: "all", boostTags: ["garden"] },
  { project: "work", mode: "work", boostTags: [] },
  { project: "", mode: "personal", boostTags: ["work", "sleep"] },
];

const round = (x: number): number => Math.round(x * 1e6) / 1e6;

function context(c: NotebookContext) {
  return {
    textSha: createHash("sha256").update(c.text).digest("hex").slice(0, 16),
    textLength: c.text.length,
    head: c.text.slice(0, 160),
    files: c.files,
  };
}

async function answers() {
  const main = generateNotebook(260, today, 7);
  const ext = generateNotebook(30, today, 99);
  const fs = generatedMemoryFs("/n", main);
  for (const [rel, text] of Object.entries(ext.files)) fs.addFile(`/ext/${rel}`, text);
  setNotebookFs(fs);

  const index = new NotebookIndex();
  await index.build("/n", await listNotebookFiles(roots));
  const out: Record<string, unknown> = {};
  out.size = index.size;
  out.manifest = {
    priority: [...index.priorityProjects],
    suppressed: [...index.suppressedProjects],
    focusGoal: index.focusGoal,
  };
  out.projects = index.allProjects();
  out.tags = index.allTags();
  out.top = index.topByScore(6).map((r) => [r.entry.path, round(r.relevance), r.snippet]);
  out.search = Object.fromEntries(
    queries.map((q) => [
      q,
      {
        eight: index.search(q).map((r) => [r.entry.path, round(r.relevance), r.snippet]),
        three: index.search(q, 3).map((r) => r.entry.path),
        forty: index.search(q, 40).map((r) => [r.entry.path, round(r.relevance)]),
      },
    ]),
  );
  out.context = queries.flatMap((q) =>
    focuses.map((focus, i) => ({ q, focus: i, ...context(index.assembleContextForQuery(q, focus)) })),
  );
  out.budgets = [
    [3, 500, 1200],
    [12, 4000, 9000],
    [1, 100, 50],
  ].map(([maxDocs, perDoc, total]) => context(index.assembleContextForQuery("garden plan", focuses[1], maxDocs, perDoc, total)));
  const some = [...index.entries.keys()].filter((_, i) => i % 23 === 0);
  out.related = some.map((p) => [p, index.related(p).map((e) => e.path)]);
  out.byProject = ["home", "work", "Reading", "none"].map((p) => [p, index.byProject(p).map((e) => e.path)]);
  out.byTag = ["work", ...main.words.slice(11, 16)].map((t) => [t, index.byTag(t, 4).map((e) => e.path)]);

  const ranked = await loadRankedNotes(roots);
  out.ranked = { notes: ranked.notes.map((n) => [n.path, n.score, n.meta]), errors: ranked.errors };
  out.tasks = (await loadTasks(roots)).tasks;
  out.allTasks = (await loadTasks(roots, { includeDone: true })).tasks;
  out.followups = await loadFollowups(roots);
  out.fallback = context(await buildFallbackContext(roots));
  const inputs = await gatherDailySetupInputs({
    orbelHome: "/n",
    externalNotebookPath: "/ext",
    appleCalendarEnabled: false,
    appleRemindersEnabled: false,
    githubRepo: "",
  });
  out.daily = {
    tasks: inputs.tasks,
    files: inputs.files.map((f) => [f.path, f.score]),
    followups: inputs.followups,
    goalContent: inputs.goalContent,
  };
  return JSON.parse(JSON.stringify(out)) as unknown;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(`${today}T09:00:00Z`));
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
});

it("answers as recorded over a generated notebook", async () => {
  const got = await answers();
  if (process.env.ORBELIN_RECORD_ANSWERS === "1") writeFileSync(answersFile, `${JSON.stringify(got, null, 1)}\n`);
  const recorded: unknown = JSON.parse(readFileSync(answersFile, "utf8"));
  expect(got).toEqual(recorded);
});
