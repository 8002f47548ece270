// The cloud account service, straight from the page: linking this device with a link
// code, the account behind a device token, the account's devices. Failures are thrown as
// errors whose message is the text to show. The device token is a secret: it only ever
// goes into the Authorization header, never into a log or a message.
import { serviceEndpoints } from "../services/endpoints";
import type { AppSettings } from "../settings/settings";
import { loadCapabilities } from "../services/capabilities";
import { accountServices } from "./services";
import { resolveDeviceName } from "./syncBridge";

/** The account's link page, where a signed-in user gets a link code. */
export const accountLinkPageUrl = "https://orbelin.app/link";

/** The link page's address as the panel shows it: host and path, no scheme. */
export const accountLinkPageLabel = accountLinkPageUrl.replace(/^[a-z]+:\/\//i, "");

/** The platform this build names in account claims. */
export const devicePlatform = "linux";

const accountTimeoutMs = 6_000;
const pairingFailed = "Pairing failed — try a fresh code.";

export interface DeviceClaim {
  token: string;
  deviceName: string;
}

export interface AccountInfo {
  email: string | null;
}

export interface AccountDevice {
  id: number;
  name: string;
  platform: string;
  pubkey?: string;
  created_at_ms: number;
  last_seen_ms: number;
}

export interface AccountDeviceList {
  thisDeviceId: number | null;
  devices: AccountDevice[];
}

export const cloudUnavailableText = "Orbelin Cloud isn't available in this build, so this device can't be linked.";

/**
 * One request to the cloud service. A build without its address fails at once; a request
 * that cannot reach the service fails with a sentence naming it (an abort or time-out stays
 * as it is).
 */
async function cloudFetch(path: string, init: RequestInit): Promise<Response> {
  const base = serviceEndpoints().cloudApiBase;
  if (base === "") throw new Error(cloudUnavailableText);
  try {
    return await fetch(`${base}${path}`, init);
  } catch (failure) {
    if (failure instanceof DOMException && (failure.name === "AbortError" || failure.name === "TimeoutError")) {
      throw new Error(`Orbelin Cloud at ${base} didn't answer in time — check your connection and try again.`);
    }
    throw new Error(`Couldn't reach Orbelin Cloud at ${base} — check your connection and try again.`);
  }
}

function bearer(token: string): Record<string, string> {
  return { Authorization: `Bearer ${token}` };
}

function timeoutSignal(ms: number): AbortSignal {
  return AbortSignal.timeout(ms);
}

type Body = Record<string, unknown>;

/** The answer's body as JSON; an empty or unreadable body counts as an empty object. */
async function readBody(response: Response): Promise<Body> {
  try {
    const value: unknown = JSON.parse(await response.text());
    return value && typeof value === "object" ? (value as Body) : {};
  } catch {
    return {};
  }
}

function errorText(body: Body): string | undefined {
  return typeof body.error === "string" && body.error !== "" ? body.error : undefined;
}

/** The body of a 2xx answer; otherwise fails with its `error` text or "Request failed (status)". */
export async function readJsonOrThrow(response: Response): Promise<Body> {
  const body = await readBody(response);
  if (!response.ok) throw new Error(errorText(body) ?? `Request failed (${response.status})`);
  return body;
}

/** Links this device to the account that issued the code. */
export async function claimDevice(code: string, name: string, platform: string): Promise<DeviceClaim> {
  const response = await cloudFetch("/devices/claim", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code: code.trim().toUpperCase(), name, platform }),
  });
  const body = await readBody(response);
  if (!response.ok) throw new Error(errorText(body) ?? pairingFailed);
  const device = body.device;
  return {
    token: typeof body.device_token === "string" ? body.device_token : "",
    deviceName: typeof device === "string" && device !== "" ? device : name,
  };
}

async function checkAccount(token: string): Promise<{ status: number; account: AccountInfo | null }> {
  const response = await cloudFetch("/me", { headers: bearer(token), signal: timeoutSignal(accountTimeoutMs) });
  if (response.status === 401 || response.status === 404) return { status: response.status, account: null };
  if (!response.ok) throw new Error("Account check failed");
  const body = (await response.json()) as { user?: { email?: unknown } } | null;
  const email = body?.user?.email;
  return { status: response.status, account: { email: typeof email === "string" ? email : null } };
}

/** The account behind a device token; null when the service doesn't know the token. */
export async function fetchAccount(token: string): Promise<AccountInfo | null> {
  return (await checkAccount(token)).account;
}

export async function listAccountDevices(token: string): Promise<AccountDeviceList> {
  const response = await cloudFetch("/devices", { headers: bearer(token), signal: timeoutSignal(accountTimeoutMs) });
  const body = await readJsonOrThrow(response);
  return {
    thisDeviceId: typeof body.this_device_id === "number" ? body.this_device_id : null,
    devices: Array.isArray(body.devices) ? (body.devices as AccountDevice[]) : [],
  };
}

/** Renames a device of the account; gives the name the service kept. */
export async function renameAccountDevice(token: string, id: number, name: string): Promise<string> {
  const response = await cloudFetch(`/devices/${encodeURIComponent(String(id))}`, {
    method: "PATCH",
    headers: { ...bearer(token), "Content-Type": "application/json" },
    body: JSON.stringify({ name }),
  });
  const body = await readJsonOrThrow(response);
  return typeof body.device === "string" ? body.device : name;
}

export async function revokeAccountDevice(token: string, id: number): Promise<void> {
  const response = await cloudFetch(`/devices/${encodeURIComponent(String(id))}/revoke`, {
    method: "POST",
    headers: bearer(token),
  });
  await readJsonOrThrow(response);
}

/** The link-code field: upper-cased, A-Z and 0-9 only, at most 6, "-" after the third. */
export function formatLinkCode(text: string): string {
  const code = text.toUpperCase().replace(/[^A-Z0-9]/g, "").slice(0, 6);
  return code.length > 3 ? `${code.slice(0, 3)}-${code.slice(3)}` : code;
}

/** True when the settings hold both a device token and an account e-mail. */
export function isLinked(settings: AppSettings): boolean {
  return (settings.deviceToken ?? "") !== "" && (settings.accountEmail ?? "") !== "";
}

/**
 * Links this device with a link code: claims it, checks the account, then stores the
 * token, e-mail and name. Gives the settings with the patch applied. Nothing is stored
 * when any step fails; the error's message is the text to show.
 */
export async function linkAccount(settings: AppSettings, code: string): Promise<AppSettings> {
  if (code.trim() === "") throw new Error(`Enter the code from ${accountLinkPageLabel}`);
  let patch: Pick<AppSettings, "deviceToken" | "accountEmail" | "deviceName">;
  try {
    const { os } = await loadCapabilities();
    const name = await resolveDeviceName(os);
    const claim = await claimDevice(code, name, devicePlatform);
    // A claim that gave no token, or whose new token the service refuses, links nothing.
    if (claim.token === "") throw new Error(pairingFailed);
    const { status, account } = await checkAccount(claim.token);
    if (status === 401) throw new Error("Account check failed");
    patch = {
      deviceToken: claim.token,
      accountEmail: account?.email ? account.email : "linked",
      deviceName: claim.deviceName,
    };
  } catch (failure) {
    const message = failure instanceof Error ? failure.message : "";
    throw new Error(message !== "" ? message : pairingFailed);
  }
  accountServices().updateSettings(patch);
  return { ...settings, ...patch };
}

/** Unlinks this device locally (no request): empties the token and the e-mail. */
export function unlinkAccount(settings: AppSettings): AppSettings {
  const patch = { deviceToken: "", accountEmail: "" };
  accountServices().updateSettings(patch);
  return { ...settings, ...patch };
}
