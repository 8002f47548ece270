// Literal phrase matching against a chat message, shared by skill and hat triggers and
// the dream phrases: case-insensitive, with a word boundary at both ends.

/** Triggers shorter than this (in UTF-16 code units) never match. */
export const minTriggerLength = 3;

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
}

/**
 * Whether the phrase occurs in the message as literal text, compared case-insensitively,
 * with a word boundary (one neighbour an ASCII word character, the other not; the ends
 * of the message count as non-word) at both ends of the occurrence.
 */
export function occursAsPhrase(message: string, phrase: string): boolean {
  // Without the "u" flag, \b and \w are ASCII-only, which is the boundary we want.
  return new RegExp(`\\b${escapeRegExp(phrase)}\\b`, "i").test(message);
}

/**
 * The longest trigger that occurs in the message, over the items in order and each
 * item's triggers in written order; the first found stays best among equals.
 */
export function longestTriggerMatch<T>(
  message: string,
  items: readonly T[],
  triggersOf: (item: T) => readonly string[],
): { item: T; trigger: string } | undefined {
  let best: { item: T; trigger: string } | undefined;
  for (const item of items) {
    for (const trigger of triggersOf(item)) {
      if (trigger.length < minTriggerLength) continue;
      if (best && trigger.length <= best.trigger.length) continue;
      if (occursAsPhrase(message, trigger)) best = { item, trigger };
    }
  }
  return best;
}
