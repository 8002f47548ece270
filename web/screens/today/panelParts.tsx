// The building blocks every panel view shares: header, empty-state card, loading line and
// the missing-notebook notice.
import type { ReactNode } from "react";
import { dragRegionAttribute } from "../../ui/dragRegion";
import "./today.css";

const dragRegion = { [dragRegionAttribute]: "" };

export interface PanelHeaderProps {
  eyebrow: string;
  title: string;
  badge?: ReactNode;
  actions?: ReactNode;
  onClose: () => void;
}

export function PanelHeader({ eyebrow, title, badge, actions, onClose }: PanelHeaderProps) {
  return (
    <header className="panel-header" {...dragRegion}>
      <div className="panel-header-text">
        <div className="panel-eyebrow">{eyebrow}</div>
        <div className="panel-title-row">
          <h1 className="panel-title">{title}</h1>
          {badge}
        </div>
      </div>
      <div className="panel-header-actions">
        {actions}
        <button type="button" className="panel-close" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </div>
    </header>
  );
}

export interface PanelEmptyStateProps {
  title: string;
  body?: ReactNode;
  action?: { label: string; onClick: () => void };
}

export function PanelEmptyState({ title, body, action }: PanelEmptyStateProps) {
  return (
    <div className="panel-empty">
      <div className="panel-empty-title">{title}</div>
      {body !== undefined && <div className="panel-empty-body">{body}</div>}
      {action && (
        <button type="button" className="panel-empty-action" onClick={action.onClick}>
          {action.label}
        </button>
      )}
    </div>
  );
}

export function PanelLoading({ label = "Reading your notebook…" }: { label?: string }) {
  return (
    <div className="panel-loading" role="status" aria-live="polite">
      <div className="panel-loading-label">{label}</div>
      {[90, 72, 54].map((w) => (
        <div key={w} className="panel-loading-bar" style={{ width: `${w}%` }} />
      ))}
    </div>
  );
}

export function NotebookMissingNotice() {
  return (
    <PanelEmptyState
      title="Orbel's notebook folder isn't set up yet."
      body="Orbel keeps your notes in a folder it creates for itself on first launch — there's nothing for you to pick. Reloading usually finishes the job. If it keeps coming back, check that Orbelin is allowed to write to your Documents folder."
      action={{ label: "Reload and try again", onClick: () => window.location.reload() }}
    />
  );
}
