// The React root of the page, drawn once the settings are loaded (bootstrap.tsx).
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { installAutomationHooks } from "./automationHooks";
import { ErrorBoundary } from "./ErrorBoundary";

export function renderRoot(container: HTMLElement): Root {
  installAutomationHooks();
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <ErrorBoundary name="AppRoot">
        <AppRoot />
      </ErrorBoundary>
    </StrictMode>,
  );
  return root;
}
