// The property record the Today panel hands its Today, Week and Projects views.
import type { AppSettings } from "../../settings/settings";
import type { Task } from "../../notebook/grammar";
import type { HealthSignal } from "../../notebook/health";
import type { RankedNote } from "../../notebook/ranked";
import type { FocusPair, PanelFocus } from "./taskGroups";

export interface PanelViewProps {
  tasks: Task[];
  debugFiles: RankedNote[];
  loading: boolean;
  notebookErrors: string[];
  /** The folders the notebook could not read: their tasks are missing from the panel. */
  unreadableFolders: string[];
  settings: AppSettings;
  revealKey: string | null;
  today: string;
  totalTasks: number;
  showDebug: boolean;
  setShowDebug: (show: boolean) => void;
  handleMarkDone: (task: Task) => void;
  handleDismiss: (task: Task) => void;
  handleReopen: (task: Task) => void;
  onStartChat: (task: Task) => void;
  onClose: () => void;
  onSignalChat: ((opening: string, reply: string, ritual?: "weekly") => void) | null;
  focusSignal: PanelFocus | null;
  isSignalDismissed: (signal: HealthSignal) => boolean;
  handleDismissSignal: (signal: HealthSignal) => void;
  hasDailyPlan: boolean;
  dailyFocus: FocusPair[];
  inProgress: Task[];
  mustDo: Task[];
  quickWins: Task[];
  thisWeek: Task[];
  backlog: Task[];
  doneToday: Task[];
}
