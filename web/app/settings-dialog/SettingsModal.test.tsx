import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { AppSettings } from "../../settings/settings";

vi.mock("../hostAdapter", () => ({ inDesktopShell: false, invoke: vi.fn(), listen: vi.fn(), appWindow: {} }));

const store = vi.hoisted(() => ({ current: {} as Record<string, unknown>, updates: [] as Record<string, unknown>[] }));
vi.mock("../../settings/settings", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  updateSettings: (patch: Record<string, unknown>) => {
    store.updates.push(patch);
    store.current = { ...store.current, ...patch };
  },
  getSettings: () => ({ ...store.current }),
}));

const lists = vi.hoisted(() => ({ anthropic: vi.fn(), openai: vi.fn() }));
vi.mock("./modelLists", () => ({ fetchAnthropicModels: lists.anthropic, fetchOpenAiModels: lists.openai }));

const local = vi.hoisted(() => ({
  state: { models: [] as string[], checking: false, checked: false },
  tools: undefined as boolean | undefined,
  calls: [] as [boolean, string][],
}));
vi.mock("../../companion/localModels", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  useLocalModels: (enabled: boolean, endpoint: string) => {
    local.calls.push([enabled, endpoint]);
    return local.state;
  },
  useLocalToolSupport: () => local.tools,
}));

import { defaultSettings } from "../../settings/settings";
import { resetServiceEndpoints, setServiceEndpoints, setUpdateChecksConfigured } from "../../services/endpoints";
import { SettingsModal } from "./SettingsModal";
import { resetCapabilitiesForTests, setSettingsDialogServices, type SettingsDialogServices } from "./services";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";

let services: { [K in keyof SettingsDialogServices]: ReturnType<typeof vi.fn> };
let capabilitiesFetch: ReturnType<typeof vi.fn<() => Promise<unknown>>>;

afterEach(() => resetServiceEndpoints());

beforeEach(() => {
  store.updates = [];
  setServiceEndpoints({ cloudApiBase: "https://cloud.test" });
  local.state = { models: [], checking: false, checked: false };
  local.tools = undefined;
  local.calls = [];
  lists.anthropic.mockReset().mockResolvedValue([]);
  lists.openai.mockReset().mockResolvedValue([]);
  capabilitiesFetch = vi.fn(async () => ({ appleSources: false, dictation: false, speech: true, sync: true, os: "other" }));
  resetCapabilitiesForTests(capabilitiesFetch);
  services = {
    listVoices: vi.fn(async () => [{ id: "en-us", name: "English (America)", language: "en-US", quality: "default" }]),
    speakText: vi.fn(async () => {}),
    pickNotebookFolder: vi.fn(async () => null),
    sendFeedback: vi.fn(async () => {}),
    trackEvent: vi.fn(),
    checkForUpdates: vi.fn(async () => ({ status: "none" })),
    uiBuildVersion: vi.fn(() => "0.2.15"),
    homeDir: vi.fn(async () => "/srv/me"),
  };
  setSettingsDialogServices(services as unknown as SettingsDialogServices);
});
afterEach(() => {
  cleanup();
  setSettingsDialogServices(null);
});

function open(change: Partial<AppSettings> = {}, props: { onRecalibrate?: () => void; onContentReset?: () => void } = {}) {
  const settings: AppSettings = { ...defaultSettings, orbelHome: "/home/me/Orbel", ...change };
  store.current = { ...settings };
  const onSave = vi.fn();
  const onClose = vi.fn();
  const view = render(<SettingsModal settings={settings} onSave={onSave} onClose={onClose} {...props} />);
  return { settings, onSave, onClose, view };
}

const tab = (label: string) => fireEvent.click(screen.getByRole("tab", { name: label }));
const panel = (id: string) => within(document.querySelector(`[data-tab="${id}"]`) as HTMLElement);
const theme = () => document.documentElement.getAttribute("data-theme");

describe("SettingsModal frame", () => {
  it("opens on the AI Source tab with all five panels mounted and switches tabs", () => {
    const { view } = open();
    expect(view.container.querySelector('[data-slot="settings"]')).toBeTruthy();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["AI Source", "Appearance", "Companion", "Notebook", "Advanced"]);
    expect(screen.getByRole("tab", { name: "AI Source" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getAllByRole("tabpanel", { hidden: true })).toHaveLength(5);
    const notebook = document.querySelector('[data-tab="notebook"]') as HTMLElement;
    expect(notebook.hidden).toBe(true);
    tab("Notebook");
    expect(notebook.hidden).toBe(false);
    expect((document.querySelector('[data-tab="ai"]') as HTMLElement).hidden).toBe(true);
  });

  it("keeps typed text across tab switches", () => {
    open();
    tab("Notebook");
    fireEvent.change(screen.getByLabelText("GitHub repository"), { target: { value: "me/repo" } });
    tab("Advanced");
    tab("Notebook");
    expect((screen.getByLabelText("GitHub repository") as HTMLInputElement).value).toBe("me/repo");
  });

  it.each([
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["the overlay", () => fireEvent.click(document.querySelector('[data-slot="settings"]')!)],
  ])("%s closes without writing and brings the stored theme back", (_way, leave) => {
    const { onClose, view } = open({ theme: "dark" });
    tab("Appearance");
    fireEvent.click(screen.getByRole("radio", { name: /Paper/ }));
    expect(theme()).toBe("paper");
    leave();
    expect(onClose).toHaveBeenCalledTimes(1);
    view.unmount();
    expect(store.updates).toEqual([]);
    expect(theme()).toBe("dark");
  });

  it("ignores clicks inside the panel", () => {
    const { onClose } = open();
    fireEvent.click(screen.getByRole("heading", { name: "Settings" }));
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("Save", () => {
  it("writes the draft with one update, hands the merged record over, closes and keeps the theme", () => {
    const { settings, onSave, onClose, view } = open({ mode: "claude", apiKey: "sk-ant-1234", model: "claude-sonnet-4-6", theme: "dark" });
    tab("Appearance");
    fireEvent.click(screen.getByRole("radio", { name: /E-Ink/ }));
    tab("Advanced");
    fireEvent.click(screen.getByRole("switch", { name: /Dev mode/ }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(store.updates).toHaveLength(1);
    expect(store.updates[0]).toMatchObject({ theme: "eink", devMode: true, mode: "claude", model: "claude-sonnet-4-6" });
    expect(onSave).toHaveBeenCalledWith({ ...settings, ...store.updates[0] });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(services.trackEvent).not.toHaveBeenCalled();
    view.unmount();
    expect(theme()).toBe("eink");
  });

  it("reports a changed mode once", () => {
    open({ mode: "orbelin" });
    fireEvent.click(screen.getByRole("button", { name: "▸ Have your own AI?" }));
    fireEvent.click(screen.getByRole("button", { name: "ChatGPT" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(store.updates[0]).toMatchObject({ mode: "openai", model: "gpt-4o-mini" });
    expect(services.trackEvent).toHaveBeenCalledTimes(1);
    expect(services.trackEvent).toHaveBeenCalledWith("mode_selected", { mode: "openai", source: "settings" });
  });

  it("keeps writes made to the store while open (only the draft's fields are patched)", () => {
    open({ deviceName: "Old" });
    store.current.deviceName = "Renamed";
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(store.updates[0]).not.toHaveProperty("deviceName");
    expect(store.current.deviceName).toBe("Renamed");
  });
});

describe("AI Source tab", () => {
  it("folds the own-AI choices for the hosted source and switches back to it", () => {
    open({ mode: "openai", model: "gpt-4o" });
    expect(screen.getByRole("button", { name: "▾ Have your own AI?" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "ChatGPT" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Local (oMLX / Ollama)" }));
    // A ChatGPT model is not offered by a local server: the listing will supply one.
    expect((screen.getByLabelText("Model") as HTMLInputElement).value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: /Orbelin Cloud/ }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(store.updates[0]).toMatchObject({ mode: "orbelin", model: "claude-haiku-4-5" });
  });

  it("asks for the Anthropic list at once with a stored key and offers a missing draft model first", async () => {
    lists.anthropic.mockResolvedValue([
      { id: "claude-opus-4-1", label: "Claude Opus 4.1" },
      { id: "claude-haiku-4-5-20251001", label: "Claude Haiku 4.5" },
    ]);
    open({ mode: "claude", apiKey: "sk-ant-abcd", model: "claude-custom-1" });
    expect(lists.anthropic).toHaveBeenCalledWith("sk-ant-abcd");
    await screen.findByText("2 available");
    const options = within(screen.getByLabelText("Model")).getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["claude-custom-1", "Claude Opus 4.1", "Claude Haiku 4.5"]);
    expect((screen.getByLabelText("Model") as HTMLSelectElement).value).toBe("claude-custom-1");
  });

  it("requests nothing for a 3-character key and shows the fixed options, the draft model third", () => {
    open({ mode: "claude", apiKey: "abc", model: "claude-custom-1" });
    expect(lists.anthropic).not.toHaveBeenCalled();
    const options = within(screen.getByLabelText("Model")).getAllByRole("option");
    expect(options.map((o) => [o.getAttribute("value"), o.textContent])).toEqual([
      ["claude-haiku-4-5-20251001", "Haiku 4.5 — fast, cheap"],
      ["claude-sonnet-4-6", "Sonnet 4.6 — smarter, slower"],
      ["claude-custom-1", "claude-custom-1"],
    ]);
    expect(screen.queryByText(/available/)).toBeNull();
  });

  it("asks again on each key change and keeps only the newest answer", async () => {
    let answerFirst: (list: unknown) => void = () => {};
    lists.openai.mockImplementationOnce(() => new Promise((resolve) => (answerFirst = resolve)));
    lists.openai.mockResolvedValueOnce([{ id: "gpt-4o", label: "gpt-4o" }]);
    open({ mode: "openai", openaiApiKey: "", model: "gpt-4o" });
    const key = screen.getByLabelText("OpenAI API Key");
    fireEvent.change(key, { target: { value: "sk-x" } });
    fireEvent.change(key, { target: { value: "sk-xy" } });
    expect(lists.openai.mock.calls.map((call) => call[0])).toEqual(["sk-x", "sk-xy"]);
    await screen.findByText("1 available");
    await act(async () => answerFirst([{ id: "o1", label: "o1" }, { id: "o3", label: "o3" }]));
    expect(screen.getByText("1 available")).toBeTruthy();
  });

  it("without a hosted address shows the hosted source as unavailable, the own sources open", () => {
    resetServiceEndpoints();
    open({ mode: "orbelin" });
    const card = screen.getByRole("button", { name: /Orbelin Cloud/ }) as HTMLButtonElement;
    expect(card.disabled).toBe(true);
    expect(card.textContent).toContain("Not available in this build");
    expect(card.getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByRole("button", { name: "ChatGPT" })).toBeTruthy();
  });

  it.each([
    ["with the hosted service", true, {}, true],
    ["without it", false, {}, false],
    ["without it, a device linked before", false, { deviceToken: "tok-1234", accountEmail: "me@example.com" }, true],
  ])("offers the account link only where there is an account to link: %s", (_case, hosted, change, shown) => {
    if (!hosted) resetServiceEndpoints();
    open(change);
    expect(screen.queryByText(/Orbelin Account/) !== null).toBe(shown);
    expect(screen.queryByLabelText("Link code") !== null).toBe(shown && !("deviceToken" in change));
  });

  it("picks the first listed model when the chosen one is not on the server", () => {
    local.state = { models: ["qwen3:8b", "llama3:8b"], checking: false, checked: true };
    open({ mode: "local", localEndpoint: "http://127.0.0.1:11434", model: "claude-haiku-4-5" });
    expect((screen.getByLabelText("Model") as HTMLSelectElement).value).toBe("qwen3:8b");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(store.updates[0]).toMatchObject({ mode: "local", model: "qwen3:8b" });
  });

  it("shows the local presets, discovery notes and the tool warning", () => {
    local.state = { models: [], checking: true, checked: false };
    const { view } = open({ mode: "local", localEndpoint: "http://127.0.0.1:11434", model: "tiny:1b" });
    expect(local.calls.at(-1)).toEqual([true, "http://127.0.0.1:11434"]);
    expect(screen.getByRole("button", { name: "Ollama" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Checking Ollama and oMLX's default ports…")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "oMLX" }));
    expect((screen.getByLabelText("Local endpoint") as HTMLInputElement).value).toBe("http://127.0.0.1:11435");

    local.state = { models: ["qwen3:8b", "llama3:8b"], checking: false, checked: true };
    local.tools = false;
    view.rerender(<SettingsModal settings={{ ...defaultSettings, mode: "local" }} onSave={vi.fn()} onClose={vi.fn()} />);
    expect(screen.getByText("2 installed")).toBeTruthy();
    // tiny:1b is not on the server: the first listed model takes its place.
    const options = within(screen.getByLabelText("Model")).getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["qwen3:8b", "llama3:8b"]);
    expect(
      screen.getByText(
        "This model doesn't support tool calling — notebook writes and web search will be skipped. Try qwen3:8b, qwen3:14b, gpt-oss:20b, llama3-groq-tool-use:8b.",
      ),
    ).toBeTruthy();
  });

  it("says the server isn't answering only once discovery has run, naming a typed address", () => {
    const { view } = open({ mode: "local", localEndpoint: "http://127.0.0.1:11435", model: "" });
    expect(screen.queryByText(/^Server not answering/)).toBeNull();
    local.state = { models: [], checking: false, checked: true };
    view.rerender(<SettingsModal settings={{ ...defaultSettings, mode: "local", localEndpoint: "http://127.0.0.1:11435", model: "" }} onSave={vi.fn()} onClose={vi.fn()} />);
    expect(screen.getByText(/^Server not answering on either default port/)).toBeTruthy();
    expect(screen.getByPlaceholderText("glm-4.7-flash:latest")).toBeTruthy();
    view.unmount();
    open({ mode: "local", localEndpoint: "http://10.0.0.5:8080", model: "" });
    expect(screen.getByText("Server not answering at http://10.0.0.5:8080 — is it running? Models appear here automatically once it is.")).toBeTruthy();
  });

  it("disconnecting the account writes at once and hands the record over", () => {
    const { settings, onSave } = open({ deviceToken: "tok-1234", accountEmail: "me@example.com" });
    expect(screen.getByText("me@example.com")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(store.updates).toEqual([{ deviceToken: "", accountEmail: "" }]);
    expect(onSave).toHaveBeenCalledWith({ ...settings, deviceToken: "", accountEmail: "" });
  });
});

describe("Companion tab", () => {
  it("without speech shows the notice and still the completion sound switch", async () => {
    capabilitiesFetch.mockResolvedValue({ appleSources: false, dictation: false, speech: false, sync: true, os: "other" });
    open();
    await panel("companion").findByText("Spoken replies aren't available on Linux yet.");
    expect(panel("companion").getByRole("switch", { name: /Completion sound/, hidden: true })).toBeTruthy();
    expect(panel("companion").queryByRole("switch", { name: /Speak replies aloud/, hidden: true })).toBeNull();
    expect(panel("companion").getByText("Dictation isn't available on Linux yet.")).toBeTruthy();
  });

  it("lists voices only once the switch is on, and previews with the system default voice", async () => {
    open({ voiceEnabled: false });
    tab("Companion");
    expect(services.listVoices).not.toHaveBeenCalled();
    fireEvent.click(await screen.findByRole("switch", { name: /Speak replies aloud/ }));
    await screen.findByRole("option", { name: "English (America) (en-US)" });
    expect(services.listVoices).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect(services.speakText).toHaveBeenCalledWith("Hi — this is how I'll sound.", "");
  });

  it("keeps a stored voice that the list doesn't know, and survives a failed listing", async () => {
    services.listVoices.mockRejectedValue(new Error("no voices"));
    open({ voiceEnabled: true, voiceId: "gone" });
    await waitFor(() => expect(services.listVoices).toHaveBeenCalled());
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(store.updates[0]).toMatchObject({ voiceEnabled: true, voiceId: "gone" });
  });

  it("recalibrating closes first, drops the draft and brings the stored theme back", () => {
    const order: string[] = [];
    const onRecalibrate = vi.fn(() => order.push("recalibrate"));
    const { onClose, view } = open({ theme: "dark" }, { onRecalibrate });
    onClose.mockImplementation(() => order.push("close"));
    tab("Appearance");
    fireEvent.click(screen.getByRole("radio", { name: /High Contrast/ }));
    tab("Companion");
    fireEvent.click(screen.getByRole("button", { name: "Recalibrate priorities →" }));
    expect(order).toEqual(["close", "recalibrate"]);
    view.unmount();
    expect(store.updates).toEqual([]);
    expect(theme()).toBe("dark");
  });

  it("has no Priorities section without a recalibrate callback", () => {
    open();
    expect(panel("companion").queryByText("Recalibrate priorities →")).toBeNull();
  });
});

describe("Notebook tab", () => {
  it("shows the home folder and a picked notebook with ~, and ✕ then Save stores an empty path and no writable folders", async () => {
    services.pickNotebookFolder.mockResolvedValueOnce("/home/me/Vault").mockResolvedValueOnce(null);
    open({ externalNotebookPath: "", writableDirs: ["Journal"], orbelHome: "/srv/me/Orbel" });
    tab("Notebook");
    await screen.findByText("~/Orbel");
    expect(screen.getByText("Not connected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
    await screen.findByText("~/Vault");
    fireEvent.click(screen.getByRole("button", { name: "Browse…" }));
    await waitFor(() => expect(services.pickNotebookFolder).toHaveBeenCalledTimes(2));
    expect(screen.getByText("~/Vault")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "✕" }));
    expect(screen.getByText("Not connected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(store.updates[0]).toMatchObject({ externalNotebookPath: "", writableDirs: [] });
  });

  it("offers the calendar switches only with the platform's sources", async () => {
    open();
    await panel("notebook").findByText("Apple Calendar and Reminders aren't available on Linux yet.");
    expect(panel("notebook").queryByRole("switch", { name: /Calendar/, hidden: true })).toBeNull();
  });
});

describe("Advanced tab", () => {
  // A build with the key updates are verified with; the pairs below also try one without.
  let updatesBefore = false;
  beforeEach(() => {
    updatesBefore = setUpdateChecksConfigured(true);
  });
  afterEach(() => {
    setUpdateChecksConfigured(updatesBefore);
  });
  it.each([
    [{ status: "none" }, "You're on the latest version."],
    [
      {
        status: "failed",
        error: { name: "UnknownError", message: "Update checks are disabled: this build has no updater public key configured." },
      },
      "Couldn't check for updates — update checks are disabled: this build has no updater public key configured. You can download the latest build from https://orbelin.app/download.",
    ],
    [
      {
        status: "failed",
        error: { name: "UnknownError", message: "The update could not be fetched from https://u.test/updater.json: Couldn't connect to server." },
      },
      "Couldn't check for updates — the update could not be fetched from https://u.test/updater.json: Couldn't connect to server. Check your connection and try again, or download the latest build from https://orbelin.app/download.",
    ],
  ])("shows the check's outcome %j", async (outcome, text) => {
    services.checkForUpdates.mockResolvedValue(outcome);
    open();
    tab("Advanced");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(services.checkForUpdates).toHaveBeenCalledWith("manual");
    await screen.findByText(text);
  });

  it("shows Checking… while running, and a rejection's text without its class", async () => {
    let fail: (error: Error) => void = () => {};
    services.checkForUpdates.mockImplementation(() => new Promise((_resolve, reject) => (fail = reject)));
    open();
    tab("Advanced");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect((screen.getByRole("button", { name: "Checking…" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fail(new Error("offline")));
    expect(screen.getByText("Couldn't check for updates — offline. Check your connection and try again, or download the latest build from https://orbelin.app/download.")).toBeTruthy();
  });

  const checksText =
    "Orbelin checks for new versions when it starts and every hour after, and leaves a note in the sidebar when one is ready.";
  const noKeyText = "This build has no key to verify new versions with, so it can't check for updates.";
  it.each([true, false])("offers the update check, its text and its results only with an update key (key configured: %s)", async (configured) => {
    setUpdateChecksConfigured(configured);
    services.checkForUpdates.mockResolvedValue({ status: "failed", error: { name: "UnknownError", message: "offline" } });
    open();
    tab("Advanced");
    const advanced = panel("advanced");
    expect(advanced.queryByText(checksText) !== null).toBe(configured);
    expect(advanced.queryByText(noKeyText) !== null).toBe(!configured);
    const button = advanced.queryByRole("button", { name: "Check for updates" });
    expect(button !== null).toBe(configured);
    if (button) {
      fireEvent.click(button);
      await advanced.findByText(/^Couldn't check for updates — offline\. .*download the latest build from/);
    }
    expect(advanced.queryByText(/download the latest build/) !== null).toBe(configured);
    expect(services.checkForUpdates).toHaveBeenCalledTimes(configured ? 1 : 0);
  });

  it.each([true, false])("offers the feedback form and its texts only with a feedback service (configured: %s)", (configured) => {
    if (!configured) resetServiceEndpoints();
    open();
    tab("Advanced");
    const advanced = panel("advanced");
    expect(advanced.queryByText("This build has no feedback service, so feedback can't be sent from here.") !== null).toBe(!configured);
    expect(advanced.queryByRole("button", { name: "Send to the creators" }) !== null).toBe(configured);
    expect(
      advanced.queryByPlaceholderText("Anything delighting you or bugging you? It goes straight to the people who make Orbelin.") !== null,
    ).toBe(configured);
    expect(services.sendFeedback).not.toHaveBeenCalled();
  });

  it("offers a restart for a staged update", async () => {
    const apply = vi.fn();
    services.checkForUpdates.mockResolvedValue({ status: "staged", update: { version: "0.3.0", apply } });
    open();
    tab("Advanced");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await screen.findByText("Update 0.3.0 downloaded — restart to apply.");
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    expect(apply).toHaveBeenCalled();
  });

  it.each([
    ["0.2.15", "Orbelin v0.2.15"],
    ["dev", "Orbelin (dev build)"],
  ])("shows version %s as %s", (version, text) => {
    services.uiBuildVersion.mockReturnValue(version);
    open();
    expect(panel("advanced").getByText(text)).toBeTruthy();
  });

  it("opens the reset dialog above, and its Cancel leaves Settings open on Advanced", () => {
    const { onClose } = open();
    tab("Advanced");
    fireEvent.click(screen.getByRole("button", { name: "Start fresh — clear content…" }));
    const reset = document.querySelector('[data-block="content-reset"]') as HTMLElement;
    fireEvent.click(within(reset).getByRole("button", { name: "Cancel" }));
    expect(document.querySelector('[data-block="content-reset"]')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("tab", { name: "Advanced" }).getAttribute("aria-selected")).toBe("true");
  });

  it.each([
    ["before the reset", false],
    ["while the reset runs", true],
  ])("Escape in the reset dialog %s closes Settings too; a running reset still finishes and reports", async (_when, running) => {
    const fs = new MemoryFs({ "/home/me/Orbel/Journal/inbox.md": "- [ ] a\n" });
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    fs.delay = async (op) => {
      if (op === "read") await gate;
    };
    setNotebookFs(fs);
    try {
      const onContentReset = vi.fn();
      const { onClose, view } = open({}, { onContentReset });
      tab("Advanced");
      fireEvent.click(screen.getByRole("button", { name: "Start fresh — clear content…" }));
      const reset = within(document.querySelector('[data-block="content-reset"]') as HTMLElement);
      if (running) {
        fireEvent.change(reset.getByPlaceholderText("reset"), { target: { value: "reset" } });
        fireEvent.click(reset.getByRole("button", { name: "Clear content" }));
        expect(reset.getByRole("button", { name: "Clearing…" })).toBeTruthy();
      }
      fireEvent.keyDown(reset.getByRole("dialog"), { key: "Escape" });
      expect(onClose).toHaveBeenCalledTimes(1);
      view.unmount();
      await act(async () => release());
      await waitFor(() => expect(onContentReset).toHaveBeenCalledTimes(running ? 1 : 0));
      expect(fs.text("/home/me/Orbel/Journal/inbox.md")).toBe(running ? undefined : "- [ ] a\n");
    } finally {
      setNotebookFs(null);
    }
  });

  it("the privacy row reports its state as a switch", () => {
    open({ telemetryEnabled: false });
    const row = panel("advanced").getByRole("switch", { name: /Share anonymous usage stats/, hidden: true });
    expect(row.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(row);
    expect(row.getAttribute("aria-checked")).toBe("true");
  });
});
