import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/react";

const win = vi.hoisted(() => ({
  startDragging: vi.fn(async () => {}),
  isFullscreen: vi.fn(async () => true),
  resized: [] as (() => void)[],
  onResized: vi.fn(async (cb: () => void) => {
    win.resized.push(cb);
    return () => {};
  }),
}));
vi.mock("./hostAdapter", () => ({ inDesktopShell: true, appWindow: win }));

import { motionPausedClass, useFullscreenClass, useMotionPause, useWindowDrag } from "./windowHooks";
import { dragRegionAttribute } from "../ui/dragRegion";
import { detectPlatform } from "./platform";

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
  vi.restoreAllMocks();
});

function DragProbe() {
  useWindowDrag();
  return (
    <div data-testid="region" {...{ [dragRegionAttribute]: "" }}>
      <span data-testid="label">Orbelin</span>
      <button data-testid="button">
        <span data-testid="inner">x</span>
      </button>
      <div role="button" data-testid="role-button" />
    </div>
  );
}

describe("useWindowDrag", () => {
  it.each([
    ["plain text inside a region", "label", {}, true],
    ["the region itself", "region", {}, true],
    ["a button", "button", {}, false],
    ["text inside a button", "inner", {}, false],
    ["a role=button element", "role-button", {}, false],
    ["the second press of a double click", "label", { detail: 2 }, false],
    ["the secondary button", "label", { button: 2 }, false],
  ])("%s", (_name, testId, init, drags) => {
    const { getByTestId } = render(<DragProbe />);
    const target = getByTestId(testId);
    const pressed = fireEvent.mouseDown(target, { button: 0, detail: 1, ...init });
    expect(win.startDragging).toHaveBeenCalledTimes(drags ? 1 : 0);
    expect(pressed).toBe(!drags);
  });

  it("ignores presses outside any region", () => {
    render(<DragProbe />);
    fireEvent.mouseDown(document.body, { button: 0, detail: 1 });
    expect(win.startDragging).not.toHaveBeenCalled();
  });
});

describe("useFullscreenClass", () => {
  function FullscreenProbe() {
    useFullscreenClass();
    return null;
  }

  it("follows the window's full-screen state and clears the class at unmount", async () => {
    const { unmount } = render(<FullscreenProbe />);
    await act(async () => {});
    expect(document.documentElement.classList.contains("is-fullscreen")).toBe(true);
    win.isFullscreen.mockResolvedValue(false);
    await act(async () => win.resized.forEach((cb) => cb()));
    expect(document.documentElement.classList.contains("is-fullscreen")).toBe(false);
    win.isFullscreen.mockResolvedValue(true);
    await act(async () => win.resized.forEach((cb) => cb()));
    unmount();
    expect(document.documentElement.classList.contains("is-fullscreen")).toBe(false);
  });
});

describe("useMotionPause", () => {
  function MotionProbe() {
    useMotionPause();
    return null;
  }

  it("pauses while the window is hidden or unfocused and clears the mark at unmount", () => {
    let hidden = false;
    let focused = true;
    vi.spyOn(document, "hidden", "get").mockImplementation(() => hidden);
    vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
    const paused = () => document.documentElement.classList.contains(motionPausedClass);
    const { unmount } = render(<MotionProbe />);
    expect(paused()).toBe(false);
    const steps: [string, () => void, Window | Document, boolean][] = [
      ["blur", () => (focused = false), window, true],
      ["focus", () => (focused = true), window, false],
      ["visibilitychange", () => (hidden = true), document, true],
      ["focus", () => undefined, window, true],
      ["visibilitychange", () => (hidden = false), document, false],
    ];
    for (const [event, change, target, expected] of steps) {
      change();
      fireEvent(target, new Event(event));
      expect(paused(), `after ${event}`).toBe(expected);
    }
    focused = false;
    fireEvent(window, new Event("blur"));
    unmount();
    expect(paused()).toBe(false);
  });

  it("starts paused when the page opens unfocused", () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    const { unmount } = render(<MotionProbe />);
    expect(document.documentElement.classList.contains(motionPausedClass)).toBe(true);
    unmount();
  });
});

describe("detectPlatform", () => {
  it.each([
    [true, "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    [true, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    [true, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    [false, "Mozilla/5.0 (X11; Linux x86_64)", "macos"],
  ])("in shell %s, %s → %s", (inShell, ua, expected) => {
    expect(detectPlatform(inShell, ua)).toBe(expected);
  });
});
