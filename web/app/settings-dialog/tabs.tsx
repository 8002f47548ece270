// The Appearance, Companion, Notebook and Advanced tabs of the Settings dialog.
import { useEffect, useRef, useState } from "react";
import type { UpdateCheckOutcome } from "../accountAdapter";
import type { AppSettings } from "../../settings/settings";
import { appThemes } from "../themes";
import { AudioPanel, ContentResetDialog, SyncPanel } from "./blocks";
import { ChoiceCard, Note, SectionLabel, SwitchRow, TextField } from "../../ui/controls";
import { displayPath, type DraftSetter, type SettingsDraft } from "./draft";
import { FeedbackForm } from "./FeedbackForm";
import { updateChecksConfigured } from "../../services/endpoints";
import { settingsDialogServices, useCapabilities, useHomeDir, voiceLabel, voiceQualityHint, type Voice } from "./services";

interface TabProps {
  draft: SettingsDraft;
  set: DraftSetter;
}

/** Where the latest build can be downloaded. */
export const downloadPageUrl = "https://orbelin.app/download";

export function AppearanceTab({ draft, set }: TabProps) {
  return (
    <div className="sd-block">
      <SectionLabel>Theme</SectionLabel>
      <div role="radiogroup" aria-label="App theme" className="sd-stack">
        {appThemes.map((theme) => (
          <ChoiceCard
            key={theme.id}
            role="radio"
            title={theme.name}
            sub={theme.blurb}
            selected={draft.theme === theme.id}
            onChoose={() => set("theme", theme.id)}
          >
            <span
              className="sd-swatch"
              aria-hidden="true"
              style={{ background: `linear-gradient(to right, ${theme.tokens.chrome} 33.333%, ${theme.tokens.surface} 33.333%)` }}
            >
              <span className="sd-swatch-line" style={{ background: theme.tokens.ink, opacity: 0.85, width: "100%" }} />
              <span className="sd-swatch-line" style={{ background: theme.tokens.ink, opacity: 0.4, width: "66.667%" }} />
            </span>
          </ChoiceCard>
        ))}
      </div>
      <Note>
        Your companion keeps its own colour on every theme — the accent is mixed toward the page so it stays readable on paper as
        well as graphite.
      </Note>
    </div>
  );
}

export function CompanionTab({
  draft,
  set,
  onClose,
  onRecalibrate,
}: TabProps & { onClose: () => void; onRecalibrate?: () => void }) {
  const capabilities = useCapabilities();
  const [voices, setVoices] = useState<Voice[]>([]);
  const asking = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Ask for the voices whenever speech is on and none are known yet (one request at a time).
  useEffect(() => {
    if (!draft.voiceEnabled || voices.length > 0 || asking.current) return;
    asking.current = true;
    settingsDialogServices()
      .listVoices()
      .then(
        (list) => {
          if (mounted.current && Array.isArray(list)) setVoices(list);
        },
        () => {},
      )
      .finally(() => {
        asking.current = false;
      });
  }, [draft.voiceEnabled, voices.length]);

  const hint = capabilities ? voiceQualityHint(capabilities.os) : "";
  const preview = () => {
    settingsDialogServices()
      .speakText("Hi — this is how I'll sound.", draft.voiceId)
      .catch(() => {});
  };

  return (
    <>
      <AudioPanel />
      <div className="sd-block">
        <SectionLabel>Voice</SectionLabel>
        {capabilities === null ? null : capabilities.speech ? (
          <>
            <SwitchRow
              title="Speak replies aloud"
              sub="Uses your system voices — on-device, free"
              on={draft.voiceEnabled}
              onFlip={() => set("voiceEnabled", !draft.voiceEnabled)}
            />
            {draft.voiceEnabled && (
              <div className="sd-row">
                <select className="sd-field" aria-label="Voice" value={draft.voiceId} onChange={(event) => set("voiceId", event.target.value)}>
                  <option value="">System default voice</option>
                  {voices.map((voice) => (
                    <option key={voice.id} value={voice.id}>
                      {voiceLabel(voice)}
                    </option>
                  ))}
                </select>
                <button type="button" className="sd-small-button" onClick={preview}>
                  Preview
                </button>
              </div>
            )}
            {hint && <Note>{hint}</Note>}
          </>
        ) : (
          <p className="sd-note sd-boxed">Spoken replies aren't available on Linux yet.</p>
        )}
        <SwitchRow
          title="Completion sound"
          sub="A soft chime when a task gets marked done"
          on={draft.completionSoundEnabled}
          onFlip={() => set("completionSoundEnabled", !draft.completionSoundEnabled)}
        />
      </div>
      {onRecalibrate && (
        <div className="sd-block sd-ruled">
          <SectionLabel>Priorities</SectionLabel>
          <Note>
            Tell Orbel what you're actually working on. It will create a priority manifest and re-weight everything around your real
            projects.
          </Note>
          <button
            type="button"
            className="sd-wide-button"
            onClick={() => {
              onClose();
              onRecalibrate();
            }}
          >
            Recalibrate priorities →
          </button>
        </div>
      )}
    </>
  );
}

export function NotebookTab({ settings, draft, set }: TabProps & { settings: AppSettings }) {
  const capabilities = useCapabilities();
  const home = useHomeDir();
  const browse = async () => {
    try {
      const chosen = await settingsDialogServices().pickNotebookFolder();
      if (chosen) set("externalNotebookPath", chosen);
    } catch {
      // A failed picker leaves the path as it was.
    }
  };
  return (
    <>
      <SyncPanel settings={settings} />
      <div className="sd-block">
        <SectionLabel>Orbel's Home</SectionLabel>
        <div className="sd-path is-faint" data-field="orbel-home">
          {settings.orbelHome ? displayPath(settings.orbelHome, home) : "Not set"}
        </div>
        <Note>Notes and memory are kept here. Created automatically.</Note>
      </div>
      <div className="sd-block">
        <SectionLabel qualifier="optional">External Notebook </SectionLabel>
        <div className="sd-row">
          <div className="sd-path" data-field="external-notebook">
            {draft.externalNotebookPath ? displayPath(draft.externalNotebookPath, home) : "Not connected"}
          </div>
          <button type="button" className="sd-small-button" onClick={() => void browse()}>
            Browse…
          </button>
          {draft.externalNotebookPath !== "" && (
            <button type="button" className="sd-small-button" title="Disconnect" onClick={() => set("externalNotebookPath", "")}>
              ✕
            </button>
          )}
        </div>
        <Note>Connect an Obsidian vault or notes folder for extra context. Read-only.</Note>
      </div>
      <div className="sd-block">
        <SectionLabel qualifier="opt-in">Apple Sources </SectionLabel>
        {capabilities === null ? null : capabilities.appleSources ? (
          <>
            <SwitchRow
              title="Calendar"
              sub="Today + next few days of events"
              on={draft.appleCalendarEnabled}
              onFlip={() => set("appleCalendarEnabled", !draft.appleCalendarEnabled)}
            />
            <SwitchRow
              title="Reminders"
              sub="Open reminders from your default list"
              on={draft.appleRemindersEnabled}
              onFlip={() => set("appleRemindersEnabled", !draft.appleRemindersEnabled)}
            />
            <Note>The first snapshot runs when you save — macOS asks for permission right then.</Note>
          </>
        ) : (
          <p className="sd-note sd-boxed">Apple Calendar and Reminders aren't available on Linux yet.</p>
        )}
        <div className="sd-subsection">
          <SectionLabel qualifier="via gh CLI">GitHub Issues </SectionLabel>
          <TextField
            mono
            aria-label="GitHub repository"
            value={draft.githubRepo}
            placeholder="owner/repo — e.g. octocat/hello-world"
            onChange={(event) => set("githubRepo", event.target.value)}
          />
        </div>
        <Note>
          Snapshots are written to Sources/ in Orbel's home on each app open. Open issues join your task panel under the repo's project.
        </Note>
      </div>
      <div className="sd-block">
        <SectionLabel qualifier="via Tavily, optional">Web Search </SectionLabel>
        <TextField
          type="password"
          mono
          aria-label="Tavily API key"
          value={draft.tavilyApiKey}
          placeholder="tvly-…"
          onChange={(event) => set("tavilyApiKey", event.target.value)}
        />
        <Note>
          Free at https://tavily.com (1,000 searches/mo, no card required). Lets your companion look things up beyond the notebook.
        </Note>
      </div>
    </>
  );
}

const connectionTrouble = /could not be fetched|answered \d+|network|offline|timed? ?out|load failed|failed to fetch|couldn't connect/i;

/**
 * The failure line of an update check: what went wrong in the host's own words (no error
 * class, one full stop), then the advice that fits it — the connection only when the
 * failure was one of reaching the update server.
 */
export function updateFailureText(error: { name?: string; message: string }): string {
  let what = error.message.trim().replace(/[.\s]+$/, "");
  if (what === "") what = "the update server gave no answer";
  else if (/^[A-Z][a-z]/.test(what)) what = what[0].toLowerCase() + what.slice(1);
  const advice = connectionTrouble.test(what)
    ? `Check your connection and try again, or download the latest build from ${downloadPageUrl}.`
    : `You can download the latest build from ${downloadPageUrl}.`;
  return `Couldn't check for updates — ${what}. ${advice}`;
}

type UpdateCheckState = { phase: "idle" } | { phase: "checking" } | { phase: "done"; outcome: UpdateCheckOutcome };

function UpdateResult({ outcome }: { outcome: UpdateCheckOutcome }) {
  if (outcome.status === "none") return <Note>You're on the latest version.</Note>;
  if (outcome.status === "staged") {
    const { update } = outcome;
    return (
      <>
        <Note>{`Update ${update.version} downloaded — restart to apply.`}</Note>
        <button type="button" className="sd-link-button" onClick={() => void Promise.resolve(update.apply()).catch(() => {})}>
          Restart now
        </button>
      </>
    );
  }
  return (
    <Note tone="failure">
      {updateFailureText(outcome.error)}
    </Note>
  );
}

export function AdvancedTab({
  settings,
  draft,
  set,
  onContentReset,
}: TabProps & { settings: AppSettings; onContentReset?: () => void }) {
  const [update, setUpdate] = useState<UpdateCheckState>({ phase: "idle" });
  const [resetOpen, setResetOpen] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const version = settingsDialogServices().uiBuildVersion();
  // Without the key new versions are verified with, every check fails closed: nothing to offer.
  const updates = updateChecksConfigured();
  const check = async () => {
    setUpdate({ phase: "checking" });
    let outcome: UpdateCheckOutcome;
    try {
      outcome = await settingsDialogServices().checkForUpdates("manual");
    } catch (failure) {
      outcome = { status: "failed", error: { name: "UnknownError", message: failure instanceof Error ? failure.message : String(failure) } };
    }
    if (mounted.current) setUpdate({ phase: "done", outcome });
  };

  return (
    <>
      <div className="sd-block">
        <SectionLabel>Developer</SectionLabel>
        <SwitchRow
          title="Dev mode"
          sub="Show an activity log — requests, tool calls, errors"
          on={draft.devMode}
          onFlip={() => set("devMode", !draft.devMode)}
        />
      </div>
      <div className="sd-block">
        <SectionLabel>Privacy</SectionLabel>
        <SwitchRow
          title="Share anonymous usage stats"
          sub="Helps improve Orbelin — never your notes or messages. Off by default."
          on={draft.telemetryEnabled}
          onFlip={() => set("telemetryEnabled", !draft.telemetryEnabled)}
        />
      </div>
      <FeedbackForm deviceToken={settings.deviceToken} />
      <div className="sd-block sd-ruled">
        <SectionLabel>About</SectionLabel>
        <div className="sd-row sd-spread">
          <span className="sd-version">{version === "dev" ? "Orbelin (dev build)" : `Orbelin v${version}`}</span>
          {updates && (
            <button type="button" className="sd-small-button" disabled={update.phase === "checking"} onClick={() => void check()}>
              {update.phase === "checking" ? "Checking…" : "Check for updates"}
            </button>
          )}
        </div>
        <Note>
          {updates
            ? "Orbelin checks for new versions when it starts and every hour after, and leaves a note in the sidebar when one is ready."
            : "This build has no key to verify new versions with, so it can't check for updates."}
        </Note>
        {updates && update.phase === "done" && <UpdateResult outcome={update.outcome} />}
      </div>
      <div className="sd-danger">
        <div className="sd-danger-label">Danger zone — Start fresh</div>
        <Note>
          Clear your journal, projects, and imported sources to begin from a clean slate. Your companion, its memories, skills, and goals
          are kept. A backup is saved first, and you'll be asked to confirm.
        </Note>
        <button type="button" className="sd-wide-button sd-danger-button" onClick={() => setResetOpen(true)}>
          Start fresh — clear content…
        </button>
      </div>
      {resetOpen && (
        <ContentResetDialog orbelHome={settings.orbelHome} onClose={() => setResetOpen(false)} onDone={() => onContentReset?.()} />
      )}
    </>
  );
}
