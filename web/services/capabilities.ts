// The platform's capability record, held once for the whole page: one request to the host,
// one cache, one set of listeners, so every screen sees the same record at the same time.
// Inside the desktop shell the record is unknown (null) until the host answers; a failed
// call shows the default record to everyone and is asked again by the next load, so a later
// answer replaces the default everywhere at once. Outside the shell the default record with
// the browser override from local storage is used and the host is never asked.
import { useEffect, useSyncExternalStore } from "react";
import { inDesktopShell, invoke, type InvokeArgs } from "../host";

export type OsKind = "macos" | "windows" | "other";

export interface Capabilities {
  appleSources: boolean;
  dictation: boolean;
  speech: boolean;
  sync: boolean;
  os: OsKind;
}

/** The fallback record (a failed call, or a plain browser): everything on, as on the richest platform. */
export const defaultCapabilities: Capabilities = { appleSources: true, dictation: true, speech: true, sync: true, os: "macos" };

/** The local-storage key of the browser override. */
export const capabilitiesOverrideKey = "orbel:capabilities";

const switches = ["appleSources", "dictation", "speech", "sync"] as const;
const osKinds: readonly string[] = ["macos", "windows", "other"];

/** The browser override: the boolean switch values of the stored object; `os` is never taken. */
export function readCapabilitiesOverride(): Partial<Capabilities> {
  let stored: unknown;
  try {
    const text = globalThis.localStorage?.getItem(capabilitiesOverrideKey);
    if (!text) return {};
    stored = JSON.parse(text);
  } catch {
    return {};
  }
  const override: Partial<Capabilities> = {};
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return override;
  for (const key of switches) {
    const value = (stored as Record<string, unknown>)[key];
    if (typeof value === "boolean") override[key] = value;
  }
  return override;
}

/** The host's answer as a full record: each known key of the right type, the default elsewhere. */
function recordFrom(answer: unknown): Capabilities {
  const record: Capabilities = { ...defaultCapabilities };
  if (!answer || typeof answer !== "object") return record;
  const fields = answer as Record<string, unknown>;
  for (const key of switches) {
    if (typeof fields[key] === "boolean") record[key] = fields[key] as boolean;
  }
  // A platform the page has no name for is neither macOS nor Windows.
  if (typeof fields.os === "string") record.os = osKinds.includes(fields.os) ? (fields.os as OsKind) : "other";
  return record;
}

/** The two host calls the record needs. */
export interface CapabilityHost {
  invoke: <T = unknown>(cmd: string, args?: InvokeArgs) => Promise<T>;
  inDesktopShell: () => boolean;
}

const desktopHost: CapabilityHost = { invoke, inDesktopShell: () => inDesktopShell };
let host: CapabilityHost = desktopHost;

/**
 * Where the record is asked for; `null` goes back to the desktop host. The account services
 * set theirs here, so a test that fakes the account's host answers this request too.
 */
export function setCapabilityHost(change: CapabilityHost | null): void {
  host = change ?? desktopHost;
}

let cache: Capabilities | null = null;
/** True once the cache holds an answer for good (the host's, or the browser record). */
let settled = false;
let request: Promise<Capabilities> | null = null;
let fetchForTests: (() => Promise<unknown>) | null = null;
const listeners = new Set<() => void>();

function publish(record: Capabilities): void {
  cache = record;
  for (const listener of [...listeners]) listener();
}

/**
 * The capability record. Concurrent callers share one request; an answer is kept for the
 * life of the page; a failure yields the default record (shown to every screen) and the next
 * call asks again.
 */
export function loadCapabilities(): Promise<Capabilities> {
  if (settled && cache) return Promise.resolve(cache);
  if (!fetchForTests && !host.inDesktopShell()) {
    const record = { ...defaultCapabilities, ...readCapabilitiesOverride() };
    settled = true;
    publish(record);
    return Promise.resolve(record);
  }
  if (!request) {
    const fetch = fetchForTests ?? (() => host.invoke<unknown>("get_capabilities"));
    request = Promise.resolve()
      .then(fetch)
      .then(
        (answer) => {
          settled = true;
          publish(recordFrom(answer));
        },
        () => {
          if (!cache) publish({ ...defaultCapabilities });
        },
      )
      .then(() => {
        request = null;
        return cache as Capabilities;
      });
  }
  return request;
}

/** The record if it is known yet, else null. */
export function cachedCapabilities(): Capabilities | null {
  return cache;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/**
 * The record for a component: null until it is known, so nothing that depends on a
 * capability is drawn before then. Every component sees the same record.
 */
export function useCapabilities(): Capabilities | null {
  const record = useSyncExternalStore(subscribe, cachedCapabilities);
  useEffect(() => {
    if (!settled) void loadCapabilities();
  }, []);
  return record;
}

/** Forgets the cache; a test may pass the host call to use instead of `get_capabilities`. */
export function resetCapabilitiesForTests(fetch?: () => Promise<unknown>): void {
  cache = null;
  settled = false;
  request = null;
  fetchForTests = fetch ?? null;
}
