// The resizable side panel: loads tasks, ranked notes and the plan day's note, owns the
// task actions and their error banner, keeps its width and highlights a task found by
// search; the active sidebar item picks the view it renders.
import { useCallback, useEffect, useRef, useState, type ReactElement, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import { notebookRoots } from "../../settings/settings";
import type { TodayPanelProps } from "../screenProps";
import { notifyTaskCompleted } from "../../chat/completionFeedback";
import { loadDailyPlan, type DailyPlanNote } from "../../notebook/dailyPlan";
import {
  legacyTaskDismissKey,
  loadDismissedTasks,
  saveDismissedTasks,
  taskDismissKey,
} from "../../notebook/dailySetup";
import { errorText, notebookFs } from "../../notebook/fs";
import { displayHomePathsIn as tildeIn } from "../../host/path";
import { openTasksOnly, taskDedupeKey, type Task } from "../../notebook/grammar";
import { loadTasksAndRankedNotes, type RankedNote } from "../../notebook/ranked";
import { useSignalDismissals } from "../../notebook/signalDismissals";
import { isTaskNotFound, markTaskDoneAtPath, reopenTaskAtPath } from "../../notebook/taskEdits";
import { emitTaskEvent } from "../../notebook/taskEvents";
import { MindView } from "../mind/MindView";
import { InsightsView } from "./InsightsView";
import type { PanelViewProps } from "./panelTypes";
import {
  clampPanelWidth,
  defaultPanelWidth,
  doneTodayOf,
  groupTasks,
  maxPanelWidth,
  minPanelWidth,
  panelWidthKey,
  todayLabel,
  visibleTasks,
  type PanelFocus,
} from "./taskGroups";
import { TodayView } from "./TodayView";
import { ProjectsView, WeekView } from "./WeekProjectsViews";

export const revealHoldMs = 2500;
export const widthKeyStep = 24;

function readStoredWidth(): number | null {
  try {
    const text = localStorage.getItem(panelWidthKey);
    if (text === null) return null;
    const n = parseInt(text, 10);
    return Number.isFinite(n) ? clampPanelWidth(n) : null;
  } catch {
    return null;
  }
}

function saveWidth(width: number): void {
  try {
    localStorage.setItem(panelWidthKey, String(Math.round(width)));
  } catch {
    // The width lasts for this panel only.
  }
}

function asTask(task: TodayPanelProps["revealTask"]): Pick<Task, "text"> | null {
  return task && typeof task.text === "string" ? task : null;
}


export function TodayPanel(props: TodayPanelProps) {
  const { settings, notebookVersion, activeNav, revealTask, onRevealConsumed, onStartChat, onClose } = props;
  const onSignalChat = props.onSignalChat ?? null;
  const focusSignal = (props.focusSignal as PanelFocus | null) ?? null;

  const [loaded, setLoaded] = useState<Task[]>([]);
  const [openTasks, setOpenTasks] = useState<Task[]>([]);
  const [rankedNotes, setRankedNotes] = useState<RankedNote[]>([]);
  const [notebookErrors, setNotebookErrors] = useState<string[]>([]);
  const [unreadableFolders, setUnreadableFolders] = useState<string[]>([]);
  // A panel opened on a notebook starts out reading it, so no empty state flashes first.
  const [loading, setLoading] = useState(() => notebookRoots(settings).length > 0);
  const [doneToday, setDoneToday] = useState<Task[]>([]);
  const [plan, setPlan] = useState<DailyPlanNote | null>(null);
  // The plan's focus is matched against the tasks: before their first load has ended, each
  // of its items would read as handled.
  const [tasksKnown, setTasksKnown] = useState(false);
  const [dismissed, setDismissed] = useState<Set<string>>(() => loadDismissedTasks());
  const [width, setWidth] = useState<number | null>(() => readStoredWidth());
  const [banner, setBanner] = useState<string | null>(null);
  const [showDebug, setShowDebug] = useState(false);
  const panelRef = useRef<HTMLElement>(null);
  const signals = useSignalDismissals();

  const home = settings.orbelHome;
  const external = settings.externalNotebookPath;

  // Tasks and ranked notes.
  useEffect(() => {
    setDismissed(loadDismissedTasks());
    const roots = notebookRoots(settings);
    if (roots.length === 0) {
      setLoaded([]);
      setOpenTasks([]);
      setRankedNotes([]);
      setDoneToday([]);
      return;
    }
    let live = true;
    setLoading(true);
    loadTasksAndRankedNotes(roots, { includeDone: true })
      .then((lists) => {
        if (!live) return;
        setLoaded(lists.tasks);
        setOpenTasks(openTasksOnly(lists.tasks));
        setDoneToday(doneTodayOf(lists.tasks));
        setRankedNotes(lists.notes);
        // Both lists come from one snapshot: each folder once, its sentence with "~" paths.
        const whyOf = new Map<string, string>();
        for (const u of lists.unreadable) if (!whyOf.has(u.path)) whyOf.set(u.path, u.error);
        setUnreadableFolders([...whyOf.keys()]);
        const sentences = [...whyOf.values()];
        setNotebookErrors(sentences);
        // The home folder is asked for only when there is a path to show with "~".
        if (sentences.length > 0) {
          void notebookFs()
            .homeDir()
            .then(
              (home) => live && setNotebookErrors(sentences.map((e) => tildeIn(e, home))),
              () => undefined,
            );
        }
      })
      .catch((err: unknown) => {
        if (!live) return;
        setLoaded([]);
        setOpenTasks([]);
        setDoneToday([]);
        setRankedNotes([]);
        setUnreadableFolders([]);
        setNotebookErrors([tildeIn(errorText(err))]);
      })
      .finally(() => {
        if (!live) return;
        setLoading(false);
        setTasksKnown(true);
      });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [home, external, notebookVersion]);

  // The plan day's daily note (the notebook folder only).
  useEffect(() => {
    if (!home) {
      setPlan(null);
      return;
    }
    let live = true;
    loadDailyPlan(home)
      .then((note) => {
        if (live) setPlan(note);
      })
      .catch(() => {
        if (live) setPlan(null);
      });
    return () => {
      live = false;
    };
  }, [home, notebookVersion]);

  // The search hit's highlight ends after a while: counted from the reveal, not restarted
  // when the host hands over a new callback.
  const consumeReveal = useRef(onRevealConsumed);
  consumeReveal.current = onRevealConsumed;
  useEffect(() => {
    if (!revealTask) return;
    const timer = setTimeout(() => consumeReveal.current(), revealHoldMs);
    return () => clearTimeout(timer);
  }, [revealTask]);

  const addDismissed = useCallback((task: Task) => {
    // Merged with what is stored, so a task the daily setup hid meanwhile stays hidden.
    setDismissed((prev) => {
      const next = new Set([...loadDismissedTasks(), ...prev]);
      next.add(taskDismissKey(task));
      saveDismissedTasks(next);
      return next;
    });
  }, []);

  const handleMarkDone = useCallback(
    (task: Task) => {
      if (!task.path) {
        addDismissed(task);
        return;
      }
      markTaskDoneAtPath(task.path, task.text, task.id).then(
        () => {
          emitTaskEvent({ kind: "done", surface: "today-panel", text: task.text, taskId: task.id });
          setBanner(null);
          notifyTaskCompleted(task.text);
        },
        (err: unknown) => {
          emitTaskEvent({ kind: "failed", surface: "today-panel", text: task.text, taskId: task.id, detail: errorText(err) });
          // A note that refused the edit says why (the file service's text names it); trying
          // again would only fail again.
          setBanner(
            isTaskNotFound(err)
              ? `Couldn't mark "${task.text}" done — the line may have changed in the file. Try again or ask your companion.`
              : `Couldn't mark "${task.text}" done — ${errorText(err)}`,
          );
        },
      );
    },
    [addDismissed],
  );

  const handleDismiss = useCallback((task: Task) => addDismissed(task), [addDismissed]);

  const handleReopen = useCallback((task: Task) => {
    if (!task.path) return;
    reopenTaskAtPath(task.path, task.text, task.id).then(
      () => {
        emitTaskEvent({ kind: "reopened", surface: "today-panel", text: task.text, taskId: task.id });
        setDismissed((prev) => {
          const next = new Set([...loadDismissedTasks(), ...prev]);
          next.delete(taskDismissKey(task));
          next.delete(legacyTaskDismissKey(task));
          saveDismissedTasks(next);
          return next;
        });
      },
      (err: unknown) => {
        emitTaskEvent({ kind: "failed", surface: "today-panel", text: task.text, taskId: task.id, detail: errorText(err) });
        setBanner(isTaskNotFound(err) ? `Couldn't reopen "${task.text}".` : `Couldn't reopen "${task.text}" — ${errorText(err)}`);
      },
    );
  }, []);

  // ---- width ----
  const currentWidth = () => width ?? panelRef.current?.getBoundingClientRect().width ?? defaultPanelWidth;

  const onResizeMouseDown = (event: ReactMouseEvent) => {
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = currentWidth() || defaultPanelWidth;
    let latest = startWidth;
    const previousCursor = document.body.style.cursor;
    document.body.style.cursor = "col-resize";
    const onMove = (e: MouseEvent) => {
      latest = clampPanelWidth(startWidth + startX - e.clientX);
      setWidth(latest);
    };
    const onUp = () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
      document.body.style.cursor = previousCursor;
      saveWidth(latest);
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  };

  const onResizeKeyDown = (event: ReactKeyboardEvent) => {
    let delta = 0;
    if (event.key === "ArrowLeft") delta = widthKeyStep;
    else if (event.key === "ArrowRight") delta = -widthKeyStep;
    else return;
    event.preventDefault();
    const next = clampPanelWidth((currentWidth() || defaultPanelWidth) + delta);
    setWidth(next);
    saveWidth(next);
  };

  // ---- what the views get ----
  const revealed = asTask(revealTask);
  const visible = visibleTasks(openTasks, dismissed, focusSignal);
  const groups = groupTasks(visible, plan);
  const viewProps: PanelViewProps = {
    tasks: openTasks,
    debugFiles: rankedNotes,
    loading,
    notebookErrors,
    unreadableFolders,
    settings,
    revealKey: revealed ? taskDedupeKey(revealed.text) : null,
    today: todayLabel(),
    totalTasks: openTasks.length,
    showDebug,
    setShowDebug,
    handleMarkDone,
    handleDismiss,
    handleReopen,
    onStartChat: (task: Task) => onStartChat(task as unknown as Parameters<TodayPanelProps["onStartChat"]>[0]),
    onClose,
    onSignalChat,
    focusSignal,
    isSignalDismissed: signals.isDismissed,
    handleDismissSignal: signals.dismiss,
    hasDailyPlan: plan !== null && tasksKnown,
    ...groups,
    doneToday,
  };

  let view: ReactElement | null = null;
  if (activeNav === "today") view = <TodayView {...viewProps} />;
  else if (activeNav === "insights") view = <InsightsView tasks={loaded} settings={settings} loading={loading} onClose={onClose} />;
  else if (activeNav === "week") view = <WeekView {...viewProps} />;
  else if (activeNav === "projects") view = <ProjectsView {...viewProps} />;
  else if (activeNav === "mind") {
    view = <MindView settings={settings} notebookVersion={notebookVersion} focusSignal={focusSignal} onClose={onClose} />;
  }

  return (
    <aside
      ref={panelRef}
      data-slot="today-panel"
      data-view={activeNav}
      className="home-panel today-panel"
      style={width !== null ? { width } : undefined}
    >
      <div
        className="panel-resize"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize the panel"
        aria-valuenow={width ?? undefined}
        aria-valuemin={minPanelWidth}
        aria-valuemax={maxPanelWidth}
        title="Drag to resize — or use ← →"
        tabIndex={0}
        onMouseDown={onResizeMouseDown}
        onKeyDown={onResizeKeyDown}
      >
        <span className="panel-resize-grip" aria-hidden="true">
          ⋮
        </span>
      </div>
      <div className="panel-scroll">
        {banner && (
          <div className="panel-banner" role="alert">
            <span>{banner}</span>
            <button type="button" aria-label="Clear" onClick={() => setBanner(null)}>
              ✕
            </button>
          </div>
        )}
        {view}
      </div>
    </aside>
  );
}
