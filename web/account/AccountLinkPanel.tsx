// The Settings block that links this device to an Orbelin account with a link code, or
// shows the linked account's e-mail with a "Disconnect" button.
import { useState } from "react";
import type { AppSettings } from "../settings/settings";
import { SectionLabel, TextField } from "../ui/controls";
import { accountLinkPageLabel, accountLinkPageUrl, formatLinkCode, isLinked, linkAccount, unlinkAccount } from "./cloudAccount";
import { accountServices } from "./services";

export function AccountLinkPanel({ settings, onSave }: { settings: AppSettings; onSave: (settings: AppSettings) => void }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");

  const connect = async () => {
    if (busy) return;
    if (code.trim() === "") {
      setMessage(`Enter the code from ${accountLinkPageLabel}`);
      return;
    }
    setBusy(true);
    setMessage("");
    try {
      const next = await linkAccount(settings, code);
      onSave(next);
      setCode("");
    } catch (failure) {
      setMessage(failure instanceof Error && failure.message ? failure.message : "Pairing failed — try a fresh code.");
    } finally {
      setBusy(false);
    }
  };

  const disconnect = () => onSave(unlinkAccount(settings));

  return (
    <div className="sd-block" data-block="account">
      <SectionLabel qualifier="optional">Orbelin Account </SectionLabel>
      {isLinked(settings) ? (
        <div className="sd-row">
          <span className="sd-account-email" title={settings.accountEmail}>
            {settings.accountEmail}
          </span>
          <button type="button" className="sd-small-button" onClick={disconnect}>
            Disconnect
          </button>
        </div>
      ) : (
        <>
          <div className="sd-row">
            <TextField
              mono
              value={code}
              placeholder="XXX-XXX"
              maxLength={7}
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              style={{ letterSpacing: "0.2em" }}
              aria-label="Link code"
              onChange={(event) => setCode(formatLinkCode(event.target.value))}
              onKeyDown={(event) => {
                if (event.key === "Enter") void connect();
              }}
            />
            <button type="button" className="sd-small-button" disabled={busy} onClick={() => void connect()}>
              {busy ? "Connecting…" : "Connect"}
            </button>
          </div>
          {message && <p className="sd-note is-failure">{message}</p>}
          <p className="sd-note">
            Get a code at{" "}
            <button type="button" className="sd-link-button" onClick={() => void accountServices().openUrl(accountLinkPageUrl).catch(() => {})}>
              {accountLinkPageLabel}
            </button>
          </p>
        </>
      )}
    </div>
  );
}
