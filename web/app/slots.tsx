// The screens and dialogs the application root shows, with the properties it passes.
// Each slot names the component the root renders; a screen that is not built yet has a
// plain stand-in here, and is swapped for the real component (an import in this file)
// once it exists. The root itself only ever imports from this file.
import type { ComponentType } from "react";
import { guarded } from "./ErrorBoundary";
import type { AppSettings } from "./settings";
import type { NotebookIndex } from "./notebookAdapter";
import { ChatScreen as ChatScreenView } from "../chat/ChatScreen";
import { Onboarding as OnboardingView } from "./onboarding/Onboarding";
import { SettingsModal as SettingsModalView } from "./settings-dialog/SettingsModal";
import { CompanionsModal as CompanionsModalView } from "./companions/CompanionsModal";
import { TodayPanel as TodayPanelView } from "../screens/today/TodayPanel";
import { ShortcutSheet as ShortcutSheetView } from "../screens/shortcuts/ShortcutSheet";
import { DailySetup as DailySetupView } from "../screens/daily-setup/DailySetup";
import { SearchDialog as SearchDialogView } from "../screens/search/SearchDialog";
import { NotebookWorkspace as NotebookWorkspaceView } from "../screens/workspace/NotebookWorkspace";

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
export const Onboarding: ComponentType<OnboardingProps> = guarded(OnboardingView, "Onboarding");
export const ChatScreen: ComponentType<ChatScreenProps> = guarded(ChatScreenView, "ChatScreen");
export const NotebookWorkspace: ComponentType<NotebookWorkspaceProps> = guarded(NotebookWorkspaceView, "NotebookWorkspace");
export const TodayPanel: ComponentType<TodayPanelProps> = guarded(TodayPanelView, "TodayPanel");
export const DailySetup: ComponentType<DailySetupProps> = guarded(DailySetupView, "DailySetup");
export const CompanionsModal: ComponentType<CompanionsModalProps> = guarded(CompanionsModalView, "CompanionsModal");
export const SettingsModal: ComponentType<SettingsModalProps> = guarded(SettingsModalView, "SettingsModal");
export const ShortcutSheet: ComponentType<ShortcutSheetProps> = guarded(ShortcutSheetView, "ShortcutSheet");
export const SearchDialog: ComponentType<SearchDialogProps> = guarded(SearchDialogView, "SearchDialog");
