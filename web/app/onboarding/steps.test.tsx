import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { startFakeServer, type FakeServer } from "../../../tests/fakes/fake-http.mjs";
import type { AiMode } from "../../settings/settings";
import { resetServiceEndpoints, setServiceEndpoints } from "../../services/endpoints";

const fake = vi.hoisted(() => ({
  servers: [] as { label: string; baseUrl: string }[],
  invoke: vi.fn(async (_cmd: string): Promise<unknown> => {
    throw "The desktop host is not available here.";
  }),
}));
vi.mock("../hostAdapter", () => ({ inDesktopShell: true, invoke: fake.invoke, listen: vi.fn() }));
vi.mock("./services", async (importOriginal) => {
  const real = await importOriginal<typeof import("./services")>();
  return { ...real, localServerDefaults: fake.servers };
});

import { resetCapabilitiesForTests } from "./services";
import { OnboardingDone, OnboardingQuestion, QuickSetupStep, WorkStyleStep, type QuickSetupStepProps } from "./steps";

// Discovery waits for typing to pause before it asks; a busy machine may take a while more.
configure({ asyncUtilTimeout: 5000 });

const started: FakeServer[] = [];
afterEach(async () => {
  cleanup();
  resetServiceEndpoints();
  await Promise.all(started.splice(0).map((s) => s.close()));
});
beforeEach(() => {
  resetCapabilitiesForTests();
  setServiceEndpoints({ cloudApiBase: "https://cloud.test" });
  // Closed ports unless a test puts its own servers here.
  fake.servers.splice(0, fake.servers.length, { label: "Ollama", baseUrl: "http://127.0.0.1:9" }, { label: "oMLX", baseUrl: "http://127.0.0.1:10" });
});

function rightButtons(): string[] {
  const right = document.querySelector(".onb-nav-right");
  return [...(right?.querySelectorAll("button") ?? [])].map((b) => b.textContent ?? "");
}

describe("OnboardingQuestion", () => {
  function Question({ optional, onNext }: { optional?: boolean; onNext: () => void }) {
    const [value, setValue] = useState("");
    return (
      <OnboardingQuestion
        companion="journal"
        question="Q?"
        placeholder="hint"
        value={value}
        onChange={setValue}
        onBack={() => {}}
        onNext={onNext}
        skipLabel="Skip"
        optional={optional}
      />
    );
  }

  it("a required question has one forward button: Skip while blank, Next once text is typed", () => {
    render(<Question onNext={() => {}} />);
    const field = screen.getByPlaceholderText("hint");
    expect(document.activeElement).toBe(field);
    expect(rightButtons()).toEqual(["Skip"]);
    fireEvent.change(field, { target: { value: "   " } });
    expect(rightButtons()).toEqual(["Skip"]);
    fireEvent.change(field, { target: { value: "work" } });
    expect(rightButtons()).toEqual(["Next →"]);
  });

  it("an optional question with text offers Skip and Next, and both go on", () => {
    const onNext = vi.fn();
    render(<Question optional onNext={onNext} />);
    expect(rightButtons()).toEqual(["Skip"]);
    fireEvent.change(screen.getByPlaceholderText("hint"), { target: { value: "politics" } });
    expect(rightButtons()).toEqual(["Skip", "Next →"]);
    fireEvent.click(screen.getByText("Skip"));
    fireEvent.click(screen.getByText("Next →"));
    expect(onNext).toHaveBeenCalledTimes(2);
    expect((screen.getByPlaceholderText("hint") as HTMLTextAreaElement).value).toBe("politics");
  });

  it("Ctrl+Enter or Meta+Enter moves on even when blank; plain Enter does not", () => {
    const onNext = vi.fn();
    render(<Question onNext={onNext} />);
    const field = screen.getByPlaceholderText("hint");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onNext).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: "Enter", ctrlKey: true });
    fireEvent.keyDown(field, { key: "Enter", metaKey: true });
    expect(onNext).toHaveBeenCalledTimes(2);
  });
});

describe("WorkStyleStep", () => {
  it("keeps Next disabled until a style is chosen", () => {
    const onSelect = vi.fn();
    const props = { companion: "doll", question: "Plan?", onSelect, onBack: () => {}, onNext: () => {} };
    const { rerender } = render(<WorkStyleStep {...props} value="" />);
    expect((screen.getByText("Next →") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText("Skip")).toBeNull();
    fireEvent.click(screen.getByText("Explorer"));
    expect(onSelect).toHaveBeenCalledWith("explorer");
    rerender(<WorkStyleStep {...props} value="explorer" />);
    expect((screen.getByText("Next →") as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole("radio", { checked: true }).textContent).toContain("Explorer");
  });
});

interface SetupState {
  mode: AiMode;
  model: string;
  localEndpoint: string;
  apiKey: string;
  openaiApiKey: string;
}

function Setup({ initial, orbelHome = "/home/ann/Documents/Orbel", spy }: { initial: SetupState; orbelHome?: string; spy?: (s: SetupState) => void }) {
  const [state, setState] = useState(initial);
  spy?.(state);
  const set = (patch: Partial<SetupState>) => setState((s) => ({ ...s, ...patch }));
  const props: QuickSetupStepProps = {
    ...state,
    orbelHome,
    externalNotebookPath: "",
    onMode: (mode) => set({ mode }),
    onModel: (model) => set({ model }),
    onApiKey: (apiKey) => set({ apiKey }),
    onOpenaiApiKey: (openaiApiKey) => set({ openaiApiKey }),
    onLocalEndpoint: (localEndpoint) => set({ localEndpoint }),
    onBrowseExternal: () => {},
    onBack: () => {},
    onNext: () => {},
  };
  return <QuickSetupStep {...props} />;
}

const hosted: SetupState = { mode: "orbelin", model: "claude-haiku-4-5", localEndpoint: "http://127.0.0.1:9", apiKey: "", openaiApiKey: "" };

describe("QuickSetupStep", () => {
  it("shows Setting up… until the notebook folder is known, then the folder with ~ for home", () => {
    const { rerender } = render(<Setup initial={hosted} orbelHome="" />);
    expect(screen.getByText("Setting up…")).toBeTruthy();
    rerender(<Setup initial={hosted} orbelHome="/Users/ann/Documents/Orbel" />);
    expect(document.querySelector('[data-field="orbel-home"]')?.textContent).toBe("~/Documents/Orbel");
    expect(document.querySelector('[data-field="external-notebook"]')?.textContent).toBe("Not connected");
  });

  it.each([
    ["orbelin", "claude-haiku-4-5", "Claude API", "claude-haiku-4-5"],
    ["orbelin", "claude-haiku-4-5", "ChatGPT", "gpt-4o-mini"],
    ["orbelin", "claude-haiku-4-5", "Local (oMLX / Ollama)", ""],
    ["openai", "gpt-4o", "Orbelin Cloud", "claude-haiku-4-5"],
    ["openai", "o3-mini", "Claude API", "claude-haiku-4-5-20251001"],
    ["claude", "claude-sonnet-4", "ChatGPT", "gpt-4o-mini"],
  ] as const)("from %s with %s, choosing %s leaves the model %s", async (mode, model, choice, expected) => {
    const spy = vi.fn();
    render(<Setup initial={{ ...hosted, mode, model }} spy={spy} />);
    if (!screen.queryByText("Claude API")) fireEvent.click(screen.getByText(/Have your own AI\?/));
    fireEvent.click(screen.getByText(choice));
    await waitFor(() => expect(spy.mock.lastCall?.[0].model).toBe(expected));
  });

  it("folds the own-AI section for the hosted source only until toggled; the hosted card never folds it", () => {
    const first = render(<Setup initial={hosted} />);
    expect(screen.getByText("▸ Have your own AI?")).toBeTruthy();
    expect(screen.queryByText("ChatGPT")).toBeNull();
    first.unmount();
    render(<Setup initial={{ ...hosted, mode: "claude" }} />);
    expect(screen.getByText("▾ Have your own AI?")).toBeTruthy();
    fireEvent.click(screen.getByText("Orbelin Cloud"));
    expect(screen.getByText("ChatGPT")).toBeTruthy();
    expect(screen.getByRole("radio", { checked: true }).textContent).toBe("Orbelin Cloud");
  });

  it("hints at a missing key while it is shorter than four characters", () => {
    render(<Setup initial={{ ...hosted, mode: "claude" }} />);
    const key = screen.getByLabelText("Anthropic API key");
    expect(screen.getByText(/No key yet — get one at/).textContent).toBe(
      "No key yet — get one at https://console.anthropic.com, or switch to ChatGPT/Local. You can still continue and add it later.",
    );
    fireEvent.change(key, { target: { value: "sk-a" } });
    expect(screen.queryByText(/No key yet/)).toBeNull();
    fireEvent.click(screen.getByText("ChatGPT"));
    expect(screen.getByText(/No key yet/).textContent).toContain(", or switch to Claude/Local.");
    fireEvent.change(screen.getByLabelText("OpenAI API key"), { target: { value: "sk-1" } });
    expect(screen.queryByText(/No key yet/)).toBeNull();
    expect(screen.getByText("Continue →")).toBeTruthy();
  });

  it("switches to oMLX when Ollama is down, lists its models and takes the first", async () => {
    const down = await startFakeServer({ routes: [] });
    const ollamaUrl = down.url;
    await down.close();
    const omlx = await startFakeServer({
      routes: [
        { method: "GET", path: "/api/tags", response: { json: { models: [{ name: "qwen3:8b" }, { name: "mlx-7b" }] } } },
        { method: "POST", path: "/api/show", response: { json: { capabilities: ["completion"] } } },
      ],
    });
    started.push(omlx);
    fake.servers.splice(0, 2, { label: "Ollama", baseUrl: ollamaUrl }, { label: "oMLX", baseUrl: omlx.url });
    const spy = vi.fn();
    render(<Setup initial={{ ...hosted, localEndpoint: ollamaUrl }} spy={spy} />);
    fireEvent.click(screen.getByText(/Have your own AI\?/));
    fireEvent.click(screen.getByText("Local (oMLX / Ollama)"));
    const select = (await screen.findByLabelText("Model", { selector: "select" })) as HTMLSelectElement;
    expect(spy.mock.lastCall?.[0].localEndpoint).toBe(omlx.url);
    await waitFor(() => expect(select.value).toBe("qwen3:8b"));
    expect([...select.options].map((o) => o.value)).toEqual(["qwen3:8b", "mlx-7b"]);
    expect(screen.getByText("oMLX").getAttribute("aria-pressed")).toBe("true");

    fireEvent.change(select, { target: { value: "mlx-7b" } });
    await screen.findByText("This model doesn't support tool calling — notebook writes and web search will be skipped.");
    expect([...select.options].map((o) => o.value)).toEqual(["qwen3:8b", "mlx-7b"]);
  });

  it("says so when neither default server answers, with a model text field", async () => {
    const a = await startFakeServer({ routes: [] });
    const b = await startFakeServer({ routes: [] });
    const urls = [a.url, b.url];
    await Promise.all([a.close(), b.close()]);
    fake.servers.splice(0, 2, { label: "Ollama", baseUrl: urls[0] }, { label: "oMLX", baseUrl: urls[1] });
    const spy = vi.fn();
    // Starting at oMLX's address (the stored default): the advised server's address is kept.
    render(<Setup initial={{ ...hosted, mode: "local", model: "", localEndpoint: urls[1] }} spy={spy} />);
    expect(screen.getByText("Checking Ollama and oMLX's default ports…")).toBeTruthy();
    const hint = await screen.findByText(/Not reachable on either default port yet/);
    expect(hint.textContent).toBe(
      "Not reachable on either default port yet — install Ollama (https://ollama.com), pull a model, and make sure it's running. You can still continue and fix this later in Settings.",
    );
    expect(screen.getByPlaceholderText("glm-4.7-flash:latest")).toBeTruthy();
    await waitFor(() => expect(spy.mock.lastCall?.[0].localEndpoint).toBe(urls[0]));
    expect(screen.getByText("Ollama").getAttribute("aria-pressed")).toBe("true");

    // A server the user picks afterwards stays chosen.
    fireEvent.click(screen.getByText("oMLX"));
    await screen.findByText(/Not reachable on either default port yet/);
    expect(spy.mock.lastCall?.[0].localEndpoint).toBe(urls[1]);
  });

  it("names a typed address that does not answer instead of the default ports", async () => {
    const gone = await startFakeServer({ routes: [] });
    const url = gone.url;
    await gone.close();
    render(<Setup initial={{ ...hosted, mode: "local", model: "", localEndpoint: url }} />);
    expect(screen.queryByText(/Not reachable/)).toBeNull();
    await screen.findByText(`Nothing answered at ${url} yet — make sure the server is running there. You can still continue and fix this later in Settings.`);
  });
});

describe("QuickSetupStep in a build without the hosted service", () => {
  beforeEach(() => resetServiceEndpoints());

  it("chooses the local server that answers on a default port, with its first model", async () => {
    const omlx = await startFakeServer({
      routes: [{ method: "GET", path: "/api/tags", response: { json: { models: [{ name: "mlx-7b" }, { name: "qwen3:8b" }] } } }],
    });
    started.push(omlx);
    fake.servers.splice(1, 1, { label: "oMLX", baseUrl: omlx.url });
    const spy = vi.fn();
    render(<Setup initial={hosted} spy={spy} />);
    const card = screen.getByRole("radio", { name: /Orbelin Cloud/ }) as HTMLButtonElement;
    expect(card.disabled).toBe(true);
    expect(card.textContent).toContain("Not available in this build");
    await waitFor(() => expect(spy.mock.lastCall?.[0]).toMatchObject({ mode: "local", localEndpoint: omlx.url, model: "mlx-7b" }));
    expect((screen.getByText("Continue →") as HTMLButtonElement).disabled).toBe(false);
  });

  it("asks the user to pick when no local server answers, and holds Continue until then", async () => {
    render(<Setup initial={hosted} />);
    const prompt = await screen.findByText(
      "Pick where answers come from: your own API key or a model server on this computer.",
    );
    expect(prompt).toBeTruthy();
    expect(screen.getByRole("radio", { name: /Orbelin Cloud/ }).getAttribute("aria-checked")).toBe("false");
    expect((screen.getByText("Continue →") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Almost ready — pick an AI source to continue; everything else is optional.")).toBeTruthy();
    fireEvent.click(screen.getByText("ChatGPT"));
    expect((screen.getByText("Continue →") as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByText(/Pick where answers come from/)).toBeNull();
    expect(screen.getByText("Almost ready — nothing required, one thing optional.")).toBeTruthy();
  });
});

describe("OnboardingDone", () => {
  it("on Linux names the hotkey and the missing calendar sources, with the usage box clear", async () => {
    const ask = vi.fn(async () => ({ appleSources: false, dictation: false, speech: true, sync: true, os: "other" }));
    resetCapabilitiesForTests(ask);
    const onTelemetryChange = vi.fn();
    const onEnter = vi.fn();
    render(
      <OnboardingDone companion="nyxa" closing="Filed." telemetryOk={false} onTelemetryChange={onTelemetryChange} onEnter={onEnter} />,
    );
    expect(screen.getByText("Ctrl+Shift+Space brings me back, anytime — try it now")).toBeTruthy();
    await screen.findByText("Apple Calendar and Reminders aren't available on Linux yet.");
    expect(ask).toHaveBeenCalledTimes(1);
    const box = screen.getByRole("checkbox") as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(screen.getByText(/Share anonymous usage stats/));
    expect(onTelemetryChange).toHaveBeenCalledWith(true);
    act(() => fireEvent.click(screen.getByText("Let's go →")));
    expect(onEnter).toHaveBeenCalledTimes(1);
  });

  it("keeps the fallback line when the capabilities can't be read", async () => {
    resetCapabilitiesForTests(() => Promise.reject("no host"));
    render(<OnboardingDone companion="journal" closing="Good." telemetryOk onTelemetryChange={() => {}} onEnter={() => {}} />);
    expect(screen.queryByText(/Calendar and Reminders/)).toBeNull();
    await screen.findByText("Calendar and Reminders aren't connected yet — switch them on anytime in Settings.");
  });
});
