// Whether an element has come near the visible part of the view it scrolls in. Long lists
// (the Journal column's folders, the Mind view's cards) draw a chunk at a time: each keeps a
// mark where its undrawn part begins and draws the next chunk when the mark comes near.

import { useEffect, type RefObject } from "react";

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

/**
 * Watches the element behind `ref` while `onNear` is given. A new `onNear` (one per chunk
 * drawn) is a new watch, which answers at once while the mark is still near, so a list goes
 * on drawing until its mark has left the view's margin. Without an IntersectionObserver
 * nothing is watched (such lists draw everything).
 */
export function useNearView(ref: RefObject<Element | null>, onNear: (() => void) | null): void {
  useEffect(() => {
    const element = ref.current;
    if (!element || !onNear || !canWatchNearView()) return;
    return whenNearView(element, onNear);
  }, [ref, onNear]);
}
