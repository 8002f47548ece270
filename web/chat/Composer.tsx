// The pieces around the composer's text area: the attachment preview, the long-paste offer,
// the Stop speaking and dictation controls, and the popover of the last turn's context.
import { useEffect, useRef, type RefObject } from "react";
import type { ImageAttachment } from "../companion/images";
import type { ContextFile } from "../notebook/notebookIndex";
import { contextFileMeta, contextTokenTotal, dictationHint, type ComposerInputs } from "./composerInputs";
import { estimateTokens } from "../companion/chatSession";
import "./composer.css";

export function AttachmentPreview({ attachment, onRemove }: { attachment: ImageAttachment; onRemove: () => void }) {
  return (
    <div className="composer-attachment">
      <img className="composer-attachment-image" src={attachment.dataUrl} alt="" />
      <button
        type="button"
        className="composer-attachment-remove"
        aria-label="Remove attached image"
        title="Remove attached image"
        onClick={onRemove}
      >
        ×
      </button>
    </div>
  );
}

export function PasteOfferBlock({ onKeep, onDismiss }: { onKeep: () => void; onDismiss: () => void }) {
  return (
    <section className="composer-paste-offer">
      <div className="composer-paste-offer-title">That's a document, not a message.</div>
      <div className="composer-paste-offer-text">
        Keep it in your notebook and it stays whole — headings, lists, tables and links intact. Send it instead and it
        goes into the conversation as text.
      </div>
      <div className="composer-paste-offer-actions">
        <button type="button" className="composer-paste-keep" onClick={onKeep}>
          Keep it as a note
        </button>
        <button type="button" className="composer-paste-dismiss" onClick={onDismiss}>
          No, I want to talk about it
        </button>
      </div>
    </section>
  );
}

function MicIcon() {
  return (
    <svg data-icon="mic" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
    </svg>
  );
}

function MutedSpeakerIcon() {
  return (
    <svg data-icon="volume-x" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M11 5 6 9H3v6h3l5 4z" />
      <path d="m22 9-6 6M16 9l6 6" />
    </svg>
  );
}

/** The buttons between the text area and the send button. */
export function ComposerControls({
  inputs,
  speaking,
  disabled,
}: {
  inputs: ComposerInputs;
  speaking: boolean;
  /** Not connected, or a turn runs. */
  disabled: boolean;
}) {
  const known = inputs.capabilities;
  const hint = !known || known.dictation ? null : dictationHint(known.os);
  return (
    <>
      {speaking && (
        <button
          type="button"
          className="composer-icon-button composer-stop-speaking"
          aria-label="Stop speaking"
          title="Stop speaking"
          onClick={inputs.stopSpeech}
        >
          <MutedSpeakerIcon />
        </button>
      )}
      {known?.dictation ? (
        <button
          type="button"
          className={`composer-icon-button composer-dictation ${inputs.dictating ? "is-dictating" : ""}`}
          aria-label={inputs.dictating ? "Stop dictation" : "Dictate — recognized on-device"}
          title={inputs.dictating ? "Stop dictation" : "Dictate — recognized on-device"}
          aria-pressed={inputs.dictating}
          disabled={disabled}
          onClick={() => void inputs.toggleDictation()}
        >
          <MicIcon />
        </button>
      ) : (
        hint && (
          <span className="composer-dictation-hint" role="note" aria-disabled="true" aria-label={hint.title} title={hint.title}>
            {hint.label}
          </span>
        )
      )}
    </>
  );
}

/**
 * What went to the model with the last message that carried notebook files. Esc or a press
 * anywhere outside it (and outside `anchor`, its toggle) closes it; that press still reaches
 * what it was aimed at.
 */
export function ContextPopover({
  files,
  companionName,
  local,
  anchor,
  onClose,
}: {
  files: readonly ContextFile[];
  companionName: string;
  /** The AI runs on this computer. */
  local: boolean;
  anchor?: RefObject<HTMLElement | null>;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close.current();
    };
    const onPress = (event: PointerEvent | MouseEvent) => {
      const target = event.target as Node | null;
      if (target && (ref.current?.contains(target) || anchor?.current?.contains(target))) return;
      close.current();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [anchor]);
  return (
    <>
      <div ref={ref} className="chat-context-popover composer-context-popover" role="dialog" aria-label={`What ${companionName} saw`}>
        <div className="composer-context-head">
          <span className="chat-context-title">{`What ${companionName} saw`}</span>
          <span className="composer-context-total">{`≈ ${contextTokenTotal(files).toLocaleString()} tokens`}</span>
        </div>
        <ul className="composer-context-list">
          {files.map((file, i) => (
            <li key={`${file.slug}-${i}`} className="composer-context-row">
              <div className="composer-context-file">
                <div className="composer-context-slug">{`${file.slug}.md`}</div>
                <div className="composer-context-meta">{contextFileMeta(file)}</div>
              </div>
              <span className="composer-context-tokens">{`~${estimateTokens(file.chars)} tok`}</span>
            </li>
          ))}
        </ul>
        <div className="composer-context-foot">
          {`Notebook context sent with your last message${local ? " · nothing left this machine" : ""}`}
        </div>
      </div>
    </>
  );
}
