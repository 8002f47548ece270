// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeServer, type FakeServer } from "../../tests/fakes/fake-http.mjs";
import { defaultSettings, type AppSettings } from "../settings/settings";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import { resetCapabilitiesForTests } from "../services/capabilities";
import {
  accountLinkPageLabel,
  claimDevice,
  fetchAccount,
  formatLinkCode,
  linkAccount,
  listAccountDevices,
  readJsonOrThrow,
  renameAccountDevice,
  revokeAccountDevice,
  unlinkAccount,
} from "./cloudAccount";
import { sendFeedback } from "./feedback";
import { setAccountServices } from "./services";

let server: FakeServer;
let updates: Partial<AppSettings>[];
let defaultName: () => unknown;

const base: AppSettings = { ...defaultSettings, orbelHome: "/home/u/Notes" };

beforeAll(async () => {
  server = await startFakeServer();
  setServiceEndpoints({ cloudApiBase: server.url });
});

afterAll(async () => {
  resetServiceEndpoints();
  setAccountServices(null);
  await server.close();
});

beforeEach(() => {
  server.script([]);
  server.requests.length = 0;
  resetCapabilitiesForTests();
  updates = [];
  defaultName = () => "  Studio ";
  setAccountServices({
    inDesktopShell: () => true,
    updateSettings: (patch) => updates.push(patch),
    invoke: (async (cmd: string) => {
      if (cmd === "get_capabilities") return { os: "other" };
      if (cmd === "default_device_name") return defaultName();
      throw `unexpected ${cmd}`;
    }) as never,
  });
});

describe("claimDevice", () => {
  it("posts the code trimmed and upper-cased, without a token", async () => {
    server.script([{ method: "POST", path: "/devices/claim", response: { json: { device_token: "dt-1", device: "Studio 2" } } }]);
    expect(await claimDevice("  abc-def ", "Studio", "linux")).toEqual({ token: "dt-1", deviceName: "Studio 2" });
    const [request] = server.requests;
    expect(request.json).toEqual({ code: "ABC-DEF", name: "Studio", platform: "linux" });
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.headers.authorization).toBeUndefined();
  });

  it.each([
    [{ status: 400 }, "Pairing failed — try a fresh code."],
    [{ status: 400, body: "<html>" }, "Pairing failed — try a fresh code."],
    [{ status: 410, json: { error: "That code has expired." } }, "That code has expired."],
  ])("a refusal %j fails with %s", async (response, message) => {
    server.script([{ path: "/devices/claim", response }]);
    await expect(claimDevice("ABC-DEF", "Studio", "linux")).rejects.toThrow(message);
  });
});

describe("fetchAccount and readJsonOrThrow", () => {
  it.each([
    [{ json: { user: { email: "me@example.com" } } }, { email: "me@example.com" }],
    [{ json: { user: {} } }, { email: null }],
    [{ status: 401 }, null],
    [{ status: 404, body: "gone" }, null],
  ])("answer %j gives %j", async (response, expected) => {
    server.script([{ method: "GET", path: "/me", response }]);
    expect(await fetchAccount("dt-1")).toEqual(expected);
    expect(server.requests[0].headers.authorization).toBe("Bearer dt-1");
  });

  it("fails on other statuses and on a 2xx answer that is not JSON", async () => {
    server.script([{ path: "/me", responses: [{ status: 500, json: { error: "db down" } }, { body: "not json" }] }]);
    await expect(fetchAccount("dt-1")).rejects.toThrow("Account check failed");
    await expect(fetchAccount("dt-1")).rejects.toThrow(SyntaxError);
  });

  it.each([
    [new Response("oops", { status: 500 }), "Request failed (500)"],
    [new Response(JSON.stringify({ error: "Not yours." }), { status: 403 }), "Not yours."],
  ])("readJsonOrThrow fails with the error text or the status (%#)", async (response, message) => {
    await expect(readJsonOrThrow(response)).rejects.toThrow(message);
  });

  it("readJsonOrThrow gives an empty object for an empty 2xx body", async () => {
    expect(await readJsonOrThrow(new Response("", { status: 200 }))).toEqual({});
  });
});

describe("account devices", () => {
  it("lists the devices and this device's id, with defaults for missing fields", async () => {
    const devices = [{ id: 7, name: "Studio", platform: "linux", created_at_ms: 1, last_seen_ms: 2 }];
    server.script([{ path: "/devices", responses: [{ json: { this_device_id: 7, devices } }, { json: { this_device_id: "7" } }] }]);
    expect(await listAccountDevices("dt-1")).toEqual({ thisDeviceId: 7, devices });
    expect(await listAccountDevices("dt-1")).toEqual({ thisDeviceId: null, devices: [] });
    expect(server.requests[0].headers.authorization).toBe("Bearer dt-1");
  });

  it("renames and revokes with the token", async () => {
    server.script([
      { method: "PATCH", path: "/devices/7", responses: [{ json: { device: "Kept" } }, { json: {} }] },
      { method: "POST", path: "/devices/7/revoke", responses: [{ status: 204 }, { status: 403, json: { error: "Not yours." } }] },
    ]);
    expect(await renameAccountDevice("dt-1", 7, "Desk")).toBe("Kept");
    expect(await renameAccountDevice("dt-1", 7, "Desk")).toBe("Desk");
    expect(server.requests[0].json).toEqual({ name: "Desk" });
    await expect(revokeAccountDevice("dt-1", 7)).resolves.toBeUndefined();
    await expect(revokeAccountDevice("dt-1", 7)).rejects.toThrow("Not yours.");
    expect(server.requests.map((r) => r.headers.authorization)).toEqual(Array(4).fill("Bearer dt-1"));
  });
});

describe("linking this device", () => {
  it("stores the token, e-mail and name after the claim and the account check", async () => {
    server.script([
      { path: "/devices/claim", response: { json: { device_token: "dt-9" } } },
      { path: "/me", response: { json: { user: { email: "me@example.com" } } } },
    ]);
    const next = await linkAccount(base, "ABC-DEF");
    const patch = { deviceToken: "dt-9", accountEmail: "me@example.com", deviceName: "Studio" };
    expect(updates).toEqual([patch]);
    expect(next).toEqual({ ...base, ...patch });
    expect(server.requests[0].json).toEqual({ code: "ABC-DEF", name: "Studio", platform: "linux" });
  });

  it("an unknown account gives the e-mail \"linked\"; a blank host name the fallback", async () => {
    defaultName = () => "  ";
    server.script([
      { path: "/devices/claim", response: { json: { device_token: "dt-9" } } },
      { path: "/me", response: { status: 404 } },
    ]);
    expect(await linkAccount(base, "ABC-DEF")).toMatchObject({ accountEmail: "linked", deviceName: "This device" });
  });

  it.each([
    ["the account check fails", { json: { device_token: "dt-9" } }, { status: 503 }, "Account check failed"],
    ["the new token is refused", { json: { device_token: "dt-9" } }, { status: 401 }, "Account check failed"],
    ["the claim gave no token", { json: { device: "Studio" } }, { json: { user: { email: "a@b.c" } } }, "Pairing failed — try a fresh code."],
  ])("stores nothing when %s", async (_label, claim, me, message) => {
    server.script([
      { path: "/devices/claim", response: claim },
      { path: "/me", response: me },
    ]);
    await expect(linkAccount(base, "ABC-DEF")).rejects.toThrow(message);
    expect(updates).toEqual([]);
  });

  it("names the service and its address when it can't be reached, and a build without one", async () => {
    const gone = await startFakeServer();
    const url = gone.url;
    await gone.close();
    setServiceEndpoints({ cloudApiBase: url });
    try {
      await expect(linkAccount(base, "ABC-DEF")).rejects.toThrow(
        `Couldn't reach Orbelin Cloud at ${url} — check your connection and try again.`,
      );
      setServiceEndpoints({ cloudApiBase: "" });
      await expect(linkAccount(base, "ABC-DEF")).rejects.toThrow(
        "Orbelin Cloud isn't available in this build, so this device can't be linked.",
      );
    } finally {
      setServiceEndpoints({ cloudApiBase: server.url });
    }
    expect(updates).toEqual([]);
  });

  it("a blank code asks for one and sends nothing", async () => {
    await expect(linkAccount(base, "   ")).rejects.toThrow(`Enter the code from ${accountLinkPageLabel}`);
    expect(server.requests).toEqual([]);
  });

  it("unlinking empties token and e-mail only, with no request", () => {
    const linked = { ...base, deviceToken: "dt-9", accountEmail: "me@example.com", deviceName: "Studio" };
    expect(unlinkAccount(linked)).toEqual({ ...linked, deviceToken: "", accountEmail: "" });
    expect(updates).toEqual([{ deviceToken: "", accountEmail: "" }]);
    expect(server.requests).toEqual([]);
  });

  it.each([
    ["ab1-c2d3", "AB1-C2D"],
    ["abc def", "ABC-DEF"],
    ["a-b", "AB"],
    ["abcd", "ABC-D"],
  ])("formatLinkCode(%j) is %j", (text, expected) => {
    expect(formatLinkCode(text)).toBe(expected);
  });
});

describe("sendFeedback", () => {
  it("sends no token when none is given, and no version when the host can't tell it", async () => {
    server.script([{ method: "POST", path: "/feedback", responses: [{ status: 204 }, { status: 502 }] }]);
    await sendFeedback("Love it", "settings");
    expect(server.requests[0].json).toEqual({ message: "Love it", context: "settings" });
    expect(server.requests[0].headers.authorization).toBeUndefined();
    await expect(sendFeedback("Again", "settings", "dt-1")).rejects.toThrow("Feedback send failed (502)");
    expect(server.requests[1].headers.authorization).toBe("Bearer dt-1");
  });

  it("sends nothing in a build without a feedback service, and says so", async () => {
    setServiceEndpoints({ cloudApiBase: "" });
    try {
      await expect(sendFeedback("Love it", "companion-chat")).rejects.toThrow("This build has no feedback service, so feedback can't be sent.");
      expect(server.requests).toHaveLength(0);
    } finally {
      setServiceEndpoints({ cloudApiBase: server.url });
    }
  });
});
