// Skills: notes in the notebook's Skills folder that give the companion instructions when
// a trigger phrase occurs in the user's message or the skill is named with a slash.
import { notebookFs } from "./fs";
import { frontmatterSpan } from "./grammar";
import { longestTriggerMatch } from "./phrases";
import { freshSnapshot } from "./snapshot";

// ---- the note format shared by skill and hat notes -----------------------------------------

/** A note's frontmatter lines and body, or undefined when it has no block at its very start. */
export function splitNoteBlock(text: string): { lines: string[]; body: string } | undefined {
  const span = frontmatterSpan(text);
  if (!span) return undefined;
  return { lines: span.lines, body: text.slice(span.end).trim() };
}

/** Key and value of a frontmatter line split at its first ":", both trimmed. */
export function frontmatterPair(line: string): [string, string] | undefined {
  const colon = line.indexOf(":");
  if (colon < 0) return undefined;
  return [line.slice(0, colon).trim(), line.slice(colon + 1).trim()];
}

/**
 * The bracketed list of a value: the text between the first "[" and the next "]", split at
 * ",", items trimmed, empty ones dropped, quote marks kept. Undefined without brackets.
 */
export function bracketList(value: string): string[] | undefined {
  const m = /\[([^\]]*)\]/.exec(value);
  if (!m) return undefined;
  return m[1]
    .split(",")
    .map((item) => item.trim())
    .filter((item) => item !== "");
}

/** Whether a note's `status` lets it load. */
export function isActiveStatus(status: string): boolean {
  return status === "" || status === "active";
}

// ---- skills -------------------------------------------------------------------------------

export type SkillMode = "turn" | "session";

export interface ParsedSkillFile {
  type: string;
  status: string;
  triggers: string[];
  aliases: string[];
  mode: SkillMode;
  body: string;
}

export interface Skill {
  /** The file name without ".md", case kept. */
  name: string;
  /** "Skills/" and the file name. */
  relativePath: string;
  triggers: string[];
  aliases: string[];
  mode: SkillMode;
  instruction: string;
}

export interface SkillMatch {
  skill: Skill;
  /** As written in the note. */
  trigger: string;
}

export function parseSkillFile(text: string): ParsedSkillFile {
  const parsed: ParsedSkillFile = { type: "", status: "", triggers: [], aliases: [], mode: "turn", body: text };
  const note = splitNoteBlock(text);
  if (!note) return parsed;
  parsed.body = note.body;
  for (const line of note.lines) {
    const pair = frontmatterPair(line);
    if (!pair) continue;
    const [key, value] = pair;
    if (key === "type") parsed.type = value;
    else if (key === "status") parsed.status = value;
    else if (key === "triggers") parsed.triggers = bracketList(value) ?? parsed.triggers;
    else if (key === "aliases") parsed.aliases = bracketList(value) ?? parsed.aliases;
    else if (key === "mode" && value === "session") parsed.mode = "session";
  }
  return parsed;
}

/**
 * The `.md` files directly in a folder of the root (`name`), as text, in listing order;
 * unreadable files are passed over and an unlistable folder gives nothing. The texts come
 * from the notebook snapshot, refreshed first (so an edited note counts at the next call);
 * only a file it does not hold (a note changed in between, a skipped name) is read here.
 */
export async function readFolderNotes(root: string, name: string): Promise<{ fileName: string; text: string }[]> {
  const fs = notebookFs();
  const folder = `${root}/${name}`;
  let entries;
  let snapshot;
  try {
    [entries, snapshot] = await Promise.all([fs.readDir(folder), freshSnapshot(root)]);
  } catch {
    return [];
  }
  const notes: { fileName: string; text: string }[] = [];
  for (const entry of entries) {
    if (!entry.name || entry.isDirectory || !entry.name.endsWith(".md")) continue;
    const path = `${folder}/${entry.name}`;
    const held = snapshot.note(path)?.text;
    if (held != null) {
      notes.push({ fileName: entry.name, text: held });
      continue;
    }
    try {
      notes.push({ fileName: entry.name, text: await fs.readTextFile(path) });
    } catch {
      // An unreadable note is passed over; the others still load.
    }
  }
  return notes;
}

/** The skills of a notebook root; never fails. */
export async function loadSkills(root: string): Promise<Skill[]> {
  if (!root) return [];
  const skills: Skill[] = [];
  for (const { fileName, text } of await readFolderNotes(root, "Skills")) {
    const parsed = parseSkillFile(text);
    if (parsed.type !== "skill" || !isActiveStatus(parsed.status) || parsed.body === "") continue;
    if (parsed.triggers.length === 0 && parsed.aliases.length === 0) continue;
    skills.push({
      name: fileName.slice(0, -".md".length),
      relativePath: `Skills/${fileName}`,
      triggers: parsed.triggers,
      aliases: parsed.aliases,
      mode: parsed.mode,
      instruction: parsed.body,
    });
  }
  return skills;
}

export function matchSkillTrigger(message: string, skills: readonly Skill[]): SkillMatch | undefined {
  const best = longestTriggerMatch(message, skills, (skill) => skill.triggers);
  return best && { skill: best.item, trigger: best.trigger };
}

/** By file name first (anywhere in the list), then by alias; case-insensitive. */
export function findSkillByName(skills: readonly Skill[], name: string): Skill | undefined {
  const wanted = name.toLowerCase();
  return (
    skills.find((skill) => skill.name.toLowerCase() === wanted) ??
    skills.find((skill) => skill.aliases.some((alias) => alias.toLowerCase() === wanted))
  );
}

export function formatSkillBlock(skill: Skill, wholeConversation = false): string {
  const lead = wholeConversation
    ? `This skill is active for the whole conversation. Follow these instructions — they come from ${skill.relativePath}, which the user can read and edit:`
    : `The user invoked this skill (by trigger phrase or /${skill.name}). Follow these instructions for this exchange — they come from ${skill.relativePath}, which the user can read and edit:`;
  return [`## Active Skill: ${skill.name}`, lead, skill.instruction].join("\n\n");
}
