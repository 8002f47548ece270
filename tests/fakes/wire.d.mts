export interface MessagesSpec {
  model?: string;
  blocks?: ({ text: string[] } | { tool: { id?: string; name: string; json?: string[] } })[];
  error?: { type?: string; message?: string } | true;
  stopReason?: string;
}

export interface ChatSpec {
  model?: string;
  text?: string[];
  toolCalls?: { index?: number; id?: string; name: string | string[]; arguments?: string[]; omitIndex?: boolean }[];
  error?: { message?: string; type?: string };
  finishReason?: string;
}

export function messagesPayloads(spec?: MessagesSpec): Record<string, unknown>[];
export function chatPayloads(spec?: ChatSpec): Record<string, unknown>[];
export function sseText(payloads: unknown[], options?: { eventNames?: boolean; done?: boolean; crlf?: boolean }): string;
