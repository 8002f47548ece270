// The own-companion sheet while it is edited, the conversions between it and the stored
// record, and the cards of the built-in companions shown in the Companions window.
import type { CompanionTheme, CustomCompanion } from "../../companion/records";
import { hexToRgb, initialsOf } from "../../companion/look";
import { companionAvatarUrls, companionNames, type BuiltinCompanionId } from "../../companion/registry";

/** The character sheet of an own companion while it is edited; every text as typed. */
export interface CompanionDraft {
  name: string;
  hook: string;
  tags: string;
  lore: string;
  personality: string;
  /** How the companion speaks (prompt text, not a system voice). */
  voice: string;
  primary: string;
  accent: string;
  /** The avatar picture as a data URL; absent when none was chosen. */
  image?: string;
}

export const defaultCustomPrimary = "#7A5CFF";
export const defaultCustomAccent = "#A78BFA";

export const emptyCompanionDraft: Readonly<CompanionDraft> = {
  name: "",
  hook: "",
  tags: "",
  lore: "",
  personality: "",
  voice: "",
  primary: defaultCustomPrimary,
  accent: defaultCustomAccent,
};

/** The colour when it is "#" and exactly six hexadecimal digits, else the fallback. */
export function validHexColor(color: string | null | undefined, fallback: string): string {
  return typeof color === "string" && /^#[0-9a-fA-F]{6}$/.test(color) ? color : fallback;
}

export { initialsOf };

/** The interface colours of an own companion from its two chosen colours. */
export function deriveCompanionTheme(primary: string, accent: string): CompanionTheme {
  const [r, g, b] = hexToRgb(primary);
  return {
    primary,
    accent,
    surface: `rgba(${r}, ${g}, ${b}, 0.12)`,
    border: `rgba(${r}, ${g}, ${b}, 0.26)`,
    glow: `rgba(${r}, ${g}, ${b}, 0.20)`,
  };
}

export function companionToDraft(companion: CustomCompanion): CompanionDraft {
  const draft: CompanionDraft = {
    name: companion.name ?? "",
    hook: companion.hook ?? "",
    tags: companion.tags ?? "",
    lore: companion.lore ?? "",
    personality: companion.personality ?? "",
    voice: companion.voice ?? "",
    primary: validHexColor(companion.theme?.primary, defaultCustomPrimary),
    accent: validHexColor(companion.theme?.accent, defaultCustomAccent),
  };
  if (companion.image) draft.image = companion.image;
  return draft;
}

export function draftToCustomCompanion(
  draft: CompanionDraft,
  identity: { id: string; createdAt: string },
): CustomCompanion {
  const name = draft.name.trim();
  const companion: CustomCompanion = {
    id: identity.id,
    name,
    hook: draft.hook.trim(),
    tags: draft.tags.trim(),
    lore: draft.lore.trim(),
    personality: draft.personality.trim(),
    voice: draft.voice.trim(),
    initials: initialsOf(name),
    theme: deriveCompanionTheme(
      validHexColor(draft.primary, defaultCustomPrimary),
      validHexColor(draft.accent, defaultCustomAccent),
    ),
    createdAt: identity.createdAt,
  };
  if (draft.image) companion.image = draft.image;
  return companion;
}

type Stored = Record<string, unknown>;

function isStoredObject(value: unknown): value is Stored {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The stored own companions made whole, as the settings load them: entries that are not
 * objects are dropped, each record is keyed and identified by its key, a missing or
 * non-text field is empty, and the initials and theme are computed afresh from the name
 * and the two colours (as every save does).
 */
export function normalizeCustomCompanions(stored: unknown): Record<string, CustomCompanion> {
  const out: Record<string, CustomCompanion> = {};
  if (!isStoredObject(stored)) return out;
  for (const [key, value] of Object.entries(stored)) {
    if (!isStoredObject(value)) continue;
    const text = (field: string): string => {
      const entry = value[field];
      return typeof entry === "string" ? entry : "";
    };
    const theme = isStoredObject(value.theme) ? value.theme : {};
    const color = (field: string, fallback: string) =>
      validHexColor(typeof theme[field] === "string" ? (theme[field] as string) : undefined, fallback);
    const draft: CompanionDraft = {
      name: text("name"),
      hook: text("hook"),
      tags: text("tags"),
      lore: text("lore"),
      personality: text("personality"),
      voice: text("voice"),
      primary: color("primary", defaultCustomPrimary),
      accent: color("accent", defaultCustomAccent),
    };
    if (text("image") !== "") draft.image = text("image");
    out[key] = draftToCustomCompanion(draft, { id: key, createdAt: text("createdAt") });
  }
  return out;
}

/** The card of a companion in the Companions window. */
export interface CompanionProfile {
  defaultName: string;
  image?: string;
  tags: string;
  hook: string;
}

function profile(id: BuiltinCompanionId, tags: string, hook: string): CompanionProfile {
  return { defaultName: companionNames[id], image: companionAvatarUrls[id], tags, hook };
}

export const companionProfiles: Readonly<Record<BuiltinCompanionId, CompanionProfile>> = {
  journal: profile("journal", "warm · decisive · a little dry", "Been places. Has opinions. Now runs the room."),
  doll: profile("doll", "patient · validating · unhurried", "The listening ear. Everything can wait while you talk."),
  sarev: profile("sarev", "composed · precise · unflappable", "Orbel's composed voice. Three crisp bullets, then silence."),
  bastel: profile("bastel", "brisk · warm · loves a checklist", "The operator. Here's the plan, boss — let's move."),
  ilvane: profile("ilvane", "measured · strategic · long-game", "The strategist. Connects today's work to the north star."),
  pexo: profile("pexo", "protective · efficient · clipped", "The gatekeeper. Your time is the asset — Pexo guards it."),
  nyxa: profile("nyxa", "nocturnal · curious · undogmatic", "The dream advisor. Reads the dream, then hands it back to you."),
};
