// The one road from the page to the native host: the script-message handler "orbelin" (and,
// for the page's kept files only, "orbelinKept"). A call posts {cmd, args} and resolves with
// the answer's value or rejects with its error (a plain string of one sentence). Events from
// the host arrive through window.__orbelinEvent({event, payload}) and fan out to the
// listeners registered here.
import { fromBase64 } from "./base64";

export type InvokeArgs = Record<string, unknown>;

type BridgeAnswer = { ok: true; value: unknown } | { ok: false; error: unknown };

interface OrbelinHandler {
  postMessage(message: { cmd: string; args?: InvokeArgs }): Promise<BridgeAnswer> | unknown;
}

/** The host's handler of the page's kept files: a file's name in, its bytes in base64 (or null) out. */
interface KeptFileHandler {
  postMessage(name: string): Promise<unknown> | unknown;
}

interface EventMessage {
  event: string;
  payload: unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { orbelin?: OrbelinHandler; orbelinKept?: KeptFileHandler } };
    __orbelinEvent?: (message: EventMessage) => void;
  }
}

function bridgeHandler(): OrbelinHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.orbelin;
}

/** True exactly when the page runs inside the desktop shell (the bridge exists). */
export const inDesktopShell: boolean = bridgeHandler() !== undefined;

export const notInDesktopShell = "The desktop host is not available here.";

/** Calls a host command; resolves with its JSON result, rejects with its error text. */
export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  const handler = bridgeHandler();
  if (!handler) throw notInDesktopShell;
  const message = args === undefined ? { cmd } : { cmd, args };
  // The host answers with the JSON text of the answer, so that a record's keys keep the
  // order the host wrote them in.
  const raw = await handler.postMessage(message);
  let answer: BridgeAnswer | undefined;
  try {
    answer = (typeof raw === "string" ? JSON.parse(raw) : raw) as BridgeAnswer | undefined;
  } catch {
    answer = undefined;
  }
  if (!answer || typeof answer !== "object") throw "The desktop host gave no answer.";
  if (answer.ok) return answer.value as T;
  throw answer.error;
}

/**
 * The bytes of one of the page's own kept files in the application-data folder (the
 * notebook's kept snapshot), or null when it is missing, not one of those names, or the
 * host cannot give it. The host hands the whole file over in one message.
 */
export async function readKeptFile(name: string): Promise<Uint8Array<ArrayBuffer> | null> {
  const handler = typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.orbelinKept;
  if (!handler) return null;
  try {
    const text = await handler.postMessage(name);
    return typeof text === "string" ? fromBase64(text) : null;
  } catch {
    return null;
  }
}

export interface HostEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => void;

const listeners = new Map<string, Set<EventCallback<unknown>>>();

function deliver(message: EventMessage): void {
  if (!message || typeof message.event !== "string") return;
  const set = listeners.get(message.event);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb({ event: message.event, payload: message.payload });
    } catch (e) {
      console.error(`listener of ${message.event} failed`, e);
    }
  }
}

if (typeof window !== "undefined") window.__orbelinEvent = deliver;

/** Listens for a host event; resolves with the function that stops listening. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const cb = handler as EventCallback<unknown>;
  set.add(cb);
  return () => unlisten(event, cb);
}

/** Like listen, but the handler runs for the first event only. */
export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const stop = await listen<T>(event, (e) => {
    stop();
    handler(e);
  });
  return stop;
}

export function unlisten(event: string, handler: EventCallback<unknown>): void {
  const set = listeners.get(event);
  if (!set) return;
  set.delete(handler);
  if (set.size === 0) listeners.delete(event);
}

/** Sends an event to every listener (through the host, so it arrives like any other). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}
