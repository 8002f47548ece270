import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, type AppSettings } from "../settings/settings";
import { setAccountServices } from "./services";
import {
  errorClassName,
  installErrorTracking,
  setTelemetryForTests,
  telemetryAllowed,
  trackError,
  trackEvent,
  trackHeartbeat,
  trackLaunch,
} from "./telemetry";

let current: AppSettings;
let updates: Partial<AppSettings>[];
let fetchMock: ReturnType<typeof vi.fn>;

function sent(): { event: string; distinct_id: string; properties: Record<string, unknown>; timestamp: string; api_key: string }[] {
  return fetchMock.mock.calls.map((call) => JSON.parse((call[1] as RequestInit).body as string));
}

beforeEach(() => {
  current = { ...defaultSettings, telemetryEnabled: true };
  updates = [];
  fetchMock = vi.fn(async () => new Response(null, { status: 200 }));
  vi.stubGlobal("fetch", fetchMock);
  setAccountServices({
    getSettings: () => ({ ...current }),
    updateSettings: (patch) => {
      updates.push(patch);
      current = { ...current, ...patch };
    },
  });
  setTelemetryForTests({ allowed: null, captureUrl: "http://127.0.0.1:9/i/v0/e/", resetErrors: true });
  window.localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  setAccountServices(null);
  setTelemetryForTests({ allowed: null, captureUrl: null, resetErrors: true });
});

describe("with the gate closed (this build)", () => {
  it("sends nothing, makes no install id and writes no heartbeat day, even with consent", () => {
    expect(telemetryAllowed()).toBe(false);
    trackLaunch();
    trackHeartbeat();
    trackEvent("app_open", { kind: "launch" });
    trackEvent("feature_used", { feature: "search" });
    trackError(new Error("x"));
    const remove = installErrorTracking();
    window.dispatchEvent(new ErrorEvent("error", { error: new TypeError("y") }));
    remove();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(updates).toEqual([]);
    expect(window.localStorage.getItem("orbel:telemetry-heartbeat-day")).toBeNull();
  });
});

describe("with the gate open", () => {
  beforeEach(() => setTelemetryForTests({ allowed: () => true }));

  it("sends only the event's listed properties plus the three added ones", () => {
    trackEvent("app_open", { kind: "launch", secret: "no" });
    trackEvent("feature_used", { feature: undefined });
    trackEvent("made_up", { kind: "x" });
    const [open, feature, unknown] = sent();
    expect(Object.keys(open)).toEqual(["api_key", "event", "distinct_id", "properties", "timestamp"]);
    expect(open.properties).toEqual({ kind: "launch", app_version: "0.2.15", os_version: "unknown", platform: "other" });
    expect(Object.keys(feature.properties)).toEqual(["app_version", "os_version", "platform"]);
    expect(Object.keys(unknown.properties)).toEqual(["app_version", "os_version", "platform"]);
    expect(fetchMock.mock.calls[0][0]).toBe("http://127.0.0.1:9/i/v0/e/");
    expect((fetchMock.mock.calls[0][1] as RequestInit).headers).toEqual({ "Content-Type": "application/json" });
  });

  it("creates the install id once and keeps it", () => {
    trackEvent("chat_turn", { model_class: "local" });
    trackEvent("chat_turn", { model_class: "local" });
    const [a, b] = sent();
    expect(a.distinct_id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(b.distinct_id).toBe(a.distinct_id);
    expect(updates).toEqual([{ telemetryInstallId: a.distinct_id }]);
  });

  it("keeps a caller's timestamp and otherwise stamps the current time", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-03-04T05:06:07.000Z"));
    trackEvent("onboarding_step", { step: "q1" }, { timestamp: "2026-01-01T00:00:00.000Z" });
    trackEvent("onboarding_step", { step: "q2" });
    expect(sent().map((e) => e.timestamp)).toEqual(["2026-01-01T00:00:00.000Z", "2026-03-04T05:06:07.000Z"]);
  });

  it("a failing request or storage never throws", () => {
    fetchMock.mockImplementation(() => {
      throw new Error("offline");
    });
    expect(() => trackEvent("app_open", { kind: "launch" })).not.toThrow();
  });

  it("reports at most five errors per run, counting while the gate was closed", () => {
    setTelemetryForTests({ allowed: () => false });
    trackError("early");
    setTelemetryForTests({ allowed: () => true });
    const remove = installErrorTracking();
    for (let i = 0; i < 4; i++) window.dispatchEvent(new ErrorEvent("error", { error: new RangeError("r") }));
    window.dispatchEvent(new ErrorEvent("error", { error: new TypeError("sixth") }));
    remove();
    expect(sent().map((e) => e.properties.error_class)).toEqual(["RangeError", "RangeError", "RangeError", "RangeError"]);
  });

  it("installErrorTracking reports rejections and events without an error; its remover stops both", () => {
    const remove = installErrorTracking();
    window.dispatchEvent(new ErrorEvent("error"));
    const rejection = new Event("unhandledrejection") as Event & { reason: unknown };
    rejection.reason = "text";
    window.dispatchEvent(rejection);
    remove();
    const after = new Event("unhandledrejection") as Event & { reason: unknown };
    after.reason = new Error("after");
    window.dispatchEvent(after);
    expect(sent().map((e) => e.properties.error_class)).toEqual(["Error", "string"]);
  });

  it("the heartbeat comes once per calendar day, and not on the day of launch", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 2, 4, 9, 0));
    trackLaunch();
    trackHeartbeat();
    trackHeartbeat();
    trackHeartbeat();
    vi.setSystemTime(new Date(2026, 2, 5, 0, 5));
    trackHeartbeat();
    trackHeartbeat();
    expect(sent().map((e) => e.properties.kind)).toEqual(["launch", "heartbeat"]);
    expect(window.localStorage.getItem("orbel:telemetry-heartbeat-day")).toBe("2026-03-05");
  });
});

describe("errorClassName", () => {
  class QuotaError extends Error {}
  it.each([
    ["a thrown text", "boom", "string"],
    ["an object without a prototype", Object.create(null), "Object"],
    ["a class instance", new QuotaError("q"), "QuotaError"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
    ["a function", () => {}, "Function"],
  ])("%s gives %s", (_label, value, expected) => {
    expect(errorClassName(value)).toBe(expected);
  });

  it("a value that throws when looked at gives unknown", () => {
    const throwing = new Proxy({}, { get: () => { throw new Error("no"); } });
    expect(errorClassName(throwing)).toBe("unknown");
  });
});
