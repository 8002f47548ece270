import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HealthSignal } from "./health";
import {
  dismissSignal,
  isSignalDismissed,
  loadSignalDismissals,
  migrateDismissKey,
  onSignalDismissalsChanged,
  saveSignalDismissals,
  signalDismissKey,
  signalDismissalsEvent,
  signalDismissalsKey,
  useSignalDismissals,
  type DismissalStorage,
} from "./signalDismissals";

// 2025-03-09 is a Sunday; 2025-03-03 and 2025-03-10 are Mondays.
const sunday = new Date(2025, 2, 9, 10);
const saturday = new Date(2025, 2, 15, 10);
const nextSunday = new Date(2025, 2, 16, 10);
const wednesday = new Date(2025, 2, 12, 10);
const tuesday = new Date(2025, 2, 11, 10);

const signal = (kind: HealthSignal["kind"], subject?: string): HealthSignal => ({ kind, message: "m", severity: "medium", subject });

function memoryStorage(initial?: string): DismissalStorage & { value: string | null } {
  return {
    value: initial ?? null,
    getItem() {
      return this.value;
    },
    setItem(_key: string, v: string) {
      this.value = v;
    },
  };
}

describe("dismissal keys and periods", () => {
  it("dates no-weekly by the week that matters and other kinds by this week's Monday", () => {
    expect(signalDismissKey(signal("no-weekly"), sunday)).toBe("2025-03-10::no-weekly");
    expect(signalDismissKey(signal("no-weekly"), wednesday)).toBe("2025-03-10::no-weekly");
    expect(signalDismissKey(signal("stale-weekly"), sunday)).toBe("2025-03-03::stale-weekly");
    expect(signalDismissKey(signal("idle-project", "Alpha"), wednesday)).toBe("2025-03-10::idle-project::Alpha");
  });

  it("keeps a no-weekly dismissal of a Sunday through Saturday, not the next Sunday", () => {
    const keys = dismissSignal(new Set(), signal("no-weekly"), memoryStorage(), sunday);
    expect([sunday, wednesday, saturday, nextSunday].map((d) => isSignalDismissed(keys, signal("no-weekly"), d))).toEqual([true, true, true, false]);
    const stale = dismissSignal(new Set(), signal("stale-weekly"), memoryStorage(), sunday);
    expect(isSignalDismissed(stale, signal("stale-weekly"), new Date(2025, 2, 10, 9))).toBe(false);
  });

  it("tells one project's idle signal from another's", () => {
    const keys = dismissSignal(new Set(), { ...signal("idle-project", "Alpha"), message: "Alpha hasn't been touched in 15 days." }, memoryStorage(), wednesday);
    expect(isSignalDismissed(keys, { ...signal("idle-project", "Alpha"), message: "Alpha hasn't been touched in 16 days." }, wednesday)).toBe(true);
    expect(isSignalDismissed(keys, signal("idle-project", "Beta"), wednesday)).toBe(false);
  });
});

describe("migrating stored keys", () => {
  it.each([
    ["2025-03-10::stale-weekly", sunday, "2025-03-03::stale-weekly"],
    ["2025-03-10::stale-weekly", tuesday, "2025-03-10::stale-weekly"],
    ["2025-03-10::no-weekly", sunday, "2025-03-10::no-weekly"],
    ["2025-03-10::idle-project::Alpha hasn't been touched in 30 days.", tuesday, "2025-03-10::idle-project::Alpha"],
    ["2025-03-10::idle-project::A::B", tuesday, "2025-03-10::idle-project::A::B"],
    ["2025-03-10::growing-backlog::extra", tuesday, "2025-03-10::growing-backlog"],
    ["2025-03-10::mystery::x", sunday, "2025-03-10::mystery::x"],
    ["plain", sunday, "plain"],
  ])("%s read at %s is %s", (stored, now, key) => {
    expect(migrateDismissKey(stored, now)).toBe(key);
  });
});

describe("loading and saving", () => {
  it.each([["{}"], ["3"], ["not json"], [null]])("storage holding %j reads as nothing dismissed", (raw) => {
    expect(loadSignalDismissals(memoryStorage(raw ?? undefined), wednesday).size).toBe(0);
  });

  it("skips non-text entries, migrates on load and prunes past periods on save", () => {
    const storage = memoryStorage(JSON.stringify(["2025-03-10::stale-weekly", 7, null, "2025-03-03::stale-weekly", "2025-03-10::mystery", "2025-03-03::mystery"]));
    const keys = loadSignalDismissals(storage, wednesday);
    expect([...keys]).toEqual(["2025-03-10::stale-weekly", "2025-03-03::stale-weekly", "2025-03-10::mystery", "2025-03-03::mystery"]);
    const heard = vi.fn();
    const stop = onSignalDismissalsChanged(heard);
    saveSignalDismissals(keys, storage, wednesday);
    stop();
    expect(JSON.parse(storage.value!)).toEqual(["2025-03-10::stale-weekly", "2025-03-10::mystery"]);
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it("ignores a failing storage and no storage at all", () => {
    const broken: DismissalStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    expect(loadSignalDismissals(broken).size).toBe(0);
    expect(() => dismissSignal(new Set(), signal("no-weekly"), broken)).not.toThrow();
    expect(dismissSignal(new Set(), signal("no-weekly"), null, wednesday).has("2025-03-10::no-weekly")).toBe(true);
  });
});

describe("change notices and the hook", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.useRealTimers());

  it("hears its own event and storage changes of its key or a cleared storage only", () => {
    const heard = vi.fn();
    const stop = onSignalDismissalsChanged(heard);
    window.dispatchEvent(new StorageEvent("storage", { key: "other" }));
    window.dispatchEvent(new StorageEvent("storage", { key: signalDismissalsKey }));
    window.dispatchEvent(new StorageEvent("storage", { key: null }));
    window.dispatchEvent(new Event(signalDismissalsEvent));
    stop();
    window.dispatchEvent(new Event(signalDismissalsEvent));
    expect(heard).toHaveBeenCalledTimes(3);
  });

  it("shares dismissals between hook instances without losing either's", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(wednesday);
    const a = renderHook(() => useSignalDismissals());
    const b = renderHook(() => useSignalDismissals());
    const firstDismiss = a.result.current.dismiss;
    act(() => a.result.current.dismiss(signal("stale-weekly")));
    expect(b.result.current.isDismissed(signal("stale-weekly"))).toBe(true);
    act(() => b.result.current.dismiss(signal("growing-backlog")));
    expect(a.result.current.isDismissed(signal("stale-weekly"))).toBe(true);
    expect(a.result.current.isDismissed(signal("growing-backlog"))).toBe(true);
    expect(a.result.current.dismiss).toBe(firstDismiss);
    expect(JSON.parse(localStorage.getItem(signalDismissalsKey)!)).toEqual(["2025-03-10::stale-weekly", "2025-03-10::growing-backlog"]);
    a.unmount();
    b.unmount();
  });

  it("does not reload on a storage notice for another key", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(wednesday);
    const hook = renderHook(() => useSignalDismissals());
    localStorage.setItem(signalDismissalsKey, JSON.stringify(["2025-03-10::no-weekly"]));
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: "other" }));
    });
    expect(hook.result.current.isDismissed(signal("no-weekly"))).toBe(false);
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: signalDismissalsKey }));
    });
    expect(hook.result.current.isDismissed(signal("no-weekly"))).toBe(true);
    hook.unmount();
  });
});
