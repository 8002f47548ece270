// Whether an element has come near the visible part of the view it scrolls in: the Mind
// view's long lists draw their cards a chunk at a time as the user scrolls towards their end.

/** How far below (and above) the visible part an element counts as near, in pixels. */
export const nearViewMargin = 1200;

/** True where the page can tell (IntersectionObserver); elsewhere every list is drawn whole. */
export function canWatchNearView(): boolean {
  return typeof IntersectionObserver === "function";
}

/** The closest ancestor that scrolls its content, or null for the page's viewport. */
function scrollingAncestor(element: Element): Element | null {
  for (let at = element.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
}

/**
 * Calls `onNear` once, as soon as the element lies within the margin of what its scrolling
 * ancestor shows (at once when it already does). Returns the function that stops watching.
 */
export function whenNearView(element: Element, onNear: () => void): () => void {
  let done = false;
  const observer = new IntersectionObserver(
    (entries) => {
      if (done || !entries.some((entry) => entry.isIntersecting)) return;
      done = true;
      observer.disconnect();
      onNear();
    },
    { root: scrollingAncestor(element), rootMargin: `${nearViewMargin}px 0px` },
  );
  observer.observe(element);
  return () => {
    done = true;
    observer.disconnect();
  };
}
