// One task line of a panel view with its three actions, and a titled list of them.
import { useEffect, useRef, useState } from "react";
import { toDateKey } from "../../notebook/dates";
import { taskDedupeKey, type Task } from "../../notebook/grammar";

export const completeDelayMs = 450;

/** The note name without a leading "YYYY-", hyphens as blanks, lower case, 18 characters. */
export function sourceLabel(source: string): string {
  return source.replace(/\.md$/, "").replace(/^\d{4}-/, "").replace(/-/g, " ").toLowerCase().slice(0, 18);
}

/** "YYYY-MM-DD" as "MM/DD". */
export function dueDisplay(dateKey: string): string {
  return `${dateKey.slice(5, 7)}/${dateKey.slice(8, 10)}`;
}

function taskIdentity(task: Task): string {
  return `${task.path}\u0000${task.id ?? ""}\u0000${task.text}`;
}

export interface TaskRowProps {
  task: Task;
  isPast?: boolean;
  onMarkDone: (task: Task) => void;
  onDismiss: (task: Task) => void;
  onStartChat?: (task: Task) => void;
  hint?: string;
  revealKey?: string | null;
}

export function TaskRow({ task, isPast = false, onMarkDone, onDismiss, onStartChat, hint, revealKey }: TaskRowProps) {
  // The completing look belongs to the task shown, not to the row's place in the list.
  const identity = taskIdentity(task);
  const [completingFor, setCompletingFor] = useState<string | null>(null);
  const completing = completingFor === identity;
  const rowRef = useRef<HTMLDivElement>(null);
  const revealed = !!revealKey && revealKey === taskDedupeKey(task.text);

  useEffect(() => {
    if (revealed) rowRef.current?.scrollIntoView?.({ block: "center", behavior: "smooth" });
  }, [revealed, revealKey]);

  const onDone = () => {
    if (completing) return;
    setCompletingFor(identity);
    const shown = task;
    setTimeout(() => onMarkDone(shown), completeDelayMs);
  };

  const classes = ["task-row"];
  if (task.status === "in-progress") classes.push("is-in-progress");
  if (isPast && !completing) classes.push("is-past");
  if (completing) classes.push("is-completing");
  if (revealed) classes.push("is-revealed");

  return (
    <div ref={rowRef} className={classes.join(" ")} data-testid="task-row" data-revealed={revealed || undefined}>
      <button
        type="button"
        className="task-done"
        title={task.path ? "Mark done (writes to notebook)" : "Dismiss from view"}
        aria-label={task.path ? "Mark done (writes to notebook)" : "Dismiss from view"}
        onClick={onDone}
      >
        {completing ? "✓" : ""}
      </button>
      <div className="task-body">
        <div className="task-text selectable">{task.text}</div>
        <div className="task-meta">
          {hint && <span className="task-hint">{hint}</span>}
          <span className="task-source" title={task.project || undefined}>
            {sourceLabel(task.source)}
          </span>
          {task.taskDate && <span className="task-due">{dueDisplay(task.taskDate)}</span>}
        </div>
      </div>
      <div className="task-actions">
        {onStartChat && (
          <button type="button" title="Talk about this task" aria-label="Talk about this task" onClick={() => onStartChat(task)}>
            ↗
          </button>
        )}
        <button type="button" title="Hide from view" aria-label="Hide from view" onClick={() => onDismiss(task)}>
          ×
        </button>
      </div>
    </div>
  );
}

export interface TaskSectionProps {
  label: string;
  tasks: readonly Task[];
  onMarkDone: (task: Task) => void;
  onDismiss: (task: Task) => void;
  onStartChat?: (task: Task) => void;
  revealKey?: string | null;
}

export function TaskSection({ label, tasks, onMarkDone, onDismiss, onStartChat, revealKey }: TaskSectionProps) {
  const today = toDateKey();
  return (
    <section className="task-section" aria-label={label}>
      <h2 className="task-section-heading">
        <span>{label}</span>
        <span className="task-section-count">{tasks.length}</span>
      </h2>
      {tasks.map((task, i) => (
        <TaskRow
          key={`${task.id ?? ""}:${task.path}:${task.text}:${i}`}
          task={task}
          isPast={!!task.taskDate && task.taskDate < today}
          onMarkDone={onMarkDone}
          onDismiss={onDismiss}
          onStartChat={onStartChat}
          revealKey={revealKey}
        />
      ))}
    </section>
  );
}
