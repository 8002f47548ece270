// What the application root hands the chat screen, and the requests it passes on to it.
import type { AppSettings } from "../settings/settings";
import type { NotebookIndex } from "../notebook/notebookIndex";

/** A task line of a note; the root passes it on without reading it. */
export type Task = { text: string } & Record<string, unknown>;
export interface FocusRequest {
  project?: string;
  mode?: "work" | "personal" | "all";
  boostTags?: string[];
  reason?: string;
  suppressProjects?: string[];
}

export interface DailyReply {
  opening: string;
  reply: string;
  ritual?: "weekly";
}

export interface ChatScreenProps {
  settings: AppSettings;
  notebookVersion: number;
  companion: string;
  onOpenSettings: () => void;
  onNotebookWrite: () => void;
  onImportPaste: (markdown: string) => void;
  pendingChatTask: Task | null;
  onPendingChatTaskConsumed: () => void;
  pendingDailyReply: DailyReply | null;
  onDailyReplyConsumed: () => void;
  pendingRecalibration: boolean;
  onRecalibrationConsumed: () => void;
  notebookIndex: NotebookIndex | null;
  focusSignal: FocusRequest | null;
  onFocusChange: (focus: FocusRequest) => void;
  dailySetupStale: boolean;
  onRunDailySetup: () => void;
  onDismissStale: () => void;
}
