// Blocks of the Settings dialog that act on their own, outside the draft: the account
// link, audio, sync and the content reset. The account, sync and reset services are not
// in this build yet, so these blocks show their controls over the stand-ins here; swap
// each for the real block once web/account provides it.
import { useEffect, useState } from "react";
import { updateSettings, type AppSettings } from "../settings";
import { SectionLabel, TextField } from "./controls";
import { useCapabilities } from "./services";

/** Stand-in for the account service's link-code claim. */
async function claimLinkCode(_code: string): Promise<{ deviceToken: string; accountEmail: string; deviceName: string }> {
  throw new Error("Account linking isn't available in this build yet.");
}

export function AccountLinkPanel({ settings, onSave }: { settings: AppSettings; onSave: (settings: AppSettings) => void }) {
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const linked = (settings.deviceToken ?? "") !== "" && (settings.accountEmail ?? "") !== "";

  const disconnect = () => {
    const patch = { deviceToken: "", accountEmail: "" };
    updateSettings(patch);
    onSave({ ...settings, ...patch });
  };

  const connect = async () => {
    setBusy(true);
    setError("");
    try {
      const claim = await claimLinkCode(code.trim());
      const patch = { deviceToken: claim.deviceToken, accountEmail: claim.accountEmail || "linked", deviceName: claim.deviceName };
      updateSettings(patch);
      onSave({ ...settings, ...patch });
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="sd-block" data-block="account">
      <SectionLabel qualifier="optional">Orbelin Account </SectionLabel>
      {linked ? (
        <div className="sd-row">
          <span className="sd-account-email">{settings.accountEmail}</span>
          <button type="button" className="sd-small-button" onClick={disconnect}>
            Disconnect
          </button>
        </div>
      ) : (
        <div className="sd-row">
          <TextField mono value={code} onChange={(event) => setCode(event.target.value)} aria-label="Link code" />
          <button type="button" className="sd-small-button" disabled={busy || code.trim() === ""} onClick={() => void connect()}>
            Connect
          </button>
        </div>
      )}
      {error && <p className="sd-note is-failure">{error}</p>}
    </div>
  );
}

export function AudioPanel() {
  const capabilities = useCapabilities();
  return (
    <div className="sd-block" data-block="audio">
      <SectionLabel>Audio &amp; Dictation</SectionLabel>
      {!capabilities.dictation && <p className="sd-note sd-boxed">Dictation isn't available on Linux yet.</p>}
    </div>
  );
}

export { SyncPanel } from "../../account/SyncPanel";

/** Stand-in for the "Start fresh" dialog: it can be opened and closed; no reset runs yet. */
export function ContentResetDialog({ onClose }: { orbelHome: string; onClose: () => void; onDone: () => void }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="sd-overlay sd-reset-overlay" data-block="content-reset" role="dialog" onClick={onClose}>
      <div className="sd-reset-panel" onClick={(event) => event.stopPropagation()}>
        <h2 className="sd-title">Start fresh</h2>
        <div className="sd-footer">
          <button type="button" className="sd-cancel" onClick={onClose}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
