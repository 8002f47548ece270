// Everything the daily setup reaches outside itself, in one record so that tests can
// replace any part of it (`setDailySetupServices`).
import { streamGreeting } from "../../companion/oneShot";
import { invoke, inDesktopShell } from "../../host";
import { notifyTaskCompleted } from "../../chat/completionFeedback";
import { writeDailyPlanNote } from "../../notebook/dailyPlan";
import { gatherDailySetupInputs } from "../../notebook/dailySetup";
import { loadTasks } from "../../notebook/ranked";
import { loadTaskCategories } from "../../notebook/taskCategories";
import {
  applyTaskCategories,
  backfillTaskIds,
  captureInboxTask,
  markTaskDoneAtPath,
  reconcileInbox,
} from "../../notebook/taskEdits";
import { emitTaskEvent, writeAppLog } from "../../notebook/taskEvents";
import { classifyTasks } from "./classifyTasks";

export interface SetupCapabilities {
  appleSources: boolean;
  dictation: boolean;
  speech: boolean;
  sync: boolean;
  os: string;
}

/** What a page outside the shell, or before the answer, assumes. */
export const fallbackCapabilities: SetupCapabilities = { appleSources: true, dictation: true, speech: true, sync: true, os: "macos" };

let capabilitiesRequest: Promise<SetupCapabilities> | null = null;
let loadedCapabilities: SetupCapabilities | null = null;

/** The build's capabilities, asked for once per page; the fallback when the command fails. */
export function loadCapabilities(): Promise<SetupCapabilities> {
  if (!capabilitiesRequest) {
    capabilitiesRequest = Promise.resolve()
      .then(() => invoke<SetupCapabilities>("get_capabilities"))
      .then((record) => {
        loadedCapabilities = record && typeof record === "object" ? record : fallbackCapabilities;
        return loadedCapabilities;
      })
      .catch(() => {
        loadedCapabilities = fallbackCapabilities;
        return loadedCapabilities;
      });
  }
  return capabilitiesRequest;
}

export function cachedCapabilities(): SetupCapabilities | null {
  return loadedCapabilities;
}

export function sleepMs(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

const defaults = {
  inDesktopShell: (): boolean => inDesktopShell,
  now: (): Date => new Date(),
  sleep: sleepMs,
  loadCapabilities,
  cachedCapabilities,
  gatherDailySetupInputs,
  reconcileInbox,
  writeDailyPlanNote,
  backfillTaskIds,
  loadTaskCategories,
  loadTasks,
  applyTaskCategories,
  classifyTasks,
  markTaskDoneAtPath,
  captureInboxTask,
  streamGreeting,
  notifyTaskCompleted,
  emitTaskEvent,
  writeAppLog,
};

export type DailySetupServices = typeof defaults;

export const setupServices: DailySetupServices = { ...defaults };

/** Replaces some services (tests); null restores every default. */
export function setDailySetupServices(patch: Partial<DailySetupServices> | null): void {
  Object.assign(setupServices, defaults, patch ?? {});
}

