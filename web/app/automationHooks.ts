// What the page offers a WebDriver session (and nothing else): the benchmarks that drive the
// real program ask the notebook index what it holds, and tell the page that a sync run pulled
// notes, as the sync run itself does once it has written them.
import { setServiceEndpoints, type ServiceEndpoints } from "../services/endpoints";
import { notifySyncChanges } from "./accountAdapter";
import { NotebookSnapshot, notebookSnapshot, setSnapshotProbe, setSnapshotReadProbe, tasksOf, type SnapshotPhase } from "./notebookAdapter";

export interface NotebookAutomation {
  /** The notebook context the index assembles for `query` now, without refreshing it. */
  context(query: string): string;
  /** Tells the page that a sync run pulled `pulled` notes. */
  syncPulled(pulled: number): void;
  /** Calls `listener` with every step of the snapshot's refreshes; returns the unsubscribe. */
  watch(listener: (phase: SnapshotPhase) => void): () => void;
  /** The snapshot's state: its notes, whether it is settled, the notes it has read, and when (page time) it first settled with notes. */
  state(): { notes: number; settled: boolean; notesRead: number; readyAt: number | null; kept: boolean };
  /** The first refresh steps of the page's snapshots, with their page times. */
  phases(): [SnapshotPhase, number][];
  /** Every note the snapshots of this page have asked to read, in order. */
  readPaths(): string[];
  /** The gaps between two animation frames since the page started, over 34 ms: [from, to] in page time. */
  frameGaps(): [number, number][];
  /** The spans since the page started over which a 10 ms timer was held back more than 50 ms (the page's main thread busy): [from, to] in page time. */
  busySpans(): [number, number][];
  /**
   * Stops the frame and timer probes behind `frameGaps`, `busySpans` and `state().readyAt`
   * (each keeps the page drawing or waking): a bench that measures the page at rest calls it
   * first, so that it measures the page and not its own probes.
   */
  stopProbes(): void;
  /** Builds a snapshot afresh (no kept snapshot) over the roots and names the answers where it differs from the shared one. */
  differential(roots: string[]): Promise<{ notes: number; differs: string[] }>;
}

declare global {
  interface Window {
    __orbelinNotebook?: NotebookAutomation;
    /** Points the page at other service addresses (the end-to-end runs' fakes, a hosted service in a build that sets none). */
    __orbelinEndpoints?: { set(change: Partial<ServiceEndpoints>): void };
  }
}

const queries = ["garden", "de", "de ka", "pier", "plan review", "zephyrine lanterns", ""];

function answers(snapshot: NotebookSnapshot, roots: string[]): Record<string, unknown> {
  const index = snapshot.index;
  return {
    notes: snapshot.listed(roots).map((n) => [n.path, n.text]),
    search: queries.map((q) => index.search(q, 40).map((r) => [r.entry.path, r.relevance, r.snippet])),
    context: queries.map((q) => index.assembleContextForQuery(q).text),
    top: index.topByScore(40).map((r) => r.entry.path),
    tags: index.allTags(),
    projects: index.allProjects(),
    tasks: tasksOf(snapshot, roots, { includeDone: true }).map((t) => [t.path, t.text, t.score]),
  };
}

/** Installs the hooks when the page is driven by WebDriver. */
export function installAutomationHooks(): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return;
  window.__orbelinEndpoints = { set: (change) => void setServiceEndpoints(change) };
  const watchers = new Set<(phase: SnapshotPhase) => void>();
  let readyAt: number | null = null;
  const phases: [SnapshotPhase, number][] = [];
  setSnapshotProbe((phase) => {
    if (phases.length < 200) phases.push([phase, Math.round(performance.now())]);
    for (const watcher of [...watchers]) watcher(phase);
  });
  const read: string[] = [];
  setSnapshotReadProbe((paths) => {
    for (const p of paths) read.push(p);
  });
  const gaps: [number, number][] = [];
  let last = performance.now();
  let probing = true;
  const frame = (now: number) => {
    if (!probing) return;
    if (now - last > 34) gaps.push([last, now]);
    last = now;
    if (readyAt === null) {
      const snapshot = notebookSnapshot();
      if (snapshot.settled && snapshot.notes.length > 0) readyAt = now;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const busy: [number, number][] = [];
  let beat = performance.now();
  const beats = setInterval(() => {
    const now = performance.now();
    if (now - beat > 60 && busy.length < 500) busy.push([beat, now]);
    beat = now;
  }, 10);
  window.__orbelinNotebook = {
    context: (query) => notebookSnapshot().index.assembleContextForQuery(query).text,
    syncPulled: (pulled) => notifySyncChanges({ pushed: 0, pulled, deleted: 0, conflicts: 0, errors: [] }),
    watch: (listener) => {
      watchers.add(listener);
      return () => watchers.delete(listener);
    },
    state: () => {
      const snapshot = notebookSnapshot();
      return { notes: snapshot.notes.length, settled: snapshot.settled, notesRead: snapshot.notesRead, readyAt, kept: snapshot.cacheSettled };
    },
    readPaths: () => [...read],
    phases: () => [...phases],
    frameGaps: () => gaps.map(([a, b]) => [Math.round(a), Math.round(b)]),
    busySpans: () => busy.map(([a, b]) => [Math.round(a), Math.round(b)]),
    stopProbes: () => {
      probing = false;
      clearInterval(beats);
    },
    differential: async (roots) => {
      const shared = notebookSnapshot();
      await shared.current(roots);
      const fresh = new NotebookSnapshot();
      await fresh.refresh(roots);
      const mine = answers(shared, roots);
      const theirs = answers(fresh, roots);
      const differs = Object.keys(theirs).filter((k) => JSON.stringify(mine[k]) !== JSON.stringify(theirs[k]));
      return { notes: fresh.notes.length, differs };
    },
  };
}
