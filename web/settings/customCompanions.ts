// The two records that describe a companion beyond its id: the stored record of a
// companion the user made, and the colour set that tints the interface for a companion;
// with the conversion from the edited sheet to the stored record, which the settings load
// also uses to make stored records whole.

/** Five CSS colour texts that tint the interface for one companion. */
export interface CompanionTheme {
  /** "#" and six hexadecimal digits: fills such as the initials disc and the active marker. */
  primary: string;
  /** "#" and six hexadecimal digits: a lighter or complementary colour. */
  accent: string;
  /** rgba(R, G, B, A): translucent tint behind selected entries and the companion's messages. */
  surface: string;
  /** rgba(R, G, B, A): translucent border colour. */
  border: string;
  /** rgba(R, G, B, A): translucent glow colour (box shadows). */
  glow: string;
}

/**
 * A companion the user made, stored in the settings under `customCompanions`
 * (keyed by `id`) and saved as JSON under these field names.
 */
export interface CustomCompanion {
  /** Random version-4 UUID, lower-case with hyphens; the companion id used everywhere. */
  id: string;
  /** Trimmed, never empty. */
  name: string;
  /** One punchy sentence that sells the persona, trimmed. */
  hook: string;
  /** Three short traits as "word · word · word", trimmed. */
  tags: string;
  /** Two or three sentences of backstory, trimmed. */
  lore: string;
  /** Three to five lines, each "- " and a trait, trimmed; inserted unchanged into the persona block. */
  personality: string;
  /** One or two sentences on how the companion speaks, trimmed. */
  voice: string;
  /** The picture as a base64 data URL; absent when the companion has none. */
  image?: string;
  /** Initials of the name, computed when the record is saved. */
  initials: string;
  theme: CompanionTheme;
  /** ISO 8601 UTC moment of creation with milliseconds; never changed afterwards. */
  createdAt: string;
}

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

/** The colour when it is "#" and exactly six hexadecimal digits, else the fallback. */
export function validHexColor(color: string | null | undefined, fallback: string): string {
  return typeof color === "string" && /^#[0-9a-fA-F]{6}$/.test(color) ? color : fallback;
}

/** The name an own companion shows under when its record has none (an older or edited file). */
export const unnamedCompanionName = "Unnamed companion";

/** The name an own companion shows under in every list: its own, else `unnamedCompanionName`. */
export function customCompanionName(companion: Pick<CustomCompanion, "name"> | { name?: unknown }): string {
  const name = typeof companion.name === "string" ? companion.name.trim() : "";
  return name !== "" ? name : unnamedCompanionName;
}

/** Two letters for an avatar: of a one-word name its first two characters, else two first letters. */
export function initialsOf(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
  return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
}

/**
 * The red, green and blue of a colour written "#rgb" or "#rrggbb" (the "#" and white space
 * around it optional); anything else reads as the default custom primary, #7A5CFF.
 */
export function hexToRgb(color: string): [number, number, number] {
  const hex = color.replace("#", "").trim();
  if (/^[0-9a-fA-F]{6}$/.test(hex)) {
    return [0, 2, 4].map((at) => parseInt(hex.slice(at, at + 2), 16)) as [number, number, number];
  }
  if (/^[0-9a-fA-F]{3}$/.test(hex)) {
    return [0, 1, 2].map((at) => parseInt(hex[at] + hex[at], 16)) as [number, number, number];
  }
  return [122, 92, 255];
}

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
