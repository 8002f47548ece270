// The platform's capability record: asked for once per run of the page; when the host
// can't answer, the default record is kept instead. The account and sync code reads it with
// `loadCapabilities`; screens read it with a hook made by `capabilitiesHook`.
import { useEffect, useState } from "react";
import { accountServices } from "./services";

export type OsKind = "macos" | "windows" | "other";

export interface Capabilities {
  appleSources: boolean;
  dictation: boolean;
  speech: boolean;
  sync: boolean;
  os: OsKind;
}

/** Used until the host has answered (or when it can't): everything on, as on the richest platform. */
export const defaultCapabilities: Capabilities = { appleSources: true, dictation: true, speech: true, sync: true, os: "macos" };

let cached: Promise<Capabilities> | null = null;

/** The capability record, fetched once and cached; the default record when the call fails. */
export function loadCapabilities(): Promise<Capabilities> {
  if (!cached) {
    cached = accountServices()
      .invoke<Partial<Capabilities> | null>("get_capabilities")
      .then(
        (record) => ({ ...defaultCapabilities, ...(record && typeof record === "object" ? record : {}) }),
        () => ({ ...defaultCapabilities }),
      );
  }
  return cached;
}

/** Forgets the cached record; for tests only. */
export function resetCapabilitiesForTests(): void {
  cached = null;
}

export interface CapabilitiesHook {
  /** The record, asked for once per run; `defaultCapabilities` itself until (or unless) it is known. */
  useCapabilities: () => Capabilities;
  /** Forgets the loaded record; for tests only. */
  resetCapabilitiesForTests: () => void;
}

/**
 * A capabilities hook over `fetch`, with its own once-per-run cache. `accept` turns the
 * answer into the record to use, or null to keep the default; a failed fetch keeps it too.
 */
export function capabilitiesHook(
  fetch: () => Promise<unknown>,
  accept: (answer: unknown) => Capabilities | null,
): CapabilitiesHook {
  let loaded: Capabilities | null = null;
  let request: Promise<Capabilities | null> | null = null;

  function requestCapabilities(): Promise<Capabilities | null> {
    if (!request) {
      request = Promise.resolve()
        .then(fetch)
        .then((answer) => {
          const record = accept(answer);
          if (record) loaded = record;
          return loaded;
        })
        .catch(() => null);
    }
    return request;
  }

  function useCapabilities(): Capabilities {
    const [record, setRecord] = useState<Capabilities>(loaded ?? defaultCapabilities);
    useEffect(() => {
      if (loaded) return;
      let live = true;
      void requestCapabilities().then((answer) => {
        if (live && answer) setRecord(answer);
      });
      return () => {
        live = false;
      };
    }, []);
    return record;
  }

  return {
    useCapabilities,
    resetCapabilitiesForTests: () => {
      loaded = null;
      request = null;
    },
  };
}
