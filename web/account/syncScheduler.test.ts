import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, type AppSettings } from "../settings/settings";
import { setAccountServices } from "./services";
import { buildSyncArgs } from "./syncBridge";
import { scheduleSyncSoon, startSyncScheduler, syncIfReady, syncIntervalMs, syncSoonDelayMs } from "./syncScheduler";

let current: AppSettings;
let commands: string[];
let enabled: boolean | "fail";

// The starter hashes come from the real digest service, which fake timers don't drive:
// work them out once beforehand (they are kept for the rest of the run).
beforeAll(async () => {
  setAccountServices({ invoke: (async () => ({ os: "other" })) as never });
  await buildSyncArgs(defaultSettings);
});

beforeEach(() => {
  vi.useFakeTimers();
  current = { ...defaultSettings, deviceToken: "tok-1", orbelHome: "/home/u/Notes" };
  commands = [];
  enabled = true;
  setAccountServices({
    inDesktopShell: () => true,
    getSettings: () => ({ ...current }),
    invoke: (async (cmd: string) => {
      if (cmd === "get_capabilities") return { os: "other" };
      commands.push(cmd);
      if (cmd === "sync_status") {
        if (enabled === "fail") throw "sync status failed";
        return { enabled, firstSyncDone: true, recoveryAcked: true, lastSyncMs: 0, trackedFiles: 0 };
      }
      if (cmd === "sync_now") return { pushed: 0, pulled: 0, deleted: 0, conflicts: 0, errors: [] };
      throw `unexpected ${cmd}`;
    }) as never,
  });
});

afterEach(() => {
  vi.useRealTimers();
  setAccountServices(null);
});

/** Lets the pending promise chains of a run finish. */
async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

describe("syncIfReady", () => {
  it.each([
    ["no device token", { deviceToken: undefined }],
    ["an empty device token", { deviceToken: "" }],
    ["an empty notebook folder", { orbelHome: "" }],
  ])("with %s sends no command at all", async (_label, change) => {
    current = { ...current, ...change };
    await syncIfReady();
    expect(commands).toEqual([]);
  });

  it("with sync off on this device asks for the status only", async () => {
    enabled = false;
    await syncIfReady();
    expect(commands).toEqual(["sync_status"]);
  });

  it("runs sync when linked, with a folder and sync on; swallows failures", async () => {
    await syncIfReady();
    expect(commands).toEqual(["sync_status", "sync_now"]);
    enabled = "fail";
    await expect(syncIfReady()).resolves.toBeUndefined();
  });
});

describe("the schedule", () => {
  it("runs once at start, then every 5 minutes, with the settings of the moment", async () => {
    const stop = startSyncScheduler();
    await settle();
    expect(commands).toEqual(["sync_status", "sync_now"]);
    current = { ...current, deviceToken: "" };
    await vi.advanceTimersByTimeAsync(syncIntervalMs);
    expect(commands).toHaveLength(2);
    current = { ...current, deviceToken: "tok-2" };
    await vi.advanceTimersByTimeAsync(syncIntervalMs - 1);
    expect(commands).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(commands).toHaveLength(4);
    stop();
    await vi.advanceTimersByTimeAsync(syncIntervalMs * 3);
    expect(commands).toHaveLength(4);
  });

  it("a burst of changes gives one run, 8 seconds after the last", async () => {
    scheduleSyncSoon();
    await vi.advanceTimersByTimeAsync(2000);
    scheduleSyncSoon();
    await vi.advanceTimersByTimeAsync(2000);
    scheduleSyncSoon();
    await vi.advanceTimersByTimeAsync(syncSoonDelayMs - 1);
    expect(commands).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(commands).toEqual(["sync_status", "sync_now"]);
    await vi.advanceTimersByTimeAsync(syncSoonDelayMs * 2);
    expect(commands).toHaveLength(2);
  });

  it("the stopper also cancels a pending one-shot run", async () => {
    const stop = startSyncScheduler();
    await settle();
    commands = [];
    scheduleSyncSoon();
    stop();
    await vi.advanceTimersByTimeAsync(syncSoonDelayMs + syncIntervalMs);
    expect(commands).toEqual([]);
  });
});
