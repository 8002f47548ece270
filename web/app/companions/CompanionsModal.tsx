// The Companions window: the roster of built-in and own companions, and the personal
// settings of the one shown. It works on copies of `companionConfigs` and
// `customCompanions` and writes both with one settings update on "Save"; a companion made
// with "Save companion" is stored the moment it is made.
import { useEffect, useRef, useState } from "react";
import { Pencil, Plus, Trash2 } from "lucide-react";
import { customCompanionName, draftToCustomCompanion, type CompanionDraft, type CustomCompanion } from "../../settings/customCompanions";
import type { CompanionConfig } from "../../settings/record";
import { companionDisplayName, isBuiltinCompanion, journalVariantIds, mainCompanionIds } from "../../companion/registry";
import { CompanionAvatar } from "../../companion/look";
import { updateSettings, type AppSettings } from "../../settings/settings";
import { CompanionSheetEditor } from "./CompanionSheetEditor";
import { CreateCompanionDialog } from "./CreateCompanionDialog";
import { companionProfiles, companionToDraft, type CompanionProfile } from "./draft";
import { listVoices, speakText, voiceLabel, type Voice } from "./services";
import { useCloseOnEscape } from "../../ui/useCloseOnEscape";
import "./companions.css";

export interface CompanionsModalProps {
  settings: AppSettings;
  companion: string;
  onSelectCompanion: (id: string) => void;
  onSave: (settings: AppSettings) => void;
  onClose: () => void;
  onOpenTechnicalSettings: () => void;
}

type Configs = Record<string, CompanionConfig | undefined>;
type Customs = Record<string, CustomCompanion | null | undefined>;
type ConfigField = keyof CompanionConfig;

// Ids come from stored settings; never let one like "constructor" reach the prototype.
function own<T>(map: Record<string, T> | undefined, key: string): T | undefined {
  return map && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

const missingProfile: CompanionProfile = { defaultName: "Companion", tags: "", hook: "" };

function profileOf(id: string, customs: Customs): CompanionProfile {
  if (isBuiltinCompanion(id)) return companionProfiles[id];
  const custom = own(customs, id);
  if (!custom) return missingProfile;
  return { defaultName: customCompanionName(custom), image: custom.image, tags: custom.tags, hook: custom.hook };
}

export function CompanionsModal({ settings, companion, onSelectCompanion, onSave, onClose, onOpenTechnicalSettings }: CompanionsModalProps) {
  const [configs, setConfigs] = useState<Configs>(() => ({ ...(settings.companionConfigs ?? {}) }));
  const [customs, setCustoms] = useState<Customs>(() => ({ ...(settings.customCompanions ?? {}) }));
  const [shown, setShown] = useState(companion);
  const [voices, setVoices] = useState<Voice[]>([]);
  const [creating, setCreating] = useState(false);
  const [sheet, setSheet] = useState<CompanionDraft | null>(null);
  // The own companions as stored, with those made here since the window opened.
  const storedCustoms = useRef<Customs>({ ...(settings.customCompanions ?? {}) });

  useEffect(() => {
    let live = true;
    listVoices().then(
      (list) => {
        if (live) setVoices(list);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  // Escape leaves the whole window, nested dialogs included, without saving.
  useCloseOnEscape(onClose);

  const shownCustom = isBuiltinCompanion(shown) ? undefined : (own(customs, shown) ?? undefined);
  const shownProfile = profileOf(shown, customs);
  const shownConfig: CompanionConfig = own(configs, shown) ?? {};
  const displayName = companionDisplayName({ companionConfigs: configs, customCompanions: customs }, shown);

  const setField = (field: ConfigField, value: string) => {
    setConfigs((current) => {
      const record: CompanionConfig = { ...(own(current, shown) ?? {}) };
      if (value) record[field] = value;
      else delete record[field];
      return { ...current, [shown]: record };
    });
  };

  const preview = () => {
    const voiceId = shownConfig.voiceId || settings.voiceId || null;
    speakText(`Hi, I'm ${displayName} — this is how I'll sound.`, voiceId).catch(() => {});
  };

  const deleteShown = () => {
    if (!shownCustom) return;
    const id = shown;
    setCustoms((current) => {
      const next = { ...current };
      delete next[id];
      return next;
    });
    setConfigs((current) => {
      const next = { ...current };
      delete next[id];
      return next;
    });
    setShown("journal");
  };

  const finishSheet = () => {
    if (!sheet || !shownCustom || !sheet.name.trim()) return;
    const rebuilt = draftToCustomCompanion(sheet, { id: shownCustom.id, createdAt: shownCustom.createdAt });
    setCustoms((current) => ({ ...current, [shown]: rebuilt }));
    setSheet(null);
  };

  const save = () => {
    const patch: Pick<AppSettings, "companionConfigs" | "customCompanions"> = {
      companionConfigs: configs,
      customCompanions: customs,
    };
    updateSettings(patch);
    onSelectCompanion(shown);
    onSave({ ...settings, ...patch });
    onClose();
  };

  const entry = (id: string, compact = false) => {
    const custom = isBuiltinCompanion(id) ? undefined : own(customs, id);
    const name = custom ? customCompanionName(custom) : companionDisplayName({ companionConfigs: configs }, id);
    const tags = custom ? custom.tags : profileOf(id, customs).tags;
    const size = compact ? 36 : 48;
    return (
      <button
        key={id}
        type="button"
        className={`companions-entry${compact ? " compact" : ""}${id === shown ? " shown" : ""}`}
        data-companion-id={id}
        aria-pressed={id === shown}
        onClick={() => setShown(id)}
      >
        {custom ? (
          <CompanionAvatar type={id} state="idle" size={size} custom={custom} />
        ) : (
          <img className="companions-entry-portrait" src={profileOf(id, customs).image} alt="" style={{ width: size, height: size }} draggable={false} />
        )}
        <span className="companions-entry-text">
          <span className="companions-entry-name">{name}</span>
          <span className="companions-entry-tags">{tags}</span>
        </span>
        {id === companion && <span className="companions-current-dot" data-current="true" aria-label="Current companion" />}
      </button>
    );
  };

  return (
    <div className="companions-scrim" data-slot="companions" onClick={onClose}>
      <div className="companions-panel companions-window" role="dialog" aria-label="Companions" onClick={(event) => event.stopPropagation()}>
        <header className="companions-header">
          <h2>Companions</h2>
          <p>Choose your companion and personalise how they work with you.</p>
        </header>
        <div className="companions-body">
          <nav className="companions-list" aria-label="Companion list">
            {mainCompanionIds.map((id) => (
              <div key={id}>
                {entry(id)}
                {id === "journal" && (
                  <div className="companions-variants">
                    <div className="companions-variants-heading">Orbel’s voices</div>
                    <p className="companions-hint">Same planner, same habits. Only the voice changes.</p>
                    {journalVariantIds.map((variant) => entry(variant, true))}
                  </div>
                )}
              </div>
            ))}
            {Object.entries(customs).map(([id, custom]) => (custom ? entry(id) : null))}
            <button type="button" className="companions-create" onClick={() => setCreating(true)}>
              <Plus size={16} aria-hidden="true" />
              Create your own
            </button>
          </nav>
          <section className="companions-details">
            <div className="companions-band">
              {shownProfile.image ? (
                <img className="companions-band-image" src={shownProfile.image} alt={displayName} draggable={false} />
              ) : (
                <div className="companions-band-avatar">
                  <CompanionAvatar type={shown} state="idle" size={140} custom={shownCustom ?? null} />
                </div>
              )}
              <div className="companions-band-fade" />
              <div className="companions-band-caption">
                <div className="companions-band-name">{displayName}</div>
                <div className="companions-band-hook">{shownProfile.hook}</div>
              </div>
            </div>
            <div className="companions-fields">
              {shownCustom && (
                <button type="button" className="companions-edit-sheet" onClick={() => setSheet(companionToDraft(shownCustom))}>
                  <Pencil size={16} aria-hidden="true" />
                  <span>
                    <span className="companions-edit-sheet-title">Edit character sheet</span>
                    <span className="companions-hint">Name, hook, tags, lore, personality, voice, avatar and colours</span>
                  </span>
                </button>
              )}
              <label className="sheet-label" htmlFor="companion-display-name">
                Display name
              </label>
              <input
                id="companion-display-name"
                className="companions-input"
                placeholder={shownProfile.defaultName}
                value={shownConfig.name ?? ""}
                onChange={(event) => setField("name", event.target.value)}
              />
              <label className="sheet-label" htmlFor="companion-personal-context">
                Personal context
              </label>
              <p className="companions-hint">Extra context {displayName} should always keep in mind.</p>
              <textarea
                id="companion-personal-context"
                className="companions-input"
                rows={3}
                placeholder={'e.g. "I\'m a software engineer. Prefer concise answers. I work in Pacific time."'}
                value={shownConfig.customPrompt ?? ""}
                onChange={(event) => setField("customPrompt", event.target.value)}
              />
              <label className="sheet-label" htmlFor="companion-voice">
                Voice
              </label>
              <p className="companions-hint">How {displayName} sounds when replies are spoken aloud.</p>
              <div className="companions-voice-row">
                <select
                  id="companion-voice"
                  className="companions-input"
                  value={shownConfig.voiceId ?? ""}
                  onChange={(event) => setField("voiceId", event.target.value)}
                >
                  <option value="">Use default voice</option>
                  {voices.map((voice) => (
                    <option key={voice.id} value={voice.id}>
                      {voiceLabel(voice)}
                    </option>
                  ))}
                </select>
                <button type="button" className="companions-button" onClick={preview}>
                  Preview
                </button>
              </div>
            </div>
          </section>
        </div>
        <footer className="companions-footer">
          <span className="companions-footer-left">
            <button type="button" className="companions-button-quiet" onClick={onOpenTechnicalSettings}>
              Technical settings →
            </button>
            {shownCustom && (
              <button type="button" className="companions-button-danger" aria-label={`Delete ${displayName}`} onClick={deleteShown}>
                <Trash2 size={14} aria-hidden="true" />
                Delete companion
              </button>
            )}
          </span>
          <span className="companions-footer-right">
            <button type="button" className="companions-button" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className="companions-button-filled" style={{ background: "var(--companion-primary-soft)" }} onClick={save}>
              Save
            </button>
          </span>
        </footer>
      </div>
      {creating && (
        <div onClick={(event) => event.stopPropagation()}>
          <CreateCompanionDialog
            settings={settings}
            onCancel={() => setCreating(false)}
            onSave={(created) => {
              // "Save companion" stores it at once, whatever leaves the window afterwards; the
              // window's other edits still wait for its own "Save".
              const customCompanions: Customs = { ...storedCustoms.current, [created.id]: created };
              storedCustoms.current = customCompanions;
              updateSettings({ customCompanions });
              onSave({ ...settings, customCompanions });
              setCustoms((current) => ({ ...current, [created.id]: created }));
              setShown(created.id);
              setCreating(false);
            }}
          />
        </div>
      )}
      {sheet && (
        <div className="companions-scrim companions-nested" data-dialog="edit-sheet" onClick={(event) => {
          event.stopPropagation();
          setSheet(null);
        }}>
          <div className="companions-panel create-panel" role="dialog" aria-label="Edit character sheet" onClick={(event) => event.stopPropagation()}>
            <header className="companions-header">
              <h2>Edit character sheet</h2>
              <p>This is what shapes how they talk. Nothing's saved until you save the Companions window.</p>
            </header>
            <div className="create-body create-review">
              <CompanionSheetEditor sheet={sheet} onChange={(patch) => setSheet((current) => (current ? { ...current, ...patch } : current))} />
            </div>
            <footer className="companions-footer">
              <span />
              <span className="companions-footer-right">
                <button type="button" className="companions-button" onClick={() => setSheet(null)}>
                  Cancel
                </button>
                <button
                  type="button"
                  className="companions-button-filled"
                  style={{ background: "var(--companion-primary-soft)" }}
                  disabled={!sheet.name.trim()}
                  onClick={finishSheet}
                >
                  Done
                </button>
              </span>
            </footer>
          </div>
        </div>
      )}
    </div>
  );
}
