// A failure while drawing one screen must not blank the whole window: each screen is drawn
// inside a boundary that, when the screen throws, shows a short panel with a reload button
// in the screen's place and leaves the rest of the window as it was.
import "./error-panel.css";
import { CloseOnEscape } from "../ui/useCloseOnEscape";
import { Component, type ComponentType, type ErrorInfo, type ReactElement, type ReactNode } from "react";

export const errorPanelTitle = "Something went wrong here.";
export const errorPanelText = "This part of Orbelin ran into a problem and stopped. Your notes are safe; reloading usually fixes it.";

interface BoundaryProps {
  /** Names the screen in the log line. */
  name: string;
  children: ReactNode;
  /** Replaces the page reload; for tests. */
  onReload?: () => void;
  /**
   * Set for a screen drawn over the others (a dialog): the panel then stands above the window
   * too, and Escape closes the screen as it would the dialog.
   */
  onDismiss?: () => void;
}

interface BoundaryState {
  failed: boolean;
}

function reloadPage(): void {
  window.location.reload();
}

export function ErrorPanel({ onReload }: { onReload: () => void }) {
  return (
    <div className="error-panel" role="alert" data-error-panel>
      <p className="error-panel-title">{errorPanelTitle}</p>
      <p className="error-panel-text">{errorPanelText}</p>
      <button type="button" className="error-panel-reload" onClick={onReload}>
        Reload
      </button>
    </div>
  );
}

export class ErrorBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { failed: false };

  static getDerivedStateFromError(): BoundaryState {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const message = error instanceof Error ? (error.stack ?? error.message) : String(error);
    console.error(`${this.props.name} failed to draw:`, message, info.componentStack ?? "");
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const panel = <ErrorPanel onReload={this.props.onReload ?? reloadPage} />;
    const { onDismiss } = this.props;
    if (!onDismiss) return panel;
    return (
      <div className="error-panel-layer" onClick={onDismiss}>
        <CloseOnEscape onClose={onDismiss} />
        <div onClick={(event) => event.stopPropagation()}>{panel}</div>
      </div>
    );
  }
}

/** `View` drawn inside its own boundary. */
export function guarded<P extends object>(View: ComponentType<P>, name: string): (props: P) => ReactElement {
  function Guarded(props: P): ReactElement {
    return (
      <ErrorBoundary name={name}>
        <View {...props} />
      </ErrorBoundary>
    );
  }
  Guarded.displayName = `Guarded(${name})`;
  return Guarded;
}
