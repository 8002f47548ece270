// The chat screen's session model and its small texts: how tabs open and close, the
// activity chips, the notes about task events of other surfaces, the log lines and the
// answers of the quick actions. Everything here is pure.
import { newChatSession, type ChatMessage, type ChatSession } from "../companion/chatSession";
import type { Task } from "../notebook/grammar";
import type { TaskEvent } from "../notebook/taskEvents";
import type { Ritual } from "./screenServices";

export type { ChatMessage, ChatSession };

export interface DailyReply {
  opening: string;
  reply: string;
  ritual?: Ritual | null;
}

export type ChipKind =
  | "memory"
  | "added"
  | "search"
  | "fetch"
  | "file"
  | "skill"
  | "hat"
  | "feedback"
  | "followup"
  | "batch"
  | "done";

export interface ActivityChip {
  id: string;
  kind: ChipKind | string;
  label: string;
}

export interface LogLine {
  id: string;
  time: string;
  level: "info" | "error";
  message: string;
}

export const chipLifetimeMs = 6000;
export const maxLogLines = 50;
export const taskTitleLength = 32;
export const recalibrationTitle = "Project Recalibration";

export const ritualTitles: Record<Ritual, string> = {
  morning: "Morning Brief",
  evening: "Evening Wrap-up",
  weekly: "Weekly Review",
};

/** The first session of the screen: an empty companion message still streaming. */
export function initialSession(): ChatSession {
  return newChatSession("Chat", "", true);
}

function session(title: string, text: string): ChatSession {
  return newChatSession(title, text, false);
}

export function taskChatSession(task: Pick<Task, "text">): ChatSession {
  return session(
    task.text.slice(0, taskTitleLength),
    `Let's look at this: **${task.text}**\n\nWhat do you need to move it forward?`,
  );
}

export function recalibrationSession(): ChatSession {
  return session(
    recalibrationTitle,
    "Let's get a clear picture of what you're actually working on. I'll ask a few quick questions and then write up a priority file Orbel will use going forward.\n\n" +
      "Walk me through what's on your plate right now — work, personal, side projects, consulting. Don't filter yourself.",
  );
}

export function dailyReplySession(reply: DailyReply): ChatSession {
  return session(reply.ritual === "weekly" ? "Weekly Review" : "Today", reply.opening);
}

/**
 * Removes a session. When none is left a fresh "Chat" takes its place; when the shown
 * one was closed, its left neighbour is shown (the new first one when the first closed).
 */
export function closeSessionIn(
  sessions: readonly ChatSession[],
  activeId: string,
  id: string,
  fresh: () => ChatSession = () => newChatSession(),
): { sessions: ChatSession[]; activeId: string } {
  const index = sessions.findIndex((s) => s.id === id);
  if (index < 0) return { sessions: [...sessions], activeId };
  const rest = sessions.filter((s) => s.id !== id);
  if (rest.length === 0) {
    const replacement = fresh();
    return { sessions: [replacement], activeId: replacement.id };
  }
  const shownId = sessions.some((s) => s.id === activeId) ? activeId : sessions[0].id;
  if (shownId !== id) return { sessions: rest, activeId: shownId };
  return { sessions: rest, activeId: rest[Math.max(0, index - 1)].id };
}

export function chipText(kind: string, label: string): string {
  switch (kind) {
    case "memory":
      return `✎ remembered → ${label}`;
    case "added":
      return `+ added to Inbox: ${label}`;
    case "search":
      return `🔍 searched the web for "${label}"`;
    case "fetch":
      return `🔗 read ${label}`;
    case "file":
      return `📄 read ${label}`;
    case "skill":
      return `✦ skill: ${label}`;
    case "hat":
      return `✦ wearing: ${label}`;
    case "feedback":
      return `💌 feedback ${label}`;
    case "followup":
      return `↻ checked in — ${label}`;
    case "batch":
      return `✓ ${label}`;
    default:
      return `✓ done — ${label}`;
  }
}

/** The chip a task event raises, whatever its surface; none for other kinds. */
export function taskEventChip(event: Pick<TaskEvent, "kind" | "text">): { kind: ChipKind; label: string } | null {
  if (event.kind === "done" || event.kind === "added") return { kind: event.kind, label: event.text };
  if (event.kind === "reopened") return { kind: "done", label: `reopened: ${event.text}` };
  return null;
}

const noteVerbs: Record<string, string> = {
  done: "✓ Marked done",
  reopened: "↩ Reopened",
  added: "+ Added",
};

const surfaceNames: Record<string, string> = {
  "today-panel": "the Today panel",
  "daily-setup": "daily setup",
};

/** The chat note of a task event from another surface; none for the chat's own and for dismissals. */
export function taskEventNote(event: Pick<TaskEvent, "kind" | "surface" | "text" | "detail">): string | null {
  if (event.surface === "chat" || event.kind === "dismissed") return null;
  const verb = noteVerbs[event.kind] ?? "⚠ Task write failed";
  const surface = surfaceNames[event.surface] ?? "reconciliation";
  return `${verb} from ${surface}: ${event.text}${event.detail ? ` — ${event.detail}` : ""}`;
}

/** Appends a line and keeps only the newest `maxLogLines`. */
export function appendLogLine(lines: readonly LogLine[], line: LogLine): LogLine[] {
  const next = [...lines, line];
  return next.length > maxLogLines ? next.slice(next.length - maxLogLines) : next;
}

/** A follow-up path in the form used for comparisons: without leading "/". */
export function followupKey(relativePath: string): string {
  return relativePath.trim().replace(/^\/+/, "");
}

export function contextLabelFor(count: number): string {
  return `${count} ${count === 1 ? "file" : "files"} in context`;
}

/** The messages of a tab that a recap is made of: those with text, companion ones as "assistant". */
export function recapMessagesOf(messages: readonly ChatMessage[]): { role: "user" | "assistant"; content: string }[] {
  return messages
    .filter((m) => m.text.trim() !== "")
    .map((m) => ({ role: m.role === "user" ? "user" : "assistant", content: m.text }));
}

export function summaryFailureText(message: string): string {
  return `I couldn't summarize that chat — ${message}\n\nThe original chat is untouched; it's still in the tab above.`;
}

// ---- Quick actions ---------------------------------------------------------------------

export type QuickActionKind = "today" | "overdue" | "health";

export const quickActionLabels: Record<QuickActionKind, string> = {
  today: "What's on my plate today?",
  overdue: "What's overdue?",
  health: "Notebook health check",
};

export const noNotebookNote = "No notebook connected yet — set one up in Settings first.";

/** The answer to a quick action, from the loaded tasks and the health signals. */
export function quickActionAnswer(
  kind: QuickActionKind,
  tasks: readonly Pick<Task, "text" | "status" | "taskDate">[],
  today: string,
  name: string,
  signals: readonly { message: string }[],
): string {
  if (kind === "today") {
    const due = tasks.filter((t) => t.taskDate === today);
    const inProgress = tasks.filter((t) => t.status === "in-progress");
    if (due.length === 0 && inProgress.length === 0) {
      const n = tasks.length;
      return `Nothing due today, and nothing in progress. ${n} open ${n === 1 ? "task" : "tasks"} total — quiet day. — ${name}`;
    }
    const sections: string[] = [];
    if (due.length > 0) sections.push(["**Due today:**", ...due.map((t) => `- ${t.text}`)].join("\n"));
    if (inProgress.length > 0) sections.push(["**In progress:**", ...inProgress.map((t) => `- ${t.text}`)].join("\n"));
    return sections.join("\n\n");
  }
  if (kind === "overdue") {
    const overdue = tasks.filter((t) => t.taskDate !== undefined && t.taskDate !== "" && t.taskDate < today);
    if (overdue.length === 0) return `Nothing overdue — you're caught up. — ${name}`;
    return ["**Overdue:**", ...overdue.map((t) => `- ${t.text} (${t.taskDate})`)].join("\n");
  }
  if (signals.length === 0) return `Notebook looks healthy — no stale docs or drifting backlogs. — ${name}`;
  return signals.map((s) => `- ${s.message}`).join("\n");
}
