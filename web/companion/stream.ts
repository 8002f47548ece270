// The two wire clients behind every model route: the Messages format (the hosted service
// and the Anthropic API) and the Chat Completions format (OpenAI and local servers). Each
// sends one streamed request and reports the reply as StreamEvents: text deltas as they
// arrive, then the reply's complete tool calls, then "done" when the route's end marker
// came, else one error.
import { isSendableImageType, type ImageAttachment } from "./images";
import { readSsePayloads } from "./sse";
import { systemText, type SystemInput } from "./systemPrompt";
import { isServerTool, parseToolInput, type ToolRecord, type ToolSchema } from "./tools";

export type { SystemInput } from "./systemPrompt";
export type { ToolRecord } from "./tools";

/** One message of the conversation as sent to a model. */
export interface ModelMessage {
  role: "user" | "assistant";
  content: string;
  attachment?: ImageAttachment;
}

export interface ToolCall {
  id: string;
  name: string;
  /** The parsed arguments; {} when they were empty. */
  input: unknown;
}

export type ToolEventType =
  | "focus"
  | "search"
  | "fetch_url"
  | "read_file"
  | "read_note"
  | "send_feedback"
  | "apple"
  | "github";

export type StreamEvent =
  | { type: "delta"; text: string }
  | { type: "error"; message: string }
  | { type: ToolEventType; call: ToolCall }
  | { type: "tool_calls"; calls: ToolCall[] }
  | { type: "done" };

export type StreamCallback = (event: StreamEvent) => void;

/** What `providerFor` returns: one streamed model call. */
export type StreamFunction = (
  messages: readonly ModelMessage[],
  system: SystemInput,
  tools: readonly ToolRecord[] | null | undefined,
  onEvent: StreamCallback,
  signal?: AbortSignal,
) => Promise<void>;

/** Error text of a Messages route from the status and the body's error message (if any). */
export type MessagesErrorRule = (status: number, bodyMessage: string | undefined) => string;

export const interruptedReplyText = "The reply was interrupted — please try again.";

/** The error text of a reply the service's filter stopped (a content-filter stop, or a classifier's refusal mid-reply). */
export const filteredReplyText = "The reply was stopped by the service's content filter.";

/**
 * The error text of a request that cannot be made at all: a header value (a key, a token)
 * or the address holds a character no request can carry. The platform's own text is not
 * shown, since it may quote the key.
 */
export const unsendableRequestText =
  "The request couldn't be sent: the key or the address in Settings → AI Source holds a character that can't be sent.";

const maxTokens = 1024;

/** How long a model may send nothing (no answer, no byte of the stream) before the call is ended. */
export const streamStallMs = 120_000;

export const stalledReplyText = "The model sent nothing for two minutes, so the reply was stopped — please try again.";

/**
 * How long a local model may take before the first byte of its reply: without a GPU,
 * reading a whole first turn (system text, context and tool schemas) takes minutes.
 * Between bytes the two-minute rule holds as everywhere.
 */
export const localFirstByteMs = 10 * 60_000;

export const localFirstByteText =
  "The local model sent nothing for 10 minutes after the request, so the reply was stopped — please try again, or choose a smaller model in Settings → AI Source.";

/** The wait for the first byte of a reply and its error text; other routes use the two-minute rule. */
export interface FirstByteAllowance {
  ms: number;
  text: string;
}

/**
 * The text of a reply that ran out of room in the middle of a tool call, which therefore
 * never runs; `limit` is the token cap the request set (none on the Chat Completions route).
 */
export function cutToolCallText(name: string, limit?: number): string {
  const call = name !== "" ? `the ${name} call` : "a tool call";
  const where = limit !== undefined ? `its length limit (${limit.toLocaleString("en-US")} tokens)` : "the model's length limit";
  return `The reply hit ${where} in the middle of ${call}, so that call didn't run — please ask again, for less at once.`;
}

/** The clock and timers the stall watch uses; tests put their own clock here. */
export interface StreamClock {
  now: () => number;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const realClock: StreamClock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};
let clock: StreamClock = realClock;

/** Replaces the stall watch's clock and timers (null: the real ones); for tests. */
export function setStreamClockForTests(next: StreamClock | null): void {
  clock = next ?? realClock;
}

class StallError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "StallError";
  }
}

/**
 * Watches one model call: `signal` aborts when the caller aborts or when nothing arrived
 * in time. The first byte of the body has one allowance (the given one, else
 * `streamStallMs`), counted from the request: the answer's headers do not start it again.
 * After the first byte, the next must come within `streamStallMs` of the last. `touch`
 * restarts the wait (a byte of the body arrived); `stalledText` is the error text of a
 * stall, null while none happened; `done` stops watching.
 */
function stallWatch(outer: AbortSignal | undefined, firstByte: FirstByteAllowance | undefined) {
  const controller = new AbortController();
  let stalledText: string | null = null;
  let handle: unknown = null;
  const onOuterAbort = () => controller.abort(outer?.reason);
  if (outer?.aborted) controller.abort(outer.reason);
  else outer?.addEventListener("abort", onOuterAbort, { once: true });
  const arm = (ms: number, text: string) => {
    if (handle !== null) clock.clearTimeout(handle);
    handle = clock.setTimeout(() => {
      stalledText = text;
      controller.abort(new StallError(text));
    }, ms);
  };
  const allowance = firstByte ?? { ms: streamStallMs, text: stalledReplyText };
  const requested = clock.now();
  let bodyStarted = false;
  arm(allowance.ms, allowance.text);
  return {
    signal: controller.signal,
    /** The answer's headers came: the first byte of the body gets what is left of the allowance. */
    answered: () => {
      if (bodyStarted || stalledText !== null) return;
      arm(Math.max(0, allowance.ms - (clock.now() - requested)), allowance.text);
    },
    touch: () => {
      bodyStarted = true;
      arm(streamStallMs, stalledReplyText);
    },
    stalledText: () => stalledText,
    done: () => {
      if (handle !== null) clock.clearTimeout(handle);
      handle = null;
      outer?.removeEventListener("abort", onOuterAbort);
    },
  };
}

/** A body stream that restarts the stall watch on every chunk. */
function watchedBody(body: ReadableStream<Uint8Array>, touch: () => void): ReadableStream<Uint8Array> {
  return body.pipeThrough(
    new TransformStream<Uint8Array, Uint8Array>({
      transform(chunk, controller) {
        touch();
        controller.enqueue(chunk);
      },
    }),
  );
}

/** How long the check whether a server answers at all may take. */
const reachableCheckMs = 2000;

/**
 * Whether anything answers at the address's own origin: after a request failed without an
 * answer, this tells a server that took the connection and dropped it (it answers this
 * request too) from an address where nothing can be reached. Any answer counts, an error
 * status and a redirect included; a redirect is never followed, so no other host is asked.
 */
async function originAnswers(url: string): Promise<boolean> {
  try {
    const response = await fetch(`${new URL(url).origin}/`, {
      method: "GET",
      redirect: "manual",
      credentials: "omit",
      cache: "no-store",
      signal: AbortSignal.timeout(reachableCheckMs),
    });
    await response.body?.cancel().catch(() => {});
    return true;
  } catch {
    return false;
  }
}

/** Whether the address and every header value can go into a request at all. */
function canBeSent(url: string, headers: Record<string, string>): boolean {
  try {
    return new URL(url).href !== "" && new Headers(headers) !== null;
  } catch {
    return false;
  }
}

/** What one route does with its answer: the error text of a failure status, and its stream. */
interface RouteReading {
  /** The error text of an answer whose status is not a success, from the body's message. */
  failureText: (status: number, bodyMessage: string | undefined) => string;
  /** Handles one payload of the stream; true once the route's end marker came. */
  payload: (payload: string) => boolean;
  /** Whether the route's end marker came. */
  ended: () => boolean;
  /**
   * Sends the reply's calls and its last event; `broken` is the error text of a stream
   * that stopped before its end marker (closed, reset, stalled), null otherwise.
   */
  finish: (broken: string | null) => void;
}

/**
 * Sends one model request and reads its streamed answer. The reply ends with "done" only
 * when the route's end marker came; a stream that stops before it (the connection closed
 * or reset, a read that failed, nothing for too long) still sends the complete calls,
 * then one error: the stall text for a stall, else `interruptedReplyText`. A failure to
 * reach the address at all rejects with `unreachable` (when given); a request that a
 * server took and dropped before answering is an interrupted reply; one that cannot be
 * made at all is `unsendableRequestText`, and a failure status is the route's text for it
 * even when its body breaks off. The caller's abort rejects as it is.
 */
async function streamedCall(
  url: string,
  headers: Record<string, string>,
  body: unknown,
  signal: AbortSignal | undefined,
  unreachable: string | undefined,
  onEvent: StreamCallback,
  route: RouteReading,
  firstByte?: FirstByteAllowance,
): Promise<void> {
  // A request that cannot be made (a header value or the address no request can carry)
  // fails the same way every time: it is said so, and nothing is sent or probed.
  if (!canBeSent(url, headers)) {
    onEvent({ type: "error", message: unsendableRequestText });
    return;
  }
  const watch = stallWatch(signal, firstByte);
  try {
    let response: Response;
    try {
      response = await fetch(url, { method: "POST", headers, body: JSON.stringify(body), signal: watch.signal });
    } catch (error) {
      const stalled = watch.stalledText();
      if (stalled !== null) {
        onEvent({ type: "error", message: stalled });
        return;
      }
      if (signal?.aborted || unreachable === undefined) throw error;
      if (await originAnswers(url)) {
        onEvent({ type: "error", message: interruptedReplyText });
        return;
      }
      throw new Error(unreachable);
    }
    watch.answered();
    if (!response.ok) {
      let message: string | undefined;
      try {
        message = await errorBodyMessage(response);
      } catch (error) {
        if (signal?.aborted) throw error;
        // The status already says the request failed: a body that broke off only loses
        // the service's own message.
        const stalled = watch.stalledText();
        onEvent({ type: "error", message: stalled ?? route.failureText(response.status, undefined) });
        return;
      }
      onEvent({ type: "error", message: route.failureText(response.status, message) });
      return;
    }
    let broken: string | null = null;
    if (response.body) {
      try {
        await readSsePayloads(watchedBody(response.body, watch.touch), route.payload);
      } catch (error) {
        if (signal?.aborted) throw error;
        broken = watch.stalledText() ?? interruptedReplyText;
      }
    }
    watch.done();
    route.finish(route.ended() ? null : (broken ?? interruptedReplyText));
  } finally {
    watch.done();
  }
}

function dataUrlPayload(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma === -1 ? "" : dataUrl.slice(comma + 1);
}

function sendableAttachment(message: ModelMessage): ImageAttachment | undefined {
  const attachment = message.attachment;
  return attachment && isSendableImageType(attachment.mediaType) ? attachment : undefined;
}

/** The `content` of one message in the Messages format. */
export function toMessagesContent(message: ModelMessage): string | Record<string, unknown>[] {
  const attachment = sendableAttachment(message);
  if (!attachment) return message.content;
  const parts: Record<string, unknown>[] = [
    {
      type: "image",
      source: { type: "base64", media_type: attachment.mediaType, data: dataUrlPayload(attachment.dataUrl) },
    },
  ];
  if (message.content !== "") parts.push({ type: "text", text: message.content });
  return parts;
}

/** The `content` of one message in the Chat Completions format. */
export function toChatContent(message: ModelMessage): string | Record<string, unknown>[] {
  const attachment = sendableAttachment(message);
  if (!attachment) return message.content;
  const parts: Record<string, unknown>[] = [{ type: "image_url", image_url: { url: attachment.dataUrl } }];
  if (message.content !== "") parts.push({ type: "text", text: message.content });
  return parts;
}

/** One tool call of a reply while it streams. */
interface Slot {
  /** The provider's index: the content block's (Messages), the tool call's (Chat Completions). */
  index: number;
  id: string;
  name: string;
  args: string;
  /** The block's end came (Messages): the call is whole even when its arguments are empty. */
  closed: boolean;
}

const toolEvents: Record<string, ToolEventType> = {
  set_focus: "focus",
  web_search: "search",
  fetch_url: "fetch_url",
  read_local_file: "read_file",
  read_note: "read_note",
  send_feedback: "send_feedback",
  create_calendar_event: "apple",
  create_reminder: "apple",
  create_github_issue: "github",
};

/** How a reply stopped, as far as its last event goes. */
interface ReplyEnd {
  /** The first error the service reported inside the stream. */
  inStreamError: string | null;
  /** The error text of a stream that stopped before its end marker. */
  broken: string | null;
  /** Set when the reply ran out of room: the request's token cap, or null when it set none. */
  cutLimit: number | null | undefined;
  /**
   * The error text of a reply the model declined and wrote no text for, or that the
   * service's filter stopped.
   */
  stopped: string | null;
}

/**
 * End of a stream: the complete calls in ascending slot order (slots of one index in the
 * order they opened), each named tool as its own event, every other call together in one
 * "tool_calls"; then exactly one "error" when the reply failed, else "done". The error is
 * the first one the service reported inside the stream, else the text of a stream that
 * stopped before its end marker, else the cut call's, else the refusal's or the filter's.
 * A call whose arguments do not parse is left out. When the reply ran out of room, stopped
 * early or failed inside the stream, the last call is incomplete when its arguments do not
 * parse or never came (and, on the Messages route, its block did not end); a cut one is
 * named in the error, one that the stream's stop broke off is left out.
 */
function dispatchEnd(slots: readonly Slot[], chatRoute: boolean, end: ReplyEnd, onEvent: StreamCallback): void {
  const ordered = slots.filter((slot) => !(chatRoute && slot.name === "")).sort((a, b) => a.index - b.index);
  const collected: ToolCall[] = [];
  const lastMayBeCut = end.cutLimit !== undefined || end.broken !== null || end.inStreamError !== null;
  let cutCall: Slot | null = null;
  ordered.forEach((slot, position) => {
    const input = parseToolInput(slot.args);
    const last = position === ordered.length - 1;
    if (last && lastMayBeCut && !slot.closed && (input === undefined || slot.args.trim() === "")) {
      cutCall = slot;
      return;
    }
    if (input === undefined) return;
    const id = chatRoute && slot.id === "" ? crypto.randomUUID() : slot.id;
    const call: ToolCall = { id, name: slot.name, input };
    const type = Object.hasOwn(toolEvents, slot.name) ? toolEvents[slot.name] : undefined;
    if (type) onEvent({ type, call });
    else collected.push(call);
  });
  if (collected.length > 0) onEvent({ type: "tool_calls", calls: collected });
  const cut = cutCall as Slot | null;
  if (end.inStreamError !== null) onEvent({ type: "error", message: end.inStreamError });
  else if (end.broken !== null) onEvent({ type: "error", message: end.broken });
  else if (cut && end.cutLimit !== undefined) onEvent({ type: "error", message: cutToolCallText(cut.name, end.cutLimit ?? undefined) });
  else if (end.stopped !== null) onEvent({ type: "error", message: end.stopped });
  else onEvent({ type: "done" });
}

/** The error text of a reply the model declined to give, with its own explanation when it sent one. */
export function declinedReplyText(explanation: string): string {
  const own = explanation.trim();
  return own !== "" ? `The model declined to answer: ${own}` : "The model declined to answer — try asking in another way.";
}

async function errorBodyMessage(response: Response): Promise<string | undefined> {
  // A transport failure while reading rejects the call; a body that is not JSON has no message.
  const text = await response.text();
  try {
    const body: unknown = JSON.parse(text);
    const message = (body as { error?: { message?: unknown } } | null)?.error?.message;
    return typeof message === "string" && message !== "" ? message : undefined;
  } catch {
    return undefined;
  }
}

/**
 * The reply text of a Chat Completions `content`: a text, or a list of parts of which only
 * the text parts are the reply's (thinking and reasoning parts are the model's own and are
 * not shown, as on the Messages route).
 */
function contentText(content: unknown): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  let text = "";
  for (const part of content) {
    const record = asRecord(part);
    if (record.type === "text" && typeof record.text === "string") text += record.text;
  }
  return text;
}

function asRecord(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
}

function inStreamErrorMessage(error: unknown): string {
  if (typeof error === "string" && error !== "") return error;
  const message = asRecord(error).message;
  return typeof message === "string" && message !== "" ? message : interruptedReplyText;
}

/**
 * One streamed request in the Messages format. `unreachable` is the error text when the
 * address cannot be reached at all. The reply's end marker is `message_stop`.
 */
export async function streamMessagesApi(
  url: string,
  headers: Record<string, string>,
  model: string,
  messages: readonly ModelMessage[],
  system: SystemInput,
  tools: readonly ToolRecord[] | null | undefined,
  onEvent: StreamCallback,
  errorRule?: MessagesErrorRule,
  signal?: AbortSignal,
  unreachable?: string,
): Promise<void> {
  const body: Record<string, unknown> = { model, max_tokens: maxTokens, system, stream: true };
  if (tools && tools.length > 0) {
    body.tools = tools;
    body.tool_choice = { type: "auto" };
  }
  body.messages = messages.map((m) => ({ role: m.role, content: toMessagesContent(m) }));

  const slots: Slot[] = [];
  /** The last slot opened at the index. */
  const slotAt = (index: unknown) => {
    let found: Slot | undefined;
    for (const slot of slots) if (slot.index === index) found = slot;
    return found;
  };
  let lastBlock = -1;
  let stopReason = "";
  let explanation = "";
  let text = "";
  let stopped = false;
  let inStreamError: string | null = null;

  await streamedCall(url, headers, body, signal, unreachable, onEvent, {
    failureText: (status, message) => (errorRule ? errorRule(status, message) : (message ?? `API error ${status}`)),
    payload: (payload) => {
      try {
        const data = asRecord(JSON.parse(payload));
        switch (data.type) {
          case "error":
            // The first error is the one reported, once, when the stream has ended.
            inStreamError ??= inStreamErrorMessage(data.error);
            break;
          case "content_block_start": {
            const block = asRecord(data.content_block);
            if (typeof data.index === "number") lastBlock = data.index;
            const id = typeof block.id === "string" ? block.id : "";
            const open = slotAt(data.index);
            // A block started again at an index, with the same id, is the same call.
            if (block.type === "tool_use" && typeof data.index === "number" && !(open && open.id === id)) {
              slots.push({
                index: data.index,
                id,
                name: typeof block.name === "string" ? block.name : "",
                args: "",
                closed: false,
              });
            }
            break;
          }
          case "content_block_delta": {
            const delta = asRecord(data.delta);
            if (delta.type === "text_delta") {
              if (typeof delta.text === "string" && delta.text !== "") {
                text += delta.text;
                onEvent({ type: "delta", text: delta.text });
              }
            } else if (delta.type === "input_json_delta") {
              const slot = slotAt(data.index);
              if (slot && typeof delta.partial_json === "string") slot.args += delta.partial_json;
            }
            break;
          }
          case "content_block_stop": {
            const slot = slotAt(data.index);
            if (slot) slot.closed = true;
            break;
          }
          case "message_delta": {
            const delta = asRecord(data.delta);
            if (typeof delta.stop_reason === "string") stopReason = delta.stop_reason;
            const own = asRecord(delta.stop_details).explanation;
            if (typeof own === "string") explanation = own;
            break;
          }
          case "message_stop":
            stopped = true;
            break;
          default:
            break;
        }
      } catch {
        // An unreadable line, or a failure while handling it, costs only that line.
      }
      return stopped;
    },
    ended: () => stopped,
    finish: (broken) => {
      // Out of tokens while the last block was a tool call: that call was cut unless its
      // arguments happen to be whole.
      const cut = stopReason === "max_tokens" && slotAt(lastBlock) !== undefined;
      // A refusal stop after text is the service's classifier ending a reply it had begun.
      const stopped = stopReason !== "refusal" ? null : text.trim() === "" ? declinedReplyText(explanation) : filteredReplyText;
      dispatchEnd(slots, false, { inStreamError, broken, cutLimit: cut ? maxTokens : undefined, stopped }, onEvent);
    },
  });
}

/**
 * One streamed request in the Chat Completions format; `label` names the route in error
 * texts. The reply's end marker is a `finish_reason` or the payload "[DONE]".
 */
export async function streamChatCompletions(
  url: string,
  headers: Record<string, string>,
  model: string,
  messages: readonly ModelMessage[],
  system: SystemInput,
  tools: readonly ToolRecord[] | null | undefined,
  onEvent: StreamCallback,
  label: string,
  signal?: AbortSignal,
  unreachable?: string,
  firstByte?: FirstByteAllowance,
): Promise<void> {
  const body: Record<string, unknown> = {
    model,
    stream: true,
    messages: [
      { role: "system", content: systemText(system) },
      ...messages.map((m) => ({ role: m.role, content: toChatContent(m) })),
    ],
  };
  const functions = (tools ?? [])
    .filter((tool): tool is ToolSchema => !isServerTool(tool))
    .map((tool) => ({
      type: "function",
      function: { name: tool.name, description: tool.description, parameters: tool.input_schema },
    }));
  if (functions.length > 0) body.tools = functions;

  const slots: Slot[] = [];
  let finishReason = "";
  let finished = false;
  let text = "";
  let refusal = "";
  let inStreamError: string | null = null;

  /**
   * The slot a piece belongs to: the last one opened at its index (0 when it has none),
   * unless both carry an id and the ids differ, which makes the piece a call of its own
   * (servers that send each call whole, without an index or all at index 0).
   */
  const slotFor = (index: number, id: string): Slot => {
    let slot: Slot | undefined;
    for (const candidate of slots) if (candidate.index === index) slot = candidate;
    if (!slot || (id !== "" && slot.id !== "" && slot.id !== id)) {
      slot = { index, id: "", name: "", args: "", closed: false };
      slots.push(slot);
    }
    return slot;
  };

  await streamedCall(url, headers, body, signal, unreachable, onEvent, {
    failureText: (status, message) => message ?? `${label} ${status}`,
    payload: (payload) => {
      if (payload.trim() === "[DONE]") {
        finished = true;
        return true;
      }
      try {
        const data = asRecord(JSON.parse(payload));
        // Servers report a failure inside the stream as an error object, alone or beside a
        // choice that finishes with "error" (routers); either way the reply failed.
        const failed = data.error !== undefined && data.error !== null;
        if (failed) inStreamError ??= inStreamErrorMessage(data.error);
        if (failed && data.choices === undefined) return false;
        const choices = Array.isArray(data.choices) ? data.choices : [];
        const choice = asRecord(choices[0]);
        if (typeof choice.finish_reason === "string" && choice.finish_reason !== "") {
          finishReason = choice.finish_reason;
          finished = true;
          if (finishReason === "error") inStreamError ??= interruptedReplyText;
        }
        const delta = asRecord(choice.delta);
        if (typeof delta.refusal === "string") refusal += delta.refusal;
        const content = contentText(delta.content);
        if (content !== "") {
          text += content;
          onEvent({ type: "delta", text: content });
        }
        const toolCalls = Array.isArray(delta.tool_calls) ? delta.tool_calls : [];
        for (const entry of toolCalls) {
          const piece = asRecord(entry);
          const id = typeof piece.id === "string" ? piece.id : "";
          const slot = slotFor(typeof piece.index === "number" ? piece.index : 0, id);
          if (id !== "") slot.id = id;
          const fn = asRecord(piece.function);
          if (typeof fn.name === "string" && fn.name !== "") slot.name += fn.name;
          if (typeof fn.arguments === "string" && fn.arguments !== "") slot.args += fn.arguments;
        }
      } catch {
        // An unreadable line, or a failure while handling it, costs only that line.
      }
      return false;
    },
    ended: () => finished,
    finish: (broken) => {
      // Stopped at the length limit: a last tool call whose arguments do not parse was cut;
      // servers that send each call whole end this way with every call complete.
      const refused = refusal.trim() !== "" || finishReason === "refusal";
      const stopped = finishReason === "content_filter" ? filteredReplyText : refused && text.trim() === "" ? declinedReplyText(refusal) : null;
      dispatchEnd(slots, true, { inStreamError, broken, cutLimit: finishReason === "length" ? null : undefined, stopped }, onEvent);
    },
  }, firstByte);
}
