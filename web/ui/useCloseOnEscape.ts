// The dialogs' close-on-Escape: a keydown listener on the window for as long as the dialog
// is shown, calling `onClose` on Escape.
import { useEffect } from "react";

export function useCloseOnEscape(onClose: () => void): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
}

/**
 * Draws nothing and closes on Escape: what a dialog loaded on demand stands in with until
 * its code has arrived, so that Escape works from the moment it opens.
 */
export function CloseOnEscape({ onClose }: { onClose: () => void }): null {
  useCloseOnEscape(onClose);
  return null;
}
