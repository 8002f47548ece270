import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { startFakeServer, type FakeServer } from "../../tests/fakes/fake-http.mjs";
import { defaultSettings, type AppSettings } from "../settings/settings";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import { AccountLinkPanel } from "./AccountLinkPanel";
import { accountLinkPageLabel, accountLinkPageUrl } from "./cloudAccount";
import { resetCapabilitiesForTests } from "../services/capabilities";
import { setAccountServices } from "./services";

let server: FakeServer;
let updates: Partial<AppSettings>[];
const openUrl = vi.fn(async () => {});
const base: AppSettings = { ...defaultSettings, orbelHome: "/home/u/Notes" };

beforeAll(async () => {
  server = await startFakeServer();
  setServiceEndpoints({ cloudApiBase: server.url });
});

afterAll(async () => {
  resetServiceEndpoints();
  await server.close();
});

beforeEach(() => {
  server.script([]);
  server.requests.length = 0;
  resetCapabilitiesForTests();
  updates = [];
  openUrl.mockClear();
  setAccountServices({
    inDesktopShell: () => true,
    updateSettings: (patch) => updates.push(patch),
    openUrl,
    invoke: (async (cmd: string) => {
      if (cmd === "get_capabilities") return { os: "other" };
      if (cmd === "default_device_name") return "Studio";
      throw `unexpected ${cmd}`;
    }) as never,
  });
});

afterEach(() => {
  cleanup();
  setAccountServices(null);
});

function field(): HTMLInputElement {
  return screen.getByLabelText("Link code") as HTMLInputElement;
}

describe("AccountLinkPanel", () => {
  it.each([
    ["ab1-c2d3", "AB1-C2D"],
    ["abc def", "ABC-DEF"],
    ["a-b", "AB"],
  ])("typing %j shows %j", (typed, shown) => {
    render(<AccountLinkPanel settings={base} onSave={vi.fn()} />);
    fireEvent.change(field(), { target: { value: typed } });
    expect(field().value).toBe(shown);
  });

  it("a blank code asks for one and sends nothing; the hint opens the link page", () => {
    render(<AccountLinkPanel settings={base} onSave={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(screen.getByText(`Enter the code from ${accountLinkPageLabel}`)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: accountLinkPageLabel }));
    expect(openUrl).toHaveBeenCalledWith(accountLinkPageUrl);
    expect(server.requests).toEqual([]);
  });

  it("connects with Enter, stores the link and hands the record over", async () => {
    server.script([
      { path: "/devices/claim", response: { json: { device_token: "dt-9" } } },
      { path: "/me", response: { status: 404 } },
    ]);
    const onSave = vi.fn();
    render(<AccountLinkPanel settings={base} onSave={onSave} />);
    fireEvent.change(field(), { target: { value: "abcdef" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(screen.getByRole("button", { name: "Connecting…" })).toHaveProperty("disabled", true);
    await waitFor(() => expect(onSave).toHaveBeenCalled());
    const patch = { deviceToken: "dt-9", accountEmail: "linked", deviceName: "Studio" };
    expect(updates).toEqual([patch]);
    expect(onSave).toHaveBeenCalledWith({ ...base, ...patch });
    expect(server.requests[0].json).toEqual({ code: "ABC-DEF", name: "Studio", platform: "linux" });
  });

  it("a refused claim shows the fallback text and stores nothing", async () => {
    server.script([{ path: "/devices/claim", response: { status: 400 } }]);
    const onSave = vi.fn();
    render(<AccountLinkPanel settings={base} onSave={onSave} />);
    fireEvent.change(field(), { target: { value: "abc-def" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await screen.findByText("Pairing failed — try a fresh code.");
    expect(screen.getByRole("button", { name: "Connect" })).toHaveProperty("disabled", false);
    expect(updates).toEqual([]);
    expect(onSave).not.toHaveBeenCalled();
  });

  it("linked: shows the e-mail; Disconnect empties token and e-mail without a request", () => {
    const linked = { ...base, deviceToken: "dt-9", accountEmail: "linked", deviceName: "Studio" };
    const onSave = vi.fn();
    render(<AccountLinkPanel settings={linked} onSave={onSave} />);
    expect(screen.getByText("linked")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(updates).toEqual([{ deviceToken: "", accountEmail: "" }]);
    expect(onSave).toHaveBeenCalledWith({ ...linked, deviceToken: "", accountEmail: "" });
    expect(server.requests).toEqual([]);
  });
});
