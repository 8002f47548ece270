// The editor for a new journal entry: title, body and tags, a hint when the entry would
// not be listed as a journal note, and a save into Journal. Every paste into the body is
// converted to Markdown first; into an empty composer it fills all three fields.
import { useEffect, useRef, useState, type ClipboardEvent } from "react";
import { ChevronLeft } from "lucide-react";
import { dragRegionAttribute } from "../../app/windowHooks";
import { toDateKey } from "../../notebook/dates";
import { errorText } from "../../notebook/fs";
import {
  composeJournalDraft,
  journalDraftKind,
  journalKindHints,
  parseJournalDraft,
  saveJournalEntry,
  type SavedJournalEntry,
} from "../../notebook/journalEntries";
import { pasteToMarkdown } from "../../notebook/pasteMarkdown";

export interface JournalComposerProps {
  orbelHome: string;
  seed: string;
  onCancel: () => void;
  onSaved: (saved: SavedJournalEntry) => void;
}

const drag = { [dragRegionAttribute]: "" };

function initialFields(seed: string): { title: string; tags: string; body: string } {
  if (seed.trim() === "") return { title: "", tags: "", body: "" };
  const draft = parseJournalDraft(seed);
  return { title: draft.title, tags: draft.tags.join(", "), body: draft.body };
}

/** Today's calendar date, following midnight while the composer stays open. */
function useToday(): string {
  const [today, setToday] = useState(() => toDateKey());
  useEffect(() => {
    const timer = window.setInterval(() => setToday(toDateKey()), 30_000);
    return () => window.clearInterval(timer);
  }, []);
  return today;
}

export function JournalComposer({ orbelHome, seed, onCancel, onSaved }: JournalComposerProps) {
  const [fields] = useState(() => initialFields(seed));
  const [title, setTitle] = useState(fields.title);
  const [tags, setTags] = useState(fields.tags);
  const [body, setBody] = useState(fields.body);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const today = useToday();

  useEffect(() => {
    bodyRef.current?.focus();
  }, []);

  const draft = composeJournalDraft(title, tags, body);
  const empty = title.trim() === "" && body.trim() === "";
  const notJournal = !empty && journalDraftKind(draft, today) !== "journal";

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const data = event.clipboardData;
    const markdown = pasteToMarkdown({ html: data?.getData("text/html") ?? "", text: data?.getData("text/plain") ?? "" });
    if (markdown === "") return;
    event.preventDefault();
    if (empty) {
      const parsed = parseJournalDraft(markdown);
      setTitle(parsed.title);
      setTags(parsed.tags.join(", "));
      setBody(parsed.body);
      return;
    }
    const field = event.currentTarget;
    const start = field.selectionStart ?? body.length;
    const end = field.selectionEnd ?? start;
    const next = body.slice(0, start) + markdown + body.slice(end);
    setBody(next);
    const caret = start + markdown.length;
    requestAnimationFrame(() => {
      if (bodyRef.current) bodyRef.current.setSelectionRange(caret, caret);
    });
  };

  const save = async () => {
    if (empty || saving) return;
    setSaving(true);
    setError("");
    try {
      const saved = await saveJournalEntry(orbelHome, draft);
      onSaved(saved);
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
    }
  };

  const label = saving ? "Saving…" : notJournal ? "Save anyway" : "Save to Journal";

  return (
    <div className="journal-composer">
      <div className="journal-composer-top" {...drag}>
        <button type="button" className="journal-composer-back" aria-label="Back to the note list" onClick={onCancel}>
          <ChevronLeft size={14} aria-hidden="true" />
          <span>Journal</span>
        </button>
      </div>
      <input
        className="journal-composer-title"
        type="text"
        placeholder="Title"
        aria-label="Note title"
        value={title}
        onChange={(e) => setTitle(e.target.value)}
      />
      <textarea
        ref={bodyRef}
        className="journal-composer-body"
        placeholder="Write, or paste a document here. Headings, lists, tables and links come across as they are."
        aria-label="Note"
        value={body}
        onChange={(e) => setBody(e.target.value)}
        onPaste={onPaste}
      />
      <input
        className="journal-composer-tags"
        type="text"
        placeholder="Tags, comma separated"
        aria-label="Tags"
        value={tags}
        onChange={(e) => setTags(e.target.value)}
      />
      <div className="journal-composer-hint-line">
        Suggested from the headings in what you pasted. Edit or clear them — they save with the note.
      </div>
      {notJournal && (
        <div className="journal-composer-kind" role="note">
          <div className="journal-composer-kind-title">{journalKindHints.title}</div>
          <div className="journal-composer-kind-body">{journalKindHints.body}</div>
        </div>
      )}
      {error !== "" && <div className="journal-composer-error" role="alert">{`Couldn't save it — ${error}`}</div>}
      <div className="journal-composer-buttons">
        <button type="button" className="journal-composer-save" disabled={empty || saving} onClick={() => void save()}>
          {label}
        </button>
        <button type="button" className="journal-composer-cancel" onClick={onCancel}>
          Cancel
        </button>
      </div>
      <div className="journal-composer-footer">{`Saves into Journal, stamped ${today}.`}</div>
    </div>
  );
}
