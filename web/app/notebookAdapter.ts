// Adapter: the notebook services the application root calls. Each name comes from
// web/notebook where it already exists; the source-snapshot functions, which
// web/notebook does not offer yet, have a stand-in here and are switched to a re-export
// once they land there.
export { defaultNotebookRoot, listNotebookFiles } from "../notebook/files";
export type { NoteFile } from "../notebook/files";
export { planDayKey } from "../notebook/dates";
export { createStarterNotebook } from "../notebook/starter";
export { NotebookIndex } from "../notebook/notebookIndex";
export { onTaskEvent } from "../notebook/taskEvents";
export { habitStreak } from "../notebook/followups";

export interface SourcesSnapshot {
  failedSources: string[];
}

interface SourceSwitches {
  orbelHome: string;
  appleCalendarEnabled: boolean;
  appleRemindersEnabled: boolean;
  githubRepo: string;
}

/** Stand-in until web/notebook provides source snapshots: nothing is refreshed. */
export async function refreshSources(_settings: SourceSwitches): Promise<SourcesSnapshot | null> {
  return null;
}

/** "Calendar" and then "Reminders", each when its switch went from off to on. */
export function newlyEnabledAppleSources(before: SourceSwitches, after: SourceSwitches): string[] {
  const enabled: string[] = [];
  if (!before.appleCalendarEnabled && after.appleCalendarEnabled) enabled.push("Calendar");
  if (!before.appleRemindersEnabled && after.appleRemindersEnabled) enabled.push("Reminders");
  return enabled;
}

/** The notice for enabled sources that could not be read; null when none failed. */
export function sourcesFailureNotice(names: string[], snapshot: SourcesSnapshot | null): string | null {
  const failed = snapshot ? names.filter((name) => snapshot.failedSources.includes(name)) : names;
  if (failed.length === 0) return null;
  return `${failed.join(" and ")} couldn't be read yet. If macOS just asked for permission, grant it and the next refresh picks it up — otherwise allow Orbelin in System Settings → Privacy & Security → Automation.`;
}
