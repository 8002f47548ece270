// The sync commands and account calls that the sync panel and the device list use, with
// the code formats of their fields. Every native step goes through web/host's invoke;
// command errors (plain strings) are passed through unchanged.
import { invoke } from "../host";
import { serviceEndpoints } from "../companion/endpoints";
import { starterFileContents } from "../notebook/starter";
import type { AppSettings } from "../app/settings";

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
  platform?: string | null;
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

export interface SyncArgs {
  apiBase: string;
  deviceToken: string;
  orbelHome: string;
  deviceName: string;
  starterHashes: string[];
}

export interface AccountDevice {
  id: number;
  name?: string;
  platform?: string | null;
  pubkey?: string | null;
  created_at_ms?: number;
  last_seen_ms?: number;
}

export interface AccountDeviceList {
  thisDeviceId: number | null;
  devices: AccountDevice[];
}

type SyncSettings = Pick<AppSettings, "deviceToken" | "orbelHome" | "deviceName">;

// ---- sync arguments -------------------------------------------------------------------

export function fallbackDeviceName(os: string | undefined): string {
  if (os === "macos") return "This Mac";
  if (os === "windows") return "This PC";
  return "This device";
}

let osKind: Promise<string> | null = null;

function currentOs(): Promise<string> {
  if (!osKind) {
    osKind = invoke<{ os?: unknown }>("get_capabilities").then(
      (record) => (record && typeof record.os === "string" ? record.os : "macos"),
      () => "macos",
    );
  }
  return osKind;
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

/** The hash a starter note has once its "updated:" lines are dropped. */
export function starterFileHash(text: string): Promise<string> {
  const kept = text.split("\n").filter((line) => !line.trimStart().startsWith("updated:"));
  return sha256Hex(kept.join("\n"));
}

let starterHashes: string[] | null = null;

async function computeStarterHashes(): Promise<string[]> {
  if (!starterHashes) starterHashes = await Promise.all(starterFileContents().map(starterFileHash));
  return starterHashes;
}

export async function buildSyncArgs(settings: SyncSettings): Promise<SyncArgs> {
  const os = await currentOs();
  const hashes = await computeStarterHashes();
  const name = typeof settings.deviceName === "string" && settings.deviceName !== "" ? settings.deviceName : fallbackDeviceName(os);
  return {
    apiBase: serviceEndpoints().cloudApiBase,
    deviceToken: settings.deviceToken ?? "",
    orbelHome: settings.orbelHome,
    deviceName: name,
    starterHashes: hashes,
  };
}

// ---- command wrappers -----------------------------------------------------------------

const withArgs = async <T>(cmd: string, settings: SyncSettings, extra: Record<string, unknown> = {}): Promise<T> =>
  invoke<T>(cmd, { args: await buildSyncArgs(settings), ...extra });

export const getSyncStatus = () => invoke<SyncStatus>("sync_status");
export const runSyncNow = (s: SyncSettings) => withArgs<SyncReport>("sync_now", s);
export const enableSync = (s: SyncSettings) => withArgs<string>("sync_enable", s);
export const regenerateRecoveryCode = (s: SyncSettings) => withArgs<string>("sync_regenerate_recovery", s);
export const ackRecoveryCode = () => invoke<null>("sync_ack_recovery");
export const disableSync = () => invoke<null>("sync_disable");
export const getRoster = (s: SyncSettings) => withArgs<RosterSnapshot>("sync_roster", s);
export const recordSelfInRoster = (s: SyncSettings) => withArgs<null>("sync_roster_record_self", s);
export const forgetRosterDevice = (s: SyncSettings, pubkey: string) => withArgs<boolean>("sync_roster_forget", s, { pubkey });
export const beginAddDevice = (s: SyncSettings) => withArgs<string>("sync_add_device_begin", s);
export const pollAddDevice = (s: SyncSettings) => withArgs<EnrollRequestSummary | null>("sync_add_device_poll", s);
export const grantAddDevice = (s: SyncSettings) => withArgs<null>("sync_add_device_grant", s);
export const cancelAddDevice = () => invoke<null>("sync_add_device_cancel");
export const joinWithCode = (s: SyncSettings, code: string) => withArgs<null>("sync_join_with_code", s, { code });
export const restoreWithCode = (s: SyncSettings, code: string) => withArgs<null>("sync_restore_with_code", s, { code });

// ---- code formats ---------------------------------------------------------------------

export function normalizeCode(text: string, n: number): string {
  return text
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, "")
    .slice(0, n);
}

export function groupCode(text: string, n: number, size = 4): string {
  const code = normalizeCode(text, n);
  const groups: string[] = [];
  for (let i = 0; i < code.length; i += size) groups.push(code.slice(i, i + size));
  return groups.join("-");
}

/** The join field's text after a change: a pasted pairing link stays, typing is grouped. */
export function formatJoinInput(text: string): string {
  return text.includes("code=") ? text.trim() : groupCode(text, 16);
}

// ---- cloud account --------------------------------------------------------------------

const accountTimeoutMs = 6000;

async function readJsonOrThrow(response: Response): Promise<Record<string, unknown>> {
  let body: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (parsed && typeof parsed === "object") body = parsed as Record<string, unknown>;
  } catch {
    body = {};
  }
  if (!response.ok) {
    throw new Error(typeof body.error === "string" && body.error !== "" ? body.error : `Request failed (${response.status})`);
  }
  return body;
}

async function accountFetch(path: string, token: string, init: RequestInit = {}, timeoutMs?: number): Promise<Record<string, unknown>> {
  const headers: Record<string, string> = { Authorization: `Bearer ${token}`, ...(init.headers as Record<string, string> | undefined) };
  const signal = timeoutMs === undefined ? undefined : AbortSignal.timeout(timeoutMs);
  const response = await fetch(`${serviceEndpoints().cloudApiBase}${path}`, { ...init, headers, signal });
  return readJsonOrThrow(response);
}

export async function listAccountDevices(token: string): Promise<AccountDeviceList> {
  const body = await accountFetch("/devices", token, {}, accountTimeoutMs);
  return {
    thisDeviceId: typeof body.this_device_id === "number" ? body.this_device_id : null,
    devices: Array.isArray(body.devices) ? (body.devices as AccountDevice[]) : [],
  };
}

export async function renameAccountDevice(token: string, id: number, name: string): Promise<string> {
  const body = await accountFetch(`/devices/${id}`, token, {
    method: "PATCH",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name }),
  });
  return typeof body.device === "string" ? body.device : name;
}

export async function revokeAccountDevice(token: string, id: number): Promise<void> {
  await accountFetch(`/devices/${id}/revoke`, token, { method: "POST" });
}
