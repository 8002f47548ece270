import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, type AppSettings } from "../settings/settings";
import { cloudApiBase } from "../services/endpoints";
import { starterFileContents } from "../notebook/starter";
import { resetCapabilitiesForTests } from "../services/capabilities";
import { setAccountServices } from "./services";
import {
  ackRecoveryCode,
  beginAddDevice,
  buildSyncArgs,
  cancelAddDevice,
  disableSync,
  enableSync,
  forgetRosterDevice,
  formatJoinInput,
  getRoster,
  getSyncStatus,
  grantAddDevice,
  groupCode,
  joinWithCode,
  normalizeCode,
  onSyncChanges,
  pollAddDevice,
  recordSelfInRoster,
  regenerateRecoveryCode,
  resetStarterHashesForTests,
  resolveDeviceName,
  restoreWithCode,
  runSyncNow,
  sha256Hex,
  starterFileHash,
  type SyncReport,
} from "./syncBridge";

type Call = { cmd: string; args?: Record<string, unknown> };

function settings(change: Partial<AppSettings> = {}): AppSettings {
  return { ...defaultSettings, orbelHome: "/home/u/Notes", deviceToken: "tok-1", deviceName: "Desk", ...change };
}

function report(change: Partial<SyncReport> = {}): SyncReport {
  return { pushed: 0, pulled: 0, deleted: 0, conflicts: 0, errors: [], ...change };
}

let calls: Call[];
let answers: Record<string, (args?: Record<string, unknown>) => unknown>;

function fakeHost(os: string | null = "other", inShell = true) {
  calls = [];
  answers = {
    get_capabilities: () => {
      if (os === null) throw "no host";
      return { appleSources: false, dictation: false, speech: true, sync: true, os };
    },
  };
  setAccountServices({
    inDesktopShell: () => inShell,
    invoke: (async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd !== "get_capabilities") calls.push(args === undefined ? { cmd } : { cmd, args });
      const answer = answers[cmd];
      if (!answer) throw `no fake answer for ${cmd}`;
      return answer(args);
    }) as never,
  });
}

const nodeSha = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");

beforeEach(() => {
  resetCapabilitiesForTests();
  resetStarterHashesForTests();
  fakeHost();
});

afterEach(() => {
  setAccountServices(null);
  window.localStorage.clear();
  vi.restoreAllMocks();
});

describe("starter hashes", () => {
  it("hashes UTF-8 text as lower-case hex", async () => {
    expect(await sha256Hex("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expect(await sha256Hex("Grüße")).toBe(nodeSha("Grüße"));
  });

  it("drops every line that begins with updated: after leading blanks, case-sensitively", async () => {
    const base = "---\ntitle: Morning\nupdated: 2026-01-01\n---\nBody\n  updated: 2026-01-01";
    expect(await starterFileHash(base)).toBe(nodeSha("---\ntitle: Morning\n---\nBody"));
    expect(await starterFileHash(base.replace(/2026-01-01/g, "2027-05-05"))).toBe(await starterFileHash(base));
    expect(await starterFileHash("a\nUpdated: x")).toBe(nodeSha("a\nUpdated: x"));
    expect(await starterFileHash("a\nb\n")).not.toBe(await starterFileHash("a\nb"));
    expect(await starterFileHash("a\r\nb")).toBe(nodeSha("a\r\nb"));
  });

  it("sends one hash per starter text, in order, computed once per run", async () => {
    const digest = vi.spyOn(crypto.subtle, "digest");
    const first = await buildSyncArgs(settings());
    const texts = starterFileContents();
    expect(first.starterHashes).toHaveLength(texts.length);
    expect(first.starterHashes[0]).toBe(await starterFileHash(texts[0]));
    expect(first.starterHashes.every((h) => /^[0-9a-f]{64}$/.test(h))).toBe(true);
    const count = digest.mock.calls.length;
    await buildSyncArgs(settings({ deviceName: "Other" }));
    expect(digest.mock.calls.length).toBe(count);
  });
});

describe("buildSyncArgs", () => {
  it.each([
    ["windows", "", "This PC"],
    ["other", "", "This device"],
    ["linux", undefined, "This device"],
    ["macos", "", "This Mac"],
    [null, "", "This Mac"], // capability call fails: the default record's os
    ["other", "Desk", "Desk"],
  ])("os %s with deviceName %j sends %s", async (os, deviceName, expected) => {
    fakeHost(os);
    const args = await buildSyncArgs(settings({ deviceName }));
    expect(args.deviceName).toBe(expected);
  });

  it("takes the token and folder as stored, and the cloud base", async () => {
    const args = await buildSyncArgs(settings({ deviceToken: undefined, orbelHome: "" }));
    expect(args).toMatchObject({ apiBase: cloudApiBase, deviceToken: "", orbelHome: "" });
    expect(Object.keys(args)).toEqual(["apiBase", "deviceToken", "orbelHome", "deviceName", "starterHashes"]);
  });
});

describe("wrappers", () => {
  const s = settings();
  it.each([
    ["sync_status", () => getSyncStatus(), undefined],
    ["sync_enable", () => enableSync(s), []],
    ["sync_regenerate_recovery", () => regenerateRecoveryCode(s), []],
    ["sync_ack_recovery", () => ackRecoveryCode(), undefined],
    ["sync_disable", () => disableSync(), undefined],
    ["sync_roster", () => getRoster(s), []],
    ["sync_roster_record_self", () => recordSelfInRoster(s), []],
    ["sync_roster_forget", () => forgetRosterDevice(s, "PUB="), ["pubkey"]],
    ["sync_add_device_begin", () => beginAddDevice(s), []],
    ["sync_add_device_poll", () => pollAddDevice(s), []],
    ["sync_add_device_grant", () => grantAddDevice(s), []],
    ["sync_add_device_cancel", () => cancelAddDevice(), undefined],
    ["sync_join_with_code", () => joinWithCode(s, "abcd-efgh"), ["code"]],
    ["sync_restore_with_code", () => restoreWithCode(s, "r-code"), ["code"]],
  ] as const)("%s: sends its keys and hands the result through", async (cmd, run, extra) => {
    const result = { marker: cmd };
    answers[cmd] = () => result;
    expect(await run()).toBe(result);
    expect(calls).toHaveLength(1);
    expect(calls[0].cmd).toBe(cmd);
    if (extra === undefined) {
      expect(calls[0].args).toBeUndefined();
    } else {
      expect(Object.keys(calls[0].args ?? {})).toEqual(["args", ...extra]);
      expect(calls[0].args?.args).toMatchObject({ deviceToken: "tok-1", orbelHome: "/home/u/Notes", deviceName: "Desk" });
    }
  });

  it("passes the code as given and the error text unchanged", async () => {
    answers.sync_join_with_code = () => {
      throw "That pairing code has expired.";
    };
    await expect(joinWithCode(settings(), " abcd-efgh ")).rejects.toBe("That pairing code has expired.");
    expect(calls[0].args?.code).toBe(" abcd-efgh ");
  });
});

describe("runSyncNow and the sync-change listeners", () => {
  it.each([
    [report({ pushed: 3 }), 0],
    [report({ conflicts: 2 }), 0],
    [report({ deleted: 1 }), 1],
    [report({ pulled: 4, errors: ["x"] }), 1],
  ])("report %j calls each listener %i times", async (answer, times) => {
    answers.sync_now = () => answer;
    const a = vi.fn();
    const b = vi.fn();
    const offA = onSyncChanges(a);
    const offB = onSyncChanges(b);
    expect(await runSyncNow(settings())).toBe(answer);
    expect(a).toHaveBeenCalledTimes(times);
    expect(b).toHaveBeenCalledTimes(times);
    offA();
    offB();
  });

  it("keeps order, survives a throwing listener, keeps one entry per function", async () => {
    answers.sync_now = () => report({ pulled: 1 });
    const order: string[] = [];
    const first = () => order.push("first");
    const offs = [
      onSyncChanges(first),
      onSyncChanges(first),
      onSyncChanges(() => {
        order.push("thrower");
        throw new Error("boom");
      }),
      onSyncChanges(() => order.push("last")),
    ];
    await expect(runSyncNow(settings())).resolves.toMatchObject({ pulled: 1 });
    expect(order).toEqual(["first", "thrower", "last"]);
    offs.forEach((off) => off());
  });

  it("a listener removed during the calls is still called for that report only", async () => {
    answers.sync_now = () => report({ deleted: 2 });
    const late = vi.fn();
    let offLate = () => {};
    const offFirst = onSyncChanges(() => offLate());
    offLate = onSyncChanges(late);
    await runSyncNow(settings());
    await runSyncNow(settings());
    expect(late).toHaveBeenCalledTimes(1);
    offFirst();
  });

  it("a failed run notifies nobody and rejects with the command's text", async () => {
    answers.sync_now = () => {
      throw "Set up your notebook folder before turning on sync.";
    };
    const listener = vi.fn();
    const off = onSyncChanges(listener);
    await expect(runSyncNow(settings())).rejects.toBe("Set up your notebook folder before turning on sync.");
    expect(listener).not.toHaveBeenCalled();
    off();
  });
});

describe("device names", () => {
  it.each([
    [() => "  Studio  ", "windows", "Studio"],
    [() => "   ", "windows", "This PC"],
    [() => {
      throw "nope";
    }, "other", "This device"],
  ])("default_device_name answer %#", async (answer, os, expected) => {
    answers.default_device_name = answer;
    expect(await resolveDeviceName(os)).toBe(expected);
  });

  it("outside the desktop shell gives the fallback without a call", async () => {
    fakeHost("other", false);
    expect(await resolveDeviceName("macos")).toBe("This Mac");
    expect(calls).toEqual([]);
  });
});

describe("typed codes", () => {
  it.each([
    ["ab12 cd-34ef", 26, "AB12-CD34-EF"],
    [" -- !! ", 26, ""],
    ["straße", 26, "STRA-SSE"],
  ])("groupCode(%j, %i)", (text, n, expected) => {
    expect(groupCode(text, n)).toBe(expected);
  });

  it("normalizeCode upper-cases before filtering and cuts to n", () => {
    expect(normalizeCode("ß0il", 3)).toBe("SS0");
    expect(groupCode("abcdef", 6, 3)).toBe("ABC-DEF");
  });

  it.each([
    ["  orbelin://sync/join?code=ABCD-EFGH-JKMN-PQRS \n", "orbelin://sync/join?code=ABCD-EFGH-JKMN-PQRS"],
    ["abcd efgh jkmn pqrs tuvw", "ABCD-EFGH-JKMN-PQRS"],
    ["ab", "AB"],
  ])("formatJoinInput(%j)", (text, expected) => {
    expect(formatJoinInput(text)).toBe(expected);
  });
});

describe("roster outside the desktop shell", () => {
  beforeEach(() => fakeHost("other", false));

  it.each([
    [null, { known: false, selfPubkey: null, entries: [] }],
    ["{not json", { known: false, selfPubkey: null, entries: [] }],
    [JSON.stringify({ known: "yes", selfPubkey: 4, entries: {} }), { known: false, selfPubkey: null, entries: [] }],
    [
      JSON.stringify({ known: true, selfPubkey: "A=", entries: [{ name: "x", pubkey: "A=" }] }),
      { known: true, selfPubkey: "A=", entries: [{ name: "x", pubkey: "A=" }] },
    ],
  ])("stored %j reads as the snapshot", async (stored, expected) => {
    if (stored !== null) window.localStorage.setItem("orbel:roster", stored);
    expect(await getRoster(settings())).toEqual(expected);
    expect(calls).toEqual([]);
  });

  it("renames this device's entry and forgets entries by key", async () => {
    const entries = [
      { name: "old", pubkey: "SELF=" },
      { name: "laptop", pubkey: "B=" },
      { name: "laptop again", pubkey: "B=" },
    ];
    window.localStorage.setItem("orbel:roster", JSON.stringify({ known: true, selfPubkey: "SELF=", entries }));
    await recordSelfInRoster(settings({ deviceName: undefined }));
    expect((await getRoster(settings())).entries[0].name).toBe("");
    expect(await forgetRosterDevice(settings(), "B=")).toBe(true);
    expect(await forgetRosterDevice(settings(), "B=")).toBe(false);
    expect((await getRoster(settings())).entries.map((e) => e.pubkey)).toEqual(["SELF="]);
    expect(calls).toEqual([]);
  });
});
