// The "Support tuning" dialog: the support styles over the saved tunings; Save rewrites the
// tuning notes of the chosen styles and removes those of the styles given up.
import { useState, type MouseEvent as ReactMouseEvent } from "react";
import type { AppSettings } from "../../settings/settings";
import { SupportStylePicker } from "../../ui/SupportStylePicker";
import { toDateKey } from "../../notebook/dates";
import { errorText, notebookFs } from "../../notebook/fs";
import {
  findSupportStyle,
  maxSupportStyles,
  saveSupportTunings,
  tuningNotePath,
  type SupportTuning,
} from "../../notebook/support";
import "./mind.css";

export interface SupportTuningModalProps {
  settings: AppSettings;
  initial: readonly SupportTuning[];
  onClose: () => void;
  onSaved: (tunings: SupportTuning[]) => void;
}

export interface StyleSelection {
  selected: string[];
  bodies: Record<string, string>;
}

function isKnownStyle(style: string): boolean {
  return findSupportStyle(style) !== undefined;
}

export function selectionFrom(initial: readonly SupportTuning[]): StyleSelection {
  const selected: string[] = [];
  const bodies: Record<string, string> = {};
  for (const tuning of initial) {
    if (isKnownStyle(tuning.style) && !selected.includes(tuning.style)) selected.push(tuning.style);
    bodies[tuning.style] = tuning.body;
  }
  return { selected, bodies };
}

/** A selected style leaves (its text is kept); a new one joins with its template unless full. */
export function toggleStyle(selection: StyleSelection, id: string): StyleSelection {
  const { selected, bodies } = selection;
  if (selected.includes(id)) return { selected: selected.filter((s) => s !== id), bodies };
  if (selected.length >= maxSupportStyles) return selection;
  const template = findSupportStyle(id)?.template ?? "";
  return { selected: [...selected, id], bodies: id in bodies ? bodies : { ...bodies, [id]: template } };
}

/** The tunings a save writes, in selection order; empty texts are left out. */
export function tuningsToSave(
  selection: StyleSelection,
  initial: readonly SupportTuning[],
  today: string,
): SupportTuning[] {
  const out: SupportTuning[] = [];
  for (const style of selection.selected) {
    const body = (selection.bodies[style] ?? findSupportStyle(style)?.template ?? "").trim();
    if (body === "") continue;
    const created = initial.find((t) => t.style === style)?.created || today;
    out.push({ style, body, author: "self", editable_by: "self", created });
  }
  return out;
}

async function removeTuningNote(root: string, style: string): Promise<string | null> {
  const path = `${root}/${tuningNotePath(style)}`;
  const fs = notebookFs();
  try {
    await fs.remove(path);
    return null;
  } catch (err) {
    // Nothing to remove is fine; a note that stays would keep steering the companion.
    const stillThere = await fs.exists(path).catch(() => true);
    return stillThere ? errorText(err) : null;
  }
}

export function SupportTuningModal({ settings, initial, onClose, onSaved }: SupportTuningModalProps) {
  const [selection, setSelection] = useState<StyleSelection>(() => selectionFrom(initial));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setError(null);
    const root = settings.orbelHome;
    const list = tuningsToSave(selection, initial, toDateKey());
    try {
      if (!root) throw new Error("The notebook folder isn't set up yet.");
      const failures: string[] = [];
      for (const tuning of initial) {
        if (!isKnownStyle(tuning.style) || selection.selected.includes(tuning.style)) continue;
        const failure = await removeTuningNote(root, tuning.style);
        if (failure) failures.push(failure);
      }
      await saveSupportTunings(root, list);
      if (failures.length > 0) throw new Error(failures[0]);
    } catch (err) {
      setError(`Couldn't save your support tuning: ${errorText(err)}`);
      setSaving(false);
      return;
    }
    // Tunings of styles the picker doesn't offer stay on disk, so they stay in the list.
    onSaved([...list, ...initial.filter((t) => !isKnownStyle(t.style))]);
  };

  const stop = (event: ReactMouseEvent) => event.stopPropagation();

  return (
    <div className="mind-modal-backdrop" data-testid="tuning-backdrop" onClick={onClose}>
      <div className="mind-modal" role="dialog" aria-modal="true" aria-labelledby="tuning-title" onClick={stop}>
        <div className="mind-modal-top">
          <div>
            <div className="panel-eyebrow">Support tuning</div>
            <h2 id="tuning-title" className="mind-modal-title">
              How you want to be supported
            </h2>
          </div>
          <button type="button" className="panel-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <p className="mind-modal-text">
          Pick one or two styles and edit the wording. These are memories written in your own voice — visible here and
          used no matter which companion is active.
        </p>
        <SupportStylePicker
          selected={selection.selected}
          bodies={selection.bodies}
          onToggle={(id) => setSelection((prev) => toggleStyle(prev, id))}
          onBodyChange={(id, body) => setSelection((prev) => ({ ...prev, bodies: { ...prev.bodies, [id]: body } }))}
        />
        {error && (
          <div className="mind-modal-error" role="alert">
            {error}
          </div>
        )}
        <div className="mind-modal-actions">
          <button type="button" className="mind-modal-cancel" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="mind-modal-save" disabled={saving} onClick={() => void save()}>
            {saving ? "Saving…" : "Save"}
          </button>
        </div>
      </div>
    </div>
  );
}
