// Adapter: the sync, telemetry and update services the application root calls, all from
// web/account.

export {
  updateController,
  type StagedUpdate,
  type UpdateCheckOutcome,
  type UpdateCheckReason,
} from "../account/updateController";

export { scheduleSyncSoon, startSyncScheduler } from "../account/syncScheduler";
export { notifySyncChanges, onSyncChanges } from "../account/syncBridge";
export { installErrorTracking, trackEvent, trackHeartbeat, trackLaunch } from "../account/telemetry";
