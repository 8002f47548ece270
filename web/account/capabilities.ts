// The platform's capability record as the account and sync code reads it: asked for once
// per run of the page; when the host can't answer, the default record is kept instead.
import { accountServices } from "./services";

export interface Capabilities {
  appleSources: boolean;
  dictation: boolean;
  speech: boolean;
  sync: boolean;
  os: string;
}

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
