// The Today panel's properties for tests: the given settings, no signal, and spies for its callbacks.
import { vi } from "vitest";
import type { AppSettings } from "../../../settings/settings";
import type { TodayPanelProps } from "../../screenProps";

export function todayPanelProps(settings: AppSettings, patch: Partial<TodayPanelProps> = {}): TodayPanelProps {
  return {
    settings,
    notebookVersion: 0,
    activeNav: "today",
    focusSignal: null,
    revealTask: null,
    onStartChat: vi.fn(),
    onSignalChat: vi.fn(),
    onClose: vi.fn(),
    onRevealConsumed: vi.fn(),
    ...patch,
  };
}
