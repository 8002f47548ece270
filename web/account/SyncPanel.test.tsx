import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { defaultSettings, type AppSettings } from "../settings/settings";
import { resetCapabilitiesForTests } from "../services/capabilities";
import { setAccountServices } from "./services";
import { deferred, deviceLists, fakeAccount, fakeCloudBase, fakeCommands, type FakeAccount } from "./panelFakes";
import type { SyncStatus } from "./syncBridge";

const files = vi.hoisted(() => ({ save: vi.fn(), write: vi.fn() }));
vi.mock("../host", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  dialog: { save: files.save },
  fs: { writeTextFile: files.write },
}));

import { SyncPanel, joinCodeOf, syncUnavailableInBuildText } from "./SyncPanel";
import { setServiceEndpoints } from "../services/endpoints";
import { escapeKitHtml, recoveryKitHtml } from "./RecoveryKit";

const off: SyncStatus = { enabled: false, firstSyncDone: false, recoveryAcked: false, lastSyncMs: 0, trackedFiles: 0 };
const on: SyncStatus = { enabled: true, firstSyncDone: true, recoveryAcked: true, lastSyncMs: 0, trackedFiles: 12 };
const report = (errors: string[] = []) => ({ pushed: 0, pulled: 0, deleted: 0, conflicts: 0, errors });

let account: FakeAccount;
let host: ReturnType<typeof fakeCommands>;
let status: SyncStatus;
let sync: boolean;
const capabilitiesFetch = async () => ({ appleSources: false, dictation: false, speech: true, sync, os: "other" });

beforeEach(() => {
  status = { ...off };
  sync = true;
  resetCapabilitiesForTests(capabilitiesFetch);
  account = fakeAccount([{ id: 1, name: "Desk", platform: "linux", pubkey: "SELF", created_at_ms: 0, last_seen_ms: 0 }], 1);
  host = fakeCommands({
    get_capabilities: () => ({ appleSources: false, dictation: false, speech: true, sync: true, os: "other" }),
    sync_status: () => status,
    sync_roster: () => ({ known: status.enabled, selfPubkey: "SELF", entries: [] }),
    sync_enable: () => {
      status = { ...on, recoveryAcked: false, trackedFiles: 0 };
      return "ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-34";
    },
    sync_ack_recovery: () => {
      status = { ...status, recoveryAcked: true };
      return null;
    },
    sync_regenerate_recovery: () => "NEWC-ODEN-EWCO-DENE-WCOD-ENEW-CO",
    sync_now: () => report(),
    sync_disable: () => {
      status = { ...off };
      return null;
    },
    sync_add_device_begin: () => "AB12-CD34-EF56-GH78",
    sync_add_device_poll: () => null,
    sync_add_device_grant: () => null,
    sync_add_device_cancel: () => null,
    sync_join_with_code: () => {
      status = { ...on };
      return null;
    },
    sync_restore_with_code: () => {
      status = { ...on };
      return null;
    },
  });
  files.save.mockReset();
  files.write.mockReset().mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setAccountServices(null);
  vi.unstubAllGlobals();
});

const linked = (change: Partial<AppSettings> = {}): AppSettings => ({
  ...defaultSettings,
  orbelHome: "/home/me/Orbel",
  deviceToken: "tok-1",
  deviceName: "Desk",
  accountEmail: "me@example.com",
  ...change,
});

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const click = (name: string | RegExp) => fireEvent.click(button(name));
const joinField = () => screen.getByPlaceholderText("XXXX-XXXX-XXXX-XXXX") as HTMLInputElement;
const restoreField = () => screen.getByPlaceholderText("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX") as HTMLInputElement;
const statusReads = () => host.named("sync_status").length;

async function openEnabled(change: Partial<SyncStatus> = {}) {
  status = { ...on, ...change };
  render(<SyncPanel settings={linked()} />);
  await screen.findByRole("button", { name: "Add a device" });
}

describe("SyncPanel views", () => {
  it("draws nothing without a device token, and only the notice where sync isn't available", async () => {
    const { container } = render(<SyncPanel settings={linked({ deviceToken: "" })} />);
    expect(container.innerHTML).toBe("");
    expect(host.calls).toEqual([]);
    cleanup();
    resetCapabilitiesForTests(capabilitiesFetch);
    sync = false;
    render(<SyncPanel settings={linked()} />);
    await screen.findByText("Orbel Sync isn't available on this platform yet.");
    expect(screen.getByText("Orbel Sync")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.queryByText("Your devices")).toBeNull();
  });

  it("says in one line that sync isn't in a build without the hosted service's address", async () => {
    setServiceEndpoints({ cloudApiBase: "" });
    try {
      for (const settings of [linked({ deviceToken: "" }), linked()]) {
        render(<SyncPanel settings={settings} />);
        expect(screen.getByText(syncUnavailableInBuildText)).toBeTruthy();
        expect(screen.getByText("Orbel Sync")).toBeTruthy();
        expect(screen.queryByRole("button")).toBeNull();
        cleanup();
      }
      expect(host.calls).toEqual([]);
    } finally {
      setServiceEndpoints({ cloudApiBase: fakeCloudBase });
    }
  });

  it("asks for a notebook folder first, with the device list under it", async () => {
    render(<SyncPanel settings={linked({ orbelHome: "" })} />);
    await screen.findByText("end-to-end encrypted");
    expect(screen.getByText("Set up your notebook first — Orbel Sync needs a notebook folder before it can turn on.")).toBeTruthy();
    await screen.findByRole("list", { name: "Your devices" });
    expect(screen.queryByRole("button", { name: "Enable Orbel Sync" })).toBeNull();
  });

  it("shows the status row and the never-confirmed line in the enabled view", async () => {
    await openEnabled({ recoveryAcked: false, trackedFiles: 1, lastSyncMs: Date.now() - 5 * 60_000 });
    expect(screen.getByText("Synced 5 min ago")).toBeTruthy();
    expect(screen.getByText("1 files · encrypted before they leave this computer")).toBeTruthy();
    click("generate a new one");
    await screen.findByText("NEWC-ODEN-EWCO-DENE-WCOD-ENEW-CO");
    expect(screen.queryByText("Your devices")).toBeNull();
  });
});

describe("turning sync on", () => {
  it("shows the code once, saves the kit (a cancelled dialog changes nothing), and acknowledging starts a sync", async () => {
    render(<SyncPanel settings={linked({ accountEmail: "a&b<c>@example.com" })} />);
    const enable = await screen.findByRole("button", { name: "Enable Orbel Sync" });
    await screen.findByRole("list", { name: "Your devices" });
    fireEvent.click(enable);
    await screen.findByText("ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-34");
    expect(screen.getByText("Your recovery code")).toBeTruthy();
    expect(screen.queryByText("Your devices")).toBeNull();

    files.save.mockResolvedValueOnce(null);
    click("Save Recovery Kit…");
    await waitFor(() => expect(files.save).toHaveBeenCalledTimes(1));
    expect(files.save).toHaveBeenCalledWith({ defaultPath: "Orbelin Recovery Kit.html", filters: [{ name: "HTML", extensions: ["html"] }] });
    await waitFor(() => expect(button("Save Recovery Kit…")).toHaveProperty("disabled", false));
    expect(files.write).not.toHaveBeenCalled();
    expect(document.querySelector(".is-failure")).toBeNull();

    files.save.mockResolvedValueOnce("/home/me/kit.html");
    click("Save Recovery Kit…");
    await screen.findByRole("button", { name: "Recovery Kit saved" });
    const [path, html, options] = files.write.mock.calls[0];
    expect(path).toBe("/home/me/kit.html");
    expect(html).toContain('<div class="code">ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-34</div>');
    expect(html).toContain("Account: a&amp;b&lt;c&gt;@example.com &middot; Generated ");
    expect(options).toEqual({ mode: 0o600 });

    click("I saved my recovery code");
    await screen.findByRole("button", { name: "Add a device" });
    expect(host.named("sync_ack_recovery")).toHaveLength(1);
    await waitFor(() => expect(host.named("sync_now")).toHaveLength(1));
    expect(screen.queryByText("ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-34")).toBeNull();
  });

  it("a refused enable shows the native text and no code", async () => {
    host.handlers.sync_enable = () => {
      throw "This account already syncs a notebook from another device. Use “Add a device” there.";
    };
    render(<SyncPanel settings={linked()} />);
    fireEvent.click(await screen.findByRole("button", { name: "Enable Orbel Sync" }));
    await screen.findByText("This account already syncs a notebook from another device. Use “Add a device” there.");
    expect(screen.queryByText("Your recovery code")).toBeNull();
    expect(button("Enable Orbel Sync")).toHaveProperty("disabled", false);
  });
});

describe("sync now and turning off", () => {
  it("shows only the first per-file error and reads the status again", async () => {
    host.handlers.sync_now = () => report(["Journal/a.md: too large", "Journal/b.md: denied"]);
    await openEnabled();
    const before = statusReads();
    click("Sync now");
    await screen.findByText("Journal/a.md: too large");
    expect(screen.queryByText("Journal/b.md: denied")).toBeNull();
    await waitFor(() => expect(statusReads()).toBe(before + 1));
  });

  it("asks before turning off; Cancel changes nothing", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await openEnabled();
    click("Turn off");
    expect(confirm).toHaveBeenCalledWith(
      "Turn off sync on this computer? Your notebook stays on this computer and on the server — other devices keep syncing.",
    );
    expect(host.named("sync_disable")).toEqual([]);
    click("Turn off");
    await screen.findByRole("button", { name: "Enable Orbel Sync" });
    expect(host.named("sync_disable")).toHaveLength(1);
  });
});

describe("adding a device", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  });
  const tick = () =>
    act(async () => {
      vi.advanceTimersByTime(3000);
    });

  async function showCode() {
    await openEnabled();
    click("Add a device");
    await screen.findByText("AB12-CD34-EF56-GH78");
    expect(screen.getByText("On your new device, enter:")).toBeTruthy();
    expect(screen.queryByText("Your devices")).toBeNull();
  }

  it("admits a device at once with approve-first off, confirms it and reloads the list", async () => {
    let polls = 0;
    host.handlers.sync_add_device_poll = () => {
      polls += 1;
      if (polls === 1) throw "no pending enrollment";
      return polls === 2 ? null : { name: "Laptop", codeTail: "GH78" };
    };
    await showCode();
    const listsBefore = deviceLists(account);
    await tick();
    await tick();
    expect(host.named("sync_add_device_grant")).toEqual([]);
    expect(document.querySelector(".is-failure")).toBeNull();
    await tick();
    await screen.findByText(/It's pulling your notebook now\./);
    expect(host.named("sync_add_device_grant")).toHaveLength(1);
    expect(screen.getByText(/✓ Added “Laptop” \(code ends/).textContent).toBe("✓ Added “Laptop” (code ends GH78). It's pulling your notebook now.Done");
    await waitFor(() => expect(deviceLists(account)).toBe(listsBefore + 1));
    await tick();
    expect(polls).toBe(3);
    click("Done");
    expect(screen.queryByText(/✓ Added/)).toBeNull();
  });

  it("skips a tick while a poll is still waiting for its answer", async () => {
    const answers = [deferred<null>(), deferred<null>()];
    let polls = 0;
    host.handlers.sync_add_device_poll = () => answers[Math.min(polls++, 1)].promise;
    await showCode();
    await tick();
    await tick();
    await tick();
    expect(host.named("sync_add_device_poll")).toHaveLength(1);
    await act(async () => answers[0].resolve(null));
    await tick();
    expect(host.named("sync_add_device_poll")).toHaveLength(2);
  });

  it("waits for Approve with approve-first on, and Deny drops the code and the request", async () => {
    host.handlers.sync_add_device_poll = () => ({ name: "Laptop", codeTail: "GH78" });
    await showCode();
    fireEvent.click(screen.getByRole("checkbox", { name: "Ask me to approve before the device is added" }));
    await tick();
    const line = await screen.findByText(/code ends in/);
    expect(line.textContent).toBe("Add “Laptop”? Its code ends in GH78.");
    expect(host.named("sync_add_device_grant")).toEqual([]);
    click("Deny");
    expect(host.named("sync_add_device_cancel")).toHaveLength(1);
    expect(screen.queryByText("AB12-CD34-EF56-GH78")).toBeNull();
    expect(screen.queryByText(/code ends in/)).toBeNull();
    await screen.findByRole("list", { name: "Your devices" });
  });

  it("does not admit a request that arrives while an action runs; a failed grant leaves it pending", async () => {
    const run = deferred<unknown>();
    host.handlers.sync_now = () => run.promise;
    host.handlers.sync_add_device_poll = () => ({ name: "Laptop", codeTail: "GH78" });
    host.handlers.sync_add_device_grant = () => {
      throw "roster changed concurrently — try approving again";
    };
    await showCode();
    click("Sync now");
    await screen.findByText("Syncing…");
    await tick();
    expect((await screen.findByText(/code ends in/)).textContent).toBe("Adding “Laptop”… its code ends in GH78.");
    expect(button("Approve")).toHaveProperty("disabled", true);
    expect(button("Deny")).toHaveProperty("disabled", false);
    await act(async () => run.resolve(report()));
    await waitFor(() => expect(button("Approve")).toHaveProperty("disabled", false));
    expect(host.named("sync_add_device_grant")).toEqual([]);
    click("Approve");
    await screen.findByText("roster changed concurrently — try approving again");
    expect(button("Approve")).toHaveProperty("disabled", false);
    expect(screen.getByText(/code ends in/)).toBeTruthy();
  });

  it("copies the code and renders the pairing link as a QR image", async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    await showCode();
    click("Copy code");
    await screen.findByRole("button", { name: "Copied — paste it on your other computer" });
    expect(writeText).toHaveBeenCalledWith("AB12-CD34-EF56-GH78");
    const image = (await screen.findByAltText("Device code QR")) as HTMLImageElement;
    expect(image.src.startsWith("data:image/png;base64,")).toBe(true);
    expect([image.width, image.height]).toEqual([120, 120]);
    click("Cancel");
    expect(host.named("sync_add_device_cancel")).toHaveLength(1);
    expect(screen.queryByAltText("Device code QR")).toBeNull();
  });
});

describe("joining and restoring", () => {
  it("sends the code from a pasted link, shows the waiting view meanwhile, then syncs", async () => {
    const join = deferred<null>();
    host.handlers.sync_join_with_code = (args) => {
      status = { ...on };
      return args?.code === "AB12-CD34-EF56-GH78" ? join.promise : null;
    };
    render(<SyncPanel settings={linked()} />);
    await screen.findByRole("button", { name: "Join" });
    click("Join");
    await screen.findByText("Enter the code shown on your other device");
    fireEvent.change(joinField(), { target: { value: "  orbelin://sync/join?code=AB12-CD34-EF56-GH78  " } });
    expect(joinField().value).toBe("orbelin://sync/join?code=AB12-CD34-EF56-GH78");
    fireEvent.keyDown(joinField(), { key: "Enter" });
    await screen.findByText("Waiting for approval on your other device…");
    expect(screen.getByText("Keep the “Add a device” sheet open there and approve this computer.")).toBeTruthy();
    expect(screen.queryByText("Enter the code shown on your other device")).toBeNull();
    await act(async () => join.resolve(null));
    await screen.findByRole("button", { name: "Add a device" });
    expect(host.named("sync_join_with_code")[0].args?.code).toBe("AB12-CD34-EF56-GH78");
    await waitFor(() => expect(host.named("sync_now")).toHaveLength(1));
  });

  it.each([
    ["ab12 cd34-ef56gh78ZZ", "AB12-CD34-EF56-GH78"],
    ["see code=", "see code="],
    ["link?code=%20AB12", "link?code=%20AB12"],
  ])("types or pastes %j into the join field and sends the right code", async (typed, sent) => {
    host.handlers.sync_join_with_code = () => {
      throw "that doesn't look like a device code";
    };
    render(<SyncPanel settings={linked()} />);
    await screen.findByRole("button", { name: "Join" });
    fireEvent.change(joinField(), { target: { value: typed } });
    click("Join");
    await screen.findByText("that doesn't look like a device code");
    expect(host.named("sync_join_with_code")[0].args?.code).toBe(sent);
    expect(joinField().value).not.toBe("");
  });

  it("restores from a grouped recovery code and closes the field", async () => {
    render(<SyncPanel settings={linked()} />);
    fireEvent.click(await screen.findByRole("button", { name: "Lost every device? Restore from a recovery code" }));
    expect(restoreField().maxLength).toBe(32);
    click("Restore");
    await screen.findByText("Enter the recovery code from your Recovery Kit");
    fireEvent.change(restoreField(), { target: { value: "abcd efgh jkmn pqrs tuvw xyz2 34 56" } });
    expect(restoreField().value).toBe("ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-34");
    fireEvent.keyDown(restoreField(), { key: "Enter" });
    await screen.findByRole("button", { name: "Add a device" });
    expect(host.named("sync_restore_with_code")[0].args?.code).toBe("ABCD-EFGH-JKMN-PQRS-TUVW-XYZ2-34");
    await waitFor(() => expect(host.named("sync_now")).toHaveLength(1));
  });

  it("a refused restore keeps the field and its text", async () => {
    host.handlers.sync_restore_with_code = () => {
      throw "wrong recovery code";
    };
    render(<SyncPanel settings={linked()} />);
    fireEvent.click(await screen.findByRole("button", { name: "Lost every device? Restore from a recovery code" }));
    fireEvent.change(restoreField(), { target: { value: "ABCD" } });
    click("Restore");
    await screen.findByText("wrong recovery code");
    expect(restoreField().value).toBe("ABCD");
  });
});

describe("joinCodeOf and the recovery kit", () => {
  it.each([
    ["orbelin://sync/join?code=AB12-CD34&x=1", "AB12-CD34"],
    ["AB12-CD34-EF56-GH78", "AB12-CD34-EF56-GH78"],
    ["code=", "code="],
  ])("joinCodeOf(%j) = %j", (text, code) => {
    expect(joinCodeOf(text)).toBe(code);
  });

  it("escapes only &, < and > and leaves quotes; the meta line without an e-mail is the date alone", () => {
    expect(escapeKitHtml(`a&b<c>"d'`)).toBe(`a&amp;b&lt;c&gt;"d'`);
    const date = new Date(2026, 11, 14);
    const bare = recoveryKitHtml("CODE-1234", null, date);
    expect(bare).toContain('<p class="meta">Generated December 14, 2026</p>');
    expect(recoveryKitHtml("CODE-1234", "linked", date)).toContain('<p class="meta">Account: linked &middot; Generated December 14, 2026</p>');
    expect(bare).toContain('<html lang="en">');
    expect(bare).toContain("<title>Orbelin Recovery Kit</title>");
    expect(bare).not.toMatch(/<script|<link|src=/);
    expect(bare).toContain("Go to Settings &rarr; Orbel Sync &rarr; &ldquo;Restore from a recovery code&rdquo;.");
  });
});
