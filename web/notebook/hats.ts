// Hats: notes in the notebook's Hats folder that give the companion a role with a fixed
// shape for its answer, worn until the user takes the hat off.
import { longestTriggerMatch } from "./phrases";
import { bracketList, frontmatterPair, isActiveStatus, readFolderNotes, splitNoteBlock } from "./skills";

// The starter hat texts live with the rest of the starter notebook.
export { starterHats } from "./starterHats";

/** The AI source of the settings. */
export type AiSource = "orbelin" | "claude" | "openai" | "local";

export interface ParsedHatFile {
  type: string;
  status: string;
  name: string;
  modelHint: string;
  triggers: string[];
  artifacts: string[];
  traits: string[];
  role: string;
  outputContract: string;
  strictContract: string;
  body: string;
}

export interface Hat {
  /** The file name without ".md", case kept; the slash name. */
  name: string;
  /** "Hats/" and the file name. */
  relativePath: string;
  displayName: string;
  triggers: string[];
  artifacts: string[];
  traits: string[];
  modelHint?: string;
  role: string;
  outputContract: string;
  strictContract?: string;
}

export interface HatMatch {
  hat: Hat;
  /** As written in the note. */
  trigger: string;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/**
 * The text of a "## <title>" section of a Markdown body (title matched literally and
 * case-insensitively), up to the next "## " heading; empty when there is none.
 */
export function markdownSection(body: string, title: string): string {
  const heading = new RegExp(`^##\\s+${escapeRegExp(title)}\\s*$`, "i");
  const lines = body.split("\n");
  const start = lines.findIndex((line) => heading.test(line));
  if (start < 0) return "";
  const rest = lines.slice(start + 1);
  const end = rest.findIndex((line) => /^##(\s|$)/.test(line));
  return (end < 0 ? rest : rest.slice(0, end)).join("\n").trim();
}

export function parseHatFile(text: string): ParsedHatFile {
  const parsed: ParsedHatFile = {
    type: "",
    status: "",
    name: "",
    modelHint: "",
    triggers: [],
    artifacts: [],
    traits: [],
    role: "",
    outputContract: "",
    strictContract: "",
    body: text,
  };
  const note = splitNoteBlock(text);
  if (!note) return parsed;
  for (const line of note.lines) {
    const pair = frontmatterPair(line);
    if (!pair) continue;
    const [key, value] = pair;
    if (key === "type") parsed.type = value;
    else if (key === "status") parsed.status = value;
    else if (key === "name") parsed.name = value;
    else if (key === "model_hint") parsed.modelHint = value;
    else if (key === "triggers") parsed.triggers = bracketList(value) ?? parsed.triggers;
    else if (key === "artifacts") parsed.artifacts = bracketList(value) ?? parsed.artifacts;
    else if (key === "traits") parsed.traits = bracketList(value) ?? parsed.traits;
  }
  parsed.body = note.body;
  parsed.role = markdownSection(note.body, "Role");
  parsed.outputContract = markdownSection(note.body, "Output contract");
  parsed.strictContract = markdownSection(note.body, "Strict contract");
  return parsed;
}

/** The hats of a notebook root; never fails. */
export async function loadHats(root: string): Promise<Hat[]> {
  if (!root) return [];
  const hats: Hat[] = [];
  for (const { fileName, text } of await readFolderNotes(root, "Hats")) {
    const parsed = parseHatFile(text);
    if (parsed.type !== "hat" || !isActiveStatus(parsed.status)) continue;
    if (parsed.role === "" || parsed.outputContract === "") continue;
    const name = fileName.slice(0, -".md".length);
    const hat: Hat = {
      name,
      relativePath: `Hats/${fileName}`,
      displayName: parsed.name || name,
      triggers: parsed.triggers,
      artifacts: parsed.artifacts,
      traits: parsed.traits,
      role: parsed.role,
      outputContract: parsed.outputContract,
    };
    if (parsed.modelHint) hat.modelHint = parsed.modelHint;
    if (parsed.strictContract) hat.strictContract = parsed.strictContract;
    hats.push(hat);
  }
  return hats;
}

export function matchHatTrigger(message: string, hats: readonly Hat[]): HatMatch | undefined {
  const best = longestTriggerMatch(message, hats, (hat) => hat.triggers);
  return best && { hat: best.item, trigger: best.trigger };
}

/** By file name only, case-insensitive; display names are not searched. */
export function findHatByName(hats: readonly Hat[], name: string): Hat | undefined {
  const wanted = name.toLowerCase();
  return hats.find((hat) => hat.name.toLowerCase() === wanted);
}

const hatOffPattern = /\b(take off|remove)\b(\s+the)?\s+hat\b|\bhat\s+off\b|\bback\s+to\s+normal\b/i;

export function isHatOffRequest(message: string): boolean {
  return hatOffPattern.test(message);
}

/** Role, lenses and the contract; a local model gets the strict contract when there is one. */
export function hatInstructions(hat: Hat, source: AiSource | string): string {
  const lenses = hat.traits.length > 0 ? `Through these lenses: ${hat.traits.join(", ")}.` : "";
  const contract = source === "local" && hat.strictContract ? hat.strictContract : hat.outputContract;
  return [hat.role, lenses, contract].filter((part) => part !== "").join("\n\n");
}

export function formatHatBlock(hat: Hat, instructions: string, wholeConversation = false): string {
  const opening = wholeConversation
    ? "This hat is active for the whole conversation."
    : "You've put on a hat for this task.";
  const lead = `${opening} Your persona and voice are unchanged — you are still yourself, wearing the ${hat.displayName} hat. Follow the role, lenses, and output contract below — they come from ${hat.relativePath}, which the user can read and edit:`;
  return [`## Wearing: ${hat.displayName}`, lead, instructions].join("\n\n");
}
