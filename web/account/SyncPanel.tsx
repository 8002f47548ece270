// The "Orbel Sync" block of the Settings dialog: turning end-to-end encrypted sync on with
// its one-time recovery code and kit, the status and "Sync now", adding a device with a
// pairing code and QR code, joining, restoring from a recovery code and turning sync off.
// The panel holds screen state only; every native step goes through the sync wrappers.
import { useEffect, useRef, useState } from "react";
import QRCode from "qrcode";
import { dialog, fs } from "../host";
import type { AppSettings } from "../settings/settings";
import { useCapabilities } from "../services/capabilities";
import { hostedServiceConfigured } from "../services/endpoints";
import {
  ackRecoveryCode,
  beginAddDevice,
  cancelAddDevice,
  disableSync,
  enableSync,
  formatJoinInput,
  getSyncStatus,
  grantAddDevice,
  groupCode,
  joinWithCode,
  pollAddDevice,
  regenerateRecoveryCode,
  restoreWithCode,
  runSyncNow,
  type EnrollRequestSummary,
  type SyncStatus,
} from "./syncBridge";
import { DeviceList, syncedAgoLabel } from "./DeviceList";
import { recoveryKitHtml } from "./RecoveryKit";
import "./sync-panel.css";

export const pairingLinkPrefix = "orbelin://sync/join?code=";
export const pollIntervalMs = 3000;

type BusyAction = "enable" | "kit" | "ack" | "regen" | "sync" | "add" | "grant" | "join" | "restore" | "disable";

const failureText = (failure: unknown): string => (failure instanceof Error ? failure.message : String(failure));

/** The code in a join text: what follows the first "code=" of a pasted link, else the whole text. */
export function joinCodeOf(text: string): string {
  const at = text.indexOf("code=");
  if (at >= 0) {
    const run = /^[A-Za-z0-9-]+/.exec(text.slice(at + "code=".length));
    if (run) return run[0];
  }
  return text;
}

/** Where sync would be, in a build that sets no address for the hosted service. */
export const syncUnavailableInBuildText =
  "Orbel Sync isn't available in this build: it works through Orbelin Cloud, which this build has no address for.";

export function SyncPanel({ settings }: { settings: AppSettings }) {
  const capabilities = useCapabilities();
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [busy, setBusyState] = useState<BusyAction | null>(null);
  const [error, setError] = useState("");
  const [recoveryCode, setRecoveryCode] = useState("");
  const [kitSaved, setKitSaved] = useState(false);
  const [pairingCode, setPairingCode] = useState("");
  const [qrImage, setQrImage] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [pending, setPending] = useState<EnrollRequestSummary | null>(null);
  const [approveFirst, setApproveFirst] = useState(false);
  const [lastAdded, setLastAdded] = useState<EnrollRequestSummary | null>(null);
  const [joinText, setJoinText] = useState("");
  const [joining, setJoining] = useState(false);
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [restoreText, setRestoreText] = useState("");
  const [reloadCounter, setReloadCounter] = useState(0);

  // Sync works through the hosted service: a build without its address has no sync at all.
  const hosted = hostedServiceConfigured();
  const token = hosted ? (settings.deviceToken ?? "") : "";
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  // The busy action and the approve-first option as they are right now, for the steps that
  // run from timers and answers rather than from a redraw.
  const busyRef = useRef<BusyAction | null>(null);
  const approveFirstRef = useRef(approveFirst);
  approveFirstRef.current = approveFirst;
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const setBusy = (action: BusyAction | null) => {
    busyRef.current = action;
    if (mounted.current) setBusyState(action);
  };

  const readStatus = async () => {
    try {
      const next = await getSyncStatus();
      if (mounted.current) setStatus(next);
    } catch {
      // The previous status stays.
    }
  };

  const syncInBackground = () => {
    void runSyncNow(settingsRef.current).then(
      () => readStatus(),
      () => {},
    );
  };

  const run = async (action: BusyAction, steps: () => Promise<void>) => {
    setBusy(action);
    setError("");
    try {
      await steps();
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    } finally {
      setBusy(null);
    }
  };

  useEffect(() => {
    if (token !== "") void readStatus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [token]);

  const grant = (request: EnrollRequestSummary) =>
    run("grant", async () => {
      await grantAddDevice(settingsRef.current);
      if (!mounted.current) return;
      setLastAdded(request);
      setPairingCode("");
      setPending(null);
      setReloadCounter((n) => n + 1);
    });

  // Polling for a joining device while the code shows and nothing is pending.
  useEffect(() => {
    if (pairingCode === "" || pending !== null) return;
    let live = true;
    // A tick while the previous poll still waits for its answer is skipped, so polls never
    // pile up against a slow service.
    let outstanding = false;
    const timer = setInterval(() => {
      if (outstanding) return;
      outstanding = true;
      pollAddDevice(settingsRef.current)
        .then(
          (request) => {
            if (!live || request === null || request === undefined) return;
            live = false;
            clearInterval(timer);
            setPending(request);
            if (!approveFirstRef.current && busyRef.current === null) void grant(request);
          },
          () => {},
        )
        .finally(() => {
          outstanding = false;
        });
    }, pollIntervalMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pairingCode, pending]);

  // The QR image of the pairing link.
  useEffect(() => {
    if (pairingCode === "") {
      setQrImage(null);
      setCopied(false);
      return;
    }
    let live = true;
    QRCode.toDataURL(pairingLinkPrefix + pairingCode, { margin: 1, width: 240 }).then(
      (url) => {
        if (live) setQrImage(url);
      },
      () => {
        if (live) setQrImage(null);
      },
    );
    return () => {
      live = false;
    };
  }, [pairingCode]);

  const heading = (
    <div className="sd-section-label acc-sync-heading">
      Orbel Sync
      <span className="acc-sync-subtitle">end-to-end encrypted</span>
    </div>
  );

  if (!hosted) {
    return (
      <div className="sd-block acc-sync" data-block="sync">
        {heading}
        <p className="sd-note">{syncUnavailableInBuildText}</p>
      </div>
    );
  }
  if (token === "" || !capabilities) return null;

  if (!capabilities.sync) {
    return (
      <div className="sd-block acc-sync" data-block="sync">
        {heading}
        <p className="sd-note">Orbel Sync isn't available on this platform yet.</p>
      </div>
    );
  }

  const anyBusy = busy !== null;

  const enable = () =>
    run("enable", async () => {
      const code = await enableSync(settingsRef.current);
      if (!mounted.current) return;
      setRecoveryCode(code);
      await readStatus();
    });

  const saveKit = () =>
    run("kit", async () => {
      const chosen = await dialog.save({ defaultPath: "Orbelin Recovery Kit.html", filters: [{ name: "HTML", extensions: ["html"] }] });
      if (!chosen) return;
      // The kit holds the recovery code: readable by this user only.
      await fs.writeTextFile(chosen, recoveryKitHtml(recoveryCode, settingsRef.current.accountEmail || null), { mode: 0o600 });
      if (mounted.current) setKitSaved(true);
    });

  const acknowledge = () =>
    run("ack", async () => {
      await ackRecoveryCode();
      if (!mounted.current) return;
      setRecoveryCode("");
      setKitSaved(false);
      syncInBackground();
    });

  const regenerate = () =>
    run("regen", async () => {
      const code = await regenerateRecoveryCode(settingsRef.current);
      if (!mounted.current) return;
      setRecoveryCode(code);
      setKitSaved(false);
      await readStatus();
    });

  const syncNow = () =>
    run("sync", async () => {
      const report = await runSyncNow(settingsRef.current);
      if (mounted.current && Array.isArray(report?.errors) && report.errors.length > 0) setError(report.errors[0]);
      await readStatus();
    });

  const addDevice = () =>
    run("add", async () => {
      setLastAdded(null);
      const code = await beginAddDevice(settingsRef.current);
      if (mounted.current) setPairingCode(code);
    });

  const dropPairing = () => {
    void cancelAddDevice().catch(() => {});
    setPairingCode("");
    setPending(null);
  };

  const copyCode = () => {
    const code = pairingCode;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(code))
      .then(
        () => {
          if (mounted.current) setCopied(true);
        },
        () => {},
      );
  };

  const join = () =>
    run("join", async () => {
      if (joinText.trim() === "") throw new Error("Enter the code shown on your other device");
      setJoining(true);
      try {
        await joinWithCode(settingsRef.current, joinCodeOf(joinText));
        if (mounted.current) setJoinText("");
        syncInBackground();
        await readStatus();
      } finally {
        if (mounted.current) setJoining(false);
      }
    });

  const restore = () =>
    run("restore", async () => {
      if (restoreText.trim() === "") throw new Error("Enter the recovery code from your Recovery Kit");
      await restoreWithCode(settingsRef.current, restoreText);
      if (mounted.current) {
        setRestoreText("");
        setRestoreOpen(false);
      }
      syncInBackground();
      await readStatus();
    });

  const turnOff = () => {
    if (!window.confirm("Turn off sync on this computer? Your notebook stays on this computer and on the server — other devices keep syncing.")) return;
    void run("disable", async () => {
      await disableSync();
      await readStatus();
    });
  };

  const recoveryView = (
    <div className="acc-recovery">
      <div className="acc-recovery-title">Your recovery code</div>
      <div className="acc-code-box" data-field="recovery-code">
        {recoveryCode}
      </div>
      <p className="sd-note">
        Write it down or save it somewhere safe — it's the only way back into your notebook if you lose every device. We can't reset it, and it won't be shown again.
      </p>
      <div className="acc-button-row">
        <button type="button" className="sd-small-button" disabled={anyBusy} onClick={() => void saveKit()}>
          {kitSaved ? "Recovery Kit saved" : "Save Recovery Kit…"}
        </button>
        <button type="button" className="sd-small-button acc-primary" disabled={anyBusy} onClick={() => void acknowledge()}>
          I saved my recovery code
        </button>
      </div>
    </div>
  );

  const pairingView =
    pending !== null ? (
      <div className="acc-pending">
        <p className="acc-line">
          {approveFirst ? "Add" : "Adding"} “{pending.name}”{approveFirst ? "? Its" : "… its"} code ends in{" "}
          <code className="acc-mono">{pending.codeTail}</code>.
        </p>
        <div className="acc-button-row">
          <button type="button" className="sd-small-button acc-primary" disabled={anyBusy} onClick={() => void grant(pending)}>
            Approve
          </button>
          <button type="button" className="sd-small-button" onClick={dropPairing}>
            Deny
          </button>
        </div>
      </div>
    ) : (
      <div className="acc-pairing">
        <div className="acc-line">On your new device, enter:</div>
        <div className="acc-pairing-code" data-field="pairing-code">
          {pairingCode}
        </div>
        {qrImage && <img className="acc-qr" src={qrImage} width={120} height={120} alt="Device code QR" />}
        <div className="acc-button-row">
          <button type="button" className="sd-small-button" onClick={copyCode}>
            {copied ? "Copied — paste it on your other computer" : "Copy code"}
          </button>
          <button type="button" className="sd-small-button" onClick={dropPairing}>
            Cancel
          </button>
        </div>
        <p className="sd-note">
          Waiting for the new device… the code expires in 10 minutes and never leaves your devices in full. On the same iCloud account, Copy here pastes on your other computer.
        </p>
        <label className="acc-check">
          <input type="checkbox" checked={approveFirst} onChange={(event) => setApproveFirst(event.target.checked)} />
          Ask me to approve before the device is added
        </label>
      </div>
    );

  const enabledView = status && (
    <div className="acc-enabled">
      <div className="acc-status-row">
        <div className="acc-status-text">
          <div className="acc-status-title">{busy === "sync" ? "Syncing…" : syncedAgoLabel(status.lastSyncMs)}</div>
          <div className="acc-status-sub">{status.trackedFiles} files · encrypted before they leave this computer</div>
        </div>
        <button type="button" className="sd-small-button" disabled={anyBusy} onClick={() => void syncNow()}>
          Sync now
        </button>
      </div>
      {!status.recoveryAcked && (
        <p className="acc-highlight">
          Your recovery code was never confirmed saved — it can't be shown again, but you can{" "}
          <button type="button" className="acc-link" disabled={anyBusy} onClick={() => void regenerate()}>
            generate a new one
          </button>
          . The old code stops working.
        </p>
      )}
      {lastAdded !== null && pairingCode === "" && (
        <p className="acc-line acc-added">
          ✓ Added “{lastAdded.name}” (code ends <code className="acc-mono">{lastAdded.codeTail}</code>). It's pulling your notebook now.
          <button type="button" className="sd-small-button acc-done" onClick={() => setLastAdded(null)}>
            Done
          </button>
        </p>
      )}
      {pairingCode !== "" ? (
        pairingView
      ) : (
        <div className="acc-button-row">
          <button type="button" className="sd-small-button" disabled={anyBusy} onClick={() => void addDevice()}>
            Add a device
          </button>
          <button type="button" className="sd-small-button" disabled={anyBusy} onClick={turnOff}>
            Turn off
          </button>
        </div>
      )}
    </div>
  );

  const waitingView = (
    <div className="acc-waiting">
      <div className="acc-line">Waiting for approval on your other device…</div>
      <p className="sd-note">Keep the “Add a device” sheet open there and approve this computer.</p>
    </div>
  );

  const offView = (
    <div className="acc-off">
      <button type="button" className="acc-wide-button" disabled={anyBusy} onClick={() => void enable()}>
        {busy === "enable" ? "Setting up…" : "Enable Orbel Sync"}
      </button>
      <div className="acc-field-row">
        <input
          className="acc-code-field"
          placeholder="XXXX-XXXX-XXXX-XXXX"
          aria-label="Device code"
          autoCapitalize="characters"
          autoCorrect="off"
          autoComplete="off"
          spellCheck={false}
          value={joinText}
          onChange={(event) => setJoinText(formatJoinInput(event.target.value))}
          onKeyDown={(event) => {
            if (event.key === "Enter" && busyRef.current === null) void join();
          }}
        />
        <button type="button" className="sd-small-button" disabled={anyBusy} onClick={() => void join()}>
          Join
        </button>
      </div>
      <p className="sd-note">
        Sync your notebook across computers — encrypted on-device, unreadable to the server (and to us). Already syncing elsewhere? Use “Add a device” there and type the code here. External notebooks (Obsidian etc.) don't sync.
      </p>
      {restoreOpen ? (
        <div className="acc-restore">
          <div className="acc-field-row">
            <input
              className="acc-code-field"
              placeholder="XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX"
              aria-label="Recovery code"
              autoCapitalize="characters"
              autoCorrect="off"
              autoComplete="off"
              spellCheck={false}
              maxLength={32}
              value={restoreText}
              onChange={(event) => setRestoreText(groupCode(event.target.value, 26))}
              onKeyDown={(event) => {
                if (event.key === "Enter" && busyRef.current === null) void restore();
              }}
            />
            <button type="button" className="sd-small-button" disabled={anyBusy} onClick={() => void restore()}>
              {busy === "restore" ? "Restoring…" : "Restore"}
            </button>
          </div>
          <p className="sd-note">
            The 26-character code from your Recovery Kit. Use this only when no other device is left to approve you — dashes and spacing don't matter.
          </p>
        </div>
      ) : (
        <button type="button" className="acc-link acc-small" onClick={() => setRestoreOpen(true)}>
          Lost every device? Restore from a recovery code
        </button>
      )}
    </div>
  );

  let body;
  if (recoveryCode !== "") body = recoveryView;
  else if (status?.enabled) body = enabledView;
  else if (joining) body = waitingView;
  else if (settings.orbelHome !== "") body = offView;
  else body = <p className="sd-note">Set up your notebook first — Orbel Sync needs a notebook folder before it can turn on.</p>;

  const showList = recoveryCode === "" && pairingCode === "";

  return (
    <div className="sd-block acc-sync" data-block="sync">
      {heading}
      {body}
      {error !== "" && <p className="sd-note is-failure acc-error">{error}</p>}
      {showList && <DeviceList settings={settings} reloadKey={reloadCounter} />}
    </div>
  );
}
