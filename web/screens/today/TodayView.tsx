// The panel's default view: what to do now — calendar position, health banners, the
// morning's focus list, the task sections and what was finished today.
import { useEffect, useState } from "react";
import { toDateKey } from "../../notebook/dates";
import { focusBucketLabels, type Task } from "../../notebook/grammar";
import { notebookHealthSignals, signalActionLabel, signalChatOpener, signalRitual, type HealthSignal } from "../../notebook/health";
import { formatClockTime, scheduleNow, taskMinutes, tasksFittingWindow } from "../../notebook/sources";
import type { AppSettings } from "../../settings/settings";
import { UnreadableNotice } from "../../ui/UnreadableNotice";
import { NotebookMissingNotice, PanelEmptyState, PanelHeader, PanelLoading } from "./panelParts";
import type { PanelViewProps } from "./panelTypes";
import type { FocusPair, PanelFocus } from "./taskGroups";
import { TaskRow, TaskSection } from "./TaskRow";

export const calendarTickMs = 60_000;
export const minFitGapMinutes = 10;

export function focusBadge(focus: PanelFocus | null): string | null {
  if (!focus) return null;
  if (focus.project) return focus.project;
  if (focus.mode && focus.mode !== "all") return focus.mode;
  return null;
}

export function HealthBanner({
  signal,
  onDismiss,
  cta,
}: {
  signal: HealthSignal;
  onDismiss: () => void;
  cta?: { label: string; onClick: () => void };
}) {
  return (
    <div className={`health-banner severity-${signal.severity}`} data-testid="health-banner">
      <span className="health-banner-message">{signal.message}</span>
      {cta && (
        <button type="button" className="health-banner-cta" onClick={cta.onClick}>
          {cta.label}
        </button>
      )}
      <button type="button" className="health-banner-dismiss" title="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}

export function CalendarCard({
  settings,
  tasks,
  onStartChat,
}: {
  settings: AppSettings;
  tasks: readonly Task[];
  onStartChat: (task: Task) => void;
}) {
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setTick((n) => n + 1), calendarTickMs);
    return () => clearInterval(timer);
  }, []);
  if (!settings.appleCalendarEnabled) return null;
  const state = scheduleNow(new Date());
  if (!state) return null;
  let main: string;
  let second: string | null = null;
  if (state.current) {
    main = `In “${state.current.title}” until ${formatClockTime(state.current.end)}`;
    if (state.next) second = `Then “${state.next.title}” at ${formatClockTime(state.next.start)}`;
  } else if (state.next) {
    main = `~${state.gapMinutes} min free`;
    second = `Until “${state.next.title}” at ${formatClockTime(state.next.start)}`;
  } else {
    main = "Rest of the day is open";
  }
  const gap = state.gapMinutes;
  const fitting = gap !== null && gap >= minFitGapMinutes ? tasksFittingWindow(tasks, gap) : [];
  return (
    <div className="calendar-card" data-testid="calendar-card">
      <div className="calendar-main">{main}</div>
      {second && <div className="calendar-second">{second}</div>}
      {fitting.length > 0 && (
        <div className="calendar-fits">
          <div className="calendar-fits-heading">Fits this window</div>
          {fitting.map((task, i) => (
            <button key={`${task.text}:${i}`} type="button" className="calendar-fit" onClick={() => onStartChat(task)}>
              ▸ {task.text} ~{taskMinutes(task)}m
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function TodaysFocusSection({
  items,
  onMarkDone,
  onDismiss,
  onStartChat,
  revealKey,
}: {
  items: readonly FocusPair[];
  onMarkDone: (task: Task) => void;
  onDismiss: (task: Task) => void;
  onStartChat?: (task: Task) => void;
  revealKey: string | null;
}) {
  const today = toDateKey();
  return (
    <section className="task-section todays-focus" aria-label="Today's Focus">
      <h2 className="task-section-heading">
        <span>Today's Focus</span>
        <span className="task-section-count">{items.length}</span>
        <span className="todays-focus-note">from your morning setup</span>
      </h2>
      {items.length === 0 ? (
        <p className="todays-focus-clear">Focus list clear — everything you picked this morning is handled.</p>
      ) : (
        items.map(({ task, item }, i) => (
          <TaskRow
            key={`${task.id ?? ""}:${task.text}:${i}`}
            task={task}
            hint={`${focusBucketLabels[item.bucket]} · ~${item.minutes}m`}
            isPast={!!task.taskDate && task.taskDate < today}
            onMarkDone={onMarkDone}
            onDismiss={onDismiss}
            onStartChat={onStartChat}
            revealKey={revealKey}
          />
        ))
      )}
    </section>
  );
}

export function TodayView(props: PanelViewProps) {
  const { settings, focusSignal, onSignalChat } = props;
  const badge = focusBadge(focusSignal);
  const home = settings.orbelHome;
  const signals = home
    ? notebookHealthSignals(props.debugFiles, props.tasks, new Date()).filter((s) => !props.isSignalDismissed(s))
    : [];
  const sections: [string, Task[]][] = [
    ["In Progress", props.inProgress],
    ["Must Do", props.mustDo],
    ["Quick Wins", props.quickWins],
    ["This Week", props.thisWeek],
    ["Backlog", props.backlog],
  ];
  return (
    <div className="panel-view today-view">
      <PanelHeader
        eyebrow={props.today}
        title="Today"
        badge={badge ? <span className="panel-badge">{badge}</span> : undefined}
        actions={
          settings.devMode && home ? (
            <button
              type="button"
              className="panel-debug-toggle"
              aria-label={`${props.totalTasks} tasks loaded — show notebook file list`}
              onClick={() => props.setShowDebug(!props.showDebug)}
            >
              {props.totalTasks}
            </button>
          ) : undefined
        }
        onClose={props.onClose}
      />
      <CalendarCard settings={settings} tasks={props.tasks} onStartChat={props.onStartChat} />
      {settings.devMode && props.showDebug && (
        <div className="panel-debug" data-testid="debug-files">
          <h2 className="task-section-heading">Notebook Files</h2>
          {props.notebookErrors.map((e, i) => (
            <div key={i} className="panel-debug-error">
              {e}
            </div>
          ))}
          {props.debugFiles.length === 0 && props.notebookErrors.length === 0 ? (
            <div>No files loaded — check notebook path in settings.</div>
          ) : (
            props.debugFiles.map((note) => (
              <div key={note.path} className="panel-debug-file">
                <span>{note.meta.type || "—"}</span> <span>{note.name}</span> <span>{note.meta.updated || ""}</span>
              </div>
            ))
          )}
          <div className="panel-debug-path">{home}</div>
        </div>
      )}
      {signals.map((signal) => (
        <HealthBanner
          key={`${signal.kind}:${signal.subject ?? ""}`}
          signal={signal}
          onDismiss={() => props.handleDismissSignal(signal)}
          cta={
            onSignalChat
              ? {
                  label: signalActionLabel(signal),
                  onClick: () => onSignalChat(signal.message, signalChatOpener(signal), signalRitual(signal) === "weekly" ? "weekly" : undefined),
                }
              : undefined
          }
        />
      ))}
      {!props.loading && <UnreadableNotice folders={props.unreadableFolders} />}
      {props.loading && <PanelLoading />}
      {!props.loading && !home && <NotebookMissingNotice />}
      {!props.loading && home && props.totalTasks === 0 && props.notebookErrors.length === 0 && (
        <PanelEmptyState
          title="Nothing here yet — this is where your tasks will show up."
          body={
            <>
              Tell your companion what's on your plate and it'll write it down for you. Anything you've already written as a{" "}
              <code>- [ ] task</code> in your notebook shows up here too.
            </>
          }
          action={
            onSignalChat
              ? {
                  label: "Tell it what's on my plate",
                  onClick: () =>
                    onSignalChat("What's on your plate right now?", "Help me get everything I'm carrying written down as tasks."),
                }
              : undefined
          }
        />
      )}
      {props.hasDailyPlan && (
        <TodaysFocusSection
          items={props.dailyFocus}
          onMarkDone={props.handleMarkDone}
          onDismiss={props.handleDismiss}
          onStartChat={props.onStartChat}
          revealKey={props.revealKey}
        />
      )}
      {sections.map(([label, list]) =>
        list.length > 0 ? (
          <TaskSection
            key={label}
            label={label}
            tasks={list}
            onMarkDone={props.handleMarkDone}
            onDismiss={props.handleDismiss}
            onStartChat={props.onStartChat}
            revealKey={props.revealKey}
          />
        ) : null,
      )}
      {props.doneToday.length > 0 && (
        <section className="task-section done-today" aria-label="Done today">
          <h2 className="task-section-heading">
            <span>Done today</span>
            <span className="task-section-count">{props.doneToday.length}</span>
          </h2>
          {props.doneToday.map((task, i) => (
            <div key={`${task.id ?? ""}:${task.text}:${i}`} className="done-row">
              <span className="done-check">✓</span>
              <s className="done-text">{task.text}</s>
              <button
                type="button"
                className="done-undo"
                title="Reopen — back to [ ], done-stamp removed"
                aria-label={`Undo: reopen “${task.text}”`}
                onClick={() => props.handleReopen(task)}
              >
                undo
              </button>
            </div>
          ))}
        </section>
      )}
    </div>
  );
}
