// The application-log bridge and the in-process task-event bus: every task change made
// from the chat, the Today panel or the daily setup is announced here and logged.
import { hostAppendLog } from "./hostAdapter";

export type TaskEventKind = "added" | "done" | "reopened" | "dismissed" | "failed";
export type TaskEventSurface = "chat" | "today-panel" | "daily-setup";

export interface TaskEvent {
  kind: TaskEventKind;
  surface: TaskEventSurface;
  text: string;
  taskId?: string;
  detail?: string;
  /** ISO 8601 UTC with milliseconds, set by the bus. */
  at: string;
}

export type AppLogSink = (timestamp: string, level: "info" | "error", message: string) => Promise<unknown> | unknown;

let logSink: AppLogSink = hostAppendLog;

/** Replaces where log lines go (tests); null restores the application log. */
export function setAppLogSink(sink: AppLogSink | null): void {
  logSink = sink ?? hostAppendLog;
}

/** Sends one line to the application log; neither waits for nor reports the outcome. */
export function writeAppLog(level: "info" | "error", message: string): void {
  try {
    const result = logSink(new Date().toISOString(), level, message);
    if (result && typeof (result as Promise<unknown>).catch === "function") {
      (result as Promise<unknown>).catch(() => {});
    }
  } catch {
    // A failed log line is dropped.
  }
}

export type TaskEventListener = (event: TaskEvent) => void;

const listeners = new Set<TaskEventListener>();

/** Subscribes a listener; returns the function that unsubscribes it. */
export function onTaskEvent(listener: TaskEventListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function taskEventLogLine(event: Omit<TaskEvent, "at">): string {
  const detail = event.detail ? ` — ${event.detail}` : "";
  return `task ${event.kind} [${event.surface}]: ${event.text}${detail}`;
}

/** Stamps the event, logs it and delivers it to every listener subscribed right now. */
export function emitTaskEvent(event: Omit<TaskEvent, "at">): TaskEvent {
  const stamped: TaskEvent = { ...event, at: new Date().toISOString() };
  writeAppLog(stamped.kind === "failed" ? "error" : "info", taskEventLogLine(stamped));
  for (const listener of [...listeners]) {
    try {
      listener(stamped);
    } catch {
      // A listener's failure doesn't stop the others.
    }
  }
  return stamped;
}
