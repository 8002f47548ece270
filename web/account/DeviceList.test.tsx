import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { defaultSettings, type AppSettings } from "../settings/settings";
import { DeviceList, deviceSubtitle, mergeDeviceList, platformLabel, syncedAgoLabel, type DeviceListEntry } from "./DeviceList";
import type { AccountDevice } from "./cloudAccount";
import type { RosterSnapshot } from "./syncBridge";
import { setAccountServices } from "./services";
import { deviceLists, fakeAccount, fakeCommands } from "./panelFakes";

const day = 86_400_000;
const now = Date.UTC(2026, 11, 16, 12, 0, 0);
const dec14 = Date.UTC(2026, 11, 14, 12, 0, 0);

const device = (change: Partial<AccountDevice> & { id: number }): AccountDevice => ({
  name: `Device ${change.id}`,
  platform: "windows",
  created_at_ms: 0,
  last_seen_ms: 0,
  ...change,
});
const roster = (change: Partial<RosterSnapshot> = {}): RosterSnapshot => ({ known: true, selfPubkey: null, entries: [], ...change });

afterEach(() => {
  cleanup();
  setAccountServices(null);
  vi.unstubAllGlobals();
});

describe("syncedAgoLabel", () => {
  it.each([
    [0, "Not synced yet"],
    [now + 60_000, "Synced just now"],
    [now - 59_999, "Synced just now"],
    [now - 5 * 60_000, "Synced 5 min ago"],
    [now - 59 * 60_000 - 59_000, "Synced 59 min ago"],
    [now - 2 * 3_600_000, "Synced 2h ago"],
    [now - 23 * 3_600_000 - 59 * 60_000, "Synced 23h ago"],
    [now - 3 * day - 5 * 3_600_000, "Synced 3d ago"],
  ])("%d gives %s", (ms, label) => {
    expect(syncedAgoLabel(ms, now)).toBe(label);
  });
});

describe("platformLabel", () => {
  it.each([
    ["macos", "Mac"],
    ["windows", "Windows PC"],
    ["linux", "Linux"],
    ["freebsd", "Device"],
    ["", "Device"],
    [null, "Device"],
  ])("%j reads %s", (platform, label) => {
    expect(platformLabel(platform)).toBe(label);
  });
});

describe("mergeDeviceList and deviceSubtitle", () => {
  it("marks a roster device trusted and an account-only one as holding no notebook key", () => {
    const devices = [device({ id: 1, pubkey: "PK1", last_seen_ms: now - 2 * 3_600_000 })];
    const trusted = mergeDeviceList(devices, roster({ entries: [{ name: "", pubkey: "PK1", enrolled_at_ms: dec14, platform: null }] }), null);
    expect(trusted[0].trust).toBe("trusted");
    expect(deviceSubtitle(trusted[0], now)).toBe("Windows PC · added Dec 14, 2026 · synced 2h ago");
    const tokenOnly = mergeDeviceList(devices, roster(), null);
    expect(deviceSubtitle(tokenOnly[0], now)).toBe("Windows PC · synced 2h ago · no notebook key");
  });

  it("says unknown for every account row while sync is off here", () => {
    const rows = mergeDeviceList([device({ id: 1, pubkey: "PK1" }), device({ id: 2 })], roster({ known: false }), 1);
    expect(rows.map((r) => r.trust)).toEqual(["unknown", "unknown"]);
    expect(rows.map((r) => deviceSubtitle(r, now)).some((s) => s.includes("no notebook key"))).toBe(false);
  });

  it("takes the roster's name, platform and date over the account's, with the fallbacks", () => {
    const rows = mergeDeviceList(
      [
        device({ id: 1, name: "Account name", pubkey: "PK1", platform: "windows", created_at_ms: dec14 - day }),
        device({ id: 2, name: "", pubkey: "PK2", platform: "macos", created_at_ms: dec14 }),
        device({ id: 3, name: "Old", platform: "linux" }),
      ],
      roster({
        entries: [
          { name: "Roster name", pubkey: "PK1", enrolled_at_ms: dec14, platform: "macos" },
          { name: "", pubkey: "PK2", enrolled_at_ms: 0, platform: null },
        ],
      }),
      null,
    );
    expect(rows.map((r) => [r.name, r.platform, r.enrolledAtMs])).toEqual([
      ["Roster name", "macos", dec14],
      ["Unnamed device", "macos", dec14],
      ["Old", "linux", 0],
    ]);
    expect(deviceSubtitle(rows[2], now)).toBe("Linux · never synced · no notebook key");
  });

  it("lists roster-only devices and puts this device first, the rest by last seen, ties in account order", () => {
    const rows = mergeDeviceList(
      [
        device({ id: 1, last_seen_ms: now - day }),
        device({ id: 2, last_seen_ms: now - 60_000 }),
        device({ id: 3, last_seen_ms: now - day }),
        device({ id: 4, last_seen_ms: now - 5 * day }),
      ],
      roster({ selfPubkey: "SELF", entries: [{ name: "Gone", pubkey: "GONE", enrolled_at_ms: 0, platform: "macos" }] }),
      4,
    );
    expect(rows.map((r) => r.id ?? r.name)).toEqual([4, 2, 1, 3, "Gone"]);
    const gone = rows[4] as DeviceListEntry;
    expect([gone.trust, gone.thisDevice, gone.pubkey, deviceSubtitle(gone, now)]).toEqual(["trusted", false, "GONE", "Mac · never synced"]);
  });

  it("shows this device twice when its account record has no public key", () => {
    const rows = mergeDeviceList(
      [device({ id: 7, name: "Desk" })],
      roster({ selfPubkey: "SELF", entries: [{ name: "Desk", pubkey: "SELF", enrolled_at_ms: dec14, platform: "linux" }] }),
      7,
    );
    expect(rows.map((r) => [r.id, r.thisDevice])).toEqual([
      [7, true],
      [null, true],
    ]);
  });
});

const linked = (change: Partial<AppSettings> = {}): AppSettings => ({
  ...defaultSettings,
  orbelHome: "/home/me/Orbel",
  deviceToken: "tok-1",
  deviceName: "Desk",
  ...change,
});

function setup(devices: AccountDevice[], snapshot: RosterSnapshot | (() => unknown), thisDeviceId: number | null = 1) {
  const account = fakeAccount(devices, thisDeviceId);
  const host = fakeCommands({
    get_capabilities: () => ({ appleSources: false, dictation: false, speech: true, sync: true, os: "other" }),
    sync_roster: typeof snapshot === "function" ? snapshot : () => snapshot,
    sync_roster_record_self: () => null,
    sync_roster_forget: () => true,
  });
  return { account, host };
}

const list = () => screen.getByRole("list", { name: "Your devices" });
const item = (name: string) => within(list()).getByText(name).closest("li") as HTMLElement;

describe("DeviceList", () => {
  const two = () => [device({ id: 1, name: "Desk", pubkey: "SELF", platform: "linux" }), device({ id: 2, name: "Laptop", pubkey: "PK2" })];
  const bothInRoster = roster({
    selfPubkey: "SELF",
    entries: [
      { name: "Desk", pubkey: "SELF", enrolled_at_ms: dec14, platform: "linux" },
      { name: "Laptop", pubkey: "PK2", enrolled_at_ms: dec14, platform: "windows" },
    ],
  });

  it("draws nothing without a token or without any device", async () => {
    setup([], roster());
    const { container, rerender } = render(<DeviceList settings={linked({ deviceToken: "" })} />);
    expect(container.innerHTML).toBe("");
    rerender(<DeviceList settings={linked()} />);
    await waitFor(() => expect(container.innerHTML).toBe(""));
    expect(screen.queryByText("Your devices")).toBeNull();
  });

  it("renames this device on the account, in the settings and in the roster, then reloads", async () => {
    const { account, host } = setup(two(), bothInRoster);
    render(<DeviceList settings={linked()} />);
    await waitFor(() => expect(item("Desk")).toBeTruthy());
    expect(within(item("Desk")).getByText("This device")).toBeTruthy();
    expect(within(item("Laptop")).queryByRole("button", { name: "Rename" })).toBeNull();

    // The same name, and a blank one, close the editor and send nothing.
    for (const typed of ["  Desk ", "   "]) {
      fireEvent.click(within(item("Desk")).getByRole("button", { name: "Rename" }));
      fireEvent.change(screen.getByRole("textbox", { name: "Device name" }), { target: { value: typed } });
      fireEvent.click(screen.getByRole("button", { name: "Save name" }));
      expect(screen.queryByRole("textbox", { name: "Device name" })).toBeNull();
    }
    expect(account.requests.filter((r) => r.method === "PATCH")).toEqual([]);

    fireEvent.click(within(item("Desk")).getByRole("button", { name: "Rename" }));
    const field = screen.getByRole("textbox", { name: "Device name" }) as HTMLInputElement;
    expect(field.maxLength).toBe(60);
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: "  Studio  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(deviceLists(account)).toBe(2));
    expect(account.requests.find((r) => r.method === "PATCH")).toMatchObject({ path: "/devices/1", body: { name: "Studio" }, auth: "Bearer tok-1" });
    expect(host.updates).toEqual([{ deviceName: "Studio" }]);
    expect((host.named("sync_roster_record_self")[0].args?.args as { deviceName: string }).deviceName).toBe("Studio");
    expect(screen.queryByRole("textbox", { name: "Device name" })).toBeNull();
  });

  it("keeps the editor open with the roster's refusal when sync is off here", async () => {
    const { host } = setup(two(), roster({ known: false }));
    host.handlers.sync_roster_record_self = () => {
      throw "sync is not enabled on this device";
    };
    render(<DeviceList settings={linked()} />);
    await waitFor(() => expect(item("Desk")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Device name" }), { target: { value: "Studio" } });
    fireEvent.click(screen.getByRole("button", { name: "Save name" }));
    await screen.findByText("sync is not enabled on this device");
    expect(host.updates).toEqual([{ deviceName: "Studio" }]);
    expect(screen.getByRole("textbox", { name: "Device name" })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Device name" }), { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: "Device name" })).toBeNull();
  });

  it("removes another device after the confirmation: revoke, forget its key, reload", async () => {
    const { account, host } = setup(two(), bothInRoster);
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    render(<DeviceList settings={linked()} />);
    await waitFor(() => expect(item("Laptop")).toBeTruthy());

    fireEvent.click(within(item("Laptop")).getByRole("button", { name: "Remove" }));
    expect(confirm).toHaveBeenLastCalledWith(
      "Remove “Laptop” from your account? It loses access immediately and would have to be added again from scratch.",
    );
    expect(account.requests.filter((r) => r.method === "POST")).toEqual([]);

    fireEvent.click(within(item("Laptop")).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(deviceLists(account)).toBe(2));
    expect(account.requests.find((r) => r.method === "POST")?.path).toBe("/devices/2/revoke");
    expect(host.named("sync_roster_forget")[0].args?.pubkey).toBe("PK2");
  });

  it("shows a failed revocation's text and does not reload", async () => {
    const { account, host } = setup(two(), bothInRoster);
    account.failures["POST /devices/2/revoke"] = { status: 500 };
    vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<DeviceList settings={linked()} />);
    await waitFor(() => expect(item("Laptop")).toBeTruthy());
    fireEvent.click(within(item("Laptop")).getByRole("button", { name: "Remove" }));
    await screen.findByText("Request failed (500)");
    expect(deviceLists(account)).toBe(1);
    expect(host.named("sync_roster_forget")).toEqual([]);
    expect(within(item("Laptop")).getByRole("button", { name: "Remove" })).toHaveProperty("disabled", false);
  });

  it.each([
    ["two account devices share a key", [device({ id: 1, name: "Desk", pubkey: "PK" }), device({ id: 2, name: "Laptop", pubkey: "PK" })], roster()],
    [
      "two roster entries share a key no account device has",
      [device({ id: 1, name: "Desk", pubkey: "SELF" })],
      roster({
        entries: [
          { name: "Laptop", pubkey: "OLD", enrolled_at_ms: 0, platform: "macos" },
          { name: "Tablet", pubkey: "OLD", enrolled_at_ms: 0, platform: "macos" },
        ],
      }),
    ],
  ])("keeps rows apart when %s", async (_, devices, snapshot) => {
    setup(devices, snapshot);
    const warnings = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<DeviceList settings={linked()} />);
    await waitFor(() => expect(item("Desk")).toBeTruthy());
    fireEvent.click(within(item("Desk")).getByRole("button", { name: "Rename" }));
    expect(screen.getAllByRole("textbox", { name: "Device name" })).toHaveLength(1);
    expect(within(list()).getAllByRole("listitem")).toHaveLength(devices.length + snapshot.entries.length);
    expect(warnings.mock.calls.filter((call) => String(call[0]).includes("same key"))).toEqual([]);
    warnings.mockRestore();
  });

  it("a roster-only device can't be removed; a failed reload keeps the rows and shows the error", async () => {
    let failRoster = false;
    const { account } = setup([device({ id: 1, name: "Desk", pubkey: "SELF" })], () => {
      if (failRoster) throw "sync roster unreadable";
      return roster({ selfPubkey: "SELF", entries: [{ name: "Gone", pubkey: "GONE", enrolled_at_ms: 0, platform: "macos" }] });
    });
    const { rerender } = render(<DeviceList settings={linked()} reloadKey={0} />);
    await waitFor(() => expect(item("Gone")).toBeTruthy());
    expect(within(item("Gone")).getByRole("button", { name: "Remove" })).toHaveProperty("disabled", true);
    expect(within(item("Gone")).getByText("Mac · never synced")).toBeTruthy();

    failRoster = true;
    rerender(<DeviceList settings={linked()} reloadKey={1} />);
    await screen.findByText("sync roster unreadable");
    expect(deviceLists(account)).toBe(2);
    expect(item("Gone")).toBeTruthy();
  });
});
