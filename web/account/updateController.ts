// The update controller: a check looks for a newer release and, when there is one,
// downloads it at once and keeps it as this run's staged update; applying it installs
// the release and restarts the program. Nothing here throws: every check ends in an
// outcome, and every step leaves an "updater: " line in the application log.
import { inDesktopShell, process as hostProcess, updater } from "../host";
import { writeAppLog } from "../services/appLog";

export type UpdateCheckReason = "launch" | "timer" | "manual";

export interface StagedUpdate {
  version: string;
  /** Installs this update and restarts; never fails (failures are logged). */
  apply(): Promise<void>;
}

export interface UpdateErrorSummary {
  name: string;
  message: string;
}

export type UpdateCheckOutcome =
  | { status: "none" }
  | { status: "staged"; update: StagedUpdate }
  | { status: "failed"; error: UpdateErrorSummary };

/** What the platform updater gives for a newer release. */
export interface UpdateHandle {
  version: string;
  /** Fetches and verifies the release. */
  download(): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

export interface UpdateControllerDeps {
  check?: () => Promise<UpdateHandle | null | undefined>;
  relaunch?: () => Promise<void>;
}

export interface UpdateController {
  check(reason: UpdateCheckReason | string): Promise<UpdateCheckOutcome>;
}

/** The local-storage key that stands in for a release outside the desktop shell. */
export const devStagedUpdateKey = "orbel:staged-update";

export function errorSummary(value: unknown): UpdateErrorSummary {
  if (value instanceof Error) return { name: value.name, message: value.message };
  if (typeof value === "string") return { name: "UnknownError", message: value };
  let message: string;
  try {
    message = JSON.stringify(value) ?? String(value);
  } catch {
    message = String(value);
  }
  return { name: "UnknownError", message };
}

export function logUpdater(level: "info" | "error", text: string): void {
  try {
    writeAppLog(level, `updater: ${text}`);
  } catch {
    // A lost log line never fails the controller.
  }
}

/** In a browser during development: a non-empty "orbel:staged-update" is a release that does nothing. */
async function devCheck(): Promise<UpdateHandle | null> {
  let version: string | null = null;
  try {
    version = window.localStorage.getItem(devStagedUpdateKey);
  } catch {
    version = null;
  }
  if (!version) return null;
  const nothing = async () => {};
  return { version, download: nothing, install: nothing, close: nothing };
}

function defaultCheck(): Promise<UpdateHandle | null | undefined> {
  return inDesktopShell ? updater.check() : devCheck();
}

function defaultRelaunch(): Promise<void> {
  return hostProcess.relaunch();
}

/** Installs a downloaded update, then relaunches; failures are only logged. */
export async function applyStagedUpdate(handle: UpdateHandle, relaunch: () => Promise<void>): Promise<void> {
  const version = handle.version;
  try {
    logUpdater("info", `applying ${version} — installing`);
    await handle.install();
    logUpdater("info", `install complete — relaunching into ${version}`);
    await relaunch();
  } catch (failure) {
    const { name, message } = errorSummary(failure);
    logUpdater("error", `apply failed for ${version} — ${name}: ${message}`);
  }
}

export function createUpdateController(deps: UpdateControllerDeps = {}): UpdateController {
  let staged: StagedUpdate | null = null;

  return {
    async check(reason) {
      if (staged) {
        logUpdater("info", `check skipped (${reason}) — ${staged.version} already staged this session`);
        return { status: "staged", update: staged };
      }
      logUpdater("info", `check starting (${reason})`);
      const checkOp = deps.check ?? defaultCheck;
      const relaunch = deps.relaunch ?? defaultRelaunch;
      let handle: UpdateHandle | null | undefined = null;
      try {
        handle = await checkOp();
        if (!handle) {
          logUpdater("info", `check found no update (${reason})`);
          return { status: "none" };
        }
        const found = handle;
        logUpdater("info", `check found ${found.version} (${reason}) — downloading`);
        await found.download();
        const update: StagedUpdate = { version: found.version, apply: () => applyStagedUpdate(found, relaunch) };
        staged = update;
        logUpdater("info", `download complete — ${found.version} staged, waiting on restart`);
        return { status: "staged", update };
      } catch (failure) {
        const error = errorSummary(failure);
        if (handle) {
          try {
            await handle.close();
          } catch {
            // Releasing the handle is best effort.
          }
        }
        logUpdater("error", `check failed (${reason}) — ${error.name}: ${error.message}`);
        return { status: "failed", error };
      }
    },
  };
}

/** The application's one controller. */
export const updateController: UpdateController = createUpdateController();
