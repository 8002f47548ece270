// The services a chat turn's tool loop, its after-turn writes and the approvals reach
// beyond the screen: the model call, the in-turn tools, speech, feedback, the desktop
// commands behind approvals, telemetry and the completion notifier. They are gathered in
// one record so that tests can replace any of them (`setTurnServices`).
import { sendFeedback } from "../account/feedback";
import type { AppSettings } from "../settings/settings";
import { trackEvent as accountTrackEvent } from "../account/telemetry";
import { streamChatTurn as companionStreamChatTurn } from "../companion/chatTurn";
import type { ModelMessage, StreamCallback } from "../companion/stream";
import {
  fetchPageText as companionFetchPageText,
  tavilySearch as companionTavilySearch,
  type WebSearchResult,
} from "../companion/webTools";
import { invoke } from "../host";
import { speakText } from "../services/speech";
import { notebookFs } from "../notebook/fs";
import { readNotebookNote } from "../notebook/ranked";
import { createCalendarEvent, createGithubIssue, createReminder, refreshSources } from "../notebook/sources";
import { notifyTaskCompleted as sharedNotifyTaskCompleted } from "./completionFeedback";

export interface TurnServices {
  /** One model call of a turn (arguments as the companion engine's `streamChatTurn`). */
  streamChatTurn: (
    settings: AppSettings,
    messages: readonly ModelMessage[],
    notebookContext: string,
    onEvent: StreamCallback,
    companionId: string | null | undefined,
    suppressTools: boolean,
    supportBlock: string,
  ) => Promise<void>;
  tavilySearch: (settings: AppSettings, query: string, maxResults: unknown) => Promise<WebSearchResult>;
  fetchPageText: (url: string) => Promise<string>;
  /** The read_note tool over the notebook roots: the note's display path and content. */
  readNote: (roots: readonly string[], path: string) => Promise<{ displayPath: string; content: string }>;
  /** The host command "read_local_file". */
  readLocalFile: (path: string) => Promise<string>;
  sendFeedback: (message: string, context: string, deviceToken?: string) => Promise<void>;
  speakText: (text: string, voiceId: string | null | undefined) => Promise<void>;
  trackEvent: (name: string, props?: Record<string, unknown>) => void;
  createCalendarEvent: (title: string, start: string, end: string, calendar: string | null) => Promise<string>;
  createReminder: (title: string, due: string | null) => Promise<string>;
  createGithubIssue: (repo: string, title: string, body: string, labels: string[]) => Promise<string>;
  refreshSources: (settings: AppSettings) => Promise<unknown>;
  notifyTaskCompleted: (text: string) => void;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : String(value ?? "");
}

const defaults: TurnServices = {
  streamChatTurn: (settings, messages, context, onEvent, companionId, suppressTools, supportBlock) =>
    companionStreamChatTurn(settings, messages, context, onEvent, companionId, suppressTools, supportBlock),
  tavilySearch: (settings, query, maxResults) => companionTavilySearch(settings, query, maxResults ?? 5),
  fetchPageText: (url) => companionFetchPageText(url),
  readNote: (roots, path) =>
    readNotebookNote(roots, path, {
      realpath: (p) => notebookFs().canonicalize(p),
      readTextFile: (p) => notebookFs().readTextFile(p),
    }),
  readLocalFile: async (path) => text(await invoke<string>("read_local_file", { path })),
  sendFeedback,
  speakText,
  trackEvent: (name, props) => accountTrackEvent(name, props),
  createCalendarEvent: async (title, start, end, calendar) => text(await createCalendarEvent(title, start, end, calendar)),
  createReminder: async (title, due) => text(await createReminder(title, due)),
  createGithubIssue: async (repo, title, body, labels) => text(await createGithubIssue(repo, title, body, labels)),
  refreshSources: (settings) => refreshSources(settings),
  notifyTaskCompleted: (taskText) => sharedNotifyTaskCompleted(taskText),
};

let current: TurnServices = defaults;

export function turnServices(): TurnServices {
  return current;
}

/** Replaces some services (tests); `null` restores every default. */
export function setTurnServices(change: Partial<TurnServices> | null): void {
  current = change === null ? defaults : { ...current, ...change };
}
