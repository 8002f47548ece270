// Blocks of the Settings dialog that act on their own, outside the draft: the account
// link, audio, sync and the content reset. Audio, sync and the reset come from
// web/account; the account link still runs over the stand-in claim here.
import { useState } from "react";
import { updateSettings, type AppSettings } from "../settings";
import { SectionLabel, TextField } from "./controls";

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

export { AudioPanel } from "../../account/AudioPanel";

export { SyncPanel } from "../../account/SyncPanel";

export { ContentResetDialog } from "../../account/ContentResetDialog";
