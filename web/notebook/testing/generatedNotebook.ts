// A generated notebook for tests that compare answers over many notes: a seeded generator,
// so every run writes the same files. Its notes mix the shapes the notebook model meets:
// every note type, projects and tags that share words with the body, links and backlinks,
// names repeated in two folders, code blocks, CRLF line ends, archived notes, follow-ups,
// tasks in every state, the project manifest, the goal note and the day's daily note.
import { MemoryFs } from "../memoryFs";
import { seededRandom } from "./seededRandom.mjs";

export { seededRandom };

const syllables = ["ka", "lo", "mi", "ren", "sa", "tor", "vel", "qui", "dan", "pe", "ro", "lin", "gar", "den"];
const plainWords = ["garden", "plan", "review", "budget", "sleep", "run", "reading", "call", "draft", "launch", "mom"];

export interface GeneratedNotebook {
  /** Notebook-relative path to text, in creation order. */
  files: Record<string, string>;
  /** The vocabulary the bodies draw from. */
  words: string[];
}

/** A notebook of `count` generated notes plus the fixed ones, dated around `today` (YYYY-MM-DD). */
export function generateNotebook(count: number, today: string, seed = 7): GeneratedNotebook {
  const rand = seededRandom(seed);
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(rand() * xs.length)];
  const words = [...plainWords];
  while (words.length < 160) {
    const n = 2 + Math.floor(rand() * 3);
    let w = "";
    for (let i = 0; i < n; i++) w += pick(syllables);
    if (!words.includes(w)) words.push(w);
  }
  // A few words are common, most are rare.
  const word = () => words[Math.floor(words.length * rand() ** 2.5)];
  const types = ["weekly", "plan", "tracker", "journal", "reference", "daily", "", "note", "followup", "project"];
  const projects = ["home", "work", "garden", "side-hustle", "art", "Reading", ""];
  const statuses = ["", "", "", "active", "archived", "done"];
  const folders = ["Journal", "Projects", "Memory", "Profile", "Rituals", "Projects/site", "Journal/daily", ""];
  const day = (offset: number): string => {
    const d = new Date(`${today}T12:00:00Z`);
    d.setUTCDate(d.getUTCDate() + offset);
    return d.toISOString().slice(0, 10);
  };
  const files: Record<string, string> = {};

  files["Journal/orbel-projects.md"] =
    "# Projects\n\n## Active — High Priority\n- garden\n- work: the day job\n\n## Active — Background\n- reading\n\n" +
    "## Deprioritize\n- art\n\n## Focus\nShip the garden plan before spring\n";
  files["Profile/goals.md"] = `---\ntype: reference\nupdated: ${day(-3)}\n---\n# Run a marathon\n\n## Next small steps\n- [ ] Buy shoes\n`;
  files["Journal/daily/" + `${today}.md`] = `---\ntype: daily\nupdated: ${today}\n---\n# Today\n\n- [ ] Call mom about the garden plan\n- [x] Morning run\n`;
  files["README.md"] = "# Not a note\ngarden garden garden\n";
  files[".git/HEAD.md"] = "garden\n";

  for (let i = 0; i < count; i++) {
    const type = pick(types);
    const project = pick(projects);
    const status = pick(statuses);
    const folder = folders[i % folders.length];
    // Every twentieth name repeats one from another folder.
    const name = i % 20 === 19 ? `note-${i - 7}` : rand() < 0.15 ? `${word()}-${word()}` : `note-${i}`;
    const updated = rand() < 0.1 ? "" : rand() < 0.05 ? "someday" : day(-Math.floor(rand() * 40) + 2);
    const lines: string[] = [];
    const withFrontmatter = rand() > 0.08;
    if (withFrontmatter) {
      lines.push("---");
      if (type) lines.push(`type: ${type}`);
      if (status) lines.push(`status: ${status}`);
      if (updated) lines.push(`updated: ${updated}`);
      if (project) lines.push(`project: ${project}`);
      const tagCount = Math.floor(rand() * 3);
      if (tagCount > 0) lines.push(`tags: [${Array.from({ length: tagCount }, () => (rand() < 0.2 ? "Work" : word())).join(", ")}]`);
      if (type === "followup") {
        lines.push(`cadence: ${pick(["weekly", "monthly", "3d", "2 w", "fortnightly"])}`);
        lines.push(`last-checked: ${day(-Math.floor(rand() * 30))}`);
      }
      lines.push("---");
    }
    lines.push("", `# ${word()} ${word()}`, "");
    const paragraphs = 1 + Math.floor(rand() * 5);
    for (let p = 0; p < paragraphs; p++) {
      const out: string[] = [];
      const length = 5 + Math.floor(rand() * 60);
      for (let k = 0; k < length; k++) {
        const r = rand();
        if (r < 0.03) out.push(`[[note-${Math.floor(rand() * count)}]]`);
        else if (r < 0.04) out.push(`[[${word()}-${word()}|that one]]`);
        else if (r < 0.06) out.push(pick(["the", "and", "with", "of", "it", "a"]));
        else if (r < 0.07) out.push(`${word()}-`);
        else if (r < 0.08) out.push(`${word().toUpperCase()},`);
        else if (r < 0.085) out.push("café");
        else out.push(word());
      }
      lines.push(out.join(" "));
      const r = rand();
      if (r < 0.3) {
        const mark = pick([" ", " ", "x", "~", "X"]);
        const due = rand() < 0.3 ? ` 📅 ${day(Math.floor(rand() * 10) - 5)}` : "";
        const id = rand() < 0.2 ? ` <!-- id: t-${String(i).padStart(6, "0")} -->` : "";
        lines.push(`- [${mark}] ${word()} ${word()} ${pick(["~15m", "~90m", "", "waiting on sam", "email the bank"])}${due}${id}`);
      } else if (r < 0.4) {
        lines.push("```", `${word()} secret ${word()}`, "```");
      } else if (r < 0.45) {
        lines.push(`## ${word()}`, "");
      }
    }
    let text = lines.join("\n") + "\n";
    if (i % 17 === 5) text = text.replace(/\n/g, "\r\n");
    const path = folder ? `${folder}/${name}.md` : `${name}.md`;
    files[path] = text;
  }
  return { files, words };
}

/** The generated notebook written into a MemoryFs under `root`. */
export function generatedMemoryFs(root: string, notebook: GeneratedNotebook): MemoryFs {
  const fs = new MemoryFs();
  fs.addDir(root);
  for (const [rel, text] of Object.entries(notebook.files)) fs.addFile(`${root}/${rel}`, text);
  return fs;
}
