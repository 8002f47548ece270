// The screens and dialogs the application root shows. Each slot names the component the
// root renders; the root itself only ever imports from this file, so the properties each
// screen takes (declared with the screen) are passed on from here too.
//
// Only the chat screen, the one the main screen always shows, is part of the page's first
// script. Every other screen and dialog (onboarding too, which a start shows once in the
// notebook's life) is loaded the first time it is shown; until then its place stays empty
// (the search overlay draws its box at once). `preload` on such a slot fetches its code ahead.
import { useState, type ComponentType, type ReactElement } from "react";
import { ErrorBoundary, guarded } from "./ErrorBoundary";
import { ChatScreen as ChatScreenView } from "../chat/ChatScreen";
import { onDemand, type OnDemand } from "../chat/onDemand";
import { CloseOnEscape } from "../ui/useCloseOnEscape";
import { newSearchOpening, SearchDialogOpening, type SearchOpening } from "../screens/search/SearchOpening";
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

/**
 * A screen whose code is loaded the first time it is shown, inside its own error boundary:
 * the boundary wraps the loading too, so a load that fails shows the panel in the screen's
 * place. A dialog (`overlay`) closes on Escape from the moment it opens, before its code
 * has arrived and after a failure as well.
 */
function screenSlot<P extends object>(
  name: string,
  load: () => Promise<ComponentType<P>>,
  options: { overlay?: (props: P) => () => void; Fallback?: ComponentType<P> } = {},
): OnDemand<P> {
  const { overlay } = options;
  const Fallback = options.Fallback ?? (overlay ? (props: P) => <CloseOnEscape onClose={overlay(props)} /> : undefined);
  const View = onDemand(load, Fallback);
  function Slot(props: P): ReactElement {
    return (
      <ErrorBoundary name={name} onDismiss={overlay?.(props)}>
        <View {...props} />
      </ErrorBoundary>
    );
  }
  Slot.displayName = `Slot(${name})`;
  return Object.assign(Slot, { preload: View.preload });
}

const closes = (props: { onClose: () => void }) => props.onClose;

export const Onboarding = screenSlot<OnboardingProps>("Onboarding", async () => (await import("./onboarding/Onboarding")).Onboarding);
export const ChatScreen: ComponentType<ChatScreenProps> = guarded(ChatScreenView, "ChatScreen");
export const NotebookWorkspace = screenSlot<NotebookWorkspaceProps>(
  "NotebookWorkspace",
  async () => (await import("../screens/workspace/NotebookWorkspace")).NotebookWorkspace,
);
export const TodayPanel = screenSlot<TodayPanelProps>("TodayPanel", async () => (await import("../screens/today/TodayPanel")).TodayPanel);
export const DailySetup = screenSlot<DailySetupProps>(
  "DailySetup",
  async () => (await import("../screens/daily-setup/DailySetup")).DailySetup,
  { overlay: closes },
);
export const CompanionsModal = screenSlot<CompanionsModalProps>(
  "CompanionsModal",
  async () => (await import("./companions/CompanionsModal")).CompanionsModal,
  { overlay: closes },
);
export const SettingsModal = screenSlot<SettingsModalProps>(
  "SettingsModal",
  async () => (await import("./settings-dialog/SettingsModal")).SettingsModal,
  { overlay: closes },
);
export const ShortcutSheet = screenSlot<ShortcutSheetProps>(
  "ShortcutSheet",
  async () => (await import("../screens/shortcuts/ShortcutSheet")).ShortcutSheet,
  { overlay: closes },
);

// The search box is drawn at once, so that the keys typed right after the shortcut are kept;
// the dialog takes over what was typed when its code arrives.
type SearchSlotProps = SearchDialogProps & { opening: SearchOpening };
const SearchDialogView = screenSlot<SearchSlotProps>(
  "SearchDialog",
  async () => (await import("../screens/search/SearchDialog")).SearchDialog,
  { overlay: closes, Fallback: SearchDialogOpening },
);
function SearchDialogSlot(props: SearchDialogProps): ReactElement {
  const [opening] = useState(newSearchOpening);
  return <SearchDialogView {...props} opening={opening} />;
}
export const SearchDialog = Object.assign(SearchDialogSlot, { preload: SearchDialogView.preload });
