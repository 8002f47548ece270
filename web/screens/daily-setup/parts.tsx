// The small building blocks of the daily setup overlay: a pipeline step line, a plan
// section card and a focus task row.
import type { ReactNode } from "react";
import type { FocusItem } from "../../notebook/dailySetup";
import { focusBucketLabels, type Task } from "../../notebook/grammar";

export type StepStatus = "pending" | "running" | "done";

export function SetupStepRow({
  working,
  status,
  result,
  detail,
}: {
  working: string;
  status: StepStatus;
  result?: string;
  detail?: string;
}) {
  const showResult = status === "done" && !!result;
  return (
    <li className={`ds-step ds-step-${status}${status === "pending" ? "" : " ds-pop"}`} data-status={status}>
      <span className={`ds-dot ds-dot-${status}${status === "running" ? " ds-pulse" : ""}`} aria-hidden="true" />
      <div className="ds-step-body">
        {showResult ? (
          <span className="ds-step-result">{result}</span>
        ) : (
          <span className="ds-step-working">
            {working}
            <span className="ds-dim">…</span>
          </span>
        )}
        {status === "running" && detail ? <div className="ds-step-detail">{detail}</div> : null}
      </div>
    </li>
  );
}

export function SetupSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="ds-section" aria-label={title}>
      <h3 className="ds-section-title">{title}</h3>
      {children}
    </section>
  );
}

export function FocusItemRow({
  item,
  onStartChat,
  onComplete,
  onDismiss,
}: {
  item: FocusItem;
  onStartChat?: (task: Task) => void;
  onComplete: () => void;
  onDismiss: () => void;
}) {
  return (
    <li className="ds-focus-row ds-pop" data-task={item.task.text}>
      <button type="button" className="ds-check" title="Mark done (writes to your notebook)" onClick={onComplete}>
        <span className="ds-check-mark">✓</span>
      </button>
      <button
        type="button"
        className="ds-focus-main"
        onClick={onStartChat ? () => onStartChat(item.task) : undefined}
        disabled={!onStartChat}
      >
        <span className="ds-focus-line">
          <span className="ds-chip">{focusBucketLabels[item.bucket]}</span>
          <span className="ds-focus-text">{item.task.text}</span>
        </span>
        <span className="ds-focus-meta">
          <span className="ds-mono">{item.project}</span>
          <span>~{item.minutes}m</span>
          {item.flags.includes("overdue") ? <span className="ds-overdue">overdue</span> : null}
          {item.flags.includes("blocked") ? <span>blocked</span> : null}
        </span>
      </button>
      <button type="button" className="ds-remove" title="Not relevant — remove from today" onClick={onDismiss}>
        ×
      </button>
    </li>
  );
}
