// The screens and dialogs the application root shows, with the properties it passes.
// Each slot names the component the root renders; the root itself only ever imports from
// this file.
//
// Only the chat screen, the one the main screen always shows, is part of the page's first
// script. Every other screen and dialog (onboarding too, which a start shows once in the
// notebook's life) is loaded the first time it is shown; until then its place stays empty.
// `preload` on such a slot fetches its code ahead.
import type { ComponentType } from "react";
import { guarded } from "./ErrorBoundary";
import type { AppSettings } from "../settings/settings";
import type { NotebookIndex } from "./notebookAdapter";
import { ChatScreen as ChatScreenView } from "../chat/ChatScreen";
import { onDemand } from "../chat/onDemand";

/** A task line of a note; the root passes it on without reading it. */
export type Task = { text: string } & Record<string, unknown>;
/** A journal note of the notebook; the root passes it on without reading it. */
export type JournalNote = Record<string, unknown>;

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

export type WorkspaceMode = { kind: "browse"; note: JournalNote | null } | { kind: "compose"; seed: string };

export type NavView = "today" | "week" | "projects" | "journal" | "mind" | "insights";

export interface SearchHit {
  doc: { surface: "journal" | "tasks" | "mind" | "today" | "week"; note?: JournalNote | null };
  task: Task | null;
}

export interface OnboardingProps {
  settings: AppSettings;
  onComplete: (settings: AppSettings, companion: string) => void;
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

export interface CompanionsModalProps {
  settings: AppSettings;
  companion: string;
  onSelectCompanion: (id: string) => void;
  onSave: (settings: AppSettings) => void;
  onClose: () => void;
  onOpenTechnicalSettings: () => void;
}

export interface SettingsModalProps {
  settings: AppSettings;
  onSave: (settings: AppSettings) => void;
  onClose: () => void;
  onRecalibrate?: () => void;
  onContentReset?: () => void;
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

// ---- Slots -----------------------------------------------------------------------

// Each screen and dialog draws inside its own error boundary.
export const Onboarding = onDemand<OnboardingProps>(async () => guarded((await import("./onboarding/Onboarding")).Onboarding, "Onboarding"));
export const ChatScreen: ComponentType<ChatScreenProps> = guarded(ChatScreenView, "ChatScreen");
export const NotebookWorkspace = onDemand<NotebookWorkspaceProps>(
  async () => guarded((await import("../screens/workspace/NotebookWorkspace")).NotebookWorkspace, "NotebookWorkspace"),
);
export const TodayPanel = onDemand<TodayPanelProps>(async () => guarded((await import("../screens/today/TodayPanel")).TodayPanel, "TodayPanel"));
export const DailySetup = onDemand<DailySetupProps>(
  async () => guarded((await import("../screens/daily-setup/DailySetup")).DailySetup, "DailySetup"),
);
export const CompanionsModal = onDemand<CompanionsModalProps>(
  async () => guarded((await import("./companions/CompanionsModal")).CompanionsModal, "CompanionsModal"),
);
export const SettingsModal = onDemand<SettingsModalProps>(
  async () => guarded((await import("./settings-dialog/SettingsModal")).SettingsModal, "SettingsModal"),
);
export const ShortcutSheet = onDemand<ShortcutSheetProps>(
  async () => guarded((await import("../screens/shortcuts/ShortcutSheet")).ShortcutSheet, "ShortcutSheet"),
);
export const SearchDialog = onDemand<SearchDialogProps>(
  async () => guarded((await import("../screens/search/SearchDialog")).SearchDialog, "SearchDialog"),
);
