// The support styles as a list of choices, at most a few at once, each chosen one with
// its wording to edit: the first-run flow's tuning step and the Mind view's tuning dialog.
import { maxSupportStyles, supportStyles } from "../notebook/support";
import "./choices.css";

export interface SupportStylePickerProps {
  selected: readonly string[];
  bodies: Readonly<Record<string, string>>;
  onToggle: (style: string) => void;
  onBodyChange: (style: string, body: string) => void;
  maxSelect?: number;
}

export function SupportStylePicker({
  selected,
  bodies,
  onToggle,
  onBodyChange,
  maxSelect = maxSupportStyles,
}: SupportStylePickerProps) {
  const full = selected.length >= maxSelect;
  return (
    <div className="onb-styles">
      {supportStyles.map((style) => {
        const isSelected = selected.includes(style.id);
        return (
          <div key={style.id} className="onb-style">
            <button
              type="button"
              aria-pressed={isSelected}
              className={`onb-style-button${isSelected ? " is-selected" : ""}`}
              disabled={full && !isSelected}
              onClick={() => onToggle(style.id)}
            >
              <span className="onb-radio-dot" />
              <span className="onb-radio-text">
                <span className="onb-radio-label">{style.label}</span>
                <span className="onb-radio-sub">{style.description}</span>
              </span>
            </button>
            {isSelected && (
              <textarea
                className="onb-input onb-textarea"
                rows={3}
                aria-label={`${style.label} wording`}
                placeholder={style.template}
                value={bodies[style.id] ?? style.template}
                onChange={(event) => onBodyChange(style.id, event.target.value)}
              />
            )}
          </div>
        );
      })}
    </div>
  );
}
