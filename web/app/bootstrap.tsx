// Start-up of the page: mark the platform, load the settings, then render the root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { applyPlatformAttribute } from "./platform";
import { loadSettings } from "./settings";

export async function startApp(container: HTMLElement): Promise<void> {
  applyPlatformAttribute();
  try {
    await loadSettings();
  } catch (err) {
    console.error("settings load failed:", err);
  }
  createRoot(container).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
