// Long work on the page's main thread, cut into slices that leave the page to its input and
// its frames in between.

/** How long one slice may run before the page gets its turn, in milliseconds. */
export const sliceBudgetMs = 8;

const clock = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());

/** A slice's clock: `due()` turns true once the slice has run its budget. */
export function sliceClock(budgetMs = sliceBudgetMs): { due(): boolean; restart(): void } {
  let start = clock();
  return {
    due: () => clock() - start >= budgetMs,
    restart: () => {
      start = clock();
    },
  };
}

/** Resolves after the page has had a turn of its event loop (input, timers, a frame). */
export function pageTurn(): Promise<void> {
  // A timeout, not a posted message: the web view runs its frames and input before timers
  // but after messages, so a chain of messages would hold every frame back.
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** Runs the steps to the end, giving the page a turn whenever a slice has run its budget. */
export async function runInSlices(steps: Iterator<unknown>, budgetMs = sliceBudgetMs): Promise<void> {
  const slice = sliceClock(budgetMs);
  for (;;) {
    if (steps.next().done) return;
    if (slice.due()) {
      await pageTurn();
      slice.restart();
    }
  }
}
