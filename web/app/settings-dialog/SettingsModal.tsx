// The Settings dialog: a full-window overlay over a working copy of the settings, with
// five tabs and one "Save" that writes the copy in a single settings update.
import { useEffect, useRef, useState, type ReactElement } from "react";
import { anthropicKeyFor, getSettings, updateSettings, type AiMode, type AppSettings } from "../../settings/settings";
import { applyAppTheme } from "../themes";
import {
  isDefaultServer,
  localServerDefaults,
  localToolModelFallbacks,
  useListedModel,
  useLocalModels,
  useLocalToolSupport,
} from "../../companion/localModels";
import { hostedServiceConfigured } from "../../services/endpoints";
import { AccountLinkPanel } from "../../account/AccountLinkPanel";
import { isLinked } from "../../account/cloudAccount";
import { ChoiceCard, Note, SectionLabel, TextField } from "../../ui/controls";
import { draftFromSettings, settingsPatchFromDraft, settingsTabs, switchDraftMode, type DraftSetter, type SettingsDraft, type SettingsTabId } from "./draft";
import { fetchAnthropicModels, fetchOpenAiModels, type ModelOption } from "./modelLists";
import { settingsDialogServices } from "./services";
import { AdvancedTab, AppearanceTab, CompanionTab, NotebookTab } from "./tabs";
import "./settings-dialog.css";

export interface SettingsModalProps {
  settings: AppSettings;
  onSave: (settings: AppSettings) => void;
  onClose: () => void;
  onRecalibrate?: () => void;
  onContentReset?: () => void;
}

const fixedModelOptions: Record<"claude" | "openai", readonly ModelOption[]> = {
  claude: [
    { id: "claude-haiku-4-5-20251001", label: "Haiku 4.5 — fast, cheap" },
    { id: "claude-sonnet-4-6", label: "Sonnet 4.6 — smarter, slower" },
  ],
  openai: [
    { id: "gpt-4o-mini", label: "gpt-4o-mini — fast, cheap" },
    { id: "gpt-4o", label: "gpt-4o — smarter, slower" },
  ],
};

/** The options of a key-based source's model selection, the draft model always among them. */
export function modelSelectOptions(source: "claude" | "openai", list: readonly ModelOption[], model: string): ModelOption[] {
  if (list.length > 0) {
    return list.some((option) => option.id === model) ? [...list] : [{ id: model, label: model }, ...list];
  }
  const fixed = fixedModelOptions[source];
  return fixed.some((option) => option.id === model) ? [...fixed] : [...fixed, { id: model, label: model }];
}

function useModelList(
  enabled: boolean,
  key: string,
  fetchList: (key: string) => Promise<ModelOption[]>,
): ModelOption[] {
  const [list, setList] = useState<ModelOption[]>([]);
  useEffect(() => {
    if (!enabled || key.length < 4) {
      setList([]);
      return;
    }
    let stale = false;
    void fetchList(key).then((options) => {
      if (!stale) setList(options);
    });
    return () => {
      stale = true;
    };
  }, [enabled, key, fetchList]);
  return list;
}

function KeyModelSection({
  source,
  list,
  model,
  onModel,
}: {
  source: "claude" | "openai";
  list: readonly ModelOption[];
  model: string;
  onModel: (model: string) => void;
}) {
  const options = modelSelectOptions(source, list, model);
  return (
    <div className="sd-block">
      <SectionLabel qualifier={list.length > 0 ? `${list.length} available` : undefined}>Model</SectionLabel>
      <select className="sd-field" aria-label="Model" value={model} onChange={(event) => onModel(event.target.value)}>
        {options.map((option) => (
          <option key={option.id} value={option.id}>
            {option.label}
          </option>
        ))}
      </select>
    </div>
  );
}

function LocalSections({ draft, set }: { draft: SettingsDraft; set: DraftSetter }) {
  const local = draft.mode === "local";
  const { models, checking, checked } = useLocalModels(local, draft.localEndpoint, (endpoint) => set("localEndpoint", endpoint));
  const supportsTools = useLocalToolSupport(local, draft.localEndpoint, draft.model);
  useListedModel(local, models, draft.model, (model) => set("model", model));
  const atDefault = draft.localEndpoint === "" || isDefaultServer(draft.localEndpoint);
  const ollama = localServerDefaults.find((server) => server.label === "Ollama") ?? localServerDefaults[0];
  const extra = draft.model !== "" && !models.includes(draft.model);
  return (
    <>
      <div className="sd-block">
        <SectionLabel>Local Endpoint</SectionLabel>
        <div className="sd-row sd-presets">
          {localServerDefaults.map((server) => (
            <button
              key={server.baseUrl}
              type="button"
              className={server.baseUrl === draft.localEndpoint ? "sd-preset is-active" : "sd-preset"}
              aria-pressed={server.baseUrl === draft.localEndpoint}
              onClick={() => set("localEndpoint", server.baseUrl)}
            >
              {server.label}
            </button>
          ))}
        </div>
        <TextField
          mono
          aria-label="Local endpoint"
          value={draft.localEndpoint}
          placeholder={ollama?.baseUrl}
          onChange={(event) => set("localEndpoint", event.target.value)}
        />
      </div>
      <div className="sd-block">
        <SectionLabel qualifier={models.length > 0 ? `${models.length} installed` : undefined}>Model</SectionLabel>
        {models.length > 0 ? (
          <select className="sd-field" aria-label="Model" value={draft.model} onChange={(event) => set("model", event.target.value)}>
            {extra && <option value={draft.model}>{draft.model}</option>}
            {models.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        ) : (
          <TextField
            mono
            aria-label="Model"
            value={draft.model}
            placeholder="glm-4.7-flash:latest"
            onChange={(event) => set("model", event.target.value)}
          />
        )}
        {checking && <Note>{atDefault ? "Checking Ollama and oMLX's default ports…" : `Checking ${draft.localEndpoint}…`}</Note>}
        {!checking && checked && models.length === 0 && (
          <Note>
            {atDefault
              ? "Server not answering on either default port — is it running? Models appear here automatically once it is."
              : `Server not answering at ${draft.localEndpoint} — is it running? Models appear here automatically once it is.`}
          </Note>
        )}
        {draft.model !== "" && supportsTools === false && (
          <Note tone="warning">
            {`This model doesn't support tool calling — notebook writes and web search will be skipped. Try ${localToolModelFallbacks.join(", ")}.`}
          </Note>
        )}
      </div>
    </>
  );
}

const ownSources: readonly { mode: AiMode; label: string }[] = [
  { mode: "claude", label: "Claude API" },
  { mode: "openai", label: "ChatGPT" },
  { mode: "local", label: "Local (oMLX / Ollama)" },
];

function AiSourceTab({
  settings,
  onSave,
  draft,
  set,
  chooseMode,
}: {
  settings: AppSettings;
  onSave: (settings: AppSettings) => void;
  draft: SettingsDraft;
  set: DraftSetter;
  chooseMode: (mode: AiMode) => void;
}) {
  const [unfolded, setUnfolded] = useState(settings.mode !== "orbelin" || !hostedServiceConfigured());
  const anthropicKey = anthropicKeyFor({ ...settings, apiKey: draft.apiKey });
  const anthropicList = useModelList(draft.mode === "claude", anthropicKey, fetchAnthropicModels);
  const openAiList = useModelList(draft.mode === "openai", draft.openaiApiKey, fetchOpenAiModels);
  return (
    <>
      {/* Without the hosted service there is no account to link; a device linked before keeps its "Disconnect". */}
      {(hostedServiceConfigured() || isLinked(settings)) && <AccountLinkPanel settings={settings} onSave={onSave} />}
      <div className="sd-block">
        <SectionLabel>AI Source</SectionLabel>
        {hostedServiceConfigured() ? (
          <ChoiceCard title="Orbelin Cloud" selected={draft.mode === "orbelin"} onChoose={() => chooseMode("orbelin")} />
        ) : (
          <ChoiceCard title="Orbelin Cloud" sub="Not available in this build" selected={false} disabled onChoose={() => {}} />
        )}
        <button type="button" className="sd-text-button" aria-expanded={unfolded} onClick={() => setUnfolded((open) => !open)}>
          {unfolded ? "▾" : "▸"} Have your own AI?
        </button>
        {unfolded && (
          <div className="sd-row sd-equal">
            {ownSources.map((source) => (
              <button
                key={source.mode}
                type="button"
                className={draft.mode === source.mode ? "sd-source is-active" : "sd-source"}
                aria-pressed={draft.mode === source.mode}
                onClick={() => chooseMode(source.mode)}
              >
                {source.label}
              </button>
            ))}
          </div>
        )}
      </div>
      {draft.mode === "claude" && (
        <>
          <div className="sd-block">
            <SectionLabel>Anthropic API Key</SectionLabel>
            <TextField
              type="password"
              mono
              aria-label="Anthropic API Key"
              value={draft.apiKey}
              placeholder="sk-ant-…"
              onChange={(event) => set("apiKey", event.target.value)}
            />
          </div>
          <KeyModelSection source="claude" list={anthropicList} model={draft.model} onModel={(model) => set("model", model)} />
        </>
      )}
      {draft.mode === "openai" && (
        <>
          <div className="sd-block">
            <SectionLabel>OpenAI API Key</SectionLabel>
            <TextField
              type="password"
              mono
              aria-label="OpenAI API Key"
              value={draft.openaiApiKey}
              placeholder="sk-…"
              onChange={(event) => set("openaiApiKey", event.target.value)}
            />
          </div>
          <KeyModelSection source="openai" list={openAiList} model={draft.model} onModel={(model) => set("model", model)} />
        </>
      )}
      {draft.mode === "local" && <LocalSections draft={draft} set={set} />}
    </>
  );
}

export function SettingsModal({ settings, onSave, onClose, onRecalibrate, onContentReset }: SettingsModalProps) {
  const [draft, setDraft] = useState<SettingsDraft>(() => draftFromSettings(settings));
  const [tab, setTab] = useState<SettingsTabId>("ai");
  const contentRef = useRef<HTMLDivElement>(null);

  const set: DraftSetter = (field, value) => setDraft((previous) => ({ ...previous, [field]: value }));
  const chooseMode = (mode: AiMode) => setDraft((previous) => switchDraftMode(previous, mode));

  // Preview the draft theme; the stored one comes back before the next preview and on close.
  useEffect(() => {
    applyAppTheme(draft.theme);
    return () => {
      applyAppTheme(getSettings().theme);
    };
  }, [draft.theme]);

  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (contentRef.current) contentRef.current.scrollTop = 0;
  }, [tab]);

  const saveSettingsDraft = () => {
    const patch = settingsPatchFromDraft(draft, settings);
    updateSettings(patch);
    if (patch.mode !== settings.mode) {
      settingsDialogServices().trackEvent("mode_selected", { mode: patch.mode, source: "settings" });
    }
    onSave({ ...settings, ...patch });
    onClose();
  };

  const panels: Record<SettingsTabId, ReactElement> = {
    ai: <AiSourceTab settings={settings} onSave={onSave} draft={draft} set={set} chooseMode={chooseMode} />,
    appearance: <AppearanceTab draft={draft} set={set} />,
    companion: <CompanionTab draft={draft} set={set} onClose={onClose} onRecalibrate={onRecalibrate} />,
    notebook: <NotebookTab settings={settings} draft={draft} set={set} />,
    advanced: <AdvancedTab settings={settings} draft={draft} set={set} onContentReset={onContentReset} />,
  };

  return (
    <div data-slot="settings" className="sd-overlay" onClick={onClose}>
      <div className="sd-panel" role="dialog" aria-modal="true" aria-label="Settings" onClick={(event) => event.stopPropagation()}>
        <header className="sd-header">
          <h2 className="sd-title">Settings</h2>
          <div className="sd-tabs" role="tablist">
            {settingsTabs.map((entry) => (
              <button
                key={entry.id}
                type="button"
                role="tab"
                aria-selected={entry.id === tab}
                className={entry.id === tab ? "sd-tab is-active" : "sd-tab"}
                onClick={() => setTab(entry.id)}
              >
                {entry.label}
              </button>
            ))}
          </div>
        </header>
        <div className="sd-content" ref={contentRef}>
          {settingsTabs.map((entry) => (
            <div key={entry.id} role="tabpanel" aria-label={entry.label} data-tab={entry.id} hidden={entry.id !== tab}>
              {panels[entry.id]}
            </div>
          ))}
        </div>
        <footer className="sd-footer">
          <button type="button" className="sd-cancel" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="sd-save" onClick={saveSettingsDraft}>
            Save
          </button>
        </footer>
      </div>
    </div>
  );
}
