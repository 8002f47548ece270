import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitTaskEvent, onTaskEvent, type TaskEvent } from "./taskEvents";
import { setAppLogSink, writeAppLog } from "../services/appLog";

let log: [string, string, string][];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-01-05T14:03:07.123Z"));
  log = [];
  setAppLogSink((timestamp, level, message) => {
    log.push([timestamp, level, message]);
  });
});

afterEach(() => {
  vi.useRealTimers();
  setAppLogSink(null);
});

describe("task-event bus", () => {
  it("stamps, logs and delivers each event", () => {
    const seen: TaskEvent[] = [];
    const off = onTaskEvent((e) => seen.push(e));
    const event = emitTaskEvent({ kind: "done", surface: "today-panel", text: "Call the plumber", taskId: "t-9dq2mr" });
    emitTaskEvent({ kind: "failed", surface: "chat", text: "Pay rent", detail: "task is already checked off" });
    off();
    emitTaskEvent({ kind: "added", surface: "chat", text: "Buy milk · Walk dog" });
    expect(event).toEqual({
      kind: "done",
      surface: "today-panel",
      text: "Call the plumber",
      taskId: "t-9dq2mr",
      at: "2026-01-05T14:03:07.123Z",
    });
    expect(seen.map((e) => e.kind)).toEqual(["done", "failed"]);
    expect(log).toEqual([
      ["2026-01-05T14:03:07.123Z", "info", "task done [today-panel]: Call the plumber"],
      ["2026-01-05T14:03:07.123Z", "error", "task failed [chat]: Pay rent — task is already checked off"],
      ["2026-01-05T14:03:07.123Z", "info", "task added [chat]: Buy milk · Walk dog"],
    ]);
  });

  it("delivers over a snapshot, in order, past throwing listeners, once per listener", () => {
    const calls: string[] = [];
    const late = () => calls.push("late");
    const first = () => {
      calls.push("first");
      onTaskEvent(late);
      throw new Error("listener failure");
    };
    const second = () => calls.push("second");
    const offFirst = onTaskEvent(first);
    onTaskEvent(first);
    const offSecond = onTaskEvent(second);
    emitTaskEvent({ kind: "dismissed", surface: "daily-setup", text: "x" });
    expect(calls).toEqual(["first", "second"]);
    offFirst();
    offSecond();
    emitTaskEvent({ kind: "dismissed", surface: "daily-setup", text: "y" });
    expect(calls).toEqual(["first", "second", "late"]);
  });

  it("drops log failures, thrown or rejected", async () => {
    setAppLogSink(() => Promise.reject(new Error("no log folder")));
    expect(() => writeAppLog("info", "x")).not.toThrow();
    setAppLogSink(() => {
      throw new Error("boom");
    });
    expect(emitTaskEvent({ kind: "done", surface: "chat", text: "x" }).kind).toBe("done");
    await Promise.resolve();
  });
});
