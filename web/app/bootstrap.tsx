// Start-up of the page: mark the platform, load the settings, then render the root. The
// root's code (React, the frame and the first screen) is fetched while the settings load,
// so the page's first script holds only this sequence and the settings store.
import type { Root } from "react-dom/client";
import { applyPlatformAttribute } from "./platform";
import { loadSettings } from "../settings/settings";
import { readKeptAhead } from "../notebook/keptAhead";

/** Renders the application into `container`; the returned root can take it down again. */
export async function startApp(container: HTMLElement): Promise<Root> {
  applyPlatformAttribute();
  // The kept notebook's first files come in while the rest of the page's code loads.
  readKeptAhead();
  const view = import("./renderRoot");
  // A failed fetch is reported where it is awaited, after the settings.
  view.catch(() => undefined);
  try {
    await loadSettings();
  } catch (err) {
    console.error("settings load failed:", err);
  }
  const { renderRoot } = await view;
  return renderRoot(container);
}
