// Notebook index benchmark: generates a notebook of 10,000 notes (about 50 MB) in a
// temporary folder and reports, measured in the same run, the index build time against a
// plain full read of the same files, and a context query against the build.
//
//   npx vitest bench --run bench/notebook-index.bench.ts
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, bench, describe } from "vitest";
import { setNotebookFs, type NotebookFs } from "../web/notebook/fs";
import { listNotebookFiles, type NoteFile } from "../web/notebook/files";
import { NotebookIndex } from "../web/notebook/notebookIndex";

const noteCount = 10_000;
const targetBytes = 50 * 1024 * 1024;

const nodeFs: NotebookFs = {
  readTextFile: (p) => readFile(p, "utf8"),
  readFile: async (p) => new Uint8Array(await readFile(p)),
  writeTextFile: async () => {
    throw new Error("read-only in the benchmark");
  },
  mkdir: async () => {},
  readDir: async (p) => (await readdir(p, { withFileTypes: true })).map((e) => ({ name: e.name, isDirectory: e.isDirectory() })),
  exists: async () => true,
  remove: async () => {},
  rename: async () => {},
  canonicalize: async (p) => p,
  homeDir: async () => tmpdir(),
};

// A small deterministic generator, so every run builds the same notebook.
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function generateNotebook(root: string): void {
  const rand = rng(42);
  const syllables = ["ka", "lo", "mi", "ren", "sa", "tor", "vel", "qui", "dan", "pe", "ro", "lin", "gar", "den", "ux"];
  const vocabulary = Array.from({ length: 6000 }, () => {
    const n = 2 + Math.floor(rand() * 3);
    let w = "";
    for (let i = 0; i < n; i++) w += syllables[Math.floor(rand() * syllables.length)];
    return w;
  });
  // Zipf-like word choice: a few words are common, most are rare.
  const word = () => vocabulary[Math.floor(vocabulary.length * rand() ** 3)];
  const types = ["weekly", "plan", "tracker", "journal", "reference", "daily", "", "note"];
  const projects = ["home", "work", "garden", "side", "art", "reading", ""];
  const folders = ["Journal", "Projects", "Memory", "Profile", "Rituals", "Projects/site", "Journal/daily"];
  for (const f of folders) mkdirSync(join(root, f), { recursive: true });
  const perNote = Math.floor(targetBytes / noteCount);
  const manifest = "# Projects\n\n## Active — High Priority\n- garden\n\n## Deprioritize\n- art\n";
  writeFileSync(join(root, "Journal", "orbel-projects.md"), manifest);
  for (let i = 0; i < noteCount - 1; i++) {
    const type = types[i % types.length];
    const project = projects[i % projects.length];
    const day = String(1 + (i % 28)).padStart(2, "0");
    const lines = ["---"];
    if (type) lines.push(`type: ${type}`);
    lines.push(`updated: 2026-01-${day}`);
    if (project) lines.push(`project: ${project}`);
    lines.push(`tags: [${word()}, ${word()}]`, "---", "", `# ${word()} ${word()}`, "");
    let body = "";
    while (body.length < perNote - 200) {
      const r = rand();
      if (r < 0.05) body += `\n- [ ] ${word()} ${word()} ${word()}\n`;
      else if (r < 0.07) body += ` [[note-${Math.floor(rand() * noteCount)}]]`;
      else if (r < 0.08) body += "\n\n## " + word() + "\n\n";
      else body += ` ${word()}`;
    }
    writeFileSync(join(root, folders[i % folders.length], `note-${i}.md`), lines.join("\n") + body);
  }
}

async function timed<T>(fn: () => Promise<T> | T): Promise<[number, T]> {
  const start = performance.now();
  const value = await fn();
  return [performance.now() - start, value];
}

async function plainRead(files: readonly NoteFile[]): Promise<number> {
  let bytes = 0;
  for (const file of files) bytes += (await readFile(file.path, "utf8")).length;
  return bytes;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const root = mkdtempSync(join(tmpdir(), "orbelin-notebook-bench-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

describe("notebook index", () => {
  bench(
    "build and query against a plain full read (10,000 notes)",
    async () => {
      generateNotebook(root);
      setNotebookFs(nodeFs);
      const files = await listNotebookFiles(root);
      await plainRead(files); // warm the page cache for both sides alike

      const reads: number[] = [];
      const builds: number[] = [];
      let index = new NotebookIndex();
      let bytes = 0;
      for (let round = 0; round < 3; round++) {
        const [readMs, readBytes] = await timed(() => plainRead(files));
        reads.push(readMs);
        bytes = readBytes;
        index = new NotebookIndex();
        const [buildMs] = await timed(() => index.build(root, files));
        builds.push(buildMs);
      }

      const queries = [
        "garden plans for the week",
        "kalo",
        "what is on my plate today",
        "renmi torvel sapa",
        "the and of",
        "project review danpe",
      ];
      const queryTimes: number[] = [];
      for (let round = 0; round < 5; round++) {
        for (const q of queries) {
          const [ms] = await timed(() =>
            index.assembleContextForQuery(q, { project: "home", mode: "all", boostTags: ["garden"] }),
          );
          queryTimes.push(ms);
        }
      }

      const read = median(reads);
      const build = median(builds);
      const query = median(queryTimes);
      const worstQuery = Math.max(...queryTimes);
      const lines = [
        `notes: ${index.size}, characters read: ${bytes.toLocaleString("en")}`,
        `plain full read (median of 3): ${read.toFixed(1)} ms`,
        `index build (median of 3):     ${build.toFixed(1)} ms`,
        `context query (median of ${queryTimes.length}): ${query.toFixed(2)} ms, slowest ${worstQuery.toFixed(2)} ms`,
        `ratio build / plain read:  ${(build / read).toFixed(2)}`,
        `ratio query / build:       ${(query / build).toFixed(4)} (${((100 * query) / build).toFixed(2)}%)`,
        `ratio slowest query / build: ${(worstQuery / build).toFixed(4)}`,
        `query under 5% of build: ${worstQuery / build < 0.05 ? "yes" : "NO"}`,
      ];
      console.log(`\n${lines.join("\n")}\n`);
      setNotebookFs(null);
    },
    { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 },
  );
});
