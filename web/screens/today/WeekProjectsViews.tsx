// The panel's Week view (the weekly note and this week's tasks) and Projects view (open
// tasks grouped by their note's project).
import { addDays } from "../../notebook/dates";
import { frontmatterBody, type Task } from "../../notebook/grammar";
import { mondayOf } from "../../notebook/rituals";
import { NotebookMissingNotice, PanelEmptyState, PanelHeader, PanelLoading } from "./panelParts";
import type { PanelViewProps } from "./panelTypes";
import { TaskSection } from "./TaskRow";


/** "December 29 – 4": the Monday as month and day, the Sunday's day alone. */
export function weekEyebrow(now: Date = new Date()): string {
  const monday = mondayOf(now);
  const sunday = addDays(monday, 6);
  return `${monday.toLocaleDateString("en-US", { month: "long", day: "numeric" })} – ${sunday.getDate()}`;
}

/** The note without a leading frontmatter block, cut to 400 characters and trimmed. */
export function weeklyPreview(content: string): string {
  return frontmatterBody(content).slice(0, 400).trim();
}

export function WeekView(props: PanelViewProps) {
  const { settings, loading, onSignalChat } = props;
  const weekly = props.debugFiles.find((note) => note.meta.type === "weekly");
  const inProgress = props.tasks.filter((t) => t.status === "in-progress");
  const open = props.tasks.filter((t) => t.status === "open" && (t.docType === "weekly" || t.docType === "tracker"));
  return (
    <div className="panel-view week-view">
      <PanelHeader eyebrow={weekEyebrow()} title="This Week" onClose={props.onClose} />
      {loading && <PanelLoading />}
      {!loading && !settings.orbelHome && <NotebookMissingNotice />}
      {weekly && settings.orbelHome && (
        <div className="weekly-card" data-testid="weekly-card">
          <div className="weekly-card-name">{weekly.name.replace(/\.md$/, "")}</div>
          <div className="weekly-card-preview">{weeklyPreview(weekly.content)}</div>
          {weekly.meta.updated && <div className="weekly-card-updated">Updated {weekly.meta.updated}</div>}
        </div>
      )}
      {inProgress.length > 0 && (
        <TaskSection label="In Progress" tasks={inProgress} onMarkDone={props.handleMarkDone} onDismiss={props.handleDismiss} />
      )}
      {open.length > 0 && <TaskSection label="Tasks" tasks={open} onMarkDone={props.handleMarkDone} onDismiss={props.handleDismiss} />}
      {open.length === 0 && !loading && settings.orbelHome && (
        <PanelEmptyState
          title="This week hasn't been set up yet."
          body="A weekly review picks the few things that actually matter, and they live here for the rest of the week. Your companion can walk you through it in a couple of minutes."
          action={
            onSignalChat
              ? {
                  label: "Set up this week",
                  onClick: () =>
                    onSignalChat("Let's set up your week.", "Help me set up this week — what should I be focused on?", "weekly"),
                }
              : undefined
          }
        />
      )}
    </div>
  );
}

export function ProjectsView(props: PanelViewProps) {
  const { settings, loading, onSignalChat } = props;
  const open = props.tasks.filter((t) => t.status === "open");
  const byProject = new Map<string, Task[]>();
  const loose: Task[] = [];
  for (const task of open) {
    if (!task.project) {
      loose.push(task);
      continue;
    }
    const list = byProject.get(task.project) ?? [];
    list.push(task);
    byProject.set(task.project, list);
  }
  const projects = [...byProject.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return (
    <div className="panel-view projects-view">
      <PanelHeader eyebrow="Notebook" title="Projects" onClose={props.onClose} />
      {loading && <PanelLoading />}
      {!loading && !settings.orbelHome && <NotebookMissingNotice />}
      {projects.map((project) => (
        <TaskSection
          key={project}
          label={project}
          tasks={byProject.get(project) ?? []}
          onMarkDone={props.handleMarkDone}
          onDismiss={props.handleDismiss}
        />
      ))}
      {loose.length > 0 && (
        <TaskSection label="No Project" tasks={loose} onMarkDone={props.handleMarkDone} onDismiss={props.handleDismiss} />
      )}
      {open.length === 0 && !loading && settings.orbelHome && (
        <PanelEmptyState
          title="No open tasks yet — so there's nothing to group into projects."
          body="Talk through what you're working on and your companion writes the tasks into your notebook. Whatever belongs to a project gets its own heading here."
          action={
            onSignalChat
              ? {
                  label: "Talk it through",
                  onClick: () =>
                    onSignalChat("What are you working on at the moment?", "Help me get my current projects and their next steps written down."),
                }
              : undefined
          }
        />
      )}
    </div>
  );
}
