// Source snapshots: the calendar of the next three days, the reminders and the open
// GitHub issues mirrored into read-only notes under Sources/, the calendar kept in memory
// for Schedule Now (the event running now, the next one, the free minutes until it), the
// tasks that fit that window, and the thin wrappers that create events, reminders and
// issues from approved cards.
import { monthName, toDateKey } from "./dates";
import { writeNote } from "./files";
import type { Task } from "./grammar";
import { hostInvoke } from "./hostAdapter";

export interface CalendarEvent {
  title: string;
  /** Local "YYYY-MM-DDTHH:MM", seconds optional. */
  start: string;
  end: string;
  all_day: boolean;
  calendar: string;
}

export interface ReminderItem {
  title: string;
  due?: string | null;
}

export interface IssueSummary {
  number: number;
  title: string;
  labels: string[];
}

export interface SourcesSnapshot {
  todayLines: string[];
  eventCount: number;
  reminderCount: number;
  issueCount: number;
  /** "owner/name" when the issues were read, else "". */
  issueRepo: string;
  /** "Calendar" and/or "Reminders", in that order. */
  failedSources: string[];
}

export interface ScheduleNow {
  now: Date;
  current: CalendarEvent | null;
  next: CalendarEvent | null;
  /** Free minutes until `next`; only when nothing runs now and a next event exists. */
  gapMinutes: number | null;
}

export interface SourceSettings {
  orbelHome: string;
  appleCalendarEnabled: boolean;
  appleRemindersEnabled: boolean;
  githubRepo: string;
}

export const calendarSnapshotDays = 3;
export const sourceTimeoutMs = 10_000;
export const defaultTaskMinutes = 30;
export const fitSlackMinutes = 5;
export const defaultFittingTasks = 3;

export const calendarSnapshotPath = "Sources/calendar.md";
export const remindersSnapshotPath = "Sources/reminders.md";
export const issuesSnapshotPath = "Sources/github-issues.md";

// ---- the command seam -----------------------------------------------------------------------

export type SourceInvoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
let invokeCommand: SourceInvoke = hostInvoke;

/** Replaces the native command call (tests); null restores the host's. */
export function setSourceInvoke(fn: SourceInvoke | null): void {
  invokeCommand = fn ?? hostInvoke;
}

/** The command's value, or null when it fails or hasn't answered within 10 s. */
export function callWithTimeout<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T | null> {
  return new Promise<T | null>((resolve) => {
    const timer = setTimeout(() => resolve(null), sourceTimeoutMs);
    let call: Promise<unknown>;
    try {
      call = invokeCommand(cmd, args);
    } catch {
      call = Promise.reject(new Error("call failed"));
    }
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve((value ?? null) as T | null);
      },
      () => {
        clearTimeout(timer);
        resolve(null);
      },
    );
  });
}

// ---- the calendar cache ---------------------------------------------------------------------

let calendarCache: CalendarEvent[] = [];
let calendarRead = false;

export function cacheCalendarEvents(events: readonly CalendarEvent[]): void {
  calendarCache = [...events];
  calendarRead = true;
}

/** Empties the calendar cache, as at start-up. */
export function resetCalendarCache(): void {
  calendarCache = [];
  calendarRead = false;
}

// ---- times ----------------------------------------------------------------------------------

/** A local "YYYY-MM-DDTHH:MM[:SS]" as a moment; null when it isn't one. */
export function parseLocalDateTime(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(text ?? "");
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] ?? 0), 0);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "9:05 AM": the 12-hour clock, two-digit minutes, a plain space before AM or PM. */
export function formatClockTime(moment: Date | string): string {
  const d = typeof moment === "string" ? parseLocalDateTime(moment) : moment;
  if (!d) return "";
  const h = d.getHours();
  return `${h % 12 === 0 ? 12 : h % 12}:${String(d.getMinutes()).padStart(2, "0")} ${h < 12 ? "AM" : "PM"}`;
}

/** "Dec 14, 2:05 PM". */
export function formatSnapshotTime(moment: Date): string {
  return `${monthName(moment.getMonth()).slice(0, 3)} ${moment.getDate()}, ${formatClockTime(moment)}`;
}

const dateOf = (dateTime: string): string => String(dateTime ?? "").slice(0, 10);
const clockOf = (dateTime: string): string => String(dateTime ?? "").slice(11, 16);

// ---- snapshot notes -------------------------------------------------------------------------

export function snapshotFrontmatter(tags: readonly string[], today: string): string[] {
  return ["---", "type: reference", "status: active", `updated: ${today}`, "project: personal", `tags: [${tags.join(", ")}]`, "---"];
}

export function calendarEventLine(event: CalendarEvent): string {
  const when = event.all_day ? "all day" : `${clockOf(event.start)}–${clockOf(event.end)}`;
  return `- ${when} — ${event.title} (${event.calendar})`;
}

export function formatCalendarSnapshot(events: readonly CalendarEvent[], moment: Date): string {
  const today = toDateKey(moment);
  const lines = [
    ...snapshotFrontmatter(["calendar", "apple"], today),
    "",
    `# Calendar — next ${calendarSnapshotDays} days`,
    "",
    `*Snapshot from Apple Calendar at ${formatSnapshotTime(moment)}. Refreshes on app open and every 15 minutes.*`,
    "",
  ];
  if (events.length === 0) {
    lines.push("*No events in the next few days.*");
  } else {
    const byDay = new Map<string, CalendarEvent[]>();
    for (const event of events) {
      const day = dateOf(event.start);
      const list = byDay.get(day);
      if (list) list.push(event);
      else byDay.set(day, [event]);
    }
    const days = [...byDay.keys()].sort();
    days.forEach((day, i) => {
      if (i > 0) lines.push("");
      lines.push(`## ${day}${day === today ? " (today)" : ""}`, "", ...(byDay.get(day) ?? []).map(calendarEventLine));
    });
  }
  lines.push("");
  return lines.join("\n");
}

export function formatRemindersSnapshot(reminders: readonly ReminderItem[], moment: Date): string {
  const lines = [
    ...snapshotFrontmatter(["reminders", "apple"], toDateKey(moment)),
    "",
    "# Apple Reminders",
    "",
    `*Snapshot from Apple Reminders at ${formatSnapshotTime(moment)}. Refreshed on app open.*`,
    "",
  ];
  if (reminders.length === 0) lines.push("*No open reminders.*");
  for (const r of reminders) lines.push(`- [ ] ${r.title}${r.due ? ` (due ${dateOf(r.due)})` : ""}`);
  lines.push("");
  return lines.join("\n");
}

export function formatIssuesSnapshot(repo: string, issues: readonly IssueSummary[], moment: Date): string {
  const slash = repo.indexOf("/");
  const project = slash < 0 ? repo : repo.slice(slash + 1);
  const lines = [
    "---",
    "type: tracker",
    "status: active",
    `updated: ${toDateKey(moment)}`,
    `project: ${project}`,
    "tags: [github, issues]",
    "---",
    "",
    `# GitHub Issues — ${repo}`,
    "",
    `*Snapshot via gh CLI at ${formatSnapshotTime(moment)}. Refreshed on app open. Read-only — close issues on GitHub.*`,
    "",
  ];
  if (issues.length === 0) lines.push("*No open issues.*");
  for (const issue of issues) {
    const labels = Array.isArray(issue.labels) && issue.labels.length > 0 ? ` (${issue.labels.join(", ")})` : "";
    lines.push(`- [ ] #${issue.number} ${issue.title}${labels}`);
  }
  lines.push("");
  return lines.join("\n");
}

// ---- refreshing -----------------------------------------------------------------------------

function listAnswer<T>(value: unknown): T[] | null {
  return Array.isArray(value) ? (value.filter((v) => v && typeof v === "object") as T[]) : null;
}

/**
 * Reads the switched-on sources one after another and writes their snapshot notes.
 * Null when no notebook folder is set or no source is on. A failed write of the calendar
 * or reminders note ends the refresh with its error; GitHub fails silently.
 */
export async function refreshSources(settings: SourceSettings): Promise<SourcesSnapshot | null> {
  const home = settings.orbelHome;
  if (!home || (!settings.appleCalendarEnabled && !settings.appleRemindersEnabled && !settings.githubRepo)) return null;
  const moment = new Date();
  const today = toDateKey(moment);
  const snapshot: SourcesSnapshot = {
    todayLines: [],
    eventCount: 0,
    reminderCount: 0,
    issueCount: 0,
    issueRepo: "",
    failedSources: [],
  };

  if (settings.appleCalendarEnabled) {
    const events = listAnswer<CalendarEvent>(await callWithTimeout("get_calendar_events", { days: calendarSnapshotDays }));
    if (events) {
      cacheCalendarEvents(events);
      snapshot.eventCount = events.length;
      snapshot.todayLines = events
        .filter((e) => dateOf(e.start) === today)
        .map((e) => (e.all_day ? e.title : `${clockOf(e.start)} ${e.title}`));
      await writeNote(home, calendarSnapshotPath, formatCalendarSnapshot(events, moment));
    } else {
      snapshot.failedSources.push("Calendar");
    }
  }

  if (settings.appleRemindersEnabled) {
    const reminders = listAnswer<ReminderItem>(await callWithTimeout("get_reminders"));
    if (reminders) {
      snapshot.reminderCount = reminders.length;
      await writeNote(home, remindersSnapshotPath, formatRemindersSnapshot(reminders, moment));
    } else {
      snapshot.failedSources.push("Reminders");
    }
  }

  if (settings.githubRepo) {
    try {
      const issues = listAnswer<IssueSummary>(await callWithTimeout("get_github_issues", { repo: settings.githubRepo }));
      if (issues) {
        snapshot.issueCount = issues.length;
        snapshot.issueRepo = settings.githubRepo;
        await writeNote(home, issuesSnapshotPath, formatIssuesSnapshot(settings.githubRepo, issues, moment));
      }
    } catch {
      // The issues snapshot keeps its earlier content.
    }
  }

  return snapshot;
}

// ---- Schedule Now ---------------------------------------------------------------------------

export function scheduleNow(moment: Date = new Date()): ScheduleNow | null {
  if (!calendarRead) return null;
  const today = toDateKey(moment);
  const at = moment.getTime();
  const events = calendarCache
    .filter((e) => !e.all_day && dateOf(e.start) === today && parseLocalDateTime(e.start))
    .sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : 0));
  const startOf = (e: CalendarEvent) => parseLocalDateTime(e.start)?.getTime() ?? 0;
  const endOf = (e: CalendarEvent) => parseLocalDateTime(e.end)?.getTime() ?? -Infinity;
  const current = events.find((e) => startOf(e) <= at && at < endOf(e)) ?? null;
  const next = events.find((e) => startOf(e) > at) ?? null;
  const gapMinutes = !current && next ? Math.max(0, Math.round((startOf(next) - at) / 60_000)) : null;
  return { now: moment, current, next, gapMinutes };
}

export function scheduleNowLine(moment: Date = new Date()): string | null {
  const state = scheduleNow(moment);
  if (!state) return null;
  let sentence: string;
  if (state.current) {
    sentence = `In "${state.current.title}" until ${formatClockTime(state.current.end)}.`;
    if (state.next) sentence += ` Next after that: "${state.next.title}" at ${formatClockTime(state.next.start)}.`;
  } else if (state.next) {
    sentence = `Free until "${state.next.title}" at ${formatClockTime(state.next.start)} — about ${state.gapMinutes} minutes available.`;
  } else {
    sentence = "No more events today — the rest of the day is open.";
  }
  return [
    "## Schedule Now",
    "",
    `It is ${formatClockTime(moment)}. ${sentence}`,
    'When recommending what to do, prefer tasks that fit this window (tasks may carry a "~30m" size hint; without one assume ~30 minutes).',
  ].join("\n");
}

const sizeHint = /~\s*(\d+)\s*(m|min|mins|h|hr|hrs)\b/i;

/** The task's size in minutes: its "~45m" / "~2h" hint, else 30. */
export function taskMinutes(task: Pick<Task, "text">): number {
  const m = sizeHint.exec(task.text);
  if (!m) return defaultTaskMinutes;
  const n = parseInt(m[1], 10);
  return m[2].toLowerCase().startsWith("h") ? n * 60 : n;
}

/** The tasks that fit the free minutes (5 minutes' slack), in-progress first, then by score. */
export function tasksFittingWindow<T extends Pick<Task, "text" | "status" | "score">>(
  tasks: readonly T[],
  freeMinutes: number,
  limit = defaultFittingTasks,
): T[] {
  return tasks
    .filter((t) => taskMinutes(t) <= freeMinutes + fitSlackMinutes)
    .sort((a, b) => {
      const pa = a.status === "in-progress" ? 0 : 1;
      const pb = b.status === "in-progress" ? 0 : 1;
      return pa - pb || b.score - a.score;
    })
    .slice(0, limit);
}

// ---- create wrappers ------------------------------------------------------------------------

export async function createCalendarEvent(title: string, start: string, end: string, calendar?: string | null): Promise<string> {
  return (await invokeCommand("create_calendar_event", { title, start, end, calendar: calendar ?? null })) as string;
}

export async function createReminder(title: string, due?: string | null): Promise<string> {
  return (await invokeCommand("create_reminder", { title, due: due ?? null })) as string;
}

export async function createGithubIssue(repo: string, title: string, body: string, labels?: readonly string[]): Promise<string> {
  return (await invokeCommand("create_github_issue", { repo, title, body, labels: labels ? [...labels] : [] })) as string;
}

// ---- settings changes -----------------------------------------------------------------------

type AppleSwitches = Pick<SourceSettings, "appleCalendarEnabled" | "appleRemindersEnabled">;

/** "Calendar", then "Reminders", each when its switch went from off to on. */
export function newlyEnabledAppleSources(before: AppleSwitches, after: AppleSwitches): string[] {
  const out: string[] = [];
  if (!before.appleCalendarEnabled && after.appleCalendarEnabled) out.push("Calendar");
  if (!before.appleRemindersEnabled && after.appleRemindersEnabled) out.push("Reminders");
  return out;
}

/** The notice for those of the names that failed (all of them without a snapshot); null for none. */
export function sourcesFailureNotice(names: readonly string[], snapshot: Pick<SourcesSnapshot, "failedSources"> | null): string | null {
  const failed = snapshot ? names.filter((n) => snapshot.failedSources.includes(n)) : [...names];
  if (failed.length === 0) return null;
  return `${failed.join(" and ")} couldn't be read yet. If macOS just asked for permission, grant it and the next refresh picks it up — otherwise allow Orbelin in System Settings → Privacy & Security → Automation.`;
}
