// Start-up of the page: mark the platform, load the settings, then render the root.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { installAutomationHooks } from "./automationHooks";
import { ErrorBoundary } from "./ErrorBoundary";
import { applyPlatformAttribute } from "./platform";
import { loadSettings } from "./settings";

/** Renders the application into `container`; the returned root can take it down again. */
export async function startApp(container: HTMLElement): Promise<Root> {
  applyPlatformAttribute();
  installAutomationHooks();
  try {
    await loadSettings();
  } catch (err) {
    console.error("settings load failed:", err);
  }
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
