// Everything the daily setup reaches outside itself, in one record so that tests can
// replace any part of it (`setDailySetupServices`).
import { streamGreeting } from "../../companion/oneShot";
import { inDesktopShell } from "../../host";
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
import { emitTaskEvent } from "../../notebook/taskEvents";
import { writeAppLog } from "../../services/appLog";
import { classifyTasks } from "./classifyTasks";
import { cachedCapabilities, loadCapabilities, type Capabilities } from "../../services/capabilities";

/** What the daily setup reads of the platform: the one capability record every screen shares. */
export type SetupCapabilities = Capabilities;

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

