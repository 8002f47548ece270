// The panel's Mind view: the current focus and project priorities, then what the companion
// keeps about the user (profile and memory notes, support tunings, skills, rituals and
// sources). It only reads the notebook; the tuning dialog is its one way to change anything.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { displayFolder, fileManagerName } from "../../ui/paths";
import { useCapabilities } from "../../services/capabilities";
import type { AppSettings } from "../../settings/settings";
import { openPath } from "../../host/opener";
import { loadSupportTunings, supportStyleLabel, type SupportTuning } from "../../notebook/support";
import { NotebookMissingNotice, PanelHeader, PanelLoading } from "../today/panelParts";
import {
  emptyManifest,
  loadManifest,
  loadMindNotes,
  memoriesOf,
  notesIn,
  type ManifestSections,
  type MindNote,
} from "./mindNotes";
import { canWatchNearView, useNearView } from "../../ui/nearView";
import { SupportTuningModal } from "./SupportTuningModal";
import "./mind.css";

export interface MindFocus {
  project?: string;
  mode?: string;
}

export interface MindViewProps {
  settings: AppSettings;
  notebookVersion: number;
  focusSignal: MindFocus | null;
  onClose: () => void;
}

interface MindSectionProps {
  label: string;
  count?: number;
  /** The notebook folder opened by the section's link. */
  folder?: string;
  home: string;
  empty?: string;
  children?: ReactNode;
}

function MindSection({ label, count, folder, home, empty, children }: MindSectionProps) {
  const os = useCapabilities()?.os;
  const open = () => {
    if (folder) void openPath(`${home}/${folder}`).catch(() => undefined);
  };
  return (
    <section className="mind-section" aria-label={label}>
      <div className="mind-section-head">
        <h2 className="mind-section-label">{label}</h2>
        {count !== undefined && <span className="mind-section-count">{count}</span>}
        {folder && (
          <button type="button" className="mind-link" title={`Open ${folder}/ in ${fileManagerName(os)}`} onClick={open}>
            open ↗
          </button>
        )}
      </div>
      {count === 0 && empty !== undefined ? <div className="mind-empty">{empty}</div> : children}
    </section>
  );
}

function MindNoteCard({ note }: { note: MindNote }) {
  return (
    <div className="mind-card">
      <div className="mind-card-top">
        <span className="mind-card-name">{`${note.dir}/${note.name}`}</span>
        {note.updated && <span className="mind-card-date">{note.updated}</span>}
      </div>
      {note.preview && <div className="mind-card-preview">{note.preview}</div>}
    </div>
  );
}

/** The cards a list draws at first, and adds each time its end comes near the view. */
const cardChunk = 30;

/**
 * The cards of a list, drawn a chunk at a time: a long list (thousands of notes) draws what
 * the view can show, and more as the user scrolls towards its end.
 */
function NoteList({ notes }: { notes: MindNote[] }) {
  const [limit, setLimit] = useState(() => (canWatchNearView() ? cardChunk : Infinity));
  const end = useRef<HTMLDivElement>(null);
  const more = notes.length > limit;
  const drawMore = useCallback(() => setLimit(limit + cardChunk), [limit]);
  useNearView(end, more ? drawMore : null);
  return (
    <div className="mind-cards">
      {(more ? notes.slice(0, limit) : notes).map((note) => (
        <MindNoteCard key={note.path} note={note} />
      ))}
      {more && <div ref={end} className="mind-cards-end" aria-hidden="true" />}
    </div>
  );
}

export function MindView({ settings, notebookVersion, focusSignal, onClose }: MindViewProps) {
  const home = settings.orbelHome;
  const [notes, setNotes] = useState<MindNote[]>([]);
  const [manifest, setManifest] = useState<ManifestSections>(emptyManifest);
  const [tunings, setTunings] = useState<SupportTuning[]>([]);
  const [tuningOpen, setTuningOpen] = useState(false);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    if (!home) return;
    let cancelled = false;
    setLoading(true);
    (async () => {
      const [loadedTunings, loadedNotes, loadedManifest] = await Promise.all([
        loadSupportTunings(home).catch(() => [] as SupportTuning[]),
        loadMindNotes(home),
        loadManifest(home),
      ]);
      if (cancelled) return;
      setTunings(loadedTunings);
      setNotes(loadedNotes);
      setManifest(loadedManifest);
    })()
      .catch(() => undefined)
      .finally(() => {
        if (!cancelled) setLoading(false);
      });
    return () => {
      cancelled = true;
    };
  }, [home, notebookVersion]);

  // Sorted once per load, not at every draw.
  const { memories, skills, rituals, sources } = useMemo(
    () => ({
      memories: memoriesOf(notes),
      skills: notesIn(notes, "Skills"),
      rituals: notesIn(notes, "Rituals"),
      sources: notesIn(notes, "Sources"),
    }),
    [notes],
  );

  const header = <PanelHeader eyebrow="Tuning" title="Mind" onClose={onClose} />;
  if (!home) {
    return (
      <div className="panel-view mind-view">
        {header}
        <NotebookMissingNotice />
      </div>
    );
  }

  const showFocus = manifest.focus !== "" || focusSignal !== null;
  const showPriorities = manifest.high.length > 0 || manifest.suppressed.length > 0;
  const project = focusSignal?.project;
  const mode = focusSignal?.mode;

  return (
    <div className="panel-view mind-view">
      {header}
      {loading && <PanelLoading label="Reading what Orbel knows…" />}

      {showFocus && (
        <MindSection label="Focus" home={home}>
          {manifest.focus !== "" && <p className="mind-focus-line">{`"${manifest.focus}"`}</p>}
          {(project || mode) && (
            <div className="mind-chips">
              {project && <span className="mind-chip mind-chip-project">{project}</span>}
              {mode && mode !== "all" && <span className="mind-chip">{mode}</span>}
            </div>
          )}
        </MindSection>
      )}

      {showPriorities && (
        <MindSection label="Priorities" home={home}>
          <ul className="mind-priorities">
            {manifest.high.map((name, i) => (
              <li key={`h${i}`} className="mind-priority is-high">
                {name}
              </li>
            ))}
            {manifest.background.map((name, i) => (
              <li key={`b${i}`} className="mind-priority is-background">
                {name}
              </li>
            ))}
            {manifest.suppressed.map((name, i) => (
              <li key={`s${i}`} className="mind-priority is-suppressed">
                {name}
              </li>
            ))}
          </ul>
          <p className="mind-note">From Journal/orbel-projects.md — say "recalibrate" to redo it in conversation.</p>
        </MindSection>
      )}

      <MindSection
        label="Memories"
        folder="Memory"
        home={home}
        count={memories.length}
        empty="Nothing yet — Orbel writes memories here as you talk."
      >
        <NoteList notes={memories} />
      </MindSection>

      <section className="mind-section" aria-label="Support">
        <div className="mind-section-head">
          <h2 className="mind-section-label">Support</h2>
          <span className="mind-section-count">{tunings.length}</span>
          <button type="button" className="mind-link" onClick={() => setTuningOpen(true)}>
            {tunings.length > 0 ? "re-tune ↗" : "set up ↗"}
          </button>
        </div>
        {tunings.length === 0 ? (
          <div className="mind-empty">
            You haven't told your companion how you want to be supported yet — self-authored, always yours to edit.
          </div>
        ) : (
          <div className="mind-cards">
            {tunings.map((tuning, i) => (
              <div key={`${tuning.style}-${i}`} className="mind-card">
                <div className="mind-card-top">
                  <span className="mind-card-name">{supportStyleLabel(tuning.style)}</span>
                </div>
                <div className="mind-card-preview">{tuning.body}</div>
              </div>
            ))}
          </div>
        )}
        <p className="mind-note">How you want your companion to support and motivate you — written by you, editable anytime.</p>
      </section>

      <MindSection
        label="Skills"
        folder="Skills"
        home={home}
        count={skills.length}
        empty={`No custom skills yet. Ask Orbel: "whenever I say X, do Y" — it'll propose one.`}
      >
        <NoteList notes={skills} />
      </MindSection>
      <MindSection
        label="Rituals"
        folder="Rituals"
        home={home}
        count={rituals.length}
        empty="No rituals yet — your morning setup and weekly review get written here once you've run them."
      >
        <NoteList notes={rituals} />
      </MindSection>
      <MindSection
        label="Sources"
        folder="Sources"
        home={home}
        count={sources.length}
        empty="No connected sources — enable Calendar, Reminders, or GitHub in Settings."
      >
        <NoteList notes={sources} />
      </MindSection>

      <p className="mind-footer">{`Everything here is markdown in ${displayFolder(home)}. Edit it, and Orbel changes.`}</p>

      {tuningOpen && (
        <SupportTuningModal
          settings={settings}
          initial={tunings}
          onClose={() => setTuningOpen(false)}
          onSaved={(saved) => {
            setTunings(saved);
            setTuningOpen(false);
          }}
        />
      )}
    </div>
  );
}
