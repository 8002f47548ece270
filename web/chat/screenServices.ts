// Everything the chat screen calls outside itself, gathered in one record so that the
// screen's tests can swap any of it. Each default comes from web/notebook, web/companion,
// web/host or web/account.
import { modelClassFor } from "../account/modelClass";
import { trackEvent } from "../account/telemetry";
import { isFeedbackAskDue, isOwnerGreetingDue } from "../companion/chatSession";
import { normalizeHistoryImages } from "../companion/images";
import type { streamGreeting as StreamGreeting, summarizeConversation as SummarizeConversation } from "../companion/oneShot";
import { invoke } from "../host";
import { stopSpeaking } from "../services/speech";
import { openUrl } from "../host/opener";
import { dailyPlanContext, loadDailyPlan } from "../notebook/dailyPlan";
import { addDays, toDateKey } from "../notebook/dates";
import { formatDreamCache, listDreams, mentionsDream } from "../notebook/dreams";
import { dueFollowups, habitStreak, loadFollowups } from "../notebook/followups";
import { findHatByName, formatHatBlock, hatInstructions, isHatOffRequest, loadHats, matchHatTrigger } from "../notebook/hats";
import { formatHealthNotice, notebookHealthSignals } from "../notebook/health";
import { buildFallbackContext, loadTasks, loadTasksAndRankedNotes } from "../notebook/ranked";
import {
  carriedOverSection,
  formatDueCheckins,
  latestWeeklyDoc,
  openingContext,
  pickRitual,
  recalibrationPrompt,
  ritualPrompt,
  weeklyDoneRollup,
} from "../notebook/rituals";
import { findSkillByName, formatSkillBlock, loadSkills, matchSkillTrigger } from "../notebook/skills";
import { refreshSources, scheduleNowLine } from "../notebook/sources";
import { formatSupportBlock, loadSupportTunings } from "../notebook/support";
import { onTaskEvent } from "../notebook/taskEvents";
import { writeAppLog } from "../services/appLog";

export type { Ritual } from "../notebook/rituals";
export type { HealthSignal } from "../notebook/health";
export type { SourcesSnapshot } from "../notebook/sources";

// The model client comes with the first greeting or summary, not with the page.
const oneShot = () => import("../companion/oneShot");
const streamGreeting = async (...args: Parameters<typeof StreamGreeting>) => (await oneShot()).streamGreeting(...args);
const summarizeConversation = async (...args: Parameters<typeof SummarizeConversation>) =>
  (await oneShot()).summarizeConversation(...args);

export const screenServices = {
  // Notebook
  loadTasks,
  // Where both lists are needed: one scoring of the notes gives both.
  loadTasksAndRankedNotes,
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
  streamGreeting,
  summarizeConversation,
  normalizeHistoryImages,
  isOwnerGreetingDue,
  isFeedbackAskDue,
  // Host
  openUrl,
  stopSpeaking,
  stopDictation: (): Promise<unknown> => invoke("stop_dictation"),
  // Telemetry
  trackEvent,
  modelClassFor,
  refreshSources,
  pickRitual,
  notebookHealthSignals,
  openingContext,
  scheduleNowLine,
  ritualPrompt,
  formatDueCheckins,
  recalibrationPrompt,
  formatHealthNotice,
  latestWeeklyDoc,
  carriedOverSection,
  weeklyDoneRollup,
  loadDailyPlan,
  dailyPlanContext,
};

export type ScreenServices = typeof screenServices;
