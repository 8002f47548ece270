// Support styles and tunings: up to two styles of support the user picked, each kept as a
// first-person tuning note in Memory/ and handed to every companion as one prompt block.
import { toDateKey } from "./dates";
import { frontmatterBody, frontmatterSpan } from "./grammar";
import { writeNote } from "./files";
import { notebookFs } from "./fs";

export interface SupportStyle {
  id: string;
  label: string;
  /** One line shown under the label. */
  description: string;
  /** The first-person text a new tuning starts from. */
  template: string;
}

export const supportStyles: readonly SupportStyle[] = [
  {
    id: "direct",
    label: "Direct & firm",
    description: "Straight talk — name it when I'm avoiding something.",
    template:
      "Be straight with me. If I'm avoiding something or making excuses, say so kindly but plainly — I'd rather hear the truth than be coddled.",
  },
  {
    id: "encouraging",
    label: "Gentle encouragement",
    description: "Notice small progress; welcome me back after a slip.",
    template:
      "Notice and name my progress, even small steps. When I slip, welcome me back without guilt and help me restart — don't make me feel behind.",
  },
  {
    id: "accountable",
    label: "Accountability partner",
    description: "Hold me to what I said I'd do, and celebrate follow-through.",
    template:
      "Ask me what I committed to and how it went. Hold me to what I said I'd do, and celebrate when I follow through.",
  },
  {
    id: "focus",
    label: "Focus guardian",
    description: "When I'm scattered, help me pick the smallest next step.",
    template:
      "When I'm scattered or procrastinating, don't pile on tasks — help me pick the single smallest next step and start it.",
  },
  {
    id: "bigpicture",
    label: "Big-picture keeper",
    description: "Connect today to my long-term goals.",
    template:
      "Connect what I'm doing today to my long-term goals. Remind me why it matters when I lose the thread.",
  },
  {
    id: "calm",
    label: "Calm & unhurried",
    description: "One thing at a time; protect me from overwhelm.",
    template: "Keep things one at a time. Protect me from overwhelm — fewer priorities, more breathing room.",
  },
];

/** The pickers allow at most this many styles at once. */
export const maxSupportStyles = 2;

export interface SupportTuning {
  /** A style id, or "custom" when the note names none. */
  style: string;
  /** The user's own text. */
  body: string;
  author: string;
  editable_by: string;
  /** A date key, or empty. */
  created: string;
}

export function findSupportStyle(id: string): SupportStyle | undefined {
  return supportStyles.find((style) => style.id === id);
}

export function supportStyleLabel(id: string): string {
  return findSupportStyle(id)?.label ?? "Custom";
}

// The style id becomes part of a file name, so only plain ids may address a note.
const styleIdPattern = /^[a-z0-9-]+$/;

/** "Memory/tuning-<style>.md"; throws for a style id that is not a plain id. */
export function tuningNotePath(style: string): string {
  if (!styleIdPattern.test(style)) {
    throw new Error(`"${style}" isn't a support style that can be saved.`);
  }
  return `Memory/tuning-${style}.md`;
}

export function formatTuningNote(tuning: SupportTuning, today: string): string {
  return [
    "---",
    "type: reference",
    "status: active",
    `updated: ${today}`,
    "project: personal",
    "tags: [tuning, support]",
    "kind: tuning",
    `author: ${tuning.author || "self"}`,
    `editable_by: ${tuning.editable_by || "self"}`,
    `style: ${tuning.style}`,
    `created: ${tuning.created || today}`,
    "---",
    "",
    `# How to support me — ${supportStyleLabel(tuning.style)}`,
    "",
    tuning.body.trim(),
    "",
  ].join("\n");
}

/**
 * Writes each tuning with a non-empty body to its note, one after another; the first
 * failure stops the rest and reaches the caller.
 */
export async function saveSupportTunings(root: string, tunings: readonly SupportTuning[]): Promise<void> {
  const today = toDateKey();
  for (const tuning of tunings) {
    if (tuning.body.trim() === "") continue;
    await writeNote(root, tuningNotePath(tuning.style), formatTuningNote(tuning, today));
  }
}

export function readFrontmatterFields(text: string): Map<string, string> {
  const fields = new Map<string, string>();
  const span = frontmatterSpan(text);
  if (!span) return fields;
  for (const line of span.lines) {
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    fields.set(line.slice(0, colon).trim(), line.slice(colon + 1).trim());
  }
  return fields;
}

/** The note's text without its frontmatter and its first heading line. */
export function tuningBody(text: string): string {
  let body = frontmatterBody(text).replace(/^\s+/, "");
  if (body.startsWith("#")) {
    const lineEnd = body.indexOf("\n");
    body = lineEnd < 0 ? "" : body.slice(lineEnd + 1);
  }
  return body.trim();
}

export function parseTuningNote(text: string): SupportTuning | undefined {
  const fields = readFrontmatterFields(text);
  if (fields.get("kind") !== "tuning") return undefined;
  return {
    style: fields.get("style") || "custom",
    body: tuningBody(text),
    author: fields.get("author") || "self",
    editable_by: fields.get("editable_by") || "self",
    created: fields.get("created") || fields.get("updated") || "",
  };
}

/** The tunings in the Memory folder of the main notebook folder; never fails. */
export async function loadSupportTunings(root: string): Promise<SupportTuning[]> {
  if (!root) return [];
  const fs = notebookFs();
  const folder = `${root}/Memory`;
  let entries;
  try {
    entries = await fs.readDir(folder);
  } catch {
    return [];
  }
  const tunings: SupportTuning[] = [];
  for (const entry of entries) {
    const name = entry.name;
    if (!name || entry.isDirectory || !name.startsWith("tuning-") || !name.endsWith(".md")) continue;
    try {
      const tuning = parseTuningNote(await fs.readTextFile(`${folder}/${name}`));
      if (tuning) tunings.push(tuning);
    } catch {
      // An unreadable note is passed over.
    }
  }
  return tunings;
}

/** The "## How to support you" block, or an empty text when no tuning has a body. */
export function formatSupportBlock(tunings: readonly SupportTuning[]): string {
  const kept = tunings.filter((tuning) => tuning.body.trim() !== "");
  if (kept.length === 0) return "";
  return [
    "## How to support you",
    "",
    "The user has told you, in their own words, how they want to be supported and motivated. Honor this no matter which companion you are. Reward starting and small steps, welcome restarts warmly, and never shame a lapse, a lost streak or time away.",
    "",
    ...kept.map((tuning) => `- (${supportStyleLabel(tuning.style)}) ${tuning.body.trim()}`),
  ].join("\n");
}
