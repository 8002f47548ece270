// Dismissed health signals: a dismissal lasts for the signal's week and lives in local
// storage; every save is announced with a window event so that every view showing
// signals updates at once.
import { useCallback, useEffect, useState } from "react";
import type { HealthSignal, HealthSignalKind } from "./health";
import { mondayKey, weekStartKey } from "./rituals";

export const signalDismissalsKey = "orbel-dismissed-signals";
export const signalDismissalsEvent = "orbel:signal-dismissals";

export const dismissibleSignalKinds: readonly HealthSignalKind[] = [
  "stale-weekly",
  "idle-project",
  "growing-backlog",
  "no-weekly",
  "past-dated",
];

export type DismissalStorage = Pick<Storage, "getItem" | "setItem">;

type SignalLike = Pick<HealthSignal, "kind" | "subject"> & Partial<HealthSignal>;

function defaultStorage(): DismissalStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function storageOf(storage: DismissalStorage | null | undefined): DismissalStorage | null {
  return storage === undefined ? defaultStorage() : storage;
}

/** The date key of the kind's current period: the coming week for "no-weekly" on Sundays. */
export function signalPeriodKey(kind: string, now: Date = new Date()): string {
  return kind === "no-weekly" ? weekStartKey(now) : mondayKey(now);
}

export function signalDismissKey(signal: SignalLike, now: Date = new Date()): string {
  const base = `${signalPeriodKey(signal.kind, now)}::${signal.kind}`;
  return signal.subject ? `${base}::${signal.subject}` : base;
}

const idleMessage = /^(.+?) hasn't been touched in \d+ days\.$/;

/** A stored key in the current form (older keys held the whole idle message, or the coming week). */
export function migrateDismissKey(key: string, now: Date = new Date()): string {
  const parts = key.split("::");
  if (parts.length < 2 || !(dismissibleSignalKinds as readonly string[]).includes(parts[1])) return key;
  const kind = parts[1];
  let subject: string | undefined;
  if (parts.length >= 3 && kind === "idle-project") {
    subject = parts.slice(2).join("::");
    const m = idleMessage.exec(subject);
    if (m) subject = m[1];
  }
  let period = parts[0];
  if (kind !== "no-weekly" && period === weekStartKey(now)) period = mondayKey(now);
  return subject !== undefined ? `${period}::${kind}::${subject}` : `${period}::${kind}`;
}

export function loadSignalDismissals(storage?: DismissalStorage | null, now: Date = new Date()): Set<string> {
  try {
    const raw = storageOf(storage)?.getItem(signalDismissalsKey);
    if (raw == null) return new Set();
    const value: unknown = JSON.parse(raw);
    if (!Array.isArray(value)) return new Set();
    return new Set(value.filter((k): k is string => typeof k === "string").map((k) => migrateDismissKey(k, now)));
  } catch {
    return new Set();
  }
}

function isCurrent(key: string, now: Date): boolean {
  const cut = key.indexOf("::");
  const period = cut < 0 ? key : key.slice(0, cut);
  const kind = cut < 0 ? "" : key.slice(cut + 2).split("::")[0];
  return period === signalPeriodKey(kind, now);
}

/** Stores the keys of the current periods (older ones drop out), then broadcasts. */
export function saveSignalDismissals(keys: ReadonlySet<string>, storage?: DismissalStorage | null, now: Date = new Date()): void {
  const kept = [...keys].filter((k) => isCurrent(k, now));
  try {
    storageOf(storage)?.setItem(signalDismissalsKey, JSON.stringify(kept));
  } catch {
    // The dismissal still holds in memory until the next reload.
  }
  broadcastSignalDismissals();
}

export function dismissSignal(
  keys: ReadonlySet<string>,
  signal: SignalLike,
  storage?: DismissalStorage | null,
  now: Date = new Date(),
): Set<string> {
  const next = new Set(keys);
  next.add(signalDismissKey(signal, now));
  saveSignalDismissals(next, storage, now);
  return next;
}

export function isSignalDismissed(keys: ReadonlySet<string>, signal: SignalLike, now: Date = new Date()): boolean {
  return keys.has(signalDismissKey(signal, now));
}

export function broadcastSignalDismissals(): void {
  try {
    if (typeof window === "undefined") return;
    window.dispatchEvent(new Event(signalDismissalsEvent));
  } catch {
    // Nobody hears this one.
  }
}

/** Calls back on every save and on storage changes of the key (or a cleared storage). */
export function onSignalDismissalsChanged(callback: () => void): () => void {
  if (typeof window === "undefined") return () => {};
  const onEvent = () => callback();
  const onStorage = (e: StorageEvent) => {
    if (e.key === signalDismissalsKey || e.key === null || e.key === "") callback();
  };
  window.addEventListener(signalDismissalsEvent, onEvent);
  window.addEventListener("storage", onStorage);
  return () => {
    window.removeEventListener(signalDismissalsEvent, onEvent);
    window.removeEventListener("storage", onStorage);
  };
}

export interface SignalDismissals {
  isDismissed: (signal: SignalLike) => boolean;
  dismiss: (signal: SignalLike) => void;
}

/** The dismissed signals, shared by every view through local storage and the event. */
export function useSignalDismissals(): SignalDismissals {
  const [keys, setKeys] = useState<Set<string>>(() => loadSignalDismissals());
  useEffect(() => onSignalDismissalsChanged(() => setKeys(loadSignalDismissals())), []);
  const dismiss = useCallback((signal: SignalLike) => {
    setKeys(dismissSignal(loadSignalDismissals(), signal));
  }, []);
  const isDismissed = useCallback((signal: SignalLike) => isSignalDismissed(keys, signal), [keys]);
  return { isDismissed, dismiss };
}
