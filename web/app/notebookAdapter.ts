// Adapter: the notebook services the application root calls, re-exported from
// web/notebook so that tests can replace them in one place.
export { defaultNotebookRoot, listNotebookFiles } from "../notebook/files";
export type { NoteFile } from "../notebook/files";
export { planDayKey } from "../notebook/dates";
export { createStarterNotebook } from "../notebook/starter";
export type { NotebookIndex } from "../notebook/notebookIndex";
export { notebookSnapshot } from "../notebook/snapshot";
export { onTaskEvent } from "../notebook/taskEvents";
export { habitStreak } from "../notebook/followups";
export { refreshSources, newlyEnabledAppleSources, sourcesFailureNotice } from "../notebook/sources";
export type { SourcesSnapshot, SourceSettings } from "../notebook/sources";
