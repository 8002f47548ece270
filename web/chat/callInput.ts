// Reading a tool call's input and turning a failure into its display text.
import type { ToolCall } from "../companion/stream";

/** The display text of a failure: an error's message, else its text form. */
export function failureMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

/** A field of a call's input, or undefined when the input is not an object. */
export function inputValue(call: ToolCall, key: string): unknown {
  const input = call.input;
  return input !== null && typeof input === "object" ? (input as Record<string, unknown>)[key] : undefined;
}

/** A text field of a call's input ("" when it is absent; other values as text). */
export function inputText(call: ToolCall, key: string): string {
  const value = inputValue(call, key);
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}
