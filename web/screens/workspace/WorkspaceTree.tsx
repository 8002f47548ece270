// The folder column's rows: folders that fold, notes that open, the name field of a new
// folder, and the dialog that moves a note into another folder. A notebook can hold
// thousands of notes, so a folder draws its notes a chunk at a time: the first draw shares
// a fixed number of rows out among the folders in the order they show; the rows not drawn
// yet keep their place (a mark as tall as they are), and a folder draws the next chunk when
// that mark comes near the view, from below or from above (or its last drawn row takes the
// focus). The open note is always drawn, with the rows before it, and scrolled into view.
import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { ChevronDown, ChevronRight, Folder, FolderClosed, FolderOpen, FolderPlus } from "lucide-react";
import { countNotesInTree, type FolderNode, type JournalNote } from "../../notebook/journal";
import { canWatchNearView, useNearView } from "../../ui/nearView";

const indentOf = (depth: number) => ({ paddingLeft: depth * 12 + 6 });

/** Note rows of the first draw, all folders together: a few screens of the column. */
export const firstDrawRows = 100;
/** Note rows a folder draws more each time the end of its rows comes near. */
export const moreRows = 100;
/** Note rows drawn (tests count them). */
export const treeWork = { rowsDrawn: 0 };

/**
 * The note rows each folder draws at first: `budget` rows shared out in the order the tree
 * shows them (sub-folders before a folder's own notes, the root's notes last); collapsed
 * folders and those past the budget draw none.
 */
export function firstRowsOf(tree: FolderNode, collapsed: ReadonlySet<string>, budget = firstDrawRows): Map<string, number> {
  const out = new Map<string, number>();
  let left = budget;
  const visit = (node: FolderNode) => {
    for (const sub of node.folders) if (!collapsed.has(sub.path)) visit(sub);
    const rows = Math.min(node.notes.length, left);
    out.set(node.path, rows);
    left -= rows;
  };
  visit(tree);
  return out;
}

export interface NoteRowsProps {
  notes: readonly JournalNote[];
  /** The rows drawn at first. */
  first: number;
  depth: number;
  openPath: string | null;
  onOpen: (note: JournalNote) => void;
  onMove: (note: JournalNote) => void;
}

/**
 * A folder's note rows, drawn a chunk at a time (all of them where no IntersectionObserver
 * can tell when the end comes near).
 */
export function NoteRows({ notes, first, depth, openPath, onOpen, onMove }: NoteRowsProps) {
  const [more, setMore] = useState(0);
  const endRef = useRef<HTMLDivElement>(null);
  const open = openPath === null ? -1 : notes.findIndex((n) => n.path === openPath);
  const windowed = canWatchNearView();
  const drawn = windowed ? Math.min(notes.length, Math.max(first + more, open + 1)) : notes.length;
  const rest = drawn < notes.length;
  const drawMore = useCallback(() => setMore(drawn - first + moreRows), [drawn, first]);
  useNearView(endRef, rest ? drawMore : null);
  // One function for every row, so that a chunk drawn draws no earlier row again.
  const lastDrawn = useRef<{ note: JournalNote | undefined; drawMore: () => void }>({ note: undefined, drawMore });
  lastDrawn.current = { note: rest ? notes[drawn - 1] : undefined, drawMore };
  const focused = useCallback((note: JournalNote) => {
    if (note === lastDrawn.current.note) lastDrawn.current.drawMore();
  }, []);
  return (
    <>
      {notes.slice(0, drawn).map((note) => (
        <NoteTreeItem
          key={note.path}
          note={note}
          depth={depth}
          active={note.path === openPath}
          onOpen={onOpen}
          onMove={onMove}
          onFocus={focused}
        />
      ))}
      {rest && <div ref={endRef} className="ws-more" aria-hidden="true" style={{ height: `calc(${notes.length - drawn} * var(--ws-note-height))` }} />}
    </>
  );
}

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
  /** Called when the row's buttons take the focus. */
  onFocus?: (note: JournalNote) => void;
}

/** One note's row; drawn again only when its own properties change. */
export const NoteTreeItem = memo(function NoteTreeItem({ note, depth, active, onOpen, onMove, onFocus }: NoteTreeItemProps) {
  treeWork.rowsDrawn++;
  const ref = useRef<HTMLDivElement>(null);
  // The open note's row is brought into the column's view, wherever it was opened from (a
  // search, a saved entry, a link): a row already in view stays where it is.
  useEffect(() => {
    if (active) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [active]);
  return (
    <div
      ref={ref}
      className={`ws-row ws-note${active ? " ws-note-active" : ""}`}
      style={indentOf(depth)}
      data-path={note.path}
      onFocus={onFocus && (() => onFocus(note))}
    >
      <button type="button" className="ws-note-open" aria-current={active ? "true" : undefined} onClick={() => onOpen(note)}>
        <span className="ws-truncate">{note.title}</span>
      </button>
      <button type="button" className="ws-row-action" aria-label={`Move ${note.title}`} onClick={() => onMove(note)}>
        Move
      </button>
    </div>
  );
});

export interface FolderTreeNodeProps {
  folder: FolderNode;
  depth: number;
  collapsed: ReadonlySet<string>;
  /** The note rows each folder draws at first (`firstRowsOf`). */
  firstRows: ReadonlyMap<string, number>;
  /** The folders the notebook could not read, with why in plain words: no empty folders. */
  unreadable: ReadonlyMap<string, string>;
  openPath: string | null;
  newFolderParent: string | null;
  onToggle: (path: string) => void;
  onOpenNote: (note: JournalNote) => void;
  onMoveNote: (note: JournalNote) => void;
  onNewFolder: (path: string | null) => void;
  onCreateFolder: (parent: string, text: string) => void;
}

export function FolderTreeNode(props: FolderTreeNodeProps) {
  const { folder, depth, collapsed, firstRows, unreadable, openPath, newFolderParent, onToggle, onOpenNote, onMoveNote, onNewFolder, onCreateFolder } = props;
  const why = unreadable.get(folder.path);
  const expanded = !collapsed.has(folder.path);
  const label = `New folder in ${folder.path}`;
  return (
    <div className="ws-folder" data-folder={folder.path}>
      <div className="ws-row ws-folder-row" style={indentOf(depth)}>
        <button type="button" className="ws-folder-toggle" aria-label={folder.path} aria-expanded={expanded} onClick={() => onToggle(folder.path)}>
          {expanded ? <ChevronDown size={12} aria-hidden="true" /> : <ChevronRight size={12} aria-hidden="true" />}
          {expanded ? <FolderOpen size={14} aria-hidden="true" /> : <FolderClosed size={14} aria-hidden="true" />}
          <span className="ws-truncate">{folder.name}</span>
          {why === undefined && (
            <span className="ws-count" aria-hidden="true">
              {countNotesInTree(folder)}
            </span>
          )}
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
          <NoteRows
            notes={folder.notes}
            first={firstRows.get(folder.path) ?? 0}
            depth={depth + 1}
            openPath={openPath}
            onOpen={onOpenNote}
            onMove={onMoveNote}
          />
          {why !== undefined ? (
            <div className="ws-row ws-empty ws-unreadable" style={indentOf(depth + 1)}>
              Couldn't open {folder.name}: {why}.
            </div>
          ) : (
            folder.folders.length === 0 &&
            folder.notes.length === 0 && (
              <div className="ws-row ws-empty" style={indentOf(depth + 1)}>
                Empty
              </div>
            )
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
