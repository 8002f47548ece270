// The account's devices merged with the sync roster: which devices hold the notebook key,
// renaming this device and removing the others from the account.
import { useEffect, useRef, useState } from "react";
import type { AppSettings } from "../settings/settings";
import { forgetRosterDevice, getRoster, recordSelfInRoster, type RosterSnapshot } from "./syncBridge";
import { listAccountDevices, renameAccountDevice, revokeAccountDevice, type AccountDevice } from "./cloudAccount";
import { accountServices } from "./services";
import "./sync-panel.css";

export type DeviceTrust = "trusted" | "token-only" | "unknown";

export interface DeviceListEntry {
  id: number | null;
  name: string;
  platform: string | null;
  pubkey: string | null;
  trust: DeviceTrust;
  thisDevice: boolean;
  enrolledAtMs: number;
  lastSeenMs: number;
}

const nonEmpty = (text: string | null | undefined): text is string => typeof text === "string" && text !== "";
const positive = (n: number | null | undefined): number => (typeof n === "number" && n !== 0 ? n : 0);

export function mergeDeviceList(devices: AccountDevice[], roster: RosterSnapshot, thisDeviceId: number | null): DeviceListEntry[] {
  const byKey = new Map(roster.entries.map((entry) => [entry.pubkey, entry]));
  const matched = new Set<string>();
  const rows: DeviceListEntry[] = devices.map((device) => {
    const entry = nonEmpty(device.pubkey) ? byKey.get(device.pubkey) : undefined;
    if (entry) matched.add(entry.pubkey);
    return {
      id: device.id,
      name: nonEmpty(entry?.name) ? entry.name : nonEmpty(device.name) ? device.name : "Unnamed device",
      platform: entry?.platform ?? device.platform ?? null,
      pubkey: device.pubkey ?? null,
      trust: !roster.known ? "unknown" : entry ? "trusted" : "token-only",
      thisDevice: thisDeviceId !== null && device.id === thisDeviceId,
      enrolledAtMs: positive(entry?.enrolled_at_ms) || positive(device.created_at_ms),
      lastSeenMs: positive(device.last_seen_ms),
    };
  });
  for (const entry of roster.entries) {
    if (matched.has(entry.pubkey)) continue;
    rows.push({
      id: null,
      name: nonEmpty(entry.name) ? entry.name : "Unnamed device",
      platform: entry.platform ?? null,
      pubkey: entry.pubkey,
      trust: "trusted",
      thisDevice: entry.pubkey === roster.selfPubkey,
      enrolledAtMs: positive(entry.enrolled_at_ms),
      lastSeenMs: 0,
    });
  }
  // Array.prototype.sort is stable.
  return rows.sort((a, b) => {
    if (a.thisDevice !== b.thisDevice) return a.thisDevice ? -1 : 1;
    if (a.thisDevice) return 0;
    return b.lastSeenMs - a.lastSeenMs;
  });
}

export function platformLabel(platform: string | null | undefined): string {
  if (platform === "macos") return "Mac";
  if (platform === "windows") return "Windows PC";
  if (platform === "linux") return "Linux";
  return "Device";
}

export function syncedAgoLabel(ms: number | null | undefined, now: number = Date.now()): string {
  if (!ms) return "Not synced yet";
  const minutes = Math.floor((now - ms) / 60000);
  if (minutes < 1) return "Synced just now";
  if (minutes < 60) return `Synced ${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `Synced ${hours}h ago`;
  return `Synced ${Math.floor(hours / 24)}d ago`;
}

export function formatShortDate(ms: number): string {
  if (!ms) return "";
  return new Date(ms).toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" });
}

export function deviceSubtitle(row: DeviceListEntry, now: number = Date.now()): string {
  const parts = [platformLabel(row.platform)];
  const added = formatShortDate(row.enrolledAtMs);
  if (added !== "") parts.push(`added ${added}`);
  parts.push(row.lastSeenMs !== 0 ? syncedAgoLabel(row.lastSeenMs, now).toLowerCase() : "never synced");
  if (row.trust === "token-only") parts.push("no notebook key");
  return parts.join(" · ");
}

/**
 * One key per row that no other row shares: an account row by its id, a roster-only row by
 * its public key, and a repeat of either (two roster entries under one key) by its place.
 */
function rowKeys(rows: readonly DeviceListEntry[]): string[] {
  const seen = new Map<string, number>();
  return rows.map((row) => {
    const base = row.id !== null ? `account-${row.id}` : `roster-${row.pubkey ?? ""}`;
    const repeats = seen.get(base) ?? 0;
    seen.set(base, repeats + 1);
    return repeats === 0 ? base : `${base}#${repeats}`;
  });
}

const failureText = (failure: unknown): string => (failure instanceof Error ? failure.message : String(failure));

export function DeviceList({ settings, reloadKey = 0 }: { settings: AppSettings; reloadKey?: number }) {
  const [rows, setRows] = useState<DeviceListEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busyId, setBusyId] = useState<number | null>(null);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState<string | null>(null);
  const [editedName, setEditedName] = useState("");
  const token = settings.deviceToken ?? "";
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const loadSeq = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const load = async () => {
    const current = settingsRef.current;
    const currentToken = current.deviceToken ?? "";
    if (currentToken === "") return;
    // Only the newest load may change the list.
    const seq = ++loadSeq.current;
    try {
      const [account, roster] = await Promise.all([listAccountDevices(currentToken), getRoster(current)]);
      if (!mounted.current || seq !== loadSeq.current) return;
      setRows(mergeDeviceList(account.devices, roster, account.thisDeviceId));
      setError("");
    } catch (failure) {
      if (!mounted.current || seq !== loadSeq.current) return;
      setError(failureText(failure));
    }
    setLoaded(true);
  };

  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [token, reloadKey]);

  if (token === "") return null;
  if (loaded && rows.length === 0 && error === "") return null;

  const openEditor = (row: DeviceListEntry, key: string) => {
    setEditedName(row.name);
    setEditing(key);
  };

  const saveName = async (row: DeviceListEntry) => {
    const name = editedName.trim();
    if (row.id === null || name === "" || name === row.name) {
      setEditing(null);
      return;
    }
    setBusyId(row.id);
    setError("");
    try {
      const kept = await renameAccountDevice(token, row.id, name);
      accountServices().updateSettings({ deviceName: kept });
      await recordSelfInRoster({ ...settingsRef.current, deviceName: kept });
      if (!mounted.current) return;
      setEditing(null);
      void load();
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    } finally {
      if (mounted.current) setBusyId(null);
    }
  };

  const remove = async (row: DeviceListEntry) => {
    if (row.id === null) return;
    if (!window.confirm(`Remove “${row.name}” from your account? It loses access immediately and would have to be added again from scratch.`)) return;
    setBusyId(row.id);
    setError("");
    try {
      await revokeAccountDevice(token, row.id);
      if (row.pubkey !== null) await forgetRosterDevice(settingsRef.current, row.pubkey);
      if (mounted.current) void load();
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    } finally {
      if (mounted.current) setBusyId(null);
    }
  };

  const keys = rowKeys(rows);
  return (
    <div className="acc-devices" data-block="devices">
      <div className="acc-devices-heading">Your devices</div>
      <ul className="acc-device-list" aria-label="Your devices">
        {rows.map((row, at) => {
          const key = keys[at];
          const busy = row.id !== null && busyId === row.id;
          if (editing === key) {
            return (
              <li key={key} className="acc-device is-editing">
                <input
                  className="acc-device-name-field"
                  aria-label="Device name"
                  autoFocus
                  maxLength={60}
                  value={editedName}
                  onChange={(event) => setEditedName(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") void saveName(row);
                    else if (event.key === "Escape") setEditing(null);
                  }}
                />
                <button type="button" className="sd-small-button" disabled={busy} onClick={() => void saveName(row)}>
                  Save name
                </button>
                <button type="button" className="sd-small-button" onClick={() => setEditing(null)}>
                  Cancel
                </button>
              </li>
            );
          }
          return (
            <li key={key} className="acc-device">
              <div className="acc-device-text">
                <div className="acc-device-title">
                  <span className="acc-device-name">{row.name}</span>
                  {row.thisDevice && <span className="acc-device-tag">This device</span>}
                </div>
                <div className="acc-device-sub">{deviceSubtitle(row)}</div>
              </div>
              {row.thisDevice ? (
                <button type="button" className="sd-small-button" disabled={row.id === null} onClick={() => openEditor(row, key)}>
                  Rename
                </button>
              ) : (
                <button type="button" className="sd-small-button" disabled={row.id === null || busy} onClick={() => void remove(row)}>
                  {busy ? "Removing…" : "Remove"}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {error !== "" && <p className="sd-note is-failure acc-error">{error}</p>}
    </div>
  );
}
