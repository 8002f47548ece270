// The in-process task-event bus: every task change made from the chat, the Today panel or
// the daily setup is announced here and logged to the application log.
import { writeAppLog } from "../services/appLog";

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
