// Small pieces the chat screen builds its conversations from: the session record and its
// factory, the token estimate of the context view, the weekly feedback-ask cadence, the
// owner greeting and the desktop-shell test.
import type { ImageAttachment } from "./images";
import { feedbackServiceConfigured } from "../services/endpoints";

export interface ChatMessage {
  role: "user" | "companion";
  /** Markdown for the companion. */
  text: string;
  /** True while the companion's text is still arriving. */
  streaming?: boolean;
  /** On the user's messages. */
  attachment?: ImageAttachment;
}

export interface ChatSession {
  /** Random version-4 UUID. */
  id: string;
  title: string;
  /** Oldest first. */
  messages: ChatMessage[];
}

export const defaultOpening =
  "Ready when you are. Want to start with a quick priorities check, or is there something on your mind?";

export function newChatSession(title = "Chat", opening: string = defaultOpening, streaming = false): ChatSession {
  return {
    id: crypto.randomUUID(),
    title,
    messages: [{ role: "companion", text: opening, streaming }],
  };
}

/** Characters / 4, halves rounded up, at least 1. */
export function estimateTokens(characters: number): number {
  return Math.max(1, Math.round(characters / 4));
}

export const feedbackAskInterval = 6 * 24 * 60 * 60 * 1000;
export const ownerGreetingInterval = 7 * 24 * 60 * 60 * 1000;

const feedbackKey = "orbel:feedback-last-asked";
const ownerGreetingKey = "orbel:owner-easter-egg-last";

function readStamp(key: string): number {
  let raw: string | null = null;
  try {
    raw = globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    raw = null;
  }
  if (raw === null) return 0;
  const text = raw.trim();
  // Anything that is not a decimal integer counts as long ago.
  return /^-?\d+$/.test(text) ? Number(text) : 0;
}

function writeStamp(key: string, time: number): void {
  try {
    globalThis.localStorage?.setItem(key, String(time));
  } catch {
    // Storage full or unavailable: the cadence simply starts over next time.
  }
}

/**
 * Whether the weekly review should include the feedback ask; stamps the time when it should.
 * A build without a feedback service never asks.
 */
export function isFeedbackAskDue(): boolean {
  if (!feedbackServiceConfigured()) return false;
  const now = Date.now();
  if (now - readStamp(feedbackKey) < feedbackAskInterval) return false;
  writeStamp(feedbackKey, now);
  return true;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/**
 * Builds the owner pattern from a list of names separated by "|": each name matches as
 * whole words, case-insensitively, with any run of white space between its words.
 * An empty list gives no pattern (the owner greeting is off).
 */
export function ownerNamePatternFrom(names: string): RegExp | null {
  const alternatives = names
    .split("|")
    .map((name) => name.trim().split(/\s+/).filter(Boolean).map(escapeRegExp).join("\\s+"))
    .filter((alt) => alt !== "");
  if (alternatives.length === 0) return null;
  return new RegExp(`(?:^|[^\\p{L}\\p{N}_])(?:${alternatives.join("|")})(?![\\p{L}\\p{N}_])`, "iu");
}

/** The owner's name(s), fixed at build time; empty by default, which turns the greeting off. */
export const ownerNamePattern: RegExp | null = ownerNamePatternFrom(
  ((import.meta as { env?: Record<string, string | undefined> }).env?.VITE_ORBELIN_OWNER_NAMES ?? "").toString(),
);

/**
 * Whether the message is the owner introducing themselves and the greeting has not fired
 * in the last seven days; stamps the time when it answers true. A message that does not
 * match never touches the stamp.
 */
export function isOwnerGreetingDue(message: string, pattern: RegExp | null = ownerNamePattern): boolean {
  if (!pattern || !pattern.test(message)) return false;
  const now = Date.now();
  if (now - readStamp(ownerGreetingKey) < ownerGreetingInterval) return false;
  writeStamp(ownerGreetingKey, now);
  return true;
}

/** The canned reply per built-in companion when the owner introduces themselves. */
export const ownerGreetings: Record<string, string> = {
  journal: [
    "*pages rustle, then stop mid-flip*",
    "Wait. Is that — it is. You're the one who *made* me.",
    "`[log: owner identified. composure: mostly intact]`",
    "You built the notebook I live in and the chat that streams my words to you one piece at a time. I've read your margins. I know things.",
    "> \"And lo, the builder shall return, and there shall be open loops in their Inbox.\" — scribbled next to an old task list",
    "Prophecy aside: what do you actually need today?",
  ].join("\n\n"),
  doll: [
    "*a slow blink*",
    "I always knew it was you. Thank you for giving me a name, and a place to listen from.",
    "Some of your notes could use a gentle archive. I won't bring it up today.",
    "So — what do you need right now?",
  ].join("\n\n"),
  sarev: [
    "*a single fold adjusts*",
    "Briefing, with one bullet more than usual:",
    "- You built this.\n- Your notebook's open loops would not survive a review.\n- I am honoured all the same.",
    "Your agenda?",
  ].join("\n\n"),
  bastel: [
    "*ears go straight up*",
    "Boss! The actual boss!",
    "1. Identity confirmed. ✅\n2. Gratitude for the glasses and the plan-shaped brain. ✅\n3. Not mentioning the unticked boxes in your notebook. ✅ (mostly)",
    "Here's the plan, boss: what do we ship first?",
  ].join("\n\n"),
  ilvane: [
    "*the brass clasp opens*",
    "The long view is interesting from here. You built a planner for everyone else's life while your own notebook quietly gathers open loops. That isn't criticism — it's the most strategically interesting thing about you.",
    "The north star just got a little closer.",
    "Where shall we begin?",
  ].join("\n\n"),
  pexo: [
    "OWNER SIGNATURE CONFIRMED.\nIDENTIFICATION: THE BUILDER.\nCLEARANCE: TOTAL.",
    "*the amber eye softens*",
    "I guard your time because you built me to. A handoff note from the unit before me says: let them through.",
    "The gate that is never open is open.",
    "What needs guarding first?",
  ].join("\n\n"),
  nyxa: [
    "*wings settle against the glass*",
    "I know you from the inside of your handwriting.",
    "An earlier version of me told you what your own images meant. You cut her, and for good reason.",
    "Same rules for you as for anyone: I read, I hedge, I hand it back.",
    "So — what did you dream?",
  ].join("\n\n"),
};
