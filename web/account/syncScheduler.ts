// Background sync: once when the application root starts, every 5 minutes, and 8 seconds
// after the last notebook change. A run happens only on a linked device with a notebook
// folder and sync turned on; every failure is swallowed (the next tick tries again).
import { accountServices } from "./services";
import { getSyncStatus, runSyncNow } from "./syncBridge";

export const syncSoonDelayMs = 8_000;
export const syncIntervalMs = 300_000;

// One one-shot timer for the whole page.
let soonTimer: ReturnType<typeof setTimeout> | null = null;

/** One scheduled run, with the settings as they are now. */
export async function syncIfReady(): Promise<void> {
  try {
    const settings = accountServices().getSettings();
    if (!settings.deviceToken || !settings.orbelHome) return;
    const status = await getSyncStatus();
    if (!status || status.enabled !== true) return;
    await runSyncNow(settings);
  } catch {
    // Background sync is silent.
  }
}

/** (Re-)arms the one-shot run 8 seconds from now. */
export function scheduleSyncSoon(): void {
  if (soonTimer !== null) clearTimeout(soonTimer);
  soonTimer = setTimeout(() => {
    soonTimer = null;
    void syncIfReady();
  }, syncSoonDelayMs);
}

/** Starts the schedule; gives the stopper (which also cancels a pending one-shot run). */
export function startSyncScheduler(): () => void {
  void syncIfReady();
  const periodic = setInterval(() => void syncIfReady(), syncIntervalMs);
  return () => {
    clearInterval(periodic);
    if (soonTimer !== null) {
      clearTimeout(soonTimer);
      soonTimer = null;
    }
  };
}
