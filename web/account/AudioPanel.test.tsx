import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetCapabilitiesForTests, type Capabilities } from "../services/capabilities";
import { AudioPanel, micPeakDecibels, setAudioPanelServices, type AudioStatus, type MicCheckResult } from "./AudioPanel";

const linux: Capabilities = { appleSources: false, dictation: false, speech: true, sync: true, os: "other" };
const withDictation: Capabilities = { ...linux, dictation: true, os: "macos" };

const status = (change: Partial<AudioStatus> = {}): AudioStatus => ({
  micPermission: "granted",
  speechPermission: "unavailable",
  onDeviceRecognition: false,
  defaultInput: "Desk Mic",
  inputDevices: [
    { name: "Desk Mic", isDefault: true },
    { name: "Headset", isDefault: false },
  ],
  ...change,
});

let audioStatus: ReturnType<typeof vi.fn<() => Promise<AudioStatus>>>;
let micCheck: ReturnType<typeof vi.fn<() => Promise<MicCheckResult>>>;

function setup(capabilities: Capabilities, first: AudioStatus = status()) {
  const getCapabilities = vi.fn(async () => capabilities);
  resetCapabilitiesForTests(getCapabilities);
  audioStatus = vi.fn(async () => first);
  micCheck = vi.fn(async (): Promise<MicCheckResult> => ({ silent: false, device: "Desk Mic", peak: 0.5 }));
  setAudioPanelServices({ audioStatus, micCheck });
  render(<AudioPanel />);
  return getCapabilities;
}

beforeEach(() => resetCapabilitiesForTests());

afterEach(() => {
  cleanup();
  setAudioPanelServices(null);
  resetCapabilitiesForTests();
});

describe("AudioPanel", () => {
  it("without dictation shows only the notice and sends no command", async () => {
    const getCapabilities = setup(linux);
    await waitFor(() => expect(screen.getByText("Dictation isn't available on Linux yet.")).toBeTruthy());
    expect(getCapabilities).toHaveBeenCalled();
    expect(screen.queryByText("Test microphone")).toBeNull();
    expect(audioStatus).not.toHaveBeenCalled();
    expect(micCheck).not.toHaveBeenCalled();
  });

  it("shows the status rows; an unknown permission is a dimmed Unknown; other inputs are listed", async () => {
    let answer: (value: AudioStatus) => void = () => {};
    setup(withDictation);
    audioStatus.mockImplementation(() => new Promise<AudioStatus>((resolve) => (answer = resolve)));
    expect(screen.queryByText("Audio & Dictation")).toBeNull();
    await screen.findByText("Checking…");
    await waitFor(() => expect(audioStatus).toHaveBeenCalled());
    answer(status());
    await screen.findByText("Microphone access");
    expect(screen.getByText("Granted").className).toContain("ap-tone-good");
    expect(screen.getByText("Unknown").className).toContain("ap-tone-dim");
    expect(screen.getByText("No — uses Apple's servers")).toBeTruthy();
    expect(screen.getByText("Desk Mic").closest("[title]")?.getAttribute("title")).toBe("Desk Mic");
    expect(screen.getByText(/^Also available:/).textContent).toBe("Also available: Headset — switch in System Settings → Sound → Input.");
    expect(screen.queryByText(/^Fix in System Settings/)).toBeNull();
  });

  it("with one input and no default there is no Also line and 'No input found'", async () => {
    setup(withDictation, status({ defaultInput: null, inputDevices: [{ name: "Desk Mic", isDefault: false }], micPermission: "denied" }));
    await screen.findByText("No input found");
    expect(screen.queryByText(/^Also available:/)).toBeNull();
    expect(screen.getByText("Denied").className).toContain("ap-tone-bad");
    expect(screen.getByText(/^Fix in System Settings/)).toBeTruthy();
  });

  it("a test shows the signal's peak, a silent input with the hint, or the failure; the status is read again", async () => {
    setup(withDictation);
    await screen.findByText("Microphone access");
    fireEvent.click(screen.getByRole("button", { name: "Test microphone" }));
    await screen.findByText("Signal detected ✓ (peak -6 dB)");
    await waitFor(() => expect(audioStatus).toHaveBeenCalledTimes(2));

    micCheck.mockResolvedValueOnce({ silent: true, device: "", peak: 0 });
    fireEvent.click(screen.getByRole("button", { name: "Test microphone" }));
    await screen.findByText("Silence from the current input — try another input device");
    expect(screen.getByText(/^Fix in System Settings/)).toBeTruthy();

    micCheck.mockResolvedValueOnce({ silent: true, device: "Headset", peak: 0 });
    fireEvent.click(screen.getByRole("button", { name: "Test microphone" }));
    await screen.findByText("Silence from “Headset” — try another input device");

    let release: (value: never) => void = () => {};
    micCheck.mockImplementationOnce(() => new Promise((_resolve, reject) => (release = () => reject(new Error("No microphone.")))));
    fireEvent.click(screen.getByRole("button", { name: "Test microphone" }));
    const busy = screen.getByRole("button", { name: "Listening…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect(screen.queryByText(/^Silence from/)).toBeNull();
    await act(async () => release(undefined as never));
    await screen.findByText("No microphone.");
    expect((screen.getByRole("button", { name: "Test microphone" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("micPeakDecibels", () => {
  it.each([
    [0.5, -6],
    [0.001, -60],
    [0, -60],
    [1, 0],
    [0.0012589, -58],
    [Number.NaN, -60],
  ])("%s gives %s dB", (peak, db) => {
    expect(micPeakDecibels(peak)).toBe(db);
  });
});
