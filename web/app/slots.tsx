// The screens and dialogs the application root shows. Each slot names the component the
// root renders; the root itself only ever imports from this file, so the properties each
// screen takes (declared with the screen) are passed on from here too.
//
// Only the chat screen, the one the main screen always shows, is part of the page's first
// script. Every other screen and dialog (onboarding too, which a start shows once in the
// notebook's life) is loaded the first time it is shown; until then its place stays empty.
// `preload` on such a slot fetches its code ahead.
import type { ComponentType } from "react";
import { guarded } from "./ErrorBoundary";
import { ChatScreen as ChatScreenView } from "../chat/ChatScreen";
import { onDemand } from "../chat/onDemand";
import type { ChatScreenProps } from "../chat/chatScreenProps";
import type {
  DailySetupProps,
  NotebookWorkspaceProps,
  SearchDialogProps,
  ShortcutSheetProps,
  TodayPanelProps,
} from "../screens/screenProps";
import type { OnboardingProps } from "./onboarding/Onboarding";
import type { CompanionsModalProps } from "./companions/CompanionsModal";
import type { SettingsModalProps } from "./settings-dialog/SettingsModal";

export type { ChatScreenProps, DailyReply, FocusRequest, Task } from "../chat/chatScreenProps";
export type {
  DailySetupProps,
  JournalNote,
  NavView,
  NotebookWorkspaceProps,
  SearchDialogProps,
  SearchHit,
  ShortcutSheetProps,
  TodayPanelProps,
  WorkspaceMode,
} from "../screens/screenProps";
export type { CompanionsModalProps, OnboardingProps, SettingsModalProps };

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
