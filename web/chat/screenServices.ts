// Everything the chat screen calls outside itself, gathered in one record so that the
// screen's tests can swap any of it. Each default comes from web/notebook, web/companion,
// web/host or web/account. The ritual, health-signal, source-snapshot and daily-plan
// functions are not in web/notebook yet: they have neutral stand-ins at the end of this
// file and become plain imports once they land there.
import { modelClassFor } from "../account/modelClass";
import { trackEvent } from "../app/accountAdapter";
import type { AppSettings } from "../app/settings";
import { streamChatTurn } from "../companion/chatTurn";
import { isFeedbackAskDue, isOwnerGreetingDue } from "../companion/chatSession";
import { normalizeHistoryImages } from "../companion/images";
import { streamGreeting, summarizeConversation } from "../companion/oneShot";
import { invoke } from "../host";
import { openUrl } from "../host/opener";
import { addDays, toDateKey } from "../notebook/dates";
import { formatDreamCache, listDreams, mentionsDream } from "../notebook/dreams";
import { dueFollowups, habitStreak, loadFollowups, type FollowUp } from "../notebook/followups";
import type { Task } from "../notebook/grammar";
import { findHatByName, formatHatBlock, hatInstructions, isHatOffRequest, loadHats, matchHatTrigger } from "../notebook/hats";
import { buildFallbackContext, loadRankedNotes, loadTasks, type RankedNote } from "../notebook/ranked";
import { findSkillByName, formatSkillBlock, loadSkills, matchSkillTrigger } from "../notebook/skills";
import { formatSupportBlock, loadSupportTunings } from "../notebook/support";
import { onTaskEvent, writeAppLog } from "../notebook/taskEvents";

export type Ritual = "morning" | "evening" | "weekly";

export interface HealthSignal {
  kind: "no-weekly" | "stale-weekly" | "idle-project" | "growing-backlog" | "past-dated";
  message: string;
  severity: string;
  subject?: string;
}

export interface SourcesSnapshot {
  todayLines?: string[];
  reminderCount?: number;
  eventCount?: number;
  issueCount?: number;
  issueRepo?: string;
  failedSources?: string[];
}

export interface RitualPromptOptions {
  now?: Date;
  followups?: readonly FollowUp[];
  doneRollup?: string;
  carryover?: string;
}

/** The daily plan note as far as the chat reads it: handed on to `dailyPlanContext`. */
export type DailyPlanNote = object;

export const screenServices = {
  // Notebook
  loadTasks,
  loadRankedNotes,
  loadFollowups,
  dueFollowups,
  habitStreak,
  loadSupportTunings,
  formatSupportBlock,
  buildFallbackContext,
  listDreams,
  formatDreamCache,
  mentionsDream,
  loadSkills,
  loadHats,
  findSkillByName,
  findHatByName,
  matchSkillTrigger,
  matchHatTrigger,
  isHatOffRequest,
  formatSkillBlock,
  hatInstructions,
  formatHatBlock,
  onTaskEvent,
  writeAppLog,
  toDateKey,
  addDays,
  // Companion engine
  streamChatTurn,
  streamGreeting,
  summarizeConversation,
  normalizeHistoryImages,
  isOwnerGreetingDue,
  isFeedbackAskDue,
  // Host
  openUrl,
  stopSpeaking: (): Promise<unknown> => invoke("stop_speaking"),
  stopDictation: (): Promise<unknown> => invoke("stop_dictation"),
  // Telemetry
  trackEvent,
  modelClassFor,
  // Not in web/notebook yet (stand-ins below)
  refreshSources: refreshSourcesStandIn,
  pickRitual: pickRitualStandIn,
  notebookHealthSignals: notebookHealthSignalsStandIn,
  openingContext: openingContextStandIn,
  scheduleNowLine: scheduleNowLineStandIn,
  ritualPrompt: ritualPromptStandIn,
  formatDueCheckins: formatDueCheckinsStandIn,
  recalibrationPrompt: "",
  formatHealthNotice: formatHealthNoticeStandIn,
  latestWeeklyDoc: latestWeeklyDocStandIn,
  carriedOverSection: carriedOverSectionStandIn,
  weeklyDoneRollup: weeklyDoneRollupStandIn,
  loadDailyPlan: loadDailyPlanStandIn,
  dailyPlanContext: dailyPlanContextStandIn,
};

export type ScreenServices = typeof screenServices;

// ---- Stand-ins until web/notebook provides these --------------------------------------

async function refreshSourcesStandIn(_settings: AppSettings): Promise<SourcesSnapshot | null> {
  return null;
}

function pickRitualStandIn(_notes: readonly RankedNote[], _now?: Date): Ritual | undefined {
  return undefined;
}

function notebookHealthSignalsStandIn(_notes: readonly RankedNote[], _tasks: readonly Task[], _now?: Date): HealthSignal[] {
  return [];
}

function openingContextStandIn(
  _ritual: Ritual,
  _signals: readonly HealthSignal[],
  _now?: Date,
  _due?: readonly FollowUp[],
): string {
  return "";
}

function scheduleNowLineStandIn(_now?: Date): string | null | undefined {
  return null;
}

function ritualPromptStandIn(_ritual: Ritual, _askFeedback?: boolean, _options?: RitualPromptOptions): string {
  return "";
}

function formatDueCheckinsStandIn(_followups: readonly FollowUp[]): string {
  return "";
}

function formatHealthNoticeStandIn(_signals: readonly HealthSignal[]): string {
  return "";
}

function latestWeeklyDocStandIn(_notes: readonly RankedNote[]): RankedNote | undefined {
  return undefined;
}

function carriedOverSectionStandIn(_previousText: string, _currentText?: string): string {
  return "";
}

function weeklyDoneRollupStandIn(_tasks: readonly Task[], _now?: Date): string {
  return "";
}

async function loadDailyPlanStandIn(_folder: string): Promise<DailyPlanNote | null> {
  return null;
}

function dailyPlanContextStandIn(_plan: DailyPlanNote | null): string {
  return "";
}
