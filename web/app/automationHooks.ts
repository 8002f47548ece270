// What the page offers a WebDriver session (and nothing else): the benchmarks that drive the
// real program ask the notebook index what it holds, and tell the page that a sync run pulled
// notes, as the sync run itself does once it has written them.
import { notifySyncChanges } from "./accountAdapter";
import { notebookSnapshot, setSnapshotProbe, type SnapshotPhase } from "./notebookAdapter";

export interface NotebookAutomation {
  /** The notebook context the index assembles for `query` now, without refreshing it. */
  context(query: string): string;
  /** Tells the page that a sync run pulled `pulled` notes. */
  syncPulled(pulled: number): void;
  /** Calls `listener` with every step of the snapshot's refreshes; returns the unsubscribe. */
  watch(listener: (phase: SnapshotPhase) => void): () => void;
}

declare global {
  interface Window {
    __orbelinNotebook?: NotebookAutomation;
  }
}

/** Installs the hooks when the page is driven by WebDriver. */
export function installAutomationHooks(): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return;
  const watchers = new Set<(phase: SnapshotPhase) => void>();
  setSnapshotProbe((phase) => {
    for (const watcher of [...watchers]) watcher(phase);
  });
  window.__orbelinNotebook = {
    context: (query) => notebookSnapshot().index.assembleContextForQuery(query).text,
    syncPulled: (pulled) => notifySyncChanges({ pushed: 0, pulled, deleted: 0, conflicts: 0, errors: [] }),
    watch: (listener) => {
      watchers.add(listener);
      return () => watchers.delete(listener);
    },
  };
}
