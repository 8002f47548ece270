import { afterEach, describe, expect, it, vi } from "vitest";
import { installAutomationHooks } from "./automationHooks";

describe("the WebDriver hooks", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
    delete window.__orbelinNotebook;
    delete window.__orbelinEndpoints;
  });

  it("are absent from a page nobody drives, and their probes stop asking for frames and wake-ups once told", () => {
    const frames = vi.fn((_: FrameRequestCallback) => 0);
    vi.stubGlobal("requestAnimationFrame", frames);
    installAutomationHooks();
    expect(window.__orbelinNotebook).toBeUndefined();
    expect(frames).not.toHaveBeenCalled();

    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    vi.stubGlobal("navigator", { ...navigator, webdriver: true });
    installAutomationHooks();
    expect(frames).toHaveBeenCalledTimes(1);
    frames.mock.calls[0][0](50);
    expect(frames).toHaveBeenCalledTimes(2);
    const timers = vi.getTimerCount();
    expect(timers).toBeGreaterThan(0);
    window.__orbelinNotebook!.stopProbes();
    frames.mock.calls[1][0](100);
    expect(frames).toHaveBeenCalledTimes(2);
    expect(vi.getTimerCount()).toBe(timers - 1);
  });
});
