// Components whose code is loaded the first time one of them is drawn, so that the page's
// first script does not carry them. Until the code has arrived the fallback (or nothing) is
// drawn; once it is in, every later use draws the component at once. A failed load is
// thrown from the render, for the nearest error boundary, or, for a component whose
// fallback stands in for it (`keepFallbackOnFailure`), reported and the fallback kept; it
// is tried again at the next mount.
// No such code is fetched before the page has drawn its first frame: at start the first
// screen is drawn first, and the fallbacks stand in for a frame.
import { useEffect, useState, type ComponentType } from "react";

export type OnDemand<P> = ComponentType<P> & {
  /** Loads the code without drawing anything. */
  preload: () => Promise<void>;
};

let firstFrame: Promise<void> | null = null;
/** The longest wait for the first frame: a window started hidden draws none. */
const firstFrameWaitMs = 400;

/**
 * Resolves once the page has drawn its first frame (or after a short wait where no frame
 * comes); at once ever after. Work that the first screen does not show waits for it, so it
 * neither delays nor competes with the first drawing.
 */
export function afterFirstFrame(): Promise<void> {
  firstFrame ??= new Promise<void>((resolve) => {
    const wait = setTimeout(resolve, firstFrameWaitMs);
    if (typeof requestAnimationFrame !== "function") return;
    // A frame's callbacks run before it is drawn; the task queued there runs after.
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(wait);
        resolve();
      }, 0),
    );
  });
  return firstFrame;
}

export interface OnDemandOptions {
  /**
   * The fallback does the component's work, plainer: a failed load keeps it drawn and is
   * reported here (once per attempt) instead of reaching the error boundary.
   */
  keepFallbackOnFailure?: (error: unknown) => void;
}

export function onDemand<P extends object>(
  load: () => Promise<ComponentType<P>>,
  Fallback?: ComponentType<P>,
  options: OnDemandOptions = {},
): OnDemand<P> {
  let View: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const report = options.keepFallbackOnFailure;
  const fetchView = () =>
    (pending ??= afterFirstFrame()
      .then(load)
      .then(
        (loaded) => (View = loaded),
        (err: unknown) => {
          pending = null;
          try {
            report?.(err);
          } catch {
            // A failed report leaves the fallback drawn all the same.
          }
          throw err;
        },
      ));

  function OnDemandView(props: P) {
    const [, setArrived] = useState(false);
    const [failure, setFailure] = useState<{ error: unknown } | null>(null);
    useEffect(() => {
      if (View) return;
      let live = true;
      fetchView().then(
        () => live && setArrived(true),
        (error: unknown) => live && setFailure({ error }),
      );
      return () => {
        live = false;
      };
    }, []);
    if (failure && !(report && Fallback)) throw failure.error;
    if (View) return <View {...props} />;
    return Fallback ? <Fallback {...props} /> : null;
  }

  return Object.assign(OnDemandView, {
    preload: async () => {
      await fetchView();
    },
  });
}
