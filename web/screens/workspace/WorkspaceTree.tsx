// The folder column's rows: folders that fold, notes that open, the name field of a new
// folder, and the dialog that moves a note into another folder.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { ChevronDown, ChevronRight, Folder, FolderClosed, FolderOpen, FolderPlus } from "lucide-react";
import { countNotesInTree, type FolderNode, type JournalNote } from "../../notebook/journal";

const indentOf = (depth: number) => ({ paddingLeft: depth * 12 + 6 });

export interface NewFolderInputProps {
  parent: string;
  depth: number;
  onCancel: () => void;
  onCreate: (text: string) => void;
}

export function NewFolderInput({ parent, depth, onCancel, onCreate }: NewFolderInputProps) {
  const ref = useRef<HTMLInputElement>(null);
  const [text, setText] = useState("");
  useEffect(() => {
    ref.current?.focus();
  }, []);
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" && event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    if (event.key === "Enter") onCreate(text);
    else onCancel();
  };
  return (
    <div className="ws-row ws-new-folder" style={indentOf(depth)}>
      <input
        ref={ref}
        className="ws-new-folder-input"
        type="text"
        placeholder="Folder name"
        aria-label={`Name of the new folder in ${parent}`}
        spellCheck={false}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        onBlur={onCancel}
      />
    </div>
  );
}

export interface NoteTreeItemProps {
  note: JournalNote;
  depth: number;
  active: boolean;
  onOpen: (note: JournalNote) => void;
  onMove: (note: JournalNote) => void;
}

export function NoteTreeItem({ note, depth, active, onOpen, onMove }: NoteTreeItemProps) {
  return (
    <div className={`ws-row ws-note${active ? " ws-note-active" : ""}`} style={indentOf(depth)} data-path={note.path}>
      <button type="button" className="ws-note-open" aria-current={active ? "true" : undefined} onClick={() => onOpen(note)}>
        <span className="ws-truncate">{note.title}</span>
      </button>
      <button type="button" className="ws-row-action" aria-label={`Move ${note.title}`} onClick={() => onMove(note)}>
        Move
      </button>
    </div>
  );
}

export interface FolderTreeNodeProps {
  folder: FolderNode;
  depth: number;
  collapsed: ReadonlySet<string>;
  openPath: string | null;
  newFolderParent: string | null;
  onToggle: (path: string) => void;
  onOpenNote: (note: JournalNote) => void;
  onMoveNote: (note: JournalNote) => void;
  onNewFolder: (path: string | null) => void;
  onCreateFolder: (parent: string, text: string) => void;
}

export function FolderTreeNode(props: FolderTreeNodeProps) {
  const { folder, depth, collapsed, openPath, newFolderParent, onToggle, onOpenNote, onMoveNote, onNewFolder, onCreateFolder } = props;
  const expanded = !collapsed.has(folder.path);
  const label = `New folder in ${folder.path}`;
  return (
    <div className="ws-folder" data-folder={folder.path}>
      <div className="ws-row ws-folder-row" style={indentOf(depth)}>
        <button type="button" className="ws-folder-toggle" aria-label={folder.path} aria-expanded={expanded} onClick={() => onToggle(folder.path)}>
          {expanded ? <ChevronDown size={12} aria-hidden="true" /> : <ChevronRight size={12} aria-hidden="true" />}
          {expanded ? <FolderOpen size={14} aria-hidden="true" /> : <FolderClosed size={14} aria-hidden="true" />}
          <span className="ws-truncate">{folder.name}</span>
          <span className="ws-count" aria-hidden="true">
            {countNotesInTree(folder)}
          </span>
        </button>
        <button type="button" className="ws-row-action" aria-label={label} title={label} onClick={() => onNewFolder(folder.path)}>
          <FolderPlus size={12} aria-hidden="true" />
        </button>
      </div>
      {expanded && (
        <div className="ws-folder-children">
          {newFolderParent === folder.path && (
            <NewFolderInput
              parent={folder.path}
              depth={depth + 1}
              onCancel={() => onNewFolder(null)}
              onCreate={(text) => onCreateFolder(folder.path, text)}
            />
          )}
          {folder.folders.map((sub) => (
            <FolderTreeNode key={sub.path} {...props} folder={sub} depth={depth + 1} />
          ))}
          {folder.notes.map((note) => (
            <NoteTreeItem key={note.path} note={note} depth={depth + 1} active={note.path === openPath} onOpen={onOpenNote} onMove={onMoveNote} />
          ))}
          {folder.folders.length === 0 && folder.notes.length === 0 && (
            <div className="ws-row ws-empty" style={indentOf(depth + 1)}>
              Empty
            </div>
          )}
        </div>
      )}
    </div>
  );
}

// ---- the move dialog ------------------------------------------------------------------------

const focusableSelector = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export interface MoveNoteDialogProps {
  note: JournalNote;
  folders: readonly FolderNode[];
  onCancel: () => void;
  onMove: (folder: string) => void;
}

export function MoveNoteDialog({ note, folders, onCancel, onMove }: MoveNoteDialogProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const cancelRef = useRef(onCancel);
  cancelRef.current = onCancel;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const focusable = () =>
      [...(dialogRef.current?.querySelectorAll<HTMLElement>(focusableSelector) ?? [])].filter(
        (el) => !(el as HTMLButtonElement).disabled && el.tabIndex !== -1,
      );
    focusable()[0]?.focus();
    // On the window in the capture phase, so that the keys are handled wherever focus is
    // and never reach the workspace's host.
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        cancelRef.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = focusable();
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement as HTMLElement | null;
      const inside = !!active && !!dialogRef.current?.contains(active);
      if (event.shiftKey && (!inside || active === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || active === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      if (previous && typeof previous.focus === "function" && previous.isConnected) previous.focus();
    };
  }, []);

  return (
    <div className="ws-scrim" data-testid="move-scrim" onClick={(e) => e.target === e.currentTarget && onCancel()}>
      <div ref={dialogRef} className="ws-move-dialog" role="dialog" aria-modal="true" aria-label={`Move ${note.title}`}>
        <div className="ws-move-header">
          <div className="ws-move-eyebrow">Move to</div>
          <div className="ws-move-title">{note.title}</div>
        </div>
        <div className="ws-move-list">
          {folders.map((folder) => {
            const here = folder.path === note.folder;
            return (
              <button key={folder.path} type="button" className="ws-move-target" disabled={here} onClick={() => onMove(folder.path)}>
                <Folder size={14} aria-hidden="true" />
                <span className="ws-move-path">{folder.path === "" ? "Notebook root" : folder.path}</span>
                {here && <span className="ws-move-here">already here</span>}
              </button>
            );
          })}
        </div>
        <div className="ws-move-footer">
          <button type="button" className="ws-move-cancel" onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
