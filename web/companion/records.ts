// The two records that describe a companion beyond its id: the stored record of a
// companion the user made, and the colour set that tints the interface for a companion.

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
