// Wire-format builders for the fake services: the Anthropic Messages event stream and the
// OpenAI Chat Completions chunk stream, as lists of SSE payloads, and the SSE body text.

/**
 * Anthropic Messages stream payloads.
 * spec: { model?, blocks: [{ text: string[] } | { tool: { id, name, json?: string[] } }],
 *         error?: { type?, message? } | true, stopReason? }
 * Each payload is an object with its `type`; `sseText` writes them with "event:" lines.
 */
export function messagesPayloads(spec = {}) {
  const model = spec.model ?? "claude-haiku-4-5";
  const out = [
    {
      type: "message_start",
      message: {
        id: "msg_fake_01",
        type: "message",
        role: "assistant",
        model,
        content: [],
        stop_reason: null,
        stop_sequence: null,
        usage: { input_tokens: 12, output_tokens: 1 },
      },
    },
    { type: "ping" },
  ];
  const blocks = spec.blocks ?? [];
  let hasTool = false;
  blocks.forEach((block, index) => {
    if (block.tool) {
      hasTool = true;
      const tool = block.tool;
      out.push({
        type: "content_block_start",
        index,
        content_block: { type: "tool_use", id: tool.id ?? `toolu_fake_${index}`, name: tool.name, input: {} },
      });
      for (const part of tool.json ?? []) {
        out.push({ type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: part } });
      }
    } else {
      out.push({ type: "content_block_start", index, content_block: { type: "text", text: "" } });
      for (const part of block.text ?? []) {
        out.push({ type: "content_block_delta", index, delta: { type: "text_delta", text: part } });
      }
    }
    out.push({ type: "content_block_stop", index });
  });
  if (spec.error) {
    const error = spec.error === true ? { type: "overloaded_error" } : spec.error;
    out.push({ type: "error", error: { type: error.type ?? "overloaded_error", ...error } });
    return out;
  }
  out.push({
    type: "message_delta",
    delta: { stop_reason: spec.stopReason ?? (hasTool ? "tool_use" : "end_turn"), stop_sequence: null },
    usage: { output_tokens: 20 },
  });
  out.push({ type: "message_stop" });
  return out;
}

/**
 * OpenAI Chat Completions stream payloads.
 * spec: { model?, text?: string[], toolCalls?: [{ index?, id?, name: string | string[],
 *         arguments?: string[], omitIndex? }], error?: { message?, type? }, finishReason? }
 */
export function chatPayloads(spec = {}) {
  const model = spec.model ?? "gpt-4o-mini";
  const chunk = (delta, finish = null) => ({
    id: "chatcmpl-fake",
    object: "chat.completion.chunk",
    created: 1760000000,
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  });
  if (spec.error) {
    return [{ error: { message: spec.error.message, type: spec.error.type ?? "server_error" } }];
  }
  const out = [chunk({ role: "assistant", content: "" })];
  for (const part of spec.text ?? []) out.push(chunk({ content: part }));
  const calls = spec.toolCalls ?? [];
  calls.forEach((call, i) => {
    const index = call.index ?? i;
    const names = Array.isArray(call.name) ? call.name : [call.name ?? ""];
    names.forEach((name, n) => {
      const entry = call.omitIndex ? {} : { index };
      if (n === 0 && call.id !== undefined) entry.id = call.id;
      if (n === 0) entry.type = "function";
      entry.function = n === 0 ? { name, arguments: "" } : { name };
      out.push(chunk({ tool_calls: [entry] }));
    });
    for (const part of call.arguments ?? []) {
      const entry = call.omitIndex ? {} : { index };
      entry.function = { arguments: part };
      out.push(chunk({ tool_calls: [entry] }));
    }
  });
  out.push(chunk({}, spec.finishReason ?? (calls.length > 0 ? "tool_calls" : "stop")));
  return out;
}

/**
 * SSE body text of a list of payloads (objects are JSON-encoded, texts sent as they are).
 * options: { eventNames?: boolean (an "event: <type>" line before each data line),
 *            done?: boolean (a final "data: [DONE]"), crlf?: boolean }
 */
export function sseText(payloads, options = {}) {
  const eol = options.crlf ? "\r\n" : "\n";
  let text = "";
  for (const payload of payloads) {
    const data = typeof payload === "string" ? payload : JSON.stringify(payload);
    if (options.eventNames && typeof payload === "object" && payload && typeof payload.type === "string") {
      text += `event: ${payload.type}${eol}`;
    }
    text += `data: ${data}${eol}${eol}`;
  }
  if (options.done) text += `data: [DONE]${eol}${eol}`;
  return text;
}
