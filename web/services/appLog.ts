// The application log: one line at a time to the host's "append_log" command, or to the
// sink a test puts in its place.
import { invoke } from "../host";

/** One line to the application log; the caller neither waits for nor sees the outcome. */
function hostAppendLog(timestamp: string, level: "info" | "error", message: string): Promise<unknown> {
  return invoke("append_log", { timestamp, level, message });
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
