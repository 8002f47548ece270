// Adapter: the sync, telemetry and update services the application root calls. They
// belong to web/account; until it provides them, these stand-ins keep the root's timers
// wired and do nothing. Switch each to a re-export once web/account has it.

export interface StagedUpdate {
  version: string;
  apply(): Promise<void> | void;
}

export type UpdateCheckOutcome =
  | { status: "none" }
  | { status: "staged"; update: StagedUpdate }
  | { status: "failed"; error: { name: string; message: string } };

export type UpdateCheckReason = "launch" | "timer" | "manual";

export const updateController = {
  async check(_reason: UpdateCheckReason): Promise<UpdateCheckOutcome> {
    return { status: "none" };
  },
};

/** Stand-in: runs no sync; returns the stopper. */
export function startSyncScheduler(): () => void {
  return () => {};
}

/** Stand-in: the one-shot sync 8 s later. */
export function scheduleSyncSoon(): void {}

/** Stand-in: no sync runs, so no changes are reported. */
export function onSyncChanges(_listener: () => void): () => void {
  return () => {};
}

// Telemetry sends nothing in this build (no project key is configured).
export function trackLaunch(): void {}
export function trackHeartbeat(): void {}
export function trackEvent(_name: string, _props?: Record<string, unknown>, _options?: { timestamp?: string }): void {}
export function installErrorTracking(): () => void {
  return () => {};
}
