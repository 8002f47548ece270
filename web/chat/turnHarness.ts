// Test helpers for the chat turn: a fake screen that records what a turn does to it, and
// a scripted model whose replies are lists of stream events.
import { defaultSettings, type AppSettings } from "../settings/settings";
import type { ChatMessage } from "../companion/chatSession";
import type { ModelMessage, StreamEvent, ToolCall } from "../companion/stream";
import type { Proposal } from "../companion/toolResults";
import type { TurnCallbacks } from "./turnCallbacks";
import type { TurnServices } from "./turnServices";

export interface FakeScreen {
  messages: ChatMessage[];
  notes: string[];
  chips: { kind: string; label: string }[];
  logs: { level: string; message: string }[];
  progress: (string | null)[];
  proposals: Proposal[];
  busy: boolean;
  speaking: boolean;
  focus: unknown[];
  notebookWrites: number;
  checkedIn: string[];
  callbacks: TurnCallbacks;
}

export function fakeScreen(): FakeScreen {
  const screen: FakeScreen = {
    messages: [
      { role: "user", text: "hi" },
      { role: "companion", text: "", streaming: true },
    ],
    notes: [],
    chips: [],
    logs: [],
    progress: [],
    proposals: [],
    busy: true,
    speaking: false,
    focus: [],
    notebookWrites: 0,
    checkedIn: [],
    callbacks: undefined as unknown as TurnCallbacks,
  };
  screen.callbacks = {
    updateMessages: (update) => {
      screen.messages = update(screen.messages);
    },
    addChatNote: (text) => {
      screen.notes.push(text);
      screen.messages = [...screen.messages, { role: "companion", text }];
    },
    addChip: (kind, label) => screen.chips.push({ kind, label }),
    logActivity: (level, message) => screen.logs.push({ level, message }),
    setProgressText: (text) => screen.progress.push(text),
    setBusy: (busy) => {
      screen.busy = busy;
    },
    setSpeaking: (speaking) => {
      screen.speaking = speaking;
    },
    onFocusChange: (focus) => screen.focus.push(focus),
    onNotebookWrite: () => {
      screen.notebookWrites += 1;
    },
    setProposals: (update) => {
      screen.proposals = update(screen.proposals);
    },
    onFollowupCheckedIn: (path) => screen.checkedIn.push(path),
  };
  return screen;
}

export interface ModelRequest {
  messages: ModelMessage[];
  context: string;
  suppressTools: boolean;
  supportBlock: string;
  companionId: string | null | undefined;
}

export type Reply = StreamEvent[] | ((request: ModelRequest, index: number) => StreamEvent[]) | Error;

/** A model that answers call n with replies[n] (the last one repeats). */
export function scriptedModel(replies: Reply[]): { requests: ModelRequest[]; stream: TurnServices["streamChatTurn"] } {
  const requests: ModelRequest[] = [];
  const stream: TurnServices["streamChatTurn"] = async (_settings, messages, context, onEvent, companionId, suppressTools, supportBlock) => {
    const request = { messages: [...messages], context, suppressTools, supportBlock, companionId };
    requests.push(request);
    const index = requests.length - 1;
    const reply = replies[Math.min(index, replies.length - 1)];
    if (reply instanceof Error) throw reply;
    const events = typeof reply === "function" ? reply(request, index) : reply;
    for (const event of events) {
      await Promise.resolve();
      onEvent(event);
    }
  };
  return { requests, stream };
}

let nextId = 0;
export function call(name: string, input: Record<string, unknown>, id?: string): ToolCall {
  nextId += 1;
  return { id: id ?? `call-${nextId}`, name, input };
}

export const text = (t: string): StreamEvent => ({ type: "delta", text: t });
export const done: StreamEvent = { type: "done" };

export function testSettings(patch: Partial<AppSettings> = {}): AppSettings {
  return { ...defaultSettings, mode: "local", localEndpoint: "http://127.0.0.1:1", orbelHome: "/n", ...patch };
}
