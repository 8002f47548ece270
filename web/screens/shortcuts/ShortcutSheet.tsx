// The keyboard shortcut sheet: a card over a dimmed window listing the application's
// shortcuts. Escape or a click beside the card closes it.
import { shortcutSheetRows } from "../../ui/shortcuts";
import { useCloseOnEscape } from "../../ui/useCloseOnEscape";
import "./shortcuts.css";

export interface ShortcutSheetProps {
  onClose: () => void;
}

export function ShortcutSheet({ onClose }: ShortcutSheetProps) {
  useCloseOnEscape(onClose);

  return (
    <div data-slot="shortcut-sheet" className="shortcut-sheet-layer" onClick={onClose}>
      <div
        className="shortcut-sheet-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="shortcut-sheet-title"
        onClick={(event) => event.stopPropagation()}
      >
        <h2 id="shortcut-sheet-title" className="shortcut-sheet-title">
          Keyboard shortcuts
        </h2>
        <ul className="shortcut-sheet-rows">
          {shortcutSheetRows.map((row) => (
            <li key={row.label} className="shortcut-sheet-row">
              <span className="shortcut-sheet-label">{row.label}</span>
              <kbd className="shortcut-sheet-keys">{row.keys}</kbd>
            </li>
          ))}
        </ul>
        <p className="shortcut-sheet-footnote">Esc or click anywhere to close.</p>
      </div>
    </div>
  );
}
