// Anonymous usage events (launches, daily heartbeats, onboarding steps, the chosen AI
// source, chat turns by model class, feature use, error classes) in one fixed vocabulary.
// Sending is gated by `telemetryAllowed`, which answers false in this build (no project
// key is configured), so every call returns at once and nothing leaves the program.
import { version as packageVersion } from "../../package.json";
import { toDateKey } from "../notebook/dates";
import { accountServices } from "./services";

export { modelClassFor } from "./modelClass";

/** The capture endpoint (path "/i/v0/e/" on the ingestion host). */
export const telemetryCaptureUrl = "https://telemetry.orbelin.app/i/v0/e/";

/** The project key sent as `api_key`; empty in this build. */
export const telemetryProjectKey = "";

export const telemetryEventProps: Readonly<Record<string, readonly string[]>> = {
  app_open: ["kind"],
  onboarding_step: ["step"],
  mode_selected: ["mode", "source"],
  chat_turn: ["model_class"],
  feature_used: ["feature"],
  error: ["error_class"],
};

export interface TelemetryEvent {
  api_key: string;
  event: string;
  distinct_id: string;
  properties: Record<string, unknown>;
  timestamp: string;
}

const heartbeatDayKey = "orbel:telemetry-heartbeat-day";
const errorBudget = 5;

// Test seam: the gate and the capture address.
let gateOverride: (() => boolean) | null = null;
let captureUrlOverride: string | null = null;
let errorsCounted = 0;

/** Opens or closes the gate and points the capture at a fake; `null` restores. For tests only. */
export function setTelemetryForTests(change: { allowed?: (() => boolean) | null; captureUrl?: string | null; resetErrors?: boolean }): void {
  if (change.allowed !== undefined) gateOverride = change.allowed;
  if (change.captureUrl !== undefined) captureUrlOverride = change.captureUrl;
  if (change.resetErrors) errorsCounted = 0;
}

/**
 * The gate. Sending needs a configured project key and the user's consent
 * (`telemetryEnabled`); the key is empty in this build, so it answers false.
 */
export function telemetryAllowed(): boolean {
  if (gateOverride) return gateOverride();
  if (telemetryProjectKey === "") return false;
  try {
    return accountServices().getSettings().telemetryEnabled === true;
  } catch {
    return false;
  }
}

function appVersion(): string {
  return typeof packageVersion === "string" && packageVersion !== "" ? packageVersion : "dev";
}

function osVersion(): string {
  if (typeof navigator === "undefined") return "unknown";
  const match = /Mac OS X ([0-9_.]+)/.exec(navigator.userAgent ?? "");
  return match ? match[1].replace(/_/g, ".") : "unknown";
}

function platform(): string {
  if (typeof navigator === "undefined") return "unknown";
  const text = `${navigator.userAgent ?? ""} ${navigator.platform ?? ""}`;
  return /mac/i.test(text) ? "macos" : "other";
}

/** The install identifier, created (a random UUID) and stored on first need. */
export function ensureInstallId(): string {
  const services = accountServices();
  const existing = services.getSettings().telemetryInstallId;
  if (typeof existing === "string" && existing !== "") return existing;
  const id = crypto.randomUUID();
  services.updateSettings({ telemetryInstallId: id });
  return id;
}

/** Sends one event when the gate allows; fire-and-forget, never throws. */
export function trackEvent(name: string, props?: Record<string, unknown>, options?: { timestamp?: string }): void {
  try {
    if (!telemetryAllowed()) return;
    const allowed = telemetryEventProps[name] ?? [];
    const properties: Record<string, unknown> = {};
    for (const key of allowed) {
      const value = props?.[key];
      if (value !== undefined) properties[key] = value;
    }
    properties.app_version = appVersion();
    properties.os_version = osVersion();
    properties.platform = platform();
    const event: TelemetryEvent = {
      api_key: telemetryProjectKey,
      event: name,
      distinct_id: ensureInstallId(),
      properties,
      timestamp: options?.timestamp ?? new Date().toISOString(),
    };
    void fetch(captureUrlOverride ?? telemetryCaptureUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(event),
    }).catch(() => {});
  } catch {
    // Telemetry never disturbs the program.
  }
}

function markHeartbeatDay(): void {
  try {
    window.localStorage.setItem(heartbeatDayKey, toDateKey());
  } catch {
    // Ignored.
  }
}

/** `app_open` "launch"; marks today as the heartbeat day. */
export function trackLaunch(): void {
  if (!telemetryAllowed()) return;
  trackEvent("app_open", { kind: "launch" });
  markHeartbeatDay();
}

/** `app_open` "heartbeat", at most once per local calendar day. */
export function trackHeartbeat(): void {
  if (!telemetryAllowed()) return;
  let day: string | null;
  try {
    day = window.localStorage.getItem(heartbeatDayKey);
  } catch {
    return;
  }
  if (day === toDateKey()) return;
  trackEvent("app_open", { kind: "heartbeat" });
  markHeartbeatDay();
}

/** The class name sent as `error_class`. */
export function errorClassName(value: unknown): string {
  try {
    if (value === null) return "null";
    if (typeof value === "object" || typeof value === "function") {
      const name = (value as { constructor?: { name?: unknown } }).constructor?.name;
      return typeof name === "string" && name !== "" ? name : "Object";
    }
    return typeof value;
  } catch {
    return "unknown";
  }
}

/** An `error` event for a thrown value, at most 5 per run (counted even while the gate is closed). */
export function trackError(value: unknown): void {
  if (errorsCounted >= errorBudget) return;
  errorsCounted += 1;
  trackEvent("error", { error_class: errorClassName(value) });
}

/** Reports uncaught errors and unhandled rejections; gives the remover of both listeners. */
export function installErrorTracking(): () => void {
  if (typeof window === "undefined" || typeof window.addEventListener !== "function") return () => {};
  const onError = (event: ErrorEvent) => trackError(event.error ?? new Error());
  const onRejection = (event: PromiseRejectionEvent) => trackError(event.reason);
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}
