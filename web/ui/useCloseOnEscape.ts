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
