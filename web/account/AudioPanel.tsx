// The "Audio & Dictation" block of the Settings dialog: whether dictation is available and,
// where the platform offers it, the permissions, the input devices and a microphone test.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { invoke } from "../host";
import { SectionLabel } from "../ui/controls";
import { useCapabilities } from "../services/capabilities";
import "./accountPanels.css";

export interface InputDevice {
  name: string;
  isDefault: boolean;
}

export interface AudioStatus {
  micPermission: string;
  speechPermission: string;
  onDeviceRecognition: boolean;
  defaultInput: string | null;
  inputDevices: InputDevice[];
}

export interface MicCheckResult {
  silent: boolean;
  device: string | null;
  peak: number;
}

export interface AudioPanelServices {
  audioStatus: () => Promise<AudioStatus>;
  micCheck: () => Promise<MicCheckResult>;
}

const defaults: AudioPanelServices = {
  audioStatus: () => invoke<AudioStatus>("audio_status"),
  micCheck: () => invoke<MicCheckResult>("mic_check"),
};

let services: AudioPanelServices = { ...defaults };

/** Replaces the audio commands (tests pass fakes); null goes back to the desktop's. */
export function setAudioPanelServices(change: Partial<AudioPanelServices> | null): void {
  services = change === null ? { ...defaults } : { ...services, ...change };
}

/** A linear peak level in whole decibels, never below -60. */
export function micPeakDecibels(peak: number): number {
  if (!(peak > 0)) return -60;
  return Math.max(-60, Math.floor(20 * Math.log10(peak) + 0.5));
}

type PermissionTone = "good" | "bad" | "dim";

export function permissionLabel(value: string): { text: string; tone: PermissionTone } {
  switch (value) {
    case "granted":
      return { text: "Granted", tone: "good" };
    case "denied":
      return { text: "Denied", tone: "bad" };
    case "restricted":
      return { text: "Restricted", tone: "bad" };
    case "undetermined":
      return { text: "Not asked yet", tone: "dim" };
    default:
      return { text: "Unknown", tone: "dim" };
  }
}

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return String(failure);
}

function Row({ label, children, title }: { label: string; children: ReactNode; title?: string }) {
  return (
    <div className="ap-row">
      <span className="ap-label">{label}</span>
      <span className="ap-value" title={title}>
        {children}
      </span>
    </div>
  );
}

function Permission({ value }: { value: string }) {
  const { text, tone } = permissionLabel(value);
  return <span className={`ap-tone-${tone}`}>{text}</span>;
}

export function AudioPanel() {
  const capabilities = useCapabilities();
  const [status, setStatus] = useState<AudioStatus | null>(null);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<MicCheckResult | null>(null);
  const [error, setError] = useState("");

  const readStatus = useCallback(async () => {
    try {
      setStatus(await services.audioStatus());
    } catch {
      // An unread status keeps "Checking…".
    }
  }, []);

  // No command goes out before the platform has said whether it has dictation.
  const dictation = capabilities?.dictation === true;
  useEffect(() => {
    if (dictation) void readStatus();
  }, [dictation, readStatus]);

  if (!capabilities) return null;
  if (!capabilities.dictation) {
    return (
      <div className="sd-block" data-block="audio">
        <SectionLabel>Audio &amp; Dictation</SectionLabel>
        <p className="sd-note sd-boxed">Dictation isn't available on Linux yet.</p>
      </div>
    );
  }

  const test = async () => {
    setTesting(true);
    setError("");
    setResult(null);
    try {
      setResult(await services.micCheck());
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setTesting(false);
      void readStatus();
    }
  };

  const others = status && status.inputDevices.length > 1 ? status.inputDevices.filter((d) => !d.isDefault) : [];
  const showFix = (status && (status.micPermission === "denied" || status.speechPermission === "denied")) || result?.silent === true;

  return (
    <div className="sd-block" data-block="audio">
      <SectionLabel>Audio &amp; Dictation</SectionLabel>
      <div className="ap-box">
        {status === null ? (
          <span className="ap-checking">Checking…</span>
        ) : (
          <>
            <Row label="Microphone access">
              <Permission value={status.micPermission} />
            </Row>
            <Row label="Speech recognition">
              <Permission value={status.speechPermission} />
            </Row>
            <Row label="On-device recognition">{status.onDeviceRecognition ? "Yes" : "No — uses Apple's servers"}</Row>
            <Row label="Listening to" title={status.defaultInput ?? undefined}>
              <span className="ap-device">{status.defaultInput ?? "No input found"}</span>
            </Row>
            {status.inputDevices.length > 1 && (
              <p className="ap-also">
                {"Also available: "}
                {others.map((d) => d.name).join(", ")}
                {" — switch in System Settings → Sound → Input."}
              </p>
            )}
          </>
        )}
      </div>
      <div className="ap-test-row">
        <button type="button" className="sd-small-button" disabled={testing} onClick={() => void test()}>
          {testing ? "Listening…" : "Test microphone"}
        </button>
        {result &&
          (result.silent ? (
            <span className="ap-result ap-tone-bad">
              {"Silence from "}
              {result.device ? `“${result.device}”` : "the current input"}
              {" — try another input device"}
            </span>
          ) : (
            <span className="ap-result ap-tone-good">{`Signal detected ✓ (peak ${micPeakDecibels(result.peak)} dB)`}</span>
          ))}
      </div>
      {error !== "" && <p className="sd-note is-failure">{error}</p>}
      {showFix && (
        <p className="sd-note is-warning">
          Fix in System Settings: Privacy &amp; Security → Microphone (and Speech Recognition) must list Orbelin as enabled; Sound → Input
          picks which mic is used.
        </p>
      )}
      <p className="sd-note">
        Dictation uses the system default microphone and recognizes speech on this computer when supported. Nothing you say is stored by
        Orbelin.
      </p>
    </div>
  );
}
