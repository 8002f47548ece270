// The character-sheet form of an own companion. It holds no state: every edit goes to the
// owner as the one changed field.
import { defaultCustomAccent, defaultCustomPrimary, initialsOf, validHexColor, type CompanionDraft } from "../../settings/customCompanions";
import { pickAvatarImage } from "./services";

export interface CompanionSheetEditorProps {
  sheet: CompanionDraft;
  onChange: (patch: Partial<CompanionDraft>) => void;
}

/** Lets the user pick a picture; a cancelled or unreadable pick changes nothing. */
export async function chooseAvatarImage(onImage: (dataUrl: string) => void): Promise<void> {
  try {
    const picked = await pickAvatarImage();
    if (picked) onImage(picked.dataUrl);
  } catch {
    // An unreadable file leaves the avatar as it was.
  }
}

export function CompanionSheetEditor({ sheet, onChange }: CompanionSheetEditorProps) {
  const primary = validHexColor(sheet.primary, defaultCustomPrimary);
  const accent = validHexColor(sheet.accent, defaultCustomAccent);
  return (
    <div className="sheet-editor">
      <div className="sheet-editor-head">
        <button
          type="button"
          className="sheet-avatar"
          aria-label="Choose avatar image"
          title="Choose an avatar image"
          style={{ borderColor: primary, background: primary }}
          onClick={() => void chooseAvatarImage((image) => onChange({ image }))}
        >
          {sheet.image ? <img src={sheet.image} alt="" draggable={false} /> : <span>{initialsOf(sheet.name)}</span>}
        </button>
        <div className="sheet-editor-titles">
          <input
            className="sheet-name"
            placeholder="Name"
            value={sheet.name}
            onChange={(event) => onChange({ name: event.target.value })}
          />
          <input
            className="sheet-hook"
            placeholder="One-line hook"
            value={sheet.hook}
            onChange={(event) => onChange({ hook: event.target.value })}
          />
        </div>
      </div>
      <label className="sheet-label" htmlFor="sheet-tags">
        Tags
      </label>
      <input
        id="sheet-tags"
        className="companions-input"
        placeholder="warm · direct · a little chaotic"
        value={sheet.tags}
        onChange={(event) => onChange({ tags: event.target.value })}
      />
      <label className="sheet-label" htmlFor="sheet-lore">
        Lore
      </label>
      <textarea id="sheet-lore" className="companions-input" rows={2} value={sheet.lore} onChange={(event) => onChange({ lore: event.target.value })} />
      <label className="sheet-label" htmlFor="sheet-personality">
        Personality
      </label>
      <textarea
        id="sheet-personality"
        className="companions-input"
        rows={3}
        value={sheet.personality}
        onChange={(event) => onChange({ personality: event.target.value })}
      />
      <label className="sheet-label" htmlFor="sheet-voice">
        Voice
      </label>
      <textarea id="sheet-voice" className="companions-input" rows={2} value={sheet.voice} onChange={(event) => onChange({ voice: event.target.value })} />
      <div className="sheet-colors">
        <div>
          <label className="sheet-label" htmlFor="sheet-primary">
            Primary color
          </label>
          <input id="sheet-primary" type="color" value={primary} onChange={(event) => onChange({ primary: event.target.value })} />
        </div>
        <div>
          <label className="sheet-label" htmlFor="sheet-accent">
            Accent color
          </label>
          <input id="sheet-accent" type="color" value={accent} onChange={(event) => onChange({ accent: event.target.value })} />
        </div>
      </div>
    </div>
  );
}
