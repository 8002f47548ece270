// The editor for a new journal entry: title, body and tags, a hint when the entry would
// not be listed as a journal note, and a save into Journal. Every paste into the body is
// converted to Markdown first; into an empty composer it fills all three fields.
import { useEffect, useRef, useState, type ClipboardEvent } from "react";
import { ChevronLeft } from "lucide-react";
import { dragRegionAttribute } from "../../ui/dragRegion";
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

interface ComposerFields {
  title: string;
  tags: string;
  body: string;
}

/**
 * The unsaved entry of a composer that was left some other way than "Cancel" (Esc, the back
 * link, another note, closing the workspace), typed or opened with a document pasted in the
 * chat: the next "New note" in the same notebook opens with it. One per page, the last one
 * left; nothing of it is written to disk.
 */
let keptDraft: (ComposerFields & { home: string }) | null = null;

/** Forgets the kept entry (for tests). */
export function forgetKeptJournalDraft(): void {
  keptDraft = null;
}

function initialFields(seed: string, home: string): ComposerFields {
  if (seed.trim() === "") {
    if (keptDraft && keptDraft.home === home) return { title: keptDraft.title, tags: keptDraft.tags, body: keptDraft.body };
    return { title: "", tags: "", body: "" };
  }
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
  const [fields] = useState(() => initialFields(seed, orbelHome));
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

  // Leaving keeps a non-empty entry for the next "New note"; a save or "Cancel" does not.
  const latest = useRef({ title, tags, body, empty, home: orbelHome });
  latest.current = { title, tags, body, empty, home: orbelHome };
  const settled = useRef(false);
  useEffect(() => {
    settled.current = false;
    const blank = seed.trim() === "";
    if (blank && keptDraft && keptDraft.home === orbelHome) keptDraft = null;
    return () => {
      const last = latest.current;
      if (!settled.current && !last.empty) keptDraft = { home: last.home, title: last.title, tags: last.tags, body: last.body };
    };
    // Only the first open consumes the kept entry; later seed changes change nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A blank composer took the kept entry when it opened; one opened with a document leaves
  // an entry kept before it alone.
  const cancel = () => {
    settled.current = true;
    onCancel();
  };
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
      settled.current = true;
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
        <button type="button" className="journal-composer-cancel" onClick={cancel}>
          Cancel
        </button>
      </div>
      <div className="journal-composer-footer">{`Saves into Journal, stamped ${today}.`}</div>
    </div>
  );
}
