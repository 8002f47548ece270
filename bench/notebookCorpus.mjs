// The benchmarks' notebook: `noteCount` generated notes of about 5 KB each (10,000 notes
// make about 50 MB), written under `root`. Seeded, so every run writes the same notebook.
// Plain JavaScript, so that the in-process benchmark and the one that drives the real
// program share it.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { seededRandom } from "../web/notebook/testing/seededRandom.mjs";

export const noteBytes = 5243;

/** Writes the notebook; returns the notebook-relative paths of the notes written. */
export function writeNotebookCorpus(root, noteCount) {
  const rand = seededRandom(42);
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
  const manifest = "# Projects\n\n## Active — High Priority\n- garden\n\n## Deprioritize\n- art\n";
  const written = ["Journal/orbel-projects.md"];
  writeFileSync(join(root, written[0]), manifest);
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
    while (body.length < noteBytes - 200) {
      const r = rand();
      if (r < 0.05) body += `\n- [ ] ${word()} ${word()} ${word()}\n`;
      else if (r < 0.07) body += ` [[note-${Math.floor(rand() * noteCount)}]]`;
      else if (r < 0.08) body += "\n\n## " + word() + "\n\n";
      else body += ` ${word()}`;
    }
    const rel = `${folders[i % folders.length]}/note-${i}.md`;
    writeFileSync(join(root, rel), lines.join("\n") + body);
    written.push(rel);
  }
  return written;
}
