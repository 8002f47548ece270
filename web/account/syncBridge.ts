// The page's one road to the sync engine: a wrapper for each native sync command, the
// `args` record they take, the starter-note hashes, the sync-change listeners, and the
// small helpers (device-name fallbacks, typed-code formats) that the account and sync
// screens share. Wrappers hand the command's result or error text through unchanged.
import { serviceEndpoints } from "../services/endpoints";
import type { AppSettings } from "../settings/settings";
import { loadCapabilities } from "../services/capabilities";
import { textDigest } from "../notebook/noteExpect";
import { accountServices } from "./services";

// --- records -----------------------------------------------------------------

/** Arguments of the sync commands. Holds the device token: never log it. */
export interface SyncArgs {
  apiBase: string;
  deviceToken: string;
  orbelHome: string;
  deviceName: string;
  starterHashes: string[];
}

export interface SyncStatus {
  enabled: boolean;
  firstSyncDone: boolean;
  recoveryAcked: boolean;
  lastSyncMs: number;
  trackedFiles: number;
}

export interface SyncReport {
  pushed: number;
  pulled: number;
  deleted: number;
  conflicts: number;
  errors: string[];
}

export interface RosterEntry {
  name: string;
  pubkey: string;
  enrolled_at_ms: number;
  platform: string | null;
}

export interface RosterSnapshot {
  known: boolean;
  selfPubkey: string | null;
  entries: RosterEntry[];
}

export interface EnrollRequestSummary {
  name: string;
  codeTail: string;
}

export const emptyRoster: RosterSnapshot = { known: false, selfPubkey: null, entries: [] };

// --- device names and codes ---------------------------------------------------

/** The name a device goes by when nothing better is known. */
export function fallbackDeviceName(os: string): string {
  if (os === "macos") return "This Mac";
  if (os === "windows") return "This PC";
  return "This device";
}

/** The name this device offers when it is linked; never fails. */
export async function resolveDeviceName(os: string): Promise<string> {
  const services = accountServices();
  if (!services.inDesktopShell()) return fallbackDeviceName(os);
  try {
    const name = await services.invoke<unknown>("default_device_name");
    const trimmed = typeof name === "string" ? name.trim() : "";
    return trimmed !== "" ? trimmed : fallbackDeviceName(os);
  } catch {
    return fallbackDeviceName(os);
  }
}

/** Upper-cased, only A-Z and 0-9 kept, cut to `length` characters. */
export function normalizeCode(text: string, length: number): string {
  return text.toUpperCase().replace(/[^A-Z0-9]/g, "").slice(0, length);
}

/** The normalized code in dash-joined groups (the last one may be shorter). */
export function groupCode(text: string, length: number, groupSize = 4): string {
  const code = normalizeCode(text, length);
  const groups: string[] = [];
  for (let i = 0; i < code.length; i += groupSize) groups.push(code.slice(i, i + groupSize));
  return groups.join("-");
}

/** The join field's text: a pasted pairing link stays as pasted; else four groups of four. */
export function formatJoinInput(text: string): string {
  if (text.includes("code=")) return text.trim();
  return groupCode(text, 16);
}

// --- starter hashes -----------------------------------------------------------

/** SHA-256 of the text's UTF-8 bytes, as 64 lower-case hex characters. */
export const sha256Hex: (text: string) => Promise<string> = textDigest;

/** The hash of a starter text with every "updated:" line left out (same rule as the native side). */
export function starterFileHash(text: string): Promise<string> {
  const kept = text.split("\n").filter((line) => !line.trimStart().startsWith("updated:"));
  return sha256Hex(kept.join("\n"));
}

export async function computeStarterHashes(): Promise<string[]> {
  // The starter texts are loaded for this and for laying out the notebook, not with the page.
  const { starterFileContents } = await import("../notebook/starter");
  return Promise.all(starterFileContents().map((text) => starterFileHash(text)));
}

let starterHashes: string[] | null = null;

/** The `args` record of the sync commands, from the settings handed in. */
export async function buildSyncArgs(settings: AppSettings): Promise<SyncArgs> {
  const capabilities = await loadCapabilities();
  if (!starterHashes) starterHashes = await computeStarterHashes();
  const name = settings.deviceName;
  return {
    apiBase: serviceEndpoints().cloudApiBase,
    deviceToken: settings.deviceToken ?? "",
    orbelHome: settings.orbelHome,
    deviceName: typeof name === "string" && name !== "" ? name : fallbackDeviceName(capabilities.os),
    starterHashes,
  };
}

/** Forgets the computed starter hashes; for tests only. */
export function resetStarterHashesForTests(): void {
  starterHashes = null;
}

// --- sync-change listeners ----------------------------------------------------

const listeners = new Set<() => void>();

/** Adds a listener told when a sync run pulled or deleted files; gives its remover. */
export function onSyncChanges(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Tells every listener, in order, when the run pulled or deleted anything. */
export function notifySyncChanges(report: SyncReport): void {
  if (!(report.pulled > 0 || report.deleted > 0)) return;
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch {
      // A listener's failure stays with it.
    }
  }
}

// --- wrappers -----------------------------------------------------------------

function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return accountServices().invoke<T>(cmd, args);
}

async function callWithArgs<T>(cmd: string, settings: AppSettings, extra: Record<string, unknown> = {}): Promise<T> {
  const args = await buildSyncArgs(settings);
  return call<T>(cmd, { args, ...extra });
}

export const getSyncStatus = (): Promise<SyncStatus> => call<SyncStatus>("sync_status");

/** Runs one sync; tells the sync-change listeners before it gives the report. */
export async function runSyncNow(settings: AppSettings): Promise<SyncReport> {
  const report = await callWithArgs<SyncReport>("sync_now", settings);
  notifySyncChanges(report);
  return report;
}

/** Turns sync on; gives the recovery code, shown once. */
export const enableSync = (settings: AppSettings): Promise<string> => callWithArgs<string>("sync_enable", settings);
export const regenerateRecoveryCode = (settings: AppSettings): Promise<string> =>
  callWithArgs<string>("sync_regenerate_recovery", settings);
export const ackRecoveryCode = (): Promise<null> => call<null>("sync_ack_recovery");
export const disableSync = (): Promise<null> => call<null>("sync_disable");

/** Gives the pairing code, four groups of four joined by "-". */
export const beginAddDevice = (settings: AppSettings): Promise<string> => callWithArgs<string>("sync_add_device_begin", settings);
export const pollAddDevice = (settings: AppSettings): Promise<EnrollRequestSummary | null> =>
  callWithArgs<EnrollRequestSummary | null>("sync_add_device_poll", settings);
export const grantAddDevice = (settings: AppSettings): Promise<null> => callWithArgs<null>("sync_add_device_grant", settings);
export const cancelAddDevice = (): Promise<null> => call<null>("sync_add_device_cancel");
export const joinWithCode = (settings: AppSettings, code: string): Promise<null> =>
  callWithArgs<null>("sync_join_with_code", settings, { code });
export const restoreWithCode = (settings: AppSettings, code: string): Promise<null> =>
  callWithArgs<null>("sync_restore_with_code", settings, { code });

// --- roster (outside the desktop shell: a local-storage copy for page work) -----

const rosterKey = "orbel:roster";

function readStoredRoster(): RosterSnapshot {
  let text: string | null;
  try {
    text = window.localStorage.getItem(rosterKey);
  } catch {
    return { ...emptyRoster, entries: [] };
  }
  if (text === null) return { ...emptyRoster, entries: [] };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ...emptyRoster, entries: [] };
  }
  const record = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  return {
    known: record.known === true,
    selfPubkey: typeof record.selfPubkey === "string" ? record.selfPubkey : null,
    entries: Array.isArray(record.entries) ? (record.entries as RosterEntry[]) : [],
  };
}

function writeStoredRoster(roster: RosterSnapshot): void {
  try {
    window.localStorage.setItem(rosterKey, JSON.stringify(roster));
  } catch {
    // No storage: nothing is kept.
  }
}

export async function getRoster(settings: AppSettings): Promise<RosterSnapshot> {
  if (!accountServices().inDesktopShell()) return readStoredRoster();
  return callWithArgs<RosterSnapshot>("sync_roster", settings);
}

/** Writes this device's current name into the roster. */
export async function recordSelfInRoster(settings: AppSettings): Promise<null> {
  if (!accountServices().inDesktopShell()) {
    const roster = readStoredRoster();
    const name = settings.deviceName ?? "";
    const entries = roster.entries.map((entry) =>
      entry && entry.pubkey === roster.selfPubkey ? { ...entry, name } : entry,
    );
    writeStoredRoster({ ...roster, entries });
    return null;
  }
  return callWithArgs<null>("sync_roster_record_self", settings);
}

/** Removes a device (by its Base64 public key) from the roster; true when one was removed. */
export async function forgetRosterDevice(settings: AppSettings, pubkey: string): Promise<boolean> {
  if (!accountServices().inDesktopShell()) {
    const roster = readStoredRoster();
    const entries = roster.entries.filter((entry) => !entry || entry.pubkey !== pubkey);
    writeStoredRoster({ ...roster, entries });
    return entries.length !== roster.entries.length;
  }
  return callWithArgs<boolean>("sync_roster_forget", settings, { pubkey });
}
