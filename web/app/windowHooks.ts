// Window furniture hooks of the root: dragging the window from empty parts of marked
// regions, the "is-fullscreen" class on the document element, and the "motion-paused" class
// while nobody is looking at the window.
import { useEffect } from "react";
import { appWindow, inDesktopShell } from "./hostAdapter";
import { dragRegionAttribute } from "../ui/dragRegion";

/** Elements whose presses are their own, never a window drag. */
export const interactiveSelector =
  'button, a, input, textarea, select, [role="button"], [contenteditable="true"]';

export function useWindowDrag(): void {
  useEffect(() => {
    const onMouseDown = (event: MouseEvent) => {
      if (event.button !== 0 || event.detail > 1) return;
      const target = event.target;
      if (!(target instanceof Element)) return;
      // Our shell has no drag handling of its own for marked elements, so a press on the
      // marked element itself starts the drag here too.
      if (target.closest(interactiveSelector)) return;
      if (!target.closest(`[${dragRegionAttribute}]`)) return;
      event.preventDefault();
      try {
        Promise.resolve(appWindow.startDragging()).catch(() => undefined);
      } catch {
        // Dragging is best effort.
      }
    };
    window.addEventListener("mousedown", onMouseDown);
    return () => window.removeEventListener("mousedown", onMouseDown);
  }, []);
}

export function useFullscreenClass(): void {
  useEffect(() => {
    if (!inDesktopShell) return;
    let mounted = true;
    let unlisten: (() => void) | null = null;
    const root = document.documentElement;
    const refresh = () => {
      Promise.resolve()
        .then(() => appWindow.isFullscreen())
        .then((fullscreen) => {
          if (mounted) root.classList.toggle("is-fullscreen", fullscreen === true);
        })
        .catch(() => undefined);
    };
    refresh();
    Promise.resolve()
      .then(() => appWindow.onResized(refresh))
      .then((stop) => {
        if (mounted) unlisten = stop;
        else stop();
      })
      .catch(() => undefined);
    return () => {
      mounted = false;
      unlisten?.();
      root.classList.remove("is-fullscreen");
    };
  }, []);
}

/** Set on the document element while the window is hidden or not focused; looping motion stops. */
export const motionPausedClass = "motion-paused";

export function useMotionPause(): void {
  useEffect(() => {
    const root = document.documentElement;
    const refresh = () => root.classList.toggle(motionPausedClass, document.hidden || !document.hasFocus());
    refresh();
    window.addEventListener("focus", refresh);
    window.addEventListener("blur", refresh);
    document.addEventListener("visibilitychange", refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      window.removeEventListener("blur", refresh);
      document.removeEventListener("visibilitychange", refresh);
      root.classList.remove(motionPausedClass);
    };
  }, []);
}
