// The screens of the first-run flow. Each one shows what the flow hands it and reports
// changes through its callbacks; the only state kept here is display state (a folded
// section).
import { useEffect, useRef, useState, type ReactNode } from "react";
import { companionAvatarUrls, companionNames, mainCompanionIds } from "../../companion/registry";
import { CompanionAvatar } from "../../companion/look";
import { anthropicKeyFor, defaultModelFor, modelFitsMode, type AiMode, type AppSettings } from "../../settings/settings";
import { globalHotkeyLabel } from "../../ui/shortcuts";
import { displayFolder } from "../../ui/paths";
import { SupportStylePicker } from "../../ui/SupportStylePicker";
import "../../ui/choices.css";
import { copyFor, onboardingCompanionName, workStyleChoices } from "./copy";
import {
  findLocalServer,
  hostedServiceConfigured,
  isDefaultServer,
  localServerDefaults,
  normalizeEndpoint,
  useCapabilities,
  useListedModel,
  useLocalModels,
  useLocalToolSupport,
} from "./services";

export const anthropicConsoleUrl = "https://console.anthropic.com";
export const openaiPlatformUrl = "https://platform.openai.com";
export const ollamaSiteUrl = "https://ollama.com";

// ---- shared pieces -----------------------------------------------------------------

function CompanionHeader({ companion }: { companion: string }) {
  return (
    <div className="onb-header">
      <CompanionAvatar type={companion} state="idle" size={40} />
      <span className="onb-header-name">{onboardingCompanionName(companion)}</span>
    </div>
  );
}

function BackButton({ onBack }: { onBack: () => void }) {
  return (
    <button type="button" className="onb-back" onClick={onBack}>
      ← Back
    </button>
  );
}

function PrimaryButton({
  children,
  onClick,
  disabled,
  wide,
}: {
  children: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  wide?: boolean;
}) {
  return (
    <button type="button" className={`onb-primary${wide ? " onb-wide" : ""}`} onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}

function RadioCard({
  label,
  sub,
  selected,
  disabled,
  onClick,
}: {
  label: string;
  sub?: string;
  selected: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      disabled={disabled}
      className={`onb-radio${selected ? " is-selected" : ""}`}
      onClick={onClick}
    >
      <span className="onb-radio-dot" />
      <span className="onb-radio-text">
        <span className="onb-radio-label">{label}</span>
        {sub && <span className="onb-radio-sub">{sub}</span>}
      </span>
    </button>
  );
}

// ---- companion pick ------------------------------------------------------------------

export function CompanionPickStep({ onPick }: { onPick: (companion: string) => void }) {
  return (
    <div className="onb-step onb-pick">
      <div className="onb-pick-heading">
        <div className="onb-brand">Orbelin</div>
        <h1 className="onb-pick-title">Who do you want to spend time with?</h1>
        <p className="onb-pick-sub">You can change this later.</p>
      </div>
      <div className="onb-pick-cards">
        {mainCompanionIds.map((id) => {
          const copy = copyFor(id);
          return (
            <button key={id} type="button" className="onb-card" data-companion-card={id} onClick={() => onPick(id)}>
              <span className="onb-card-portrait">
                <img src={companionAvatarUrls[id]} alt={companionNames[id]} draggable={false} />
                <span className="onb-card-fade" />
              </span>
              <span className="onb-card-text">
                <span className="onb-card-name">{companionNames[id]}</span>
                <span className="onb-card-tags">{copy.tags}</span>
                <span className="onb-card-hook">{copy.hook}</span>
              </span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

// ---- quick setup -----------------------------------------------------------------------

export const hostedUnavailableText = "Not available in this build";
export const pickSourceText = "Pick where answers come from: your own API key or a model server on this computer.";
/** The quick setup's subtitle while Continue waits for a source to be picked. */
export const pickSourceSubtitle = "Almost ready — pick an AI source to continue; everything else is optional.";

/**
 * While `active`, asks the known local servers once; the first that lists models is handed
 * to `onFound`. Gives whether the search is still running.
 */
function useLocalPreselection(active: boolean, onFound: (server: { baseUrl: string; models: string[] }) => void): boolean {
  const [searching, setSearching] = useState(active);
  const foundRef = useRef(onFound);
  foundRef.current = onFound;
  useEffect(() => {
    if (!active) {
      setSearching(false);
      return;
    }
    let live = true;
    setSearching(true);
    void findLocalServer(localServerDefaults).then((server) => {
      if (!live) return;
      setSearching(false);
      if (server) foundRef.current(server);
    });
    return () => {
      live = false;
    };
  }, [active]);
  return searching;
}

/**
 * When no known server answered (`nothingFound`), the address becomes the advised server's,
 * once: the hint tells the user to install that one, so it is the one that will answer.
 * A server the user picks afterwards stays.
 */
function useAdvisedServer(nothingFound: boolean, endpoint: string, setEndpoint: (endpoint: string) => void): void {
  const done = useRef(false);
  const setRef = useRef(setEndpoint);
  setRef.current = setEndpoint;
  useEffect(() => {
    if (!nothingFound || done.current) return;
    done.current = true;
    // The hint below advises the first known server (Ollama).
    const advised = localServerDefaults[0].baseUrl;
    if (normalizeEndpoint(endpoint) !== advised) setRef.current(advised);
  }, [nothingFound, endpoint]);
}

export interface QuickSetupStepProps {
  mode: AiMode;
  apiKey: string;
  openaiApiKey: string;
  localEndpoint: string;
  model: string;
  orbelHome: string;
  externalNotebookPath: string;
  onMode: (mode: AiMode) => void;
  onApiKey: (key: string) => void;
  onOpenaiApiKey: (key: string) => void;
  onLocalEndpoint: (endpoint: string) => void;
  onModel: (model: string) => void;
  onBrowseExternal: () => void;
  onBack: () => void;
  onNext: () => void;
}

const ownSources: { mode: AiMode; label: string }[] = [
  { mode: "claude", label: "Claude API" },
  { mode: "openai", label: "ChatGPT" },
  { mode: "local", label: "Local (oMLX / Ollama)" },
];

export function QuickSetupStep(props: QuickSetupStepProps) {
  const { mode, model, localEndpoint, onMode, onModel, onLocalEndpoint } = props;
  const hosted = hostedServiceConfigured();
  // Without the hosted service nothing is chosen yet: the source must be picked here.
  const unpicked = mode === "orbelin" && !hosted;
  const [ownOpen, setOwnOpen] = useState(mode !== "orbelin" || !hosted);
  const local = mode === "local";
  const probe = useLocalModels(local, localEndpoint, onLocalEndpoint, localServerDefaults);
  const supportsTools = useLocalToolSupport(local, localEndpoint, model);
  useListedModel(local, probe.models, model, onModel);
  const searching = useLocalPreselection(unpicked, (server) => {
    onMode("local");
    onLocalEndpoint(server.baseUrl);
    onModel(server.models[0]);
  });

  const chooseMode = (next: AiMode) => {
    onMode(next);
    // A model of another source never fits the local one: the server's listing supplies it.
    const offered = next === "local" && mode !== "local" ? probe.models : undefined;
    if (!modelFitsMode(model, next, offered)) onModel(defaultModelFor(next));
  };

  const atDefault = localEndpoint === "" || isDefaultServer(localEndpoint, localServerDefaults);
  useAdvisedServer(local && probe.checked && probe.models.length === 0 && atDefault, localEndpoint, onLocalEndpoint);
  const modelOptions = model !== "" && !probe.models.includes(model) ? [model, ...probe.models] : probe.models;
  let probeLine: ReactNode = null;
  if (probe.checking) {
    probeLine = (
      <p className="onb-note onb-checking">{atDefault ? "Checking Ollama and oMLX's default ports…" : `Checking ${localEndpoint}…`}</p>
    );
  } else if (probe.checked && probe.models.length === 0) {
    probeLine = atDefault ? (
      <p className="onb-hint">
        Not reachable on either default port yet — install Ollama (<a href={ollamaSiteUrl}>{ollamaSiteUrl}</a>), pull a
        model, and make sure it's running. You can still continue and fix this later in Settings.
      </p>
    ) : (
      <p className="onb-hint">
        {`Nothing answered at ${localEndpoint} yet — make sure the server is running there. You can still continue and fix this later in Settings.`}
      </p>
    );
  } else if (model !== "" && probe.models.length > 0 && supportsTools === false) {
    probeLine = (
      <p className="onb-hint">This model doesn't support tool calling — notebook writes and web search will be skipped.</p>
    );
  }

  return (
    <div className="onb-step onb-narrow">
      <div>
        <h1 className="onb-title">Quick setup</h1>
        <p className="onb-sub">{unpicked ? pickSourceSubtitle : "Almost ready — nothing required, one thing optional."}</p>
      </div>

      <section className="onb-section">
        <div className="onb-label">Orbel's home</div>
        <div className="onb-path" data-field="orbel-home">
          {props.orbelHome ? displayFolder(props.orbelHome) : "Setting up…"}
        </div>
        <p className="onb-note">Orbel keeps your notes and memory here. It's already set up.</p>
      </section>

      <section className="onb-section">
        <div className="onb-label">AI source</div>
        {hosted ? (
          <RadioCard label="Orbelin Cloud" selected={mode === "orbelin"} onClick={() => chooseMode("orbelin")} />
        ) : (
          <RadioCard label="Orbelin Cloud" sub={hostedUnavailableText} selected={false} disabled onClick={() => {}} />
        )}
        <button type="button" className="onb-fold" aria-expanded={ownOpen} onClick={() => setOwnOpen((open) => !open)}>
          {ownOpen ? "▾" : "▸"} Have your own AI?
        </button>
        {ownOpen && (
          <div className="onb-own">
            <div className="onb-sources">
              {ownSources.map((source) => (
                <button
                  key={source.mode}
                  type="button"
                  aria-pressed={mode === source.mode}
                  className={`onb-source${mode === source.mode ? " is-active" : ""}`}
                  onClick={() => chooseMode(source.mode)}
                >
                  {source.label}
                </button>
              ))}
            </div>
            {mode === "claude" && (
              <>
                <input
                  type="password"
                  className="onb-input"
                  aria-label="Anthropic API key"
                  placeholder="sk-ant-…"
                  value={props.apiKey}
                  onChange={(event) => props.onApiKey(event.target.value)}
                />
                {anthropicKeyFor({ apiKey: props.apiKey } as AppSettings).length < 4 && (
                  <p className="onb-hint">
                    No key yet — get one at <a href={anthropicConsoleUrl}>{anthropicConsoleUrl}</a>, or switch to
                    ChatGPT/Local. You can still continue and add it later.
                  </p>
                )}
              </>
            )}
            {mode === "openai" && (
              <>
                <input
                  type="password"
                  className="onb-input"
                  aria-label="OpenAI API key"
                  placeholder="sk-…"
                  value={props.openaiApiKey}
                  onChange={(event) => props.onOpenaiApiKey(event.target.value)}
                />
                {props.openaiApiKey.length < 4 && (
                  <p className="onb-hint">
                    No key yet — get one at <a href={openaiPlatformUrl}>{openaiPlatformUrl}</a>, or switch to
                    Claude/Local. You can still continue and add it later.
                  </p>
                )}
              </>
            )}
            {local && (
              <>
                <div className="onb-servers">
                  {localServerDefaults.map((server) => (
                    <button
                      key={server.baseUrl}
                      type="button"
                      aria-pressed={localEndpoint === server.baseUrl}
                      className={`onb-server${localEndpoint === server.baseUrl ? " is-active" : ""}`}
                      onClick={() => onLocalEndpoint(server.baseUrl)}
                    >
                      {server.label}
                    </button>
                  ))}
                </div>
                <input
                  type="text"
                  className="onb-input"
                  aria-label="Local endpoint"
                  placeholder={localServerDefaults[0].baseUrl}
                  value={localEndpoint}
                  onChange={(event) => onLocalEndpoint(event.target.value)}
                />
                {probe.models.length > 0 ? (
                  <select
                    className="onb-input"
                    aria-label="Model"
                    value={model}
                    onChange={(event) => onModel(event.target.value)}
                  >
                    {modelOptions.map((name) => (
                      <option key={name} value={name}>
                        {name}
                      </option>
                    ))}
                  </select>
                ) : (
                  <input
                    type="text"
                    className="onb-input"
                    aria-label="Model"
                    placeholder="glm-4.7-flash:latest"
                    value={model}
                    onChange={(event) => onModel(event.target.value)}
                  />
                )}
                {probeLine}
              </>
            )}
          </div>
        )}
        {unpicked &&
          (searching ? (
            <p className="onb-note onb-checking">Checking Ollama and oMLX's default ports…</p>
          ) : (
            <p className="onb-hint" data-field="pick-source">
              {pickSourceText}
            </p>
          ))}
      </section>

      <section className="onb-section">
        <div className="onb-label">
          Existing notebook <span className="onb-optional">optional</span>
        </div>
        <div className="onb-path-row">
          <div className="onb-path" data-field="external-notebook">
            {props.externalNotebookPath ? displayFolder(props.externalNotebookPath) : "Not connected"}
          </div>
          <button type="button" className="onb-browse" onClick={props.onBrowseExternal}>
            Browse…
          </button>
        </div>
        <p className="onb-note">Connect an Obsidian vault or other folder for extra context. Read-only.</p>
      </section>

      <div className="onb-nav onb-nav-pinned">
        <BackButton onBack={props.onBack} />
        <PrimaryButton wide onClick={props.onNext} disabled={unpicked}>
          Continue →
        </PrimaryButton>
      </div>
    </div>
  );
}

// ---- free-text question ------------------------------------------------------------------

export interface OnboardingQuestionProps {
  companion: string;
  preamble?: string;
  question: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  onBack: () => void;
  onNext: () => void;
  skipLabel: string;
  optional?: boolean;
}

export function OnboardingQuestion({
  companion,
  preamble,
  question,
  placeholder,
  value,
  onChange,
  onBack,
  onNext,
  skipLabel,
  optional = false,
}: OnboardingQuestionProps) {
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    field.current?.focus();
  }, []);
  const answered = value.trim() !== "";
  return (
    <div className="onb-step onb-narrow">
      <CompanionHeader companion={companion} />
      {preamble && <p className="onb-preamble">{preamble}</p>}
      <p className="onb-question">{question}</p>
      <textarea
        ref={field}
        className="onb-input onb-textarea"
        rows={3}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && (event.metaKey || event.ctrlKey)) {
            event.preventDefault();
            onNext();
          }
        }}
      />
      <div className="onb-nav">
        <BackButton onBack={onBack} />
        <div className="onb-nav-right">
          {optional && (
            <button type="button" className="onb-plain" onClick={onNext}>
              {skipLabel}
            </button>
          )}
          {(!optional || answered) && <PrimaryButton onClick={onNext}>{answered ? "Next →" : skipLabel}</PrimaryButton>}
        </div>
      </div>
    </div>
  );
}

// ---- work style ------------------------------------------------------------------------------

export interface WorkStyleStepProps {
  companion: string;
  question: string;
  value: string;
  onSelect: (value: string) => void;
  onBack: () => void;
  onNext: () => void;
}

export function WorkStyleStep({ companion, question, value, onSelect, onBack, onNext }: WorkStyleStepProps) {
  return (
    <div className="onb-step onb-narrow">
      <CompanionHeader companion={companion} />
      <p className="onb-question">{question}</p>
      <div className="onb-choices" role="radiogroup">
        {workStyleChoices.map((choice) => (
          <RadioCard
            key={choice.value}
            label={choice.label}
            sub={choice.sub}
            selected={value === choice.value}
            onClick={() => onSelect(choice.value)}
          />
        ))}
      </div>
      <div className="onb-nav">
        <BackButton onBack={onBack} />
        <PrimaryButton onClick={onNext} disabled={value === ""}>
          Next →
        </PrimaryButton>
      </div>
    </div>
  );
}

// ---- support tuning ------------------------------------------------------------------------

export interface TuningStepProps {
  companion: string;
  selected: readonly string[];
  bodies: Readonly<Record<string, string>>;
  onToggle: (style: string) => void;
  onBodyChange: (style: string, body: string) => void;
  onBack: () => void;
  onNext: () => void;
  onSkip: () => void;
}

export function TuningStep(props: TuningStepProps) {
  return (
    <div className="onb-step onb-narrow">
      <CompanionHeader companion={props.companion} />
      <p className="onb-question">{`Tune how ${onboardingCompanionName(props.companion)} supports you`}</p>
      <p className="onb-preamble onb-plain-preamble">
        Pick one or two styles that fit you — you can edit the wording, and change it anytime.
      </p>
      <SupportStylePicker
        selected={props.selected}
        bodies={props.bodies}
        onToggle={props.onToggle}
        onBodyChange={props.onBodyChange}
      />
      <div className="onb-nav">
        <BackButton onBack={props.onBack} />
        <div className="onb-nav-right">
          <button type="button" className="onb-plain" onClick={props.onSkip}>
            Skip for now
          </button>
          {props.selected.length > 0 && <PrimaryButton onClick={props.onNext}>Next →</PrimaryButton>}
        </div>
      </div>
    </div>
  );
}

// ---- closing -----------------------------------------------------------------------------------

export interface OnboardingDoneProps {
  companion: string;
  closing: string;
  telemetryOk: boolean;
  onTelemetryChange: (ok: boolean) => void;
  onEnter: () => void;
}

export function OnboardingDone({ companion, closing, telemetryOk, onTelemetryChange, onEnter }: OnboardingDoneProps) {
  const capabilities = useCapabilities();
  return (
    <div className="onb-step onb-done">
      <div className="onb-done-avatar">
        <CompanionAvatar type={companion} state="speaking" size={80} />
      </div>
      <div className="onb-done-name">{onboardingCompanionName(companion)}</div>
      <p className="onb-done-closing">{closing}</p>
      <p className="onb-done-hotkey">{`${globalHotkeyLabel} brings me back, anytime — try it now`}</p>
      {capabilities && (
        <p className="onb-done-sources">
          {capabilities.appleSources
            ? "Calendar and Reminders aren't connected yet — switch them on anytime in Settings."
            : "Apple Calendar and Reminders aren't available on Linux yet."}
        </p>
      )}
      <label className="onb-telemetry">
        <input type="checkbox" checked={telemetryOk} onChange={(event) => onTelemetryChange(event.target.checked)} />
        <span>Share anonymous usage stats to help improve Orbelin — never your notes or messages.</span>
      </label>
      <PrimaryButton wide onClick={onEnter}>
        Let's go →
      </PrimaryButton>
    </div>
  );
}
