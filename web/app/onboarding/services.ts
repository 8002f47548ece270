// The services the first-run flow calls, gathered in one module so that tests replace
// them in one place.
import { useEffect, useState } from "react";
import { invoke } from "../hostAdapter";

export { writeNote, pickNotebookFolder } from "../../notebook/files";
export { toDateKey } from "../../notebook/dates";
export { supportStyles, maxSupportStyles, saveSupportTunings, type SupportTuning } from "../../notebook/support";
export { trackEvent } from "../accountAdapter";
export { localServerDefaults, useLocalModels, useLocalToolSupport } from "../../companion/localModels";

export interface Capabilities {
  appleSources: boolean;
  dictation: boolean;
  speech: boolean;
  sync: boolean;
  os: "macos" | "windows" | "other";
}

/** Used until the host has answered (or when it can't). */
export const fallbackCapabilities: Capabilities = {
  appleSources: true,
  dictation: true,
  speech: true,
  sync: true,
  os: "macos",
};

let loadedCapabilities: Capabilities | null = null;
let capabilitiesRequest: Promise<Capabilities | null> | null = null;

function requestCapabilities(): Promise<Capabilities | null> {
  if (!capabilitiesRequest) {
    capabilitiesRequest = Promise.resolve()
      .then(() => invoke<Capabilities>("get_capabilities"))
      .then((record) => {
        if (record && typeof record === "object") loadedCapabilities = record;
        return loadedCapabilities;
      })
      .catch(() => null);
  }
  return capabilitiesRequest;
}

/** The build's capabilities record, asked for once per run; the fallback until it is known. */
export function useCapabilities(): Capabilities {
  const [record, setRecord] = useState<Capabilities>(loadedCapabilities ?? fallbackCapabilities);
  useEffect(() => {
    let mounted = true;
    void requestCapabilities().then((loaded) => {
      if (mounted && loaded) setRecord(loaded);
    });
    return () => {
      mounted = false;
    };
  }, []);
  return record;
}

/** Forgets the loaded record; for tests only. */
export function resetCapabilitiesForTests() {
  loadedCapabilities = null;
  capabilitiesRequest = null;
}
