// The notebook workspace: the journal notes of the notebook folder by folder on the left,
// one note (or the composer) on the right, folder creation and moving notes. The host owns
// the mode; everything else lives only while the workspace shows.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ChevronLeft, FolderPlus, Plus } from "lucide-react";
import type { NotebookWorkspaceProps, WorkspaceMode } from "../screenProps";
import { dragRegionAttribute } from "../../ui/dragRegion";
import { errorText } from "../../notebook/fs";
import { dailyPlanPath } from "../../notebook/dailyPlan";
import {
  buildFolderTree,
  createNotebookFolder,
  flattenFolders,
  listJournalNotes,
  listUserFolders,
  unreadableJournalFolders,
  movedNotePath,
  moveNote,
  sanitizeFolderName,
  withJournalNote,
  type JournalNote,
} from "../../notebook/journal";
import { NotebookMissingNotice, PanelEmptyState, PanelLoading } from "../today/panelParts";
import { JournalComposer } from "./JournalComposer";
import { NoteView } from "./NoteView";
import { firstRowsOf, FolderTreeNode, MoveNoteDialog, NewFolderInput, NoteRows } from "./WorkspaceTree";
import "./workspace.css";

/** The folder the header's new-folder button creates in. */
export const workspaceFolder = "Journal";

const drag = { [dragRegionAttribute]: "" };

/** The folder of the daily plans: the program's own notes, never journal notes. */
const dailyPlanFolder = dailyPlanPath("").replace(/\/[^/]*$/, "");

/** The user's folders without the daily plans' folder (a journal note filed there still shows it). */
function shownFolders(folders: string[]): string[] {
  return folders.filter((f) => f !== dailyPlanFolder && !f.startsWith(`${dailyPlanFolder}/`));
}

function modeNote(mode: WorkspaceMode): JournalNote | null {
  return mode.kind === "browse" && mode.note ? (mode.note as unknown as JournalNote) : null;
}

function browse(note: JournalNote | null): WorkspaceMode {
  return { kind: "browse", note: note as unknown as Record<string, unknown> | null };
}

function relativeFolderOf(root: string, fullPath: string): string {
  const prefix = `${root.replace(/\/+$/, "")}/`;
  const rel = fullPath.startsWith(prefix) ? fullPath.slice(prefix.length) : fullPath;
  const i = rel.lastIndexOf("/");
  return i < 0 ? "" : rel.slice(0, i);
}

export function NotebookWorkspace({ settings, notebookVersion, mode, onModeChange, onLeave, onNotebookWrite }: NotebookWorkspaceProps) {
  const home = settings.orbelHome;
  const [notes, setNotes] = useState<JournalNote[]>([]);
  const [folders, setFolders] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const [newFolderParent, setNewFolderParent] = useState<string | null>(null);
  const [moveTarget, setMoveTarget] = useState<JournalNote | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [unreadable, setUnreadable] = useState<ReadonlyMap<string, string>>(() => new Map());
  const paneRef = useRef<HTMLDivElement>(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const modeChangeRef = useRef(onModeChange);
  modeChangeRef.current = onModeChange;

  // Loading: only the newest load, and none after the workspace closed, is applied.
  useEffect(() => {
    if (!home) {
      setNotes([]);
      setFolders([]);
      setLoading(false);
      return;
    }
    let current = true;
    setLoading(true);
    Promise.all([listJournalNotes(home), listUserFolders(home)])
      .then(
        ([n, f]) => {
          if (!current) return;
          const cannotRead = unreadableJournalFolders(home).filter((u) => u.folder !== "");
          setNotes(n);
          setFolders(shownFolders([...f, ...cannotRead.map((u) => u.folder).filter((u) => !f.includes(u))]));
          setUnreadable(new Map(cannotRead.map((u) => [u.folder, u.reason])));
        },
        () => {
          if (!current) return;
          setNotes([]);
          setFolders([]);
          setUnreadable(new Map());
        },
      )
      .finally(() => {
        if (current) setLoading(false);
      });
    return () => {
      current = false;
    };
  }, [home, notebookVersion]);

  const tree = useMemo(() => buildFolderTree(notes, folders), [notes, folders]);
  const firstRows = useMemo(() => firstRowsOf(tree, collapsed), [tree, collapsed]);
  const mine = modeNote(mode);
  const openNote = mine ? (notes.find((n) => n.path === mine.path) ?? mine) : null;
  const openPath = openNote?.path ?? null;

  useLayoutEffect(() => {
    if (paneRef.current) paneRef.current.scrollTop = 0;
  }, [openPath, mode.kind]);

  const newNote = useCallback(() => {
    // "New note" while composing keeps the unsaved entry.
    if (modeRef.current.kind !== "compose") onModeChange({ kind: "compose", seed: "" });
  }, [onModeChange]);

  // The same function across renders, so that the rows are not drawn again for it.
  const openFromTree = useCallback((note: JournalNote) => {
    setError(null);
    modeChangeRef.current(browse(note));
  }, []);

  const toggle = (path: string) =>
    setCollapsed((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  const expand = (path: string) =>
    setCollapsed((prev) => {
      if (!prev.has(path)) return prev;
      const next = new Set(prev);
      next.delete(path);
      return next;
    });

  const createFolder = async (parent: string, text: string) => {
    setNewFolderParent(null);
    const name = sanitizeFolderName(text);
    if (name === "") return;
    const path = parent ? `${parent}/${name}` : name;
    try {
      await createNotebookFolder(home, path);
      setError(null);
      expand(parent);
      onNotebookWrite();
    } catch (err) {
      setError(errorText(err));
    }
  };

  const move = async (note: JournalNote, folder: string) => {
    setMoveTarget(null);
    try {
      const newPath = await moveNote(home, note.path, movedNotePath(note.path, folder));
      setError(null);
      const current = modeNote(modeRef.current);
      if (modeRef.current.kind === "browse" && current && current.path === note.path) {
        onModeChange(browse({ ...current, path: newPath, folder: relativeFolderOf(home, newPath) }));
      }
      expand(folder);
      onNotebookWrite();
    } catch (err) {
      setError(errorText(err));
    }
  };

  const hasJournalFolder = tree.folders.some((f) => f.path === workspaceFolder);
  const rootNotes = tree.notes;
  const newFolderLabel = `New folder in ${workspaceFolder}`;

  let doc;
  if (!home) {
    doc = <NotebookMissingNotice />;
  } else if (mode.kind === "compose") {
    doc = (
      <JournalComposer
        orbelHome={home}
        seed={mode.seed}
        onCancel={() => onModeChange(browse(null))}
        onSaved={(saved) => {
          // The entry shows in the list at once; the listing the write sets off follows.
          const note = saved.note;
          if (note) setNotes((prev) => withJournalNote(prev, note));
          onNotebookWrite();
          onModeChange(browse(saved.note));
        }}
      />
    );
  } else if (loading && !openNote) {
    doc = <PanelLoading label="Reading your notes…" />;
  } else if (openNote) {
    doc = (
      <NoteView
        note={openNote}
        actions={
          <button type="button" className="ws-move-open" onClick={() => setMoveTarget(openNote)}>
            Move…
          </button>
        }
      />
    );
  } else if (notes.length === 0) {
    doc = (
      <PanelEmptyState
        title="No notes yet — this is where what you write down shows up."
        body="Start one here and paste a document straight in, or tell your companion about something worth keeping — a doctor's visit, a decision, a conversation — and ask it to write the note."
        action={{ label: "New note", onClick: newNote }}
      />
    );
  } else {
    doc = (
      <PanelEmptyState
        title="Pick a note on the left to read it here."
        body="Notes get the whole window in here. Drag a note into a folder with Move, or make a folder to file things under."
        action={{ label: "New note", onClick: newNote }}
      />
    );
  }

  return (
    <section data-slot="workspace" className="ws frame-fill" aria-label="Notebook workspace">
      <div className="ws-top" {...drag}>
        <button type="button" className="ws-back" onClick={onLeave}>
          <ChevronLeft size={14} aria-hidden="true" />
          <span>Back to chat</span>
          <kbd className="ws-key">esc</kbd>
        </button>
      </div>
      <div className="ws-columns">
        <nav className="ws-folders" aria-label="Notebook folders">
          <div className="ws-folders-header">
            <span className="ws-eyebrow">Notebook</span>
            {home && (
              <span className="ws-header-actions">
                <button type="button" className="ws-icon" aria-label={newFolderLabel} title={newFolderLabel} onClick={() => setNewFolderParent(workspaceFolder)}>
                  <FolderPlus size={14} aria-hidden="true" />
                </button>
                <button type="button" className="ws-icon" aria-label="New note" title="New note" onClick={newNote}>
                  <Plus size={14} aria-hidden="true" />
                </button>
              </span>
            )}
          </div>
          <div className="ws-tree">
            {newFolderParent === workspaceFolder && !hasJournalFolder && (
              <NewFolderInput
                parent={workspaceFolder}
                depth={0}
                onCancel={() => setNewFolderParent(null)}
                onCreate={(text) => void createFolder(workspaceFolder, text)}
              />
            )}
            {tree.folders.map((folder) => (
              <FolderTreeNode
                key={folder.path}
                folder={folder}
                depth={0}
                collapsed={collapsed}
                firstRows={firstRows}
                unreadable={unreadable}
                openPath={openPath}
                newFolderParent={newFolderParent}
                onToggle={toggle}
                onOpenNote={openFromTree}
                onMoveNote={setMoveTarget}
                onNewFolder={setNewFolderParent}
                onCreateFolder={(parent, text) => void createFolder(parent, text)}
              />
            ))}
            <NoteRows notes={rootNotes} first={firstRows.get("") ?? 0} depth={0} openPath={openPath} onOpen={openFromTree} onMove={setMoveTarget} />
            {!loading && home && notes.length === 0 && folders.length === 0 && <div className="ws-nothing">Nothing here yet.</div>}
          </div>
        </nav>
        <div className="ws-pane" ref={paneRef}>
          <div className="ws-doc">
            {error !== null && (
              <div className="ws-error" role="alert">
                <span>{error}</span>
                <button type="button" aria-label="Dismiss error" onClick={() => setError(null)}>
                  ✕
                </button>
              </div>
            )}
            {doc}
          </div>
        </div>
      </div>
      {moveTarget && (
        <MoveNoteDialog
          note={moveTarget}
          folders={flattenFolders(tree)}
          onCancel={() => setMoveTarget(null)}
          onMove={(folder) => void move(moveTarget, folder)}
        />
      )}
    </section>
  );
}
