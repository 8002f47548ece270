// What the Companions window and the companion editor call outside themselves: the system
// voices and speech, the avatar picker and the model call that writes a character sheet.
// Tests replace this module.
import { providerFor } from "../../companion/providers";
import type { AppSettings } from "../../settings/settings";
import { defaultCustomAccent, defaultCustomPrimary, type CompanionDraft } from "../../settings/customCompanions";

export { pickAvatarImage } from "../../notebook/files";
export { listVoices, voiceLabel, type Voice } from "../voices";
export { speakText } from "../../services/speech";

/** A companion sheet written by the model: the draft's texts and colours, no picture. */
export type CharacterSheet = Omit<CompanionDraft, "image">;

export const characterSheetPrompt = [
  "You design character sheets for AI companions in a personal journaling app called Orbel.",
  "Given a short user description of a companion (a school mascot, a pet, a character of their own), " +
    "respond with ONLY a single JSON object — no Markdown fences, no commentary before or after — " +
    "with exactly these string fields:",
  '- "name": the companion\'s name',
  '- "hook": one punchy sentence (under 90 characters) that sells the vibe',
  '- "tags": three short traits in the form "word · word · word"',
  '- "lore": 2-3 sentences of backstory or flavor',
  '- "personality": 3-5 short bullet lines, each on its own line starting with "- "',
  '- "voice": 1-2 sentences describing how they speak',
  '- "primary": a hex colour (e.g. "#3B82F6") fitting the character\'s vibe',
  '- "accent": a lighter or complementary hex colour',
  "Be specific to what the user described; avoid generic filler. " +
    "Keep the whole thing warm and usable as a real chat companion, not a joke.",
].join("\n");

function sheetText(value: unknown): string {
  return value == null ? "" : String(value).trim();
}

/** Reads the model's reply: the JSON object, with any surrounding code fence removed. */
export function parseCharacterSheet(reply: string): CharacterSheet {
  const text = reply
    .trim()
    .replace(/^```(?:json)?\s*/i, "")
    .replace(/\s*```$/, "")
    .trim();
  const parsed: unknown = JSON.parse(text);
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
    throw new Error("The model's reply is not a character sheet.");
  }
  const sheet = parsed as Record<string, unknown>;
  return {
    name: sheetText(sheet.name),
    hook: sheetText(sheet.hook),
    tags: sheetText(sheet.tags),
    lore: sheetText(sheet.lore),
    personality: sheetText(sheet.personality),
    voice: sheetText(sheet.voice),
    primary: sheet.primary == null ? defaultCustomPrimary : sheetText(sheet.primary),
    accent: sheet.accent == null ? defaultCustomAccent : sheetText(sheet.accent),
  };
}

/** One model call, without tools, through the settings' AI source. */
export async function generateCharacterSheet(settings: AppSettings, description: string): Promise<CharacterSheet> {
  let reply = "";
  let error: string | undefined;
  await providerFor(settings)([{ role: "user", content: description }], characterSheetPrompt, undefined, (event) => {
    if (event.type === "delta") reply += event.text;
    else if (event.type === "error") error = event.message;
  });
  if (error !== undefined) throw new Error(error);
  if (!reply.trim()) throw new Error("Empty response from model");
  return parseCharacterSheet(reply);
}
