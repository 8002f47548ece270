// Links drawn from Markdown never navigate the window: web and mail addresses go to the
// system opener (failures ignored), any other target (phone numbers included) does nothing.
import type { MouseEvent } from "react";

const openableSchemes = ["http:", "https:", "mailto:"];

/** Whether a link target may be handed to the system opener. */
export function isOpenableLink(href: string | undefined | null): boolean {
  if (!href) return false;
  try {
    return openableSchemes.includes(new URL(href).protocol);
  } catch {
    return false;
  }
}

/** The click handler for a link to `href`: keeps the window where it is, and hands an openable target to `openUrl`. */
export function openLinkOnClick(href: string | undefined, openUrl: (url: string) => unknown) {
  return (event: MouseEvent) => {
    event.preventDefault();
    if (href && isOpenableLink(href)) {
      Promise.resolve()
        .then(() => openUrl(href))
        .catch(() => undefined);
    }
  };
}
