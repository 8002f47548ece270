// Adapter: the sync, telemetry and update services the application root calls. Sync and
// telemetry come from web/account; the update controller is still a stand-in that finds
// no update.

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

export { scheduleSyncSoon, startSyncScheduler } from "../account/syncScheduler";
export { onSyncChanges } from "../account/syncBridge";
export { installErrorTracking, trackEvent, trackHeartbeat, trackLaunch } from "../account/telemetry";
