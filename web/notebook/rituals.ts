// The companion's rituals — morning brief, evening wrap-up, weekly review — and the
// project recalibration session: which ritual a chat opening gets, the opening framing,
// the instruction blocks of a ritual's turns with their inputs (the week's completions,
// the items carried over from the last weekly doc, the due check-ins), and the week
// arithmetic shared with the health signals.
import { addDays, monthName, toDateKey } from "./dates";
import type { FollowUp } from "./followups";
import { markdownTextLines, normalizeTaskText, type Task } from "./grammar";
import type { RankedNote } from "./ranked";

export type Ritual = "morning" | "evening" | "weekly";

// ---- weeks --------------------------------------------------------------------------------

/** Local midnight of the Monday of the date's week (Sunday is the week's last day). */
export function mondayOf(date: Date): Date {
  return addDays(date, -((date.getDay() + 6) % 7));
}

/** The week that matters: on a Sunday the coming one. */
export function weekStartFor(date: Date = new Date()): Date {
  return date.getDay() === 0 ? addDays(date, 1) : mondayOf(date);
}

export function weekStartKey(date: Date = new Date()): string {
  return toDateKey(weekStartFor(date));
}

export function mondayKey(date: Date = new Date()): string {
  return toDateKey(mondayOf(date));
}

function isoThursday(date: Date): Date {
  return addDays(mondayOf(date), 3);
}

/** The ISO 8601 week number (1–53): the week's Thursday decides. */
export function isoWeekNumber(date: Date): number {
  const thursday = isoThursday(date);
  const year = thursday.getFullYear();
  const dayOfYear = Math.round((Date.UTC(year, thursday.getMonth(), thursday.getDate()) - Date.UTC(year, 0, 1)) / 86_400_000);
  return Math.floor(dayOfYear / 7) + 1;
}

/** The ISO 8601 week-numbering year of the date's week. */
export function isoWeekYear(date: Date): number {
  return isoThursday(date).getFullYear();
}

/** "Weekly/YYYY-Www.md" of the week that `weekStartFor` gives for the moment. */
export function weeklyDocPath(moment: Date = new Date()): string {
  const week = weekStartFor(moment);
  return `Weekly/${isoWeekYear(week)}-W${String(isoWeekNumber(week)).padStart(2, "0")}.md`;
}

/** All of Sunday and Monday before noon. */
export function isWeeklyWindow(date: Date = new Date()): boolean {
  return date.getDay() === 0 || (date.getDay() === 1 && date.getHours() < 12);
}

export function latestWeeklyDoc(notes: readonly RankedNote[]): RankedNote | null {
  let best: RankedNote | null = null;
  for (const note of notes) {
    if (note.meta.type !== "weekly") continue;
    if (!best) {
      best = note;
      continue;
    }
    const a = note.meta.updated ?? "";
    const b = best.meta.updated ?? "";
    if (a > b || (a === b && note.name > best.name)) best = note;
  }
  return best;
}

// ---- choosing and framing ---------------------------------------------------------------------

export function pickRitual(notes: readonly RankedNote[], moment: Date = new Date()): Ritual | null {
  if (isWeeklyWindow(moment)) {
    const doc = latestWeeklyDoc(notes);
    const sunday = toDateKey(addDays(weekStartFor(moment), -1));
    if (!doc || (doc.meta.updated ?? "") < sunday) return "weekly";
  }
  const hour = moment.getHours();
  if (hour >= 5 && hour <= 11) return "morning";
  if (hour >= 17) return "evening";
  return null;
}

export const ritualTitles: Readonly<Record<Ritual, string>> = {
  morning: "Morning Brief",
  evening: "Evening Wrap-up",
  weekly: "Weekly Review",
};

interface Finding {
  message: string;
}

function dueCheckinLines(followups: readonly FollowUp[]): string {
  if (followups.length === 0) return "";
  return [
    "Recurring check-ins that are due:",
    ...followups.map((f) => `- ${f.title} — last checked ${f.lastChecked}, every ${f.cadence}`),
  ].join("\n");
}

/** The framing text of the opening greeting. */
export function openingContext(
  ritual: Ritual,
  findings: readonly Finding[],
  moment: Date = new Date(),
  followups: readonly FollowUp[] = [],
): string {
  let first: string;
  let last: string;
  if (ritual === "morning") {
    first = "It's morning. The user is starting their day.";
    last = "Open with a warm morning brief — what's on their plate today, what needs attention. Keep it specific and short.";
  } else if (ritual === "evening") {
    first = "It's the end of the workday.";
    last =
      "Open with a gentle evening check-in — what got done, what's carrying over. Offer to log a quick end-of-day note to the notebook.";
  } else if (moment.getDay() === 0) {
    first = "It's Sunday — the coming week starts tomorrow.";
    last =
      "Open by acknowledging a new week is about to start. Offer to do a quick weekly review — close out this week, set up the week ahead. Keep it energising, not heavy.";
  } else {
    first = "It's Monday morning — start of a new week.";
    last =
      "Open by acknowledging it's a new week. Offer to do a quick weekly review — close out last week, set up this week. Keep it energising, not heavy.";
  }
  const health = findings.length > 0 ? ["Notebook health notes:", ...findings.map((f) => `- ${f.message}`)].join("\n") : "";
  return [first, health, dueCheckinLines(followups), last].filter((p) => p !== "").join("\n\n");
}

// ---- ritual blocks --------------------------------------------------------------------------

export interface RitualPromptOptions {
  now?: Date;
  followups?: readonly FollowUp[];
  doneRollup?: string;
  carryover?: string;
}

export function formatDueCheckins(followups: readonly FollowUp[]): string {
  if (followups.length === 0) return "";
  return [
    "## Due check-ins",
    "These recurring check-ins are due. Work at most one or two into the conversation naturally — a light question, not a task list:",
    ...followups.map(
      (f) => `- "${f.title}" — every ${f.cadence}, last checked ${f.lastChecked} (relativePath: ${f.relativePath})`,
    ),
    "When the user confirms a check-in (or tells you what came of it), call check_followup with its relativePath in that same response. It runs at once without approval and re-anchors the cadence to today. Never call it for a check-in that wasn't actually done, and don't ask permission to run it.",
  ].join("\n");
}

function weeklyBlock(feedbackAsk: boolean, now: Date, doneRollup: string, carryover: string): string[] {
  const lines = ["## Ritual: Weekly Review"];
  if (doneRollup) lines.push(doneRollup, "");
  lines.push(
    "Guide a brief weekly review (under 10 minutes). Steps:",
    `1. Open with a concrete recap of last week from the notebook context already loaded: tasks completed, notable progress, things that shipped. Name real items ("look how much we got done this week")${doneRollup ? ", drawing on the completions listed above" : ""} — no generic praise. Then ask how the week felt; one sentence is enough.`,
    "2. Ask what the top 2-3 priorities are this week",
  );
  let step = 3;
  if (carryover) {
    lines.push(
      `${step++}. Carry over last week's unfinished items — these were left open in the previous weekly doc. Put them into the new doc under a "## Carried over" heading, exactly as listed, keeping their text. Drop any the user says are done or no longer relevant, and never duplicate an item already covered by this week's priorities:`,
      carryover,
    );
  }
  const phrase = now.getDay() === 0 ? "the coming week's doc (the week starting tomorrow)" : "this week's doc";
  lines.push(
    `${step++}. Offer to create ${phrase} using create_note at ${weeklyDocPath(now)} — frontmatter: type: weekly, updated: ${toDateKey(now)}`,
  );
  if (feedbackAsk) {
    lines.push(
      `${step++}. At the very end of the review, once this week's doc is settled, ask gently — once, and only once — whether they have any feedback for the people who make Orbelin ("no pressure — but if anything's been delighting you or bugging you, I can pass it along"). If they share feedback, praise, a complaint or a feature request, deliver it faithfully with the send_feedback tool. If they decline or change the subject, drop it without comment and don't ask again.`,
    );
  }
  lines.push("Keep it energising — this should feel like setting up for a good week, not an audit.");
  return lines;
}

/** The instruction block of a ritual's turns, with the due check-ins after it. */
export function ritualPrompt(ritual: Ritual, feedbackAsk = false, options: RitualPromptOptions = {}): string {
  const now = options.now ?? new Date();
  const today = toDateKey(now);
  let lines: string[];
  if (ritual === "morning") {
    lines = [
      "## Ritual: Morning Brief",
      "Run a quick start-of-day check-in. Based on the notebook context already loaded, surface what matters most today and note any blockers. Keep it to 2-3 minutes — the user needs to get moving. Offer to note anything useful that comes up.",
    ];
  } else if (ritual === "evening") {
    lines = [
      "## Ritual: Evening Wrap-up",
      "Guide a brief end-of-day capture. Steps:",
      "1. Ask what got done today (one or two things — keep it light)",
      "2. Ask what's carrying over to tomorrow",
      `3. When you have enough, propose writing a brief journal entry using create_note to Journal/${today}.md — frontmatter: type: journal, updated: ${today}`,
      "Aim for under 5 minutes. Don't over-complicate it.",
    ];
  } else {
    lines = weeklyBlock(feedbackAsk, now, options.doneRollup ?? "", options.carryover ?? "");
  }
  const block = lines.join("\n");
  const checkins = formatDueCheckins(options.followups ?? []);
  return checkins ? `${block}\n\n${checkins}` : block;
}

/** "Completed this week (n):" and up to 10 tasks done in the last seven days. */
export function weeklyDoneRollup(tasks: readonly Task[], moment: Date = new Date()): string {
  const cutoff = toDateKey(addDays(moment, -7));
  const done = tasks.filter((t) => t.status === "done" && t.completedOn && t.completedOn >= cutoff);
  if (done.length === 0) return "";
  const lines = [`Completed this week (${done.length}):`, ...done.slice(0, 10).map((t) => `- ${t.text} (${t.completedOn})`)];
  if (done.length > 10) lines.push(`…and ${done.length - 10} more`);
  return lines.join("\n");
}

const checkboxItem = /^\s*-\s+\[([ xX~])\]\s+(.+)$/;

/** The unfinished checkbox lines of a text, rewritten top-level, each once. */
export function unfinishedItems(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  const isText = markdownTextLines(text);
  for (const [i, raw] of text.split("\n").entries()) {
    // A checkbox in a code block or a comment is no item.
    const m = isText[i] ? checkboxItem.exec(raw.replace(/\r$/, "")) : null;
    if (!m || m[1] === "x" || m[1] === "X") continue;
    const itemText = m[2].trim();
    const key = normalizeTaskText(itemText);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(`${m[1] === "~" ? "- [~] " : "- [ ] "}${itemText}`);
  }
  return out;
}

export function carriedOverSection(weeklyDocText: string): string {
  const items = unfinishedItems(weeklyDocText);
  return items.length === 0 ? "" : ["## Carried over", ...items].join("\n");
}

// ---- project recalibration ------------------------------------------------------------------

export function buildRecalibrationPrompt(now: Date = new Date()): string {
  return [
    "## Session: Project Recalibration",
    "You're helping the user recalibrate what Orbel pays attention to. Ask the questions below one at a time — never as a list — in a warm, conversational tone, like a 5-minute coffee chat.",
    "",
    '1. "Walk me through everything that\'s on your plate right now — work, personal, side projects, consulting, whatever. Don\'t filter."',
    '2. "Which 2 or 3 of those feel most alive or important right now?"',
    '3. "Is there anything I should dial back or mostly ignore — dormant projects, or contexts that shouldn\'t clutter your view?"',
    '4. "What\'s the main thing you\'re trying to move forward in the next 30 days?"',
    "",
    'Once the picture is clear, synthesize it and propose creating "Journal/orbel-projects.md" using create_note, in exactly this structure, filled in with their actual projects:',
    "",
    "---",
    "type: reference",
    "status: active",
    `updated: ${toDateKey(now)}`,
    "project: personal",
    "tags: [orbel, priorities]",
    "---",
    "",
    "# Projects",
    "",
    "## Active — High Priority",
    "- [project-name] — [one phrase]",
    "",
    "## Active — Background",
    "- [project-name]",
    "",
    "## Deprioritize",
    "- [project-name]",
    "",
    `## Focus: ${monthName(now.getMonth())} ${now.getFullYear()}`,
    "[their 30-day goal]",
    "",
    "After the file is approved, tell them Orbel will now prioritize these projects automatically.",
  ].join("\n");
}

/** The recalibration session's block, composed once at start-up. */
export const recalibrationPrompt: string = buildRecalibrationPrompt();
