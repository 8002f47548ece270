// The panel's Insights view: the last 14 days of completions as counters, a day graph and
// a per-category list, all derived from the loaded tasks at each render.
import type { AppSettings } from "../../settings/settings";
import type { Task } from "../../notebook/grammar";
import { completionInsights } from "../../notebook/insights";
import { NotebookMissingNotice, PanelHeader, PanelLoading } from "./panelParts";

const weekdayInitials = "SMTWTFS";

function weekdayInitial(day: string): string {
  const date = new Date(Number(day.slice(0, 4)), Number(day.slice(5, 7)) - 1, Number(day.slice(8, 10)), 12);
  return weekdayInitials[date.getDay()];
}

export function InsightsView({
  tasks,
  settings,
  loading,
  onClose,
}: {
  tasks: readonly Task[];
  settings: AppSettings;
  loading: boolean;
  onClose: () => void;
}) {
  const header = <PanelHeader eyebrow="Last 14 days" title="Insights" onClose={onClose} />;
  if (!settings.orbelHome) {
    return (
      <div className="panel-view insights-view">
        {header}
        <NotebookMissingNotice />
      </div>
    );
  }
  const summary = completionInsights(tasks, new Date());
  const openNow = tasks.filter((t) => t.status !== "done").length;
  const dayMax = Math.max(1, ...summary.byDay.map((d) => d.count));
  const categoryMax = Math.max(1, ...summary.byCategory.map((c) => c.done));
  const tiles: [number, string][] = [
    [summary.totalDone, "completed"],
    [summary.streak, "day streak"],
    [openNow, "open now"],
  ];
  return (
    <div className="panel-view insights-view">
      {header}
      {loading && <PanelLoading />}
      <div className="insights-tiles">
        {tiles.map(([value, label]) => (
          <div key={label} className="insights-tile" data-testid={`tile-${label}`}>
            <div className="insights-tile-value">{value}</div>
            <div className="insights-tile-label">{label}</div>
          </div>
        ))}
      </div>
      <h2 className="task-section-heading">Completions per day</h2>
      <div className="insights-graph">
        {summary.byDay.map((d) => {
          const height = Math.max(d.count === 0 ? 3 : 12, (d.count / dayMax) * 100);
          return (
            <div key={d.day} className="insights-day" title={`${d.day}: ${d.count}`}>
              <div className="insights-bar-area">
                <div
                  className={d.count > 0 ? "insights-bar is-filled" : "insights-bar"}
                  data-testid="day-bar"
                  style={{ height: `${height}%` }}
                />
              </div>
              <div className="insights-day-initial">{weekdayInitial(d.day)}</div>
            </div>
          );
        })}
      </div>
      <h2 className="task-section-heading">By category</h2>
      {summary.byCategory.length === 0 ? (
        <p className="insights-empty">Nothing completed in the window yet — finish something and it shows up here.</p>
      ) : (
        summary.byCategory.map((c) => (
          <div key={c.category} className="insights-category" title={`${c.done} done · ${c.open} open`} data-testid="category-row">
            <span className="insights-category-name">{c.category}</span>
            <div className="insights-track">
              <div className="insights-track-fill" style={{ width: `${(c.done / categoryMax) * 100}%` }} />
            </div>
            <span className="insights-category-counts">
              {c.done} · {c.open} open
            </span>
          </div>
        ))
      )}
      {summary.beforeTracking > 0 && (
        <p className="insights-note">{summary.beforeTracking} completed before tracking started (no date recorded)</p>
      )}
    </div>
  );
}
