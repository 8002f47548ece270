// What the application root hands each screen and dialog of web/screens, and the few
// records that pass between them through the root.
import type { AppSettings } from "../settings/settings";
import type { FocusRequest, Task } from "../chat/chatScreenProps";

/** A journal note of the notebook; the root passes it on without reading it. */
export type JournalNote = Record<string, unknown>;

export type WorkspaceMode = { kind: "browse"; note: JournalNote | null } | { kind: "compose"; seed: string };

export type NavView = "today" | "week" | "projects" | "journal" | "mind" | "insights";

export interface SearchHit {
  doc: { surface: "journal" | "tasks" | "mind" | "today" | "week"; note?: JournalNote | null };
  task: Task | null;
}

export interface NotebookWorkspaceProps {
  settings: AppSettings;
  notebookVersion: number;
  mode: WorkspaceMode;
  onModeChange: (mode: WorkspaceMode) => void;
  onLeave: () => void;
  onNotebookWrite: () => void;
}

export interface TodayPanelProps {
  settings: AppSettings;
  notebookVersion: number;
  activeNav: NavView;
  focusSignal: FocusRequest | null;
  revealTask: Task | null;
  onStartChat: (task: Task) => void;
  onSignalChat: (opening: string, reply: string, ritual?: "weekly") => void;
  onClose: () => void;
  onRevealConsumed: () => void;
}

export interface DailySetupProps {
  settings: AppSettings;
  companion: string;
  onClose: () => void;
  onStartChat: (task: Task) => void;
  onReply: (opening: string, reply: string, ritual?: "weekly") => void;
  onNotebookWrite: () => void;
}

export interface ShortcutSheetProps {
  onClose: () => void;
}

export interface SearchDialogProps {
  settings: AppSettings;
  notebookVersion: number;
  onClose: () => void;
  onOpenResult: (hit: SearchHit) => void;
}
