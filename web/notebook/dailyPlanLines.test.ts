// The plan write against generated day notes: whatever the user wrote, and wherever, every
// line of theirs survives with its bytes, the plan read back is the last one written, and a
// second write of the same plan changes nothing.
import { describe, expect, it } from "vitest";
import { formatDailyPlanNote, parseDailyPlanNote, writePlanInto, type DailyPlanSource } from "./dailyPlan";
import type { FocusItem } from "./dailySetup";
import { frontmatterSpan, type FocusFlag, type Task } from "./grammar";
import type { PlanRecord } from "./planRecord";
import { seededRandom } from "./testing/seededRandom.mjs";

const day = "2026-12-14";
const notes = Number(process.env.ORBELIN_PLAN_NOTES ?? 3000);
const seed = Number(process.env.ORBELIN_PLAN_SEED ?? 4242);

type Rand = () => number;
const pick = <T,>(rand: Rand, all: readonly T[]): T => all[Math.floor(rand() * all.length)];
const chance = (rand: Rand, p: number) => rand() < p;

interface Line {
  text: string;
  eol: string;
  /** True for a line of the user's: it must survive, bytes and order. */
  user: boolean;
  /**
   * A line an earlier plan wrote and a later write left (its block was not the plan's then):
   * the user's from then on, but a write without a record may know its block by its form.
   */
  planMade?: boolean;
}

const taskTexts = ["Call the bank", "Draft the grant report ~90m", "Water the plants", "Book the ferry", "Reply to Ada", "File the expenses"];
const buckets = ["quick-win", "focus-block", "admin"] as const;
const flags: FocusFlag[] = ["overdue", "due-today", "blocked", "stale"];

function randomPlan(rand: Rand): DailyPlanSource {
  const items: FocusItem[] = [];
  const count = Math.floor(rand() * 4);
  const texts = [...taskTexts].sort(() => rand() - 0.5).slice(0, count);
  for (const text of texts) {
    const task: Task = { text, status: "open", source: "work", path: "/n/work.md", project: "", docType: "", updated: "", score: 50 };
    if (chance(rand, 0.4)) task.id = `t-${Math.floor(rand() * 36 ** 6).toString(36).padStart(6, "0")}`;
    items.push({
      task,
      project: pick(rand, ["general", "grants", "home"]),
      bucket: pick(rand, buckets),
      minutes: pick(rand, [10, 15, 30, 90]),
      flags: flags.filter(() => chance(rand, 0.25)),
    });
  }
  const calendar = ["09:30 Stand-up", "Company holiday", "14:00 Dentist"].filter(() => chance(rand, 0.4));
  const signals = ["1 task dated in the past — done, or retire?", "Inbox holds 12 open tasks"].filter(() => chance(rand, 0.35));
  const open = Math.floor(rand() * 20);
  return {
    date: "Monday, December 14",
    onYourPlate: `${open} open tasks. Picked ${items.length} to focus on.`,
    classify: { items },
    calendar: { todayLines: calendar },
    doctor: { signals: signals.map((message) => ({ message })) },
  };
}

let counter = 0;
/** A line of the user's: headings at every level (some named like the plan's sections), bullets, tasks, numbered lines, text. */
function userLine(rand: Rand): string {
  const n = ++counter;
  const name = pick(rand, ["Focus", "Calendar", "Signals", "Summary", "Done", "Notes", "Evening", "FOCUS"]);
  return pick(rand, [
    () => `${"#".repeat(1 + Math.floor(rand() * 4))} ${name}`,
    () => `## ${name}`,
    () => `- user bullet ${n}`,
    () => `- [ ] user task ${n}`,
    () => `${1 + Math.floor(rand() * 3)}. user numbered ${n}`,
    () => `${1 + Math.floor(rand() * 3)}. user pick ${n} — Admin · ~5m · general`,
    () => `A line of text ${n}.`,
    () => `  indented ${n}  `,
    () => "---",
  ])();
}

/** A run of the user's lines: text, blank runs, fences closed or not. */
function userRun(rand: Rand, eol: (() => string) & { blank: string }): Line[] {
  const out: Line[] = [];
  // Blank lines take the note's line end, so that one blank line is as good as another.
  const add = (text: string) => out.push({ text, eol: text === "" ? eol.blank : eol(), user: true });
  const kind = rand();
  if (kind < 0.12) {
    add(pick(rand, ["```", "~~~", "```md"]));
    for (let i = Math.floor(rand() * 3); i >= 0; i--) add(pick(rand, ["## Focus", "# Daily Plan — Monday, December 14", "---", "1. in code — Admin · ~5m · general", `code ${++counter}`]));
    if (chance(rand, 0.7)) add(out[0].text.slice(0, 3));
  } else if (kind < 0.3) {
    for (let i = 1 + Math.floor(rand() * 3); i > 0; i--) add("");
  } else {
    for (let i = 1 + Math.floor(rand() * 3); i > 0; i--) add(userLine(rand));
  }
  return out;
}

function splitNote(text: string): { bom: boolean; lines: { text: string; eol: string }[] } {
  const bom = text.startsWith("\uFEFF");
  const body = bom ? text.slice(1) : text;
  const lines: { text: string; eol: string }[] = [];
  const re = /([^\n]*?)(\r?\n|$)/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(body)) && m[0] !== "") {
    lines.push({ text: m[1], eol: m[2] });
  }
  return { bom, lines };
}

/** A day note as a user may have it before any plan of this device: frontmatter, a title, their lines. */
function generatedNote(rand: Rand): { lines: Line[]; bom: boolean; closedFront: boolean; eolOf: (() => string) & { blank: string } } {
  const crlf = chance(rand, 0.3);
  const mixed = chance(rand, 0.1);
  const noteEol = crlf ? "\r\n" : "\n";
  const eolOf = Object.assign(() => (mixed && chance(rand, 0.5) ? (crlf ? "\n" : "\r\n") : noteEol), { blank: noteEol });
  const lines: Line[] = [];
  const add = (text: string, user = true) => lines.push({ text, eol: noteEol, user });
  const front = rand();
  if (front < 0.55) {
    add("---");
    if (chance(rand, 0.3)) {
      // A note started from a template: the plan's own values, kept byte for byte.
      add("type: daily");
      add("status: active");
    } else if (chance(rand, 0.4)) add(pick(rand, ["type: journal", "type: daily"]), false);
    if (chance(rand, 0.6)) add(pick(rand, ["mood: calm", "weather: rain", "tags: [home, rain]", "energy: 3"]));
    if (chance(rand, 0.3)) add("updated: 2026-12-10", false);
    if (chance(rand, 0.3)) add("tags:");
    if (chance(rand, 0.15)) {
      // A key of the plan's the user wrote twice: the plan sets only the first, the second stays.
      const [key, value] = pick(rand, [["status", "draft"], ["updated", "2026-12-11"]] as const);
      if (!lines.some((l) => l.text.startsWith(`${key}:`))) {
        add(`${key}: ${value}`, false);
        if (chance(rand, 0.5)) add("weather: rain");
        add(`${key}: ${value}`);
      }
    }
    if (lines.length === 1 || chance(rand, 0.2)) add("title: Today");
    add("---");
  } else if (front < 0.7) {
    // Never closed before the body: no frontmatter, a "---" further down or not.
    add("---");
    add("mood: calm");
  }
  if (chance(rand, 0.5)) add("");
  if (chance(rand, 0.5)) add(pick(rand, ["# My day", "# Rainy Monday", "# 2026-12-14 notes"]));
  for (let i = Math.floor(rand() * 6); i > 0; i--) lines.push(...userRun(rand, eolOf));
  if (front >= 0.55 && front < 0.7 && chance(rand, 0.6)) add("---");
  if (chance(rand, 0.3)) lines.push(...userRun(rand, eolOf));
  if (lines.length > 0 && lines[lines.length - 1].text !== "" && chance(rand, 0.05)) lines[lines.length - 1].eol = "";
  // Whether the block closes is the grammar's to say: blank lines and fields may run on to a later "---".
  return { lines, bom: chance(rand, 0.15), closedFront: frontmatterSpan(joined(lines)) !== null, eolOf };
}

/** The lines the note holds after a write, each marked the user's unless the plan wrote it. */
function markedLines(text: string, before: readonly Line[], hadFront: boolean, written: readonly string[] | null): Line[] {
  const { lines } = splitNote(text);
  const marked: Line[] = lines.map((l) => ({ ...l, user: true }));
  // The frontmatter: the user's lines are those they had; the plan's keys are the plan's.
  let bodyStart = 0;
  const frontEnd = hadFront ? before.findIndex((l, i) => i > 0 && l.text.startsWith("---")) + 1 : 0;
  if (marked[0]?.text === "---") {
    bodyStart = marked.findIndex((l, i) => i > 0 && l.text.startsWith("---")) + 1;
    const theirs = before.slice(0, frontEnd).filter((l) => l.user);
    let u = 0;
    for (let i = 0; i < bodyStart; i++) {
      const same = u < theirs.length && marked[i].text === theirs[u].text && (marked[i].eol === theirs[u].eol || theirs[u].eol === "");
      marked[i].user = same;
      if (same) u++;
    }
  }
  // The plan's block: the lines it wrote, one after another; else its title up to its summary line.
  let from = -1;
  let to = -1;
  if (written && written.length > 0) {
    for (let i = bodyStart; i + written.length <= marked.length && from < 0; i++) {
      if (written.every((w, k) => marked[i + k].text === w)) [from, to] = [i, i + written.length];
    }
  } else {
    from = marked.findIndex((l, i) => i >= bodyStart && l.text.startsWith("# Daily Plan — "));
    const summary = marked.findIndex((l, i) => i > from && l.text === "## Summary");
    if (from >= 0 && summary >= 0) to = summary + 3;
  }
  for (let i = Math.max(from, 0); i < to; i++) marked[i].user = false;
  // A line of text left by the write is one a plan made when every line of that text it had
  // was (which of two same lines, line ends included, is left the text can't tell: then it is
  // the user's).
  const madeByPlan = new Map<string, boolean>();
  for (const l of before.slice(frontEnd)) {
    const key = `${l.text}${l.eol}`;
    if (l.text !== "") madeByPlan.set(key, (madeByPlan.get(key) ?? true) && (!l.user || l.planMade === true));
  }
  for (let i = bodyStart; i < marked.length; i++) {
    if (marked[i].user && madeByPlan.get(`${marked[i].text}${marked[i].eol}`) === true) marked[i].planMade = true;
  }
  return marked;
}

/** The user edits the note between two plans: lines typed anywhere below the frontmatter, one of the plan's lines changed. */
function userEdits(rand: Rand, lines: readonly Line[], eolOf: (() => string) & { blank: string }, planForm: boolean, planLines: ReadonlySet<string>): Line[] {
  const marked = lines.map((l) => ({ ...l }));
  let bodyStart = 0;
  if (marked[0]?.text === "---") bodyStart = marked.findIndex((l, i) => i > 0 && l.text.startsWith("---")) + 1;
  const edits = Math.floor(rand() * 4);
  for (let e = 0; e < edits; e++) {
    const last = marked.length > 0 && marked[marked.length - 1].eol === "" ? marked.length - 1 : marked.length;
    const at = bodyStart + Math.floor(rand() * (last - bodyStart + 1));
    // A line typed the same as one of the plan's beside it could be either (the text alone can't
    // tell which one the user typed), so the generator types none. Without a record the plan is
    // known by its form alone: no line in the form of its items, and inside its block none of
    // its headings either (a calendar line under a "## Signals" typed there reads back as a
    // signal: the block then is another plan's exact form, and taken as such).
    const ownAt = marked.map((l, i) => (i >= bodyStart && !l.user ? i : -1)).filter((i) => i >= 0);
    const inBlock = ownAt.length > 0 && at > ownAt[0] && at <= ownAt[ownAt.length - 1];
    const typed = userRun(rand, eolOf).filter(
      (l) => !planLines.has(l.text) && (planForm || (!/^(- |\d+\. )/.test(l.text) && !(inBlock && /^## (Focus|Calendar|Signals|Summary)$/.test(l.text)))),
    );
    marked.splice(at, 0, ...typed);
  }
  if (planForm && chance(rand, 0.3)) {
    // A line of the plan's the user changed is theirs from now on.
    const own = marked.findIndex((l, i) => i >= bodyStart && !l.user && /^(\d+\. |- )/.test(l.text));
    if (own >= 0) marked[own] = { text: `${marked[own].text} (moved to Friday)`, eol: marked[own].eol, user: true };
  }
  const planAt = () => marked.map((l, i) => (i >= bodyStart && !l.user ? i : -1)).filter((i) => i >= 0);
  const otherEol = (eol: string) => (eol === "\r\n" ? "\n" : "\r\n");
  if (planForm && chance(rand, 0.3)) {
    // Blank lines typed right beside a line of the plan's, in the note's line end or the other one.
    const own = planAt();
    if (own.length > 0) {
      const i = pick(rand, own);
      const blanks = Array.from({ length: 1 + Math.floor(rand() * 2) }, () => ({
        text: "",
        eol: chance(rand, 0.3) ? otherEol(eolOf.blank) : eolOf.blank,
        user: true,
      }));
      const at = i + (chance(rand, 0.5) ? 1 : 0);
      if (at < marked.length || marked[marked.length - 1]?.eol !== "") marked.splice(at, 0, ...blanks);
    }
  }
  if (chance(rand, 0.15)) {
    // The user annotates the plan's title: the line is theirs. Without a record the old block is
    // then no plan's at all: every line of it is theirs.
    const title = marked.findIndex((l, i) => i >= bodyStart && !l.user && l.text.startsWith("# Daily Plan — "));
    if (title >= 0) {
      marked[title] = { text: `${marked[title].text} (rough day)`, eol: marked[title].eol, user: true };
      if (!planForm) for (const i of planAt()) marked[i] = { ...marked[i], user: true, planMade: false };
    }
  }
  if (planForm && chance(rand, 0.3)) {
    // The user's own copy of a line of the plan's (the last edit between two writes): with the
    // other line end anywhere, right beside it too (the record tells the two apart by their
    // ends, and the plan's form by its line end); with the same one only below the plan's last
    // line. (Right beside it, or with only lines of the user's between, either could be the
    // plan's: no record can tell, and which is taken changes no byte of the note. Inside the
    // block, a later write without a record would read it as the plan's, as its form is.)
    const own = planAt().filter((i) => marked[i].text !== "");
    if (own.length > 0) {
      const i = pick(rand, own);
      const end = marked[i].eol || note0Eol(marked);
      const same = chance(rand, 0.5);
      const last = own[own.length - 1];
      const at = same
        ? last + 1 + Math.floor(rand() * (marked.length - last))
        : chance(rand, 0.6)
          ? i + (chance(rand, 0.5) ? 1 : 0)
          : bodyStart + Math.floor(rand() * (marked.length - bodyStart + 1));
      const apart = same && marked.slice(i + 1, at).some((l) => !l.user && l.text !== "");
      const eol = apart ? end : otherEol(end);
      if (at < marked.length || marked[marked.length - 1]?.eol !== "") marked.splice(at, 0, { text: marked[i].text, eol, user: true });
    }
  }
  if (chance(rand, 0.1) && marked[0]?.text === "---" && bodyStart > 1) {
    // A key of the plan's typed a second time, below its first: it stays as the user wrote it.
    const line = pick(rand, ["status: draft", "updated: 2026-12-15", "type: daily"]);
    const first = marked.findIndex((l, i) => i > 0 && i < bodyStart - 1 && l.text.startsWith(line.slice(0, line.indexOf(":") + 1)));
    const from = first >= 0 ? first + 1 : 1;
    const at = from + Math.floor(rand() * (bodyStart - 1 - from + 1));
    if (first >= 0) marked.splice(at, 0, { text: line, eol: marked[0].eol, user: true });
  }
  return marked;
}

/** The note's line end: that of its first line. */
const note0Eol = (lines: readonly Line[]) => lines[0]?.eol || "\n";

const joined = (lines: readonly { text: string; eol: string }[]) => lines.map((l) => l.text + l.eol).join("");

/**
 * Where the user's lines are lost or changed, or "" when all survive: their lines of text in
 * order with their bytes, each run of blank lines between two of them (with no line of the
 * plan's between) as it was, and as many blank lines as they had. (Which of two blank lines
 * beside the plan's block is the user's, the text alone cannot tell.)
 */
function missingUserLines(before: readonly Line[], after: readonly Line[], countBlanks = true): string {
  // A last line without a line end gets one once the plan's lines follow it.
  const same = (a: Line, b: Line) => a.text === b.text && (a.eol === b.eol || b.eol === "");
  const theirs = after.filter((l) => l.user);
  const wanted = before.map((l, i) => ({ l, i })).filter(({ l }) => l.user && l.text !== "");
  let at = 0;
  for (const { l } of wanted) {
    while (at < theirs.length && !same(theirs[at], l)) at++;
    if (at === theirs.length) return `user line ${JSON.stringify(l.text + l.eol)} is gone`;
    at++;
  }
  const startsOf = new Map<string, number[]>();
  theirs.forEach((l, x) => {
    const key = l.text;
    startsOf.set(key, [...(startsOf.get(key) ?? []), x]);
  });
  for (let w = 0; w + 1 < wanted.length; w++) {
    const [a, b] = [wanted[w].i, wanted[w + 1].i];
    const between = before.slice(a + 1, b);
    if (between.length === 0 || !between.every((l) => l.user)) continue;
    // The same run, line for line, somewhere in the note: a line of an older plan the write could
    // not recognise may stand where the user's own copy of it was looked for.
    const run = before.slice(a, b + 1);
    const found = (startsOf.get(run[0].text) ?? []).some((x) => x + run.length <= theirs.length && run.every((l, k) => same(theirs[x + k], l)));
    if (!found) return `the blank lines between ${JSON.stringify(before[a].text)} and ${JSON.stringify(before[b].text)} changed`;
  }
  // No fewer blank lines of each line end than they had. (More there may be: a blank line of an
  // earlier plan's that the write leaves is the user's from then on.)
  for (const end of countBlanks ? ["\n", "\r\n"] : []) {
    const blanks = (lines: readonly Line[]) => lines.filter((l) => l.user && l.text === "" && l.eol === end).length;
    if (blanks(after) < blanks(before)) return `the user had ${blanks(before)} blank lines ending in ${JSON.stringify(end)}, now ${blanks(after)}`;
  }
  return "";
}

interface Outcome {
  lost: number;
  wrongPlan: number;
  unstable: number;
  bom: number;
  first?: string;
}

type PlanWriter = (existing: string, planText: string, record: PlanRecord | null) => { text: string; lines: string[]; record: PlanRecord };

function runProperty(write: PlanWriter): Outcome {
  const rand = seededRandom(seed);
  const outcome: Outcome = { lost: 0, wrongPlan: 0, unstable: 0, bom: 0 };
  const fail = (kind: keyof Omit<Outcome, "first">, what: string) => {
    outcome[kind]++;
    outcome.first ??= what;
  };
  for (let n = 0; n < notes; n++) {
    const note = generatedNote(rand);
    let lines: Line[] = note.lines;
    let record: PlanRecord | null = null;
    let lastPlanText = "";
    const writes = 2 + Math.floor(rand() * 2);
    const failures = { lost: false, wrongPlan: false, unstable: false, bom: false };
    for (let w = 0; w < writes; w++) {
      if (w > 0) {
        // Another device, or an older version, may have written the last plan: no record then,
        // and the user's lines typed into it are never in the plan's own form.
        const known = chance(rand, 0.8);
        if (!known) record = null;
        const planLines = new Set(lastPlanText.split("\n").filter((l) => l !== ""));
        lines = userEdits(rand, lines, note.eolOf, known, planLines);
      }
      const user = lines.filter((l) => l.user);
      const marked0 = lines;
      const before = (note.bom ? "\uFEFF" : "") + joined(lines);
      const planText = formatDailyPlanNote(randomPlan(rand), day);
      lastPlanText = planText;
      const recordBefore = record;
      const once = write(before, planText, record);
      const text = once.text;
      record = once.record;
      lines = markedLines(text, lines, w > 0 || note.closedFront, once.lines);
      const label = () => `note ${n}, write ${w + 1}:\n${JSON.stringify(before)}\n→\n${JSON.stringify(text)}`;
      // Without a record, a block an earlier plan left in the plan's form may be taken as the plan's.
      const owned = (all: readonly Line[]) => (recordBefore === null ? all.map((l) => ({ ...l, user: l.user && !l.planMade })) : all);
      // (The blank lines of such a block are the text's alone to tell: without a record, only the
      // runs of blank lines between two lines of the user's are held to what they were.)
      const missing = missingUserLines(owned(marked0), owned(lines), recordBefore !== null);
      if (missing && !failures.lost) {
        failures.lost = true;
        fail("lost", `${missing} (${label()})\nthe user's lines: ${JSON.stringify(user.map((l) => l.text + l.eol))}\nthe record: ${JSON.stringify(recordBefore?.lines ?? null)}\nmarked: ${JSON.stringify(marked0.map((l) => (l.user ? "U" : "P") + l.text))}`);
      }
      const back = parseDailyPlanNote(text);
      const wanted = parseDailyPlanNote(planText);
      if (JSON.stringify(back) !== JSON.stringify(wanted) && !failures.wrongPlan) {
        failures.wrongPlan = true;
        fail("wrongPlan", `read back ${JSON.stringify(back)} (${label()})`);
      }
      if ((text.startsWith("\uFEFF") !== note.bom || text.startsWith("\uFEFF\uFEFF") || text.match(/^\uFEFF?---/) === null) && !failures.bom) {
        failures.bom = true;
        fail("bom", label());
      }
      const again = write(text, planText, record);
      if (again.text !== text && !failures.unstable) {
        failures.unstable = true;
        fail("unstable", `${label()}\nagain →\n${JSON.stringify(again.text)}`);
      }
    }
  }
  return outcome;
}

describe("the plan write over generated day notes", () => {
  it(`keeps every user line, reads back the last plan and is stable, over ${notes} notes`, () => {
    const outcome = runProperty((existing, planText, record) => writePlanInto(existing, planText, day, record));
    expect(outcome).toEqual({ lost: 0, wrongPlan: 0, unstable: 0, bom: 0 });
  });
});
