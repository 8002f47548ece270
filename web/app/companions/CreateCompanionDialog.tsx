// Making a new own companion: describe it and let the model write the sheet, or skip to an
// empty sheet; either way the sheet is reviewed before it is handed back.
import { useEffect, useRef, useState } from "react";
import { LoaderCircle, Sparkles, Upload } from "lucide-react";
import type { AppSettings } from "../../settings/settings";
import { CompanionSheetEditor, chooseAvatarImage } from "./CompanionSheetEditor";
import { defaultCustomPrimary, draftToCustomCompanion, validHexColor, type CompanionDraft, type CustomCompanion } from "../../settings/customCompanions";
import { emptyCompanionDraft } from "./draft";
import { generateCharacterSheet } from "./services";

export interface CreateCompanionDialogProps {
  settings: AppSettings;
  onSave: (companion: CustomCompanion) => void;
  onCancel: () => void;
}

export const generationFailedText = "Couldn't generate a character sheet — fill it in below instead.";

function blankDraftKeeping(image: string | undefined): CompanionDraft {
  return image ? { ...emptyCompanionDraft, image } : { ...emptyCompanionDraft };
}

export function CreateCompanionDialog({ settings, onSave, onCancel }: CreateCompanionDialogProps) {
  const [step, setStep] = useState<"describe" | "review">("describe");
  const [description, setDescription] = useState("");
  const [generating, setGenerating] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [draft, setDraft] = useState<CompanionDraft>(() => blankDraftKeeping(undefined));
  // A reply that arrives after the dialog closed is dropped.
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const merge = (patch: Partial<CompanionDraft>) => setDraft((current) => ({ ...current, ...patch }));
  const canGenerate = description.trim() !== "" && !generating;
  const canSave = draft.name.trim() !== "";

  const generate = async () => {
    if (!description.trim() || generating) return;
    setGenerating(true);
    setFailure(null);
    try {
      const sheet = await generateCharacterSheet(settings, description);
      if (!open.current) return;
      setDraft((current) => ({
        ...current,
        name: sheet.name,
        hook: sheet.hook,
        tags: sheet.tags,
        lore: sheet.lore,
        personality: sheet.personality,
        voice: sheet.voice,
        primary: sheet.primary,
        accent: sheet.accent,
      }));
    } catch {
      if (!open.current) return;
      setFailure(generationFailedText);
    }
    setGenerating(false);
    setStep("review");
  };

  const save = () => {
    if (!canSave) return;
    onSave(draftToCustomCompanion(draft, { id: crypto.randomUUID(), createdAt: new Date().toISOString() }));
  };

  return (
    <div className="companions-scrim companions-nested" data-dialog="create-companion" onClick={onCancel}>
      <div className="companions-panel create-panel" role="dialog" aria-label="Create a companion" onClick={(event) => event.stopPropagation()}>
        <header className="companions-header">
          <h2>Create a companion</h2>
          <p>
            {step === "describe"
              ? "Describe who you want — a school mascot, a pet, an original character."
              : "Review and tweak before saving. Nothing's final until you save."}
          </p>
        </header>
        {step === "describe" ? (
          <>
            <div className="create-body">
              <div className="create-avatar-row">
                <button
                  type="button"
                  className="create-avatar"
                  aria-label="Choose avatar image"
                  title="Choose an avatar image"
                  onClick={() => void chooseAvatarImage((image) => merge({ image }))}
                >
                  {draft.image ? <img src={draft.image} alt="" draggable={false} /> : <Upload size={20} aria-hidden="true" />}
                </button>
                <p className="companions-hint">Optional avatar image. Skip it and we'll use a colored initial instead.</p>
              </div>
              <textarea
                className="companions-input"
                rows={4}
                autoFocus
                placeholder={'e.g. "Our university\'s bulldog mascot — gruff on the outside, secretly encouraging, talks like a gym coach."'}
                value={description}
                onChange={(event) => setDescription(event.target.value)}
              />
            </div>
            <footer className="companions-footer">
              <button
                type="button"
                className="companions-button-quiet"
                disabled={generating}
                onClick={() => {
                  setDraft((current) => blankDraftKeeping(current.image));
                  setStep("review");
                }}
              >
                Skip — I'll fill it in myself
              </button>
              <span className="companions-footer-right">
                <button type="button" className="companions-button" onClick={onCancel}>
                  Cancel
                </button>
                <button
                  type="button"
                  className="companions-button-filled"
                  style={{ background: "var(--companion-primary)" }}
                  disabled={!canGenerate}
                  onClick={() => void generate()}
                >
                  {generating ? (
                    <>
                      <LoaderCircle size={14} className="companions-spin" aria-hidden="true" />
                      Generating…
                    </>
                  ) : (
                    <>
                      <Sparkles size={14} aria-hidden="true" />
                      Generate with AI
                    </>
                  )}
                </button>
              </span>
            </footer>
          </>
        ) : (
          <>
            <div className="create-body create-review">
              {failure && (
                <p className="companions-failure" role="alert">
                  {failure}
                </p>
              )}
              <CompanionSheetEditor sheet={draft} onChange={merge} />
            </div>
            <footer className="companions-footer">
              <button type="button" className="companions-button-quiet" onClick={() => setStep("describe")}>
                ← Back
              </button>
              <span className="companions-footer-right">
                <button type="button" className="companions-button" onClick={onCancel}>
                  Cancel
                </button>
                <button
                  type="button"
                  className="companions-button-filled"
                  style={{ background: validHexColor(draft.primary, defaultCustomPrimary) }}
                  disabled={!canSave}
                  onClick={save}
                >
                  Save companion
                </button>
              </span>
            </footer>
          </>
        )}
      </div>
    </div>
  );
}
