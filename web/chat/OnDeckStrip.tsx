// The On deck band under the tab strip: up to five tasks in progress or due soon; a click
// opens a chat about the task.
import type { Task } from "../notebook/grammar";

export interface OnDeckStripProps {
  tasks: readonly Task[];
  onStartChat: (task: Task) => void;
}

export function OnDeckStrip({ tasks, onStartChat }: OnDeckStripProps) {
  return (
    <div className="chat-ondeck" data-testid="on-deck">
      <span className="chat-ondeck-label">On deck</span>
      {tasks.map((task, i) => (
        <button
          key={`${task.id ?? task.text}-${i}`}
          type="button"
          className="chat-ondeck-task"
          title={task.text}
          onClick={() => onStartChat(task)}
        >
          <span className={`chat-ondeck-dot ${task.status === "in-progress" ? "is-active" : ""}`} aria-hidden="true" />
          <span className="chat-ondeck-text">{task.text}</span>
        </button>
      ))}
    </div>
  );
}
