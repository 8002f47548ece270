// Adapter: the notebook services the application root calls, re-exported from
// web/notebook so that tests can replace them in one place.
export { defaultNotebookRoot, listNotebookFiles } from "../notebook/files";
export type { NoteFile } from "../notebook/files";
export { planDayKey } from "../notebook/dates";
/** Lays out the starter notebook; its texts are loaded for this, not with the page. */
export async function createStarterNotebook(root: string, hotkeyLabel?: string): Promise<void> {
  const { createStarterNotebook: create } = await import("../notebook/starter");
  return create(root, hotkeyLabel);
}
export type { NotebookIndex } from "../notebook/notebookIndex";
export { NotebookSnapshot, notebookSnapshot, setSnapshotProbe, setSnapshotReadProbe, type SnapshotPhase } from "../notebook/snapshot";
export { tasksOf } from "../notebook/ranked";
export { onTaskEvent } from "../notebook/taskEvents";
export { habitStreak } from "../notebook/followups";
export { refreshSources, newlyEnabledAppleSources, sourcesFailureNotice } from "../notebook/sources";
export type { SourcesSnapshot, SourceSettings } from "../notebook/sources";
