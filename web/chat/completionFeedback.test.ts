import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { completionToastText, createCompletionNotifier, playCompletionChime, showCompletionToast } from "./completionFeedback";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.runAllTimers();
  vi.useRealTimers();
});

describe("completionToastText", () => {
  it.each([
    ["x".repeat(60), 1, "x".repeat(60)],
    [`${"a".repeat(55)}  ${"b".repeat(4)}`, 1, `${"a".repeat(55)}…`],
    ["   ", 1, "Task done"],
    ["  Buy milk ", 1, "Buy milk"],
    ["Buy milk", 3, "3 tasks done"],
  ])("%j (%i)", (text, count, shown) => {
    expect(completionToastText(text, count)).toBe(shown);
  });
});

describe("createCompletionNotifier", () => {
  it("merges completions inside a sliding window into one count and one chime", () => {
    const toasts: string[] = [];
    const playSound = vi.fn();
    let sound = true;
    const notify = createCompletionNotifier({ showToast: (t) => toasts.push(t), playSound, soundEnabled: () => sound });

    notify("First");
    vi.advanceTimersByTime(1000);
    notify("Second");
    vi.advanceTimersByTime(1000);
    notify("Third");
    expect(toasts).toEqual(["First", "2 tasks done", "3 tasks done"]);
    expect(playSound).toHaveBeenCalledTimes(1);

    vi.advanceTimersByTime(1501);
    sound = false;
    notify("Fourth");
    expect(toasts[3]).toBe("Fourth");
    expect(playSound).toHaveBeenCalledTimes(1);
  });
});

describe("the toast and the chime", () => {
  it("keeps one toast element until 2,800 ms after its latest show", () => {
    showCompletionToast("One");
    vi.advanceTimersByTime(2000);
    showCompletionToast("2 tasks done");
    const toasts = document.querySelectorAll(".completion-toast");
    expect(toasts).toHaveLength(1);
    expect(toasts[0].textContent).toBe("✓ 2 tasks done");
    vi.advanceTimersByTime(2799);
    expect(document.querySelector(".completion-toast")).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(document.querySelector(".completion-toast")).toBeNull();
  });

  it("stands clear of the chat composer's text, and at its own place where there is none", () => {
    const area = document.createElement("div");
    area.className = "chat-composer-area";
    document.body.appendChild(area);
    const box = { top: window.innerHeight - 120, bottom: window.innerHeight, left: 0, right: 800, width: 800, height: 120, x: 0, y: 0 };
    area.getBoundingClientRect = () => ({ ...box, toJSON: () => box });
    area.getClientRects = () => [box] as unknown as DOMRectList;
    try {
      showCompletionToast("Water the ferns");
      const toast = document.querySelector(".completion-toast") as HTMLElement;
      expect(toast.style.bottom).toBe("128px");
      area.remove();
      showCompletionToast("Tidy desk");
      expect(toast.style.bottom).toBe("");
    } finally {
      area.remove();
      vi.advanceTimersByTime(2800);
    }
  });

  it("never fails without audio support", () => {
    expect("AudioContext" in globalThis).toBe(false);
    expect(() => playCompletionChime()).not.toThrow();
  });

  it("plays two overlapping triangle tones", () => {
    const tones: { freq: number; start: number; stop: number; type: string }[] = [];
    class FakeContext {
      state = "running";
      currentTime = 10;
      destination = {};
      createOscillator() {
        const tone = { freq: 0, start: 0, stop: 0, type: "" };
        tones.push(tone);
        return {
          set type(t: string) {
            tone.type = t;
          },
          frequency: { setValueAtTime: (f: number) => (tone.freq = f) },
          connect: () => {},
          start: (t: number) => (tone.start = t),
          stop: (t: number) => (tone.stop = t),
        };
      }
      createGain() {
        return { gain: { setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} };
      }
    }
    vi.stubGlobal("AudioContext", FakeContext);
    playCompletionChime();
    vi.unstubAllGlobals();
    expect(tones.map((t) => [t.type, t.freq, t.start, +t.stop.toFixed(2)])).toEqual([
      ["triangle", 659.25, 10, 10.17],
      ["triangle", 987.77, 10.09, 10.31],
    ]);
  });
});
