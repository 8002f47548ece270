import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setAppLogSink } from "../services/appLog";
import { createUpdateController, devStagedUpdateKey, errorSummary, type UpdateHandle } from "./updateController";

let log: string[] = [];

beforeEach(() => {
  log = [];
  setAppLogSink((_at, level, message) => {
    log.push(`${level} ${message}`);
  });
});

afterEach(() => {
  setAppLogSink(null);
  window.localStorage.clear();
});

function fakeHandle(version: string, overrides: Partial<UpdateHandle> = {}) {
  return {
    version,
    download: vi.fn(async () => {}),
    install: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    ...overrides,
  };
}

describe("update controller", () => {
  it("a check that finds nothing logs the start and the empty result with its reason", async () => {
    const controller = createUpdateController({ check: async () => null });
    expect(await controller.check("launch")).toEqual({ status: "none" });
    expect(log).toEqual(["info updater: check starting (launch)", "info updater: check found no update (launch)"]);
  });

  it("a found release is downloaded at once and stays staged; later checks ask nothing", async () => {
    const handle = fakeHandle("0.3.0");
    const check = vi.fn(async () => handle);
    const controller = createUpdateController({ check });
    const first = await controller.check("launch");
    expect(first.status).toBe("staged");
    expect(handle.download).toHaveBeenCalledTimes(1);
    expect(log).toEqual([
      "info updater: check starting (launch)",
      "info updater: check found 0.3.0 (launch) — downloading",
      "info updater: download complete — 0.3.0 staged, waiting on restart",
    ]);
    log = [];
    const second = await controller.check("timer");
    expect(second.status === "staged" && first.status === "staged" && second.update === first.update).toBe(true);
    expect(check).toHaveBeenCalledTimes(1);
    expect(log).toEqual(["info updater: check skipped (timer) — 0.3.0 already staged this session"]);
  });

  it.each([
    ["plain text from the platform", "signature mismatch", { name: "UnknownError", message: "signature mismatch" }],
    ["an Error", new TypeError("offline"), { name: "TypeError", message: "offline" }],
  ])("a failed download (%s) closes the handle, reports the error, and the next check starts over", async (_label, thrown, error) => {
    const handle = fakeHandle("0.3.0", { download: vi.fn(async () => Promise.reject(thrown)), close: vi.fn(async () => Promise.reject("gone")) });
    const check = vi.fn(async () => handle);
    const controller = createUpdateController({ check });
    expect(await controller.check("manual")).toEqual({ status: "failed", error });
    expect(handle.close).toHaveBeenCalledTimes(1);
    expect(log.at(-1)).toBe(`error updater: check failed (manual) — ${error.name}: ${error.message}`);
    await controller.check("timer");
    expect(check).toHaveBeenCalledTimes(2);
  });

  it("a failing check operation is a failed outcome, not an exception", async () => {
    const controller = createUpdateController({
      check: async () => {
        throw "no public key is configured";
      },
    });
    expect(await controller.check("launch")).toEqual({
      status: "failed",
      error: { name: "UnknownError", message: "no public key is configured" },
    });
  });

  it("apply installs, then relaunches", async () => {
    const handle = fakeHandle("0.3.0");
    const relaunch = vi.fn(async () => {});
    const outcome = await createUpdateController({ check: async () => handle, relaunch }).check("launch");
    if (outcome.status !== "staged") throw new Error("not staged");
    log = [];
    await outcome.update.apply();
    expect(handle.install).toHaveBeenCalledTimes(1);
    expect(relaunch).toHaveBeenCalledTimes(1);
    expect(log).toEqual(["info updater: applying 0.3.0 — installing", "info updater: install complete — relaunching into 0.3.0"]);
  });

  it("a failing install logs one apply-failed line, skips the relaunch, and can be pressed again", async () => {
    const handle = fakeHandle("0.3.0", { install: vi.fn(async () => Promise.reject("program file is not writable")) });
    const relaunch = vi.fn(async () => {});
    const controller = createUpdateController({ check: async () => handle, relaunch });
    const outcome = await controller.check("launch");
    if (outcome.status !== "staged") throw new Error("not staged");
    log = [];
    await expect(outcome.update.apply()).resolves.toBeUndefined();
    expect(relaunch).not.toHaveBeenCalled();
    expect(log.filter((l) => l.startsWith("error"))).toEqual([
      "error updater: apply failed for 0.3.0 — UnknownError: program file is not writable",
    ]);
    await outcome.update.apply();
    expect(handle.install).toHaveBeenCalledTimes(2);
    expect((await controller.check("manual")).status).toBe("staged");
  });

  it("a failing log sink never fails a check", async () => {
    setAppLogSink(() => {
      throw new Error("log down");
    });
    expect(await createUpdateController({ check: async () => null }).check("launch")).toEqual({ status: "none" });
  });

  it("outside the desktop shell the stand-in release comes from local storage", async () => {
    const controller = createUpdateController();
    expect(await controller.check("launch")).toEqual({ status: "none" });
    window.localStorage.setItem(devStagedUpdateKey, "9.9.9");
    const outcome = await controller.check("manual");
    expect(outcome.status === "staged" && outcome.update.version).toBe("9.9.9");
  });
});

describe("errorSummary", () => {
  it.each([
    [new RangeError("bad"), { name: "RangeError", message: "bad" }],
    ["text", { name: "UnknownError", message: "text" }],
    [{ code: 5 }, { name: "UnknownError", message: '{"code":5}' }],
    [undefined, { name: "UnknownError", message: "undefined" }],
  ])("%j", (value, expected) => {
    expect(errorSummary(value)).toEqual(expected);
  });
});
