// The middle and the end of a chat turn: the streamed replies of the turn's model calls,
// the in-turn tools (web search, page fetch, note reading, local-file reading, feedback)
// run in rounds within fixed limits, the model called again with the results after each
// round, and the end of the reply (tool markup removed, read aloud when voice is on).
// Calls that change the notebook or leave the app are only collected here; the after-turn
// stage (afterTurn.ts) writes or proposes them. A file-writing call that lacks its path or
// its content is not collected: it goes back to the model as a tool error, as a failed
// in-turn tool does, so that no card offers what could not be approved.
//
// The chat screen's send path prepares the turn (model messages, context, support block)
// and then hands over to `runTurn`.
import type { AppSettings } from "../settings/settings";
import type { FocusRequest } from "./chatScreenProps";
import type { ChatMessage } from "../companion/chatSession";
import { stripMarkdownForSpeech } from "../companion/speechText";
import type { ModelMessage, StreamEvent, ToolCall } from "../companion/stream";
import { wrapToolResults } from "../companion/systemPrompt";
import {
  feedbackSentResult,
  formatFetchedPage,
  formatLocalFile,
  formatNotebookNote,
  formatToolError,
  stripToolMarkup,
  type Proposal,
} from "../companion/toolResults";
import { formatSearchResults } from "../companion/webTools";
import { notebookRoots } from "../settings/settings";
import { runAfterTurn } from "./afterTurn";
import { failureMessage, inputText, inputValue } from "./callInput";
import { turnServices } from "./turnServices";
import type { TurnCallbacks } from "./turnCallbacks";

export { failureMessage, inputText } from "./callInput";

export const maxToolRounds = 5;
export const maxToolExecutions = 8;

export interface TurnRequest {
  settings: AppSettings;
  /** The model messages of the turn, the new user message last. */
  messages: readonly ModelMessage[];
  /** The notebook context assembled for the turn. */
  context: string;
  /** The support-style block, "" when there is none. */
  supportBlock: string;
  companionId: string;
  callbacks: TurnCallbacks;
}

/** What the turn gathered; the after-turn stage works on the three call lists. */
export interface TurnOutcome {
  assistantText: string;
  deferredCalls: ToolCall[];
  calendarCalls: ToolCall[];
  issueCalls: ToolCall[];
  toolResults: string[];
  executions: number;
  modelCalls: number;
}

export const lastRoundInstruction =
  "You've used all the tool calls available this turn. Answer the user now with what you have. Do not write tool-call syntax (XML or JSON) into your reply — it will not execute. Never say you saved, wrote, or closed anything unless a tool actually ran earlier this turn; if something still needs doing, say you'll do it when they ask again.";

export const alreadySearchedSection = (query: string) =>
  `## Already Searched\n\n"${query}" already ran this turn — its results are in the Web Search Results section above. Answer from those; do not request this search again.`;
export const failedSearchRepeatedSection = (query: string) =>
  `## Tool Error\n\n"${query}" already failed this turn — do not request it again. Tell the user plainly the search didn't work and continue with what you have.`;
export const alreadyFetchedSection = (url: string) =>
  `## Already Fetched\n\n${url} was already fetched this turn — its content is in the Fetched Page section above. Answer from that; do not request it again.`;
export const failedFetchRepeatedSection = (url: string) =>
  `## Tool Error\n\n${url} already failed this turn — do not request it again. Tell the user plainly the page couldn't be read and continue with what you have.`;
export const alreadyReadNoteSection = (path: string) =>
  `## Already Read\n\n${path} was already read this turn — its content is in the Notebook Note section above. Answer from that; do not request it again.`;
export const alreadyReadFileSection = (path: string) =>
  `## Already Read\n\n${path} was already read this turn — its content is in the Local File section above. Answer from that; do not request it again.`;
export const failedFileRepeatedSection = (path: string) =>
  `## Tool Error\n\n${path} already failed this turn — it does not exist. Do not request it or any variation of it again. Tell the user plainly you couldn't find it, mention that notebook files live in Orbel's home (e.g. Journal/, Projects/), and continue with the rest of their message.`;
export const alreadySentSection =
  "## Already Sent\n\nFeedback was already delivered this turn — this repeat call was not sent. Do not call send_feedback again; tell the user their feedback is on its way and continue with the rest of their message.";
export const toolLimitSection = (n: number) =>
  `## Tool Limit Reached\n\nThis turn hit its tool-execution limit; ${n} remaining requested call(s) were not run. Answer with what you have, say plainly what you couldn't look up, and offer to continue in a follow-up message.`;

export const somethingWentWrongText = "Something went wrong. Check your settings.";

/**
 * The arguments a file-writing proposal cannot be carried out without: the file it names
 * and what goes into it. A call that lacks one is never put on a card.
 */
const proposalArguments: Readonly<Record<string, readonly string[]>> = {
  create_note: ["relativePath", "content"],
  append_to_note: ["relativePath", "content"],
  create_followup: ["relativePath", "content"],
};

/** The first argument a file-writing call lacks (absent, or only white space), else null. */
export function missingProposalArgument(call: ToolCall): string | null {
  const needed = Object.hasOwn(proposalArguments, call.name) ? proposalArguments[call.name] : [];
  return needed.find((key) => inputText(call, key).trim() === "") ?? null;
}

/** The tool error that tells the model a call lacked an argument, so nothing was proposed. */
export function missingArgumentError(call: ToolCall, key: string): string {
  const subject = inputText(call, "relativePath").trim() || "a note";
  return formatToolError(
    call.name,
    subject,
    `the call is missing its required argument "${key}", so nothing was proposed or written`,
    true,
  );
}

/** Working state of one turn; it lives only while the turn runs. */
class TurnState {
  assistantText = "";
  readonly searchQueue: ToolCall[] = [];
  readonly fetchQueue: ToolCall[] = [];
  readonly noteQueue: ToolCall[] = [];
  readonly fileQueue: ToolCall[] = [];
  readonly feedbackQueue: ToolCall[] = [];
  readonly deferredCalls: ToolCall[] = [];
  readonly calendarCalls: ToolCall[] = [];
  readonly issueCalls: ToolCall[] = [];
  readonly toolResults: string[] = [];
  executions = 0;
  modelCalls = 0;
  failed = false;
  readonly searched = new Set<string>();
  readonly searchFailed = new Set<string>();
  readonly fetched = new Set<string>();
  readonly fetchFailed = new Set<string>();
  readonly notesRead = new Set<string>();
  readonly notesFailed = new Set<string>();
  readonly filesRead = new Set<string>();
  readonly filesFailed = new Set<string>();
  feedbackDelivered = false;
  /** A tool error was added to the results that the model has not been called with yet. */
  untoldErrors = false;

  inTurnQueuesWaiting(): boolean {
    return (
      this.untoldErrors ||
      this.searchQueue.length + this.fetchQueue.length + this.noteQueue.length + this.fileQueue.length + this.feedbackQueue.length > 0
    );
  }
}

function appendToStreaming(text: string) {
  return (messages: ChatMessage[]): ChatMessage[] => {
    const last = messages[messages.length - 1];
    if (!last || !last.streaming) return messages;
    return [...messages.slice(0, -1), { ...last, text: last.text + text }];
  };
}

function replaceLast(text: string) {
  return (messages: ChatMessage[]): ChatMessage[] => {
    const plain: ChatMessage = { role: "companion", text };
    return messages.length === 0 ? [plain] : [...messages.slice(0, -1), plain];
  };
}

/**
 * A failed model call's error on screen: below the reply's streamed text when some arrived,
 * otherwise in place of the empty reply.
 */
function showError(text: string) {
  return (messages: ChatMessage[]): ChatMessage[] => {
    const last = messages[messages.length - 1];
    const sofar = last?.streaming ? stripToolMarkup(last.text).trimEnd() : "";
    if (sofar === "") return replaceLast(text)(messages);
    return [...messages.slice(0, -1), { role: "companion", text: `${sofar}\n\n${text}` }];
  };
}

function finishStreaming(messages: ChatMessage[]): ChatMessage[] {
  const last = messages[messages.length - 1];
  if (!last || !last.streaming) return messages;
  return [...messages.slice(0, -1), { ...last, text: stripToolMarkup(last.text), streaming: false }];
}

/**
 * The handler of the stream events of one model call. `end` finishes that call's wait; it
 * is called at the first "error" or "done", after which the call's events are ignored.
 */
function turnEventHandler(state: TurnState, request: TurnRequest, end: () => void): (event: StreamEvent) => void {
  const { callbacks, settings } = request;
  const services = turnServices();
  let ended = false;
  return (event: StreamEvent) => {
    if (ended) return;
    switch (event.type) {
      case "delta":
        state.assistantText += event.text;
        callbacks.updateMessages(appendToStreaming(event.text));
        break;
      case "tool_calls":
        callbacks.logActivity("info", `Tool call: ${event.calls.map((c) => c.name).join(", ")}`);
        for (const call of event.calls) {
          const missing = missingProposalArgument(call);
          if (missing === null) {
            state.deferredCalls.push(call);
            continue;
          }
          // Told to the model at its next call, which may make the call again whole.
          callbacks.logActivity("error", `${call.name} call without "${missing}" sent back to the model`);
          state.toolResults.push(missingArgumentError(call, missing));
          state.untoldErrors = true;
        }
        break;
      case "focus":
        callbacks.onFocusChange((event.call.input ?? {}) as FocusRequest);
        callbacks.logActivity("info", `Focus signal: ${JSON.stringify(event.call.input)}`);
        break;
      case "search":
        state.searchQueue.push(event.call);
        callbacks.logActivity("info", `Tool call: web_search("${inputText(event.call, "query")}")`);
        break;
      case "fetch_url":
        state.fetchQueue.push(event.call);
        callbacks.logActivity("info", `Tool call: fetch_url(${inputText(event.call, "url")})`);
        break;
      case "read_file":
        state.fileQueue.push(event.call);
        callbacks.logActivity("info", `Tool call: read_local_file(${inputText(event.call, "path")})`);
        break;
      case "read_note":
        state.noteQueue.push(event.call);
        callbacks.logActivity("info", `Tool call: read_note(${inputText(event.call, "path")})`);
        break;
      case "send_feedback":
        state.feedbackQueue.push(event.call);
        callbacks.logActivity("info", "Tool call: send_feedback");
        break;
      case "apple":
        state.calendarCalls.push(event.call);
        callbacks.logActivity("info", `Tool call: ${event.call.name}`);
        break;
      case "github": {
        const input = { ...((event.call.input ?? {}) as Record<string, unknown>), repo: settings.githubRepo };
        state.issueCalls.push({ ...event.call, input });
        callbacks.logActivity("info", `Tool call: create_github_issue("${inputText(event.call, "title")}")`);
        break;
      }
      case "error":
        ended = true;
        state.failed = true;
        services.trackEvent("error", { error_class: "stream_error" });
        callbacks.logActivity("error", event.message);
        callbacks.updateMessages(showError(`Error: ${event.message}`));
        callbacks.setProgressText(null);
        end();
        break;
      default:
        ended = true;
        callbacks.logActivity("info", "Turn complete");
        end();
        break;
    }
  };
}

/**
 * Starts one model call and waits for it: `start` gets the call's event handler. A failure
 * of `start` reaches the handler as an "error" event; a call that settles without "done"
 * or "error" ends the wait as well.
 */
async function runModelCall(
  state: TurnState,
  request: TurnRequest,
  start: (handler: (event: StreamEvent) => void) => Promise<void>,
): Promise<void> {
  state.modelCalls += 1;
  await new Promise<void>((resolve) => {
    let waiting = true;
    const end = () => {
      if (waiting) {
        waiting = false;
        resolve();
      }
    };
    const handler = turnEventHandler(state, request, end);
    let started: Promise<void>;
    try {
      started = start(handler);
    } catch (err) {
      started = Promise.reject(err);
    }
    started.then(end, (err: unknown) => {
      handler({ type: "error", message: failureMessage(err) });
      end();
    });
  });
}

async function runSearches(state: TurnState, request: TurnRequest): Promise<void> {
  const { callbacks, settings } = request;
  const services = turnServices();
  while (state.searchQueue.length > 0 && state.executions < maxToolExecutions) {
    const call = state.searchQueue.shift()!;
    const query = inputText(call, "query");
    if (state.searched.has(query)) {
      callbacks.logActivity("info", `Repeat search skipped: "${query}"`);
      state.toolResults.push(alreadySearchedSection(query));
      continue;
    }
    if (state.searchFailed.has(query)) {
      callbacks.logActivity("info", `Repeat of failed search skipped: "${query}"`);
      state.toolResults.push(failedSearchRepeatedSection(query));
      continue;
    }
    callbacks.addChip("search", query);
    callbacks.setProgressText(`Searching the web for "${query}"…`);
    state.executions += 1;
    try {
      const result = await services.tavilySearch(settings, query, inputValue(call, "max_results"));
      state.searched.add(query);
      state.toolResults.push(formatSearchResults(query, result));
    } catch (err) {
      const message = failureMessage(err);
      state.searchFailed.add(query);
      callbacks.logActivity("error", `Web search failed — ${message}`);
      state.toolResults.push(formatToolError("web_search", query, message));
    }
  }
}

async function runFetches(state: TurnState, request: TurnRequest): Promise<void> {
  const { callbacks } = request;
  const services = turnServices();
  while (state.fetchQueue.length > 0 && state.executions < maxToolExecutions) {
    const call = state.fetchQueue.shift()!;
    const url = inputText(call, "url");
    if (state.fetched.has(url)) {
      callbacks.logActivity("info", `Repeat fetch skipped: ${url}`);
      state.toolResults.push(alreadyFetchedSection(url));
      continue;
    }
    if (state.fetchFailed.has(url)) {
      callbacks.logActivity("info", `Repeat of failed fetch skipped: ${url}`);
      state.toolResults.push(failedFetchRepeatedSection(url));
      continue;
    }
    callbacks.addChip("fetch", url);
    callbacks.setProgressText(`Reading ${url}…`);
    state.executions += 1;
    try {
      const text = await services.fetchPageText(url);
      state.fetched.add(url);
      state.toolResults.push(formatFetchedPage(url, text));
    } catch (err) {
      const message = failureMessage(err);
      state.fetchFailed.add(url);
      callbacks.logActivity("error", `Couldn't fetch that page — ${message}`);
      state.toolResults.push(formatToolError("fetch_url", url, message));
    }
  }
}

async function runNoteReads(state: TurnState, request: TurnRequest): Promise<void> {
  const { callbacks, settings } = request;
  const services = turnServices();
  while (state.noteQueue.length > 0 && state.executions < maxToolExecutions) {
    const call = state.noteQueue.shift()!;
    const path = inputText(call, "path");
    if (state.notesRead.has(path)) {
      callbacks.logActivity("info", `Repeat read_note of ${path} skipped`);
      state.toolResults.push(alreadyReadNoteSection(path));
      continue;
    }
    if (state.notesFailed.has(path)) {
      callbacks.logActivity("info", `Repeat read_note of failed path ${path} skipped`);
      state.toolResults.push(formatToolError("read_note", path, "already failed this turn"));
      continue;
    }
    callbacks.addChip("file", path);
    callbacks.setProgressText(`Reading ${path}…`);
    state.executions += 1;
    try {
      const note = await services.readNote(notebookRoots(settings), path);
      state.notesRead.add(path);
      state.toolResults.push(formatNotebookNote(note.displayPath, note.content));
    } catch (err) {
      const message = failureMessage(err);
      state.notesFailed.add(path);
      callbacks.logActivity("error", `Couldn't read note ${path} — ${message}`);
      state.toolResults.push(formatToolError("read_note", path, message, true));
    }
  }
}

async function runFileReads(state: TurnState, request: TurnRequest): Promise<void> {
  const { callbacks } = request;
  const services = turnServices();
  while (state.fileQueue.length > 0 && state.executions < maxToolExecutions) {
    const call = state.fileQueue.shift()!;
    const path = inputText(call, "path");
    if (state.filesRead.has(path)) {
      callbacks.logActivity("info", `Repeat read of ${path} skipped`);
      state.toolResults.push(alreadyReadFileSection(path));
      continue;
    }
    if (state.filesFailed.has(path)) {
      callbacks.logActivity("info", `Repeat read of failed path ${path} skipped`);
      state.toolResults.push(failedFileRepeatedSection(path));
      continue;
    }
    callbacks.addChip("file", path);
    callbacks.setProgressText(`Reading ${path}…`);
    state.executions += 1;
    try {
      const text = await services.readLocalFile(path);
      state.filesRead.add(path);
      state.toolResults.push(formatLocalFile(path, text));
    } catch (err) {
      const message = failureMessage(err);
      state.filesFailed.add(path);
      callbacks.logActivity("error", `Couldn't read ${path} — ${message}`);
      state.toolResults.push(formatToolError("read_local_file", path, message, true));
    }
  }
}

async function runFeedback(state: TurnState, request: TurnRequest): Promise<void> {
  const { callbacks, settings } = request;
  const services = turnServices();
  while (state.feedbackQueue.length > 0) {
    const call = state.feedbackQueue.shift()!;
    if (state.feedbackDelivered) {
      callbacks.logActivity("info", "Repeat send_feedback skipped — already delivered this turn");
      state.toolResults.push(alreadySentSection);
      continue;
    }
    callbacks.setProgressText("Sending your feedback to the creators…");
    try {
      await services.sendFeedback(inputText(call, "message"), "companion-chat", settings.deviceToken);
      state.feedbackDelivered = true;
      callbacks.addChip("feedback", "delivered to the creators");
      state.toolResults.push(feedbackSentResult());
    } catch (err) {
      const message = failureMessage(err);
      callbacks.logActivity("error", `Feedback send failed — ${message}`);
      state.toolResults.push(formatToolError("send_feedback", "the user's feedback", message));
    }
  }
}

function dropOverLimit(state: TurnState, request: TurnRequest): void {
  if (state.executions < maxToolExecutions) return;
  const queues = [state.searchQueue, state.fetchQueue, state.noteQueue, state.fileQueue];
  const waiting = queues.reduce((n, q) => n + q.length, 0);
  if (waiting === 0) return;
  for (const q of queues) q.length = 0;
  request.callbacks.logActivity("info", `Tool execution limit reached — ${waiting} queued call(s) dropped`);
  state.toolResults.push(toolLimitSection(waiting));
}

/** The conversation of a re-call: the turn's messages, the text so far, the results. */
export function recallConversation(
  messages: readonly ModelMessage[],
  assistantText: string,
  sections: readonly string[],
): ModelMessage[] {
  const conversation: ModelMessage[] = [...messages];
  const sofar = assistantText.trimEnd();
  if (sofar !== "") conversation.push({ role: "assistant", content: sofar });
  conversation.push({ role: "user", content: wrapToolResults(sections, sofar !== "") });
  return conversation;
}

function speechVoice(settings: AppSettings, companionId: string): string {
  const own = settings.companionConfigs?.[companionId]?.voiceId;
  return own ? own : settings.voiceId;
}

async function runRounds(state: TurnState, request: TurnRequest): Promise<void> {
  const { settings, messages, context, supportBlock, companionId, callbacks } = request;
  const services = turnServices();
  await runModelCall(state, request, (handler) =>
    services.streamChatTurn(settings, messages, context, handler, companionId, false, supportBlock),
  );
  for (let round = 1; round <= maxToolRounds && !state.failed && state.inTurnQueuesWaiting(); round++) {
    await runSearches(state, request);
    await runFetches(state, request);
    await runNoteReads(state, request);
    await runFileReads(state, request);
    await runFeedback(state, request);
    dropOverLimit(state, request);

    callbacks.setProgressText("Thinking…");
    const last = round === maxToolRounds;
    const sections = last ? [...state.toolResults, lastRoundInstruction] : [...state.toolResults];
    const conversation = recallConversation(messages, state.assistantText, sections);
    state.untoldErrors = false;
    await runModelCall(state, request, (handler) =>
      services.streamChatTurn(settings, conversation, context, handler, companionId, last, supportBlock),
    );
  }
}

function endTurn(state: TurnState, request: TurnRequest): void {
  const { settings, callbacks, companionId } = request;
  const services = turnServices();
  callbacks.updateMessages(finishStreaming);
  if (!settings.voiceEnabled) return;
  const spoken = stripMarkdownForSpeech(stripToolMarkup(state.assistantText));
  if (spoken === "") return;
  services.trackEvent("feature_used", { feature: "voice_speak" });
  services.speakText(spoken, speechVoice(settings, companionId)).then(
    () => callbacks.setSpeaking(true),
    () => {},
  );
}

let afterTurnTail: Promise<void> = Promise.resolve();

/**
 * Settles when the after-turn work of every turn started so far has finished. The send
 * path awaits it before it empties the proposal list of a new turn, so that the proposals
 * of a finished turn neither end up in nor get emptied by the next one.
 */
export function afterTurnSettled(): Promise<void> {
  return afterTurnTail;
}

/**
 * Runs a prepared turn to its end: the first model call, the tool rounds, the end of the
 * reply, then (after `busy` and the progress line are cleared) the after-turn writes and
 * proposals. Never rejects.
 */
export async function runTurn(request: TurnRequest): Promise<TurnOutcome> {
  const state = new TurnState();
  const { callbacks } = request;
  let release: () => void = () => {};
  const previous = afterTurnTail;
  afterTurnTail = new Promise<void>((resolve) => {
    release = resolve;
  });
  try {
    try {
      await runRounds(state, request);
      endTurn(state, request);
    } catch {
      try {
        callbacks.logActivity("error", "Something went wrong — check settings");
        turnServices().trackEvent("error", { error_class: "send_failed" });
        callbacks.updateMessages(replaceLast(somethingWentWrongText));
      } catch {
        // Nothing more can be shown.
      }
    }
    callbacks.setBusy(false);
    callbacks.setProgressText(null);
    await previous;
    try {
      await runAfterTurn({
        settings: request.settings,
        deferredCalls: state.deferredCalls,
        calendarCalls: state.calendarCalls,
        issueCalls: state.issueCalls,
        callbacks,
      });
    } catch {
      // Every write of the after-turn stage reports its own failure.
    }
  } finally {
    release();
  }
  return {
    assistantText: state.assistantText,
    deferredCalls: state.deferredCalls,
    calendarCalls: state.calendarCalls,
    issueCalls: state.issueCalls,
    toolResults: state.toolResults,
    executions: state.executions,
    modelCalls: state.modelCalls,
  };
}
