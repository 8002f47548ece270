// The two wire clients behind every model route: the Messages format (the hosted service
// and the Anthropic API) and the Chat Completions format (OpenAI and local servers). Each
// sends one streamed request and reports the reply as StreamEvents: text deltas as they
// arrive, then the reply's tool calls, then "done".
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

/** The timers the stall watch uses; tests put their own clock here. */
export interface StreamClock {
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const realClock: StreamClock = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};
let clock: StreamClock = realClock;

/** Replaces the stall watch's timers (null: the real ones); for tests. */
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
 * in time: until the first byte of the body within the first-byte allowance (when given,
 * else `streamStallMs`), after it within `streamStallMs` of the last byte. `touch`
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
  const waitForFirstByte = () => arm(firstByte?.ms ?? streamStallMs, firstByte?.text ?? stalledReplyText);
  waitForFirstByte();
  return {
    signal: controller.signal,
    /** The answer's headers came: the body's first byte may still take the whole allowance. */
    answered: waitForFirstByte,
    touch: () => arm(streamStallMs, stalledReplyText),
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

/**
 * Sends one model request and reads its streamed answer through `read`. A model that sends
 * nothing for `streamStallMs` gets the stall error event; a failure to reach the address at
 * all rejects with `unreachable` (when given); the caller's abort rejects as it is.
 */
async function streamedCall(
  url: string,
  headers: Record<string, string>,
  body: unknown,
  signal: AbortSignal | undefined,
  unreachable: string | undefined,
  onEvent: StreamCallback,
  read: (response: Response, body: ReadableStream<Uint8Array> | null) => Promise<void>,
  firstByte?: FirstByteAllowance,
): Promise<void> {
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
      throw new Error(unreachable);
    }
    watch.answered();
    try {
      // An error answer's body is read as text by `read`; only a stream is watched chunk by chunk.
      await read(response, response.ok && response.body ? watchedBody(response.body, watch.touch) : null);
    } catch (error) {
      const stalled = watch.stalledText();
      if (stalled === null) throw error;
      onEvent({ type: "error", message: stalled });
    }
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

interface Slot {
  id: string;
  name: string;
  args: string;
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

/**
 * End of a stream: the complete calls in ascending slot order, each named tool as its own
 * event, every other call together in one "tool_calls"; then exactly one "error" when the
 * stream failed (the first error the service reported inside the stream, else the cut
 * call's text), else "done". A call whose arguments do not parse is left out. `cutLimit`
 * is set when the reply ran out of room (the request's token cap, or null when it set
 * none): the last call is then the cut one when its arguments do not parse or never came.
 */
function dispatchEnd(
  slots: Map<number, Slot>,
  chatRoute: boolean,
  inStreamError: string | null,
  cutLimit: number | null | undefined,
  onEvent: StreamCallback,
): void {
  const indexes = [...slots.keys()].sort((a, b) => a - b).filter((index) => !(chatRoute && slots.get(index)!.name === ""));
  const collected: ToolCall[] = [];
  let cutCall: Slot | null = null;
  indexes.forEach((index, position) => {
    const slot = slots.get(index)!;
    const input = parseToolInput(slot.args);
    const last = position === indexes.length - 1;
    if (last && cutLimit !== undefined && (input === undefined || slot.args.trim() === "")) {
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
  if (inStreamError !== null) onEvent({ type: "error", message: inStreamError });
  else if (cut) onEvent({ type: "error", message: cutToolCallText(cut.name, cutLimit ?? undefined) });
  else onEvent({ type: "done" });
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
 * address cannot be reached at all.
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

  await streamedCall(url, headers, body, signal, unreachable, onEvent, async (response, stream) => {
    if (!response.ok) {
      const message = await errorBodyMessage(response);
      const text = errorRule ? errorRule(response.status, message) : (message ?? `API error ${response.status}`);
      onEvent({ type: "error", message: text });
      return;
    }

    const slots = new Map<number, Slot>();
    let lastBlock = -1;
    let stopReason = "";
    let inStreamError: string | null = null;
    if (stream) {
      await readSsePayloads(stream, (payload) => {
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
              if (block.type === "tool_use" && typeof data.index === "number") {
                slots.set(data.index, {
                  id: typeof block.id === "string" ? block.id : "",
                  name: typeof block.name === "string" ? block.name : "",
                  args: "",
                });
              }
              break;
            }
            case "content_block_delta": {
              const delta = asRecord(data.delta);
              if (delta.type === "text_delta") {
                if (typeof delta.text === "string" && delta.text !== "") onEvent({ type: "delta", text: delta.text });
              } else if (delta.type === "input_json_delta" && typeof data.index === "number") {
                const slot = slots.get(data.index);
                if (slot && typeof delta.partial_json === "string") slot.args += delta.partial_json;
              }
              break;
            }
            case "message_delta": {
              const reason = asRecord(data.delta).stop_reason;
              if (typeof reason === "string") stopReason = reason;
              break;
            }
            default:
              break;
          }
        } catch {
          // An unreadable line, or a failure while handling it, costs only that line.
        }
      });
    }
    // Out of tokens while the last block was a tool call: that call was cut unless its
    // arguments happen to be whole.
    const cut = stopReason === "max_tokens" && slots.has(lastBlock);
    dispatchEnd(slots, false, inStreamError, cut ? maxTokens : undefined, onEvent);
  });
}

/** One streamed request in the Chat Completions format; `label` names the route in error texts. */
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

  await streamedCall(url, headers, body, signal, unreachable, onEvent, async (response, stream) => {
    if (!response.ok) {
      const message = await errorBodyMessage(response);
      onEvent({ type: "error", message: message ?? `${label} ${response.status}` });
      return;
    }

    const slots = new Map<number, Slot>();
    let finishReason = "";
    let inStreamError: string | null = null;
    if (stream) {
      await readSsePayloads(stream, (payload) => {
        try {
          const data = asRecord(JSON.parse(payload));
          // Some servers report a failure inside the stream as an error object without choices.
          if (data.error !== undefined && data.error !== null && data.choices === undefined) {
            inStreamError ??= inStreamErrorMessage(data.error);
            return;
          }
          const choices = Array.isArray(data.choices) ? data.choices : [];
          const choice = asRecord(choices[0]);
          if (typeof choice.finish_reason === "string") finishReason = choice.finish_reason;
          const delta = asRecord(choice.delta);
          if (typeof delta.content === "string" && delta.content !== "") {
            onEvent({ type: "delta", text: delta.content });
          }
          const toolCalls = Array.isArray(delta.tool_calls) ? delta.tool_calls : [];
          for (const entry of toolCalls) {
            const piece = asRecord(entry);
            const index = typeof piece.index === "number" ? piece.index : 0;
            let slot = slots.get(index);
            if (!slot) {
              slot = { id: "", name: "", args: "" };
              slots.set(index, slot);
            }
            if (typeof piece.id === "string" && piece.id !== "") slot.id = piece.id;
            const fn = asRecord(piece.function);
            if (typeof fn.name === "string" && fn.name !== "") slot.name += fn.name;
            if (typeof fn.arguments === "string" && fn.arguments !== "") slot.args += fn.arguments;
          }
        } catch {
          // An unreadable line, or a failure while handling it, costs only that line.
        }
      });
    }
    // Stopped at the length limit: a last tool call whose arguments do not parse was cut;
    // servers that send each call whole end this way with every call complete.
    dispatchEnd(slots, true, inStreamError, finishReason === "length" ? null : undefined, onEvent);
  }, firstByte);
}
