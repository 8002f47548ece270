// The "Start fresh" dialog: after the user types the confirmation word it backs up and
// clears the notebook's journal, projects and sources, and shows where the backup went.
import { useEffect, useRef, useState, type MouseEvent } from "react";
import {
  abbreviateHomePath,
  resetClearedDescriptions,
  resetClearedFolders,
  resetConfirmWord,
  resetKeptDescriptions,
  resetKeptFolders,
  resetNotebookContent,
  type ResetResult,
} from "../notebook/contentReset";
import { notebookFs } from "../notebook/fs";
import "./accountPanels.css";

type Phase = "idle" | "working" | "done" | "error";

export interface ContentResetDialogProps {
  /** The notebook folder. */
  orbelHome: string;
  onClose: () => void;
  /** Called once after a successful reset. */
  onDone?: () => void;
}

export function confirmWordMatches(typed: string): boolean {
  return typed.trim().toLowerCase() === resetConfirmWord;
}

async function homeFolder(): Promise<string> {
  try {
    const home = await notebookFs().homeDir();
    return typeof home === "string" ? home : "";
  } catch {
    return "";
  }
}

export function ContentResetDialog({ orbelHome, onClose, onDone }: ContentResetDialogProps) {
  const [typed, setTyped] = useState("");
  const [phase, setPhase] = useState<Phase>("idle");
  const [result, setResult] = useState<ResetResult | null>(null);
  const [home, setHome] = useState("");
  const [error, setError] = useState("");
  const phaseRef = useRef<Phase>("idle");
  const live = useRef(true);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  const enter = (next: Phase) => {
    phaseRef.current = next;
    setPhase(next);
  };

  useEffect(() => {
    live.current = true;
    // Escape closes this dialog unless a reset is running. It also reaches the Settings
    // dialog underneath, which closes with it; a running reset then still finishes and
    // still reports its success through onDone.
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && phaseRef.current !== "working") closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      live.current = false;
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  const matches = confirmWordMatches(typed);
  const working = phase === "working";

  const run = async () => {
    if (!confirmWordMatches(typed) || phaseRef.current === "working") return;
    enter("working");
    setError("");
    try {
      const done = await resetNotebookContent(orbelHome);
      const folder = live.current ? await homeFolder() : "";
      if (live.current) {
        setResult(done);
        setHome(folder);
        enter("done");
      }
      onDone?.();
    } catch (failure) {
      if (!live.current) return;
      setError(failure instanceof Error && failure.message !== "" ? failure.message : "Reset failed.");
      enter("error");
    }
  };

  const dismiss = (event: MouseEvent) => {
    event.stopPropagation();
    if (phaseRef.current !== "working") onClose();
  };

  return (
    <div className="sd-overlay sd-reset-overlay cr-overlay" data-block="content-reset" onClick={dismiss}>
      <div className="cr-panel" role="dialog" aria-modal="true" aria-label="Start fresh" onClick={(event) => event.stopPropagation()}>
        {phase === "done" && result ? (
          <>
            <h2 className="cr-title">Fresh start ready</h2>
            <p className="cr-text">
              {"Cleared "}
              {result.clearedDirs.length > 0 ? result.clearedDirs.join(", ") : "nothing"}
              {" — your companion setup is untouched."}
            </p>
            <div className="cr-backup">
              <div className="cr-heading">Backup saved</div>
              <code className="cr-path">{abbreviateHomePath(result.backupPath, home)}</code>
              <p className="cr-small">
                {`${result.backedUpFiles} file${result.backedUpFiles === 1 ? "" : "s"} copied here first — move or delete this folder whenever you like.`}
              </p>
            </div>
            {result.skippedDirs && result.skippedDirs.length > 0 && (
              <p className="cr-small">
                {`Skipped ${result.skippedDirs.join(", ")}: ${result.skippedDirs.length === 1 ? "it is a link" : "they are links"}, and links are never followed.`}
              </p>
            )}
            <div className="cr-buttons">
              <button type="button" className="sd-cancel" onClick={onClose}>
                Done
              </button>
            </div>
          </>
        ) : (
          <>
            <h2 className="cr-title">Start fresh</h2>
            <p className="cr-text">
              This clears your notebook content so you can begin from a clean slate. Your companion, its memories, and your setup stay exactly
              as they are.
            </p>
            <div className="cr-heading cr-negative">Cleared — this can't be undone</div>
            <ul className="cr-list">
              {resetClearedFolders.map((name) => (
                <li key={name}>
                  <span className="cr-negative">✕</span> <strong>{name}</strong> {`— ${resetClearedDescriptions[name]}`}
                </li>
              ))}
            </ul>
            <div className="cr-heading cr-positive">Kept — untouched</div>
            <ul className="cr-list">
              {resetKeptFolders.map((name) => (
                <li key={name}>
                  <span className="cr-positive">✓</span> <strong>{name}</strong> {`— ${resetKeptDescriptions[name]}`}
                </li>
              ))}
            </ul>
            <p className="cr-small">
              A timestamped backup of the cleared folders is saved to a <code>Orbelin-backups</code> folder next to your notebook first, so a
              mistaken reset is recoverable.
            </p>
            <label className="cr-label">
              Type <code>{resetConfirmWord}</code> to confirm
              <input
                className="cr-field"
                autoFocus
                value={typed}
                placeholder="reset"
                disabled={working}
                spellCheck={false}
                onChange={(event) => setTyped(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    event.preventDefault();
                    void run();
                  }
                }}
              />
            </label>
            {phase === "error" && <p className="cr-error">{error}</p>}
            <div className="cr-buttons">
              <button type="button" className="sd-cancel" disabled={working} onClick={dismiss}>
                Cancel
              </button>
              <button type="button" className="cr-clear" disabled={!matches || working} onClick={() => void run()}>
                {working ? "Clearing…" : "Clear content"}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
