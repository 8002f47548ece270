// What a chat turn does to the screen: the callbacks the chat screen hands the turn runner
// and its after-turn stage.
import type { ChatMessage } from "../companion/chatSession";
import type { Proposal } from "../companion/toolResults";
import type { FocusRequest } from "./chatScreenProps";

export type LogLevel = "info" | "error";

/**
 * What a turn does to the screen. The chat screen binds every message and note callback
 * to the session in which the turn started, so that a tab switch during the turn does not
 * redirect its output.
 */
export interface TurnCallbacks {
  /** Maps the message list of the turn's session (a session that is gone is left alone). */
  updateMessages: (update: (messages: ChatMessage[]) => ChatMessage[]) => void;
  /** Appends a companion message to the turn's session; no model is involved. */
  addChatNote: (text: string) => void;
  /** Appends an activity chip (the screen removes it 6 seconds later). */
  addChip: (kind: string, label: string) => void;
  logActivity: (level: LogLevel, message: string) => void;
  /** The progress line of the turn; null clears it. */
  setProgressText: (text: string | null) => void;
  /** Clears (false) the screen's busy flag at the end of the turn. */
  setBusy: (busy: boolean) => void;
  /** Set when read-aloud started. */
  setSpeaking: (speaking: boolean) => void;
  /** A set_focus call, reported at once. */
  onFocusChange: (focus: FocusRequest) => void;
  /** Raises the notebook version counter. */
  onNotebookWrite: () => void;
  /** Maps the screen's proposal list. */
  setProposals: (update: (proposals: Proposal[]) => Proposal[]) => void;
  /** A follow-up was checked in: drop it (path compared without a leading "/") from the opening's due list. */
  onFollowupCheckedIn: (relativePath: string) => void;
}
