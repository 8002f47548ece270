// Long work on the page's main thread, cut into slices that leave the page to its input and
// its frames in between.

/** How long one slice may run before the page gets its turn, in milliseconds. */
export const sliceBudgetMs = 8;

/**
 * The slice for work whose steps are each far below a slice and that holds up the whole
 * start (the kept snapshot taken in, the index brought up from its kept forms): fewer turns,
 * each still well within what keeps frames and input coming. A turn that waits for a frame
 * costs the frame's drawing, which where the page is painted on the processor is about as
 * long as a short slice: with short slices a warm start spent more time waiting for frames
 * than at its own work. At this budget frames still come at least every 40 ms or so, and a
 * click is answered within about a slice and a frame.
 */
export const longSliceBudgetMs = 40;

/**
 * How long the page may go without an animation frame while turns are taken before a turn
 * waits for one: about a frame at 60 Hz.
 */
export const frameDueMs = 16;

/** What a turn is made of; the page's own by default, another in tests. */
export interface TurnHost {
  now(): number;
  /** Calls back in a task of its own, queued behind what is queued now (a posted message). */
  message(callback: () => void): void;
  /** Calls back from a zero timeout. */
  timeout(callback: () => void): void;
  /** Calls back at the next animation frame, or never where the page has none (hidden). */
  frame(callback: () => void): void;
}

const pageHost: TurnHost = {
  now: () => (typeof performance !== "undefined" ? performance.now() : Date.now()),
  message(callback) {
    if (typeof MessageChannel === "undefined") {
      setTimeout(callback, 0);
      return;
    }
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      callback();
    };
    channel.port2.postMessage(null);
  },
  timeout(callback) {
    setTimeout(callback, 0);
  },
  frame(callback) {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => callback());
  },
};

let host: TurnHost = pageHost;
/** The last animation frame seen since turns began to be taken. */
let lastFrame = -Infinity;
let frameAsked = false;
let frameWaiters: (() => void)[] = [];

/** Replaces what turns are made of (tests); null goes back to the page's own. */
export function setTurnHost(replacement: TurnHost | null): void {
  host = replacement ?? pageHost;
  // Callers waiting on the old one's timers go on at once.
  for (const go of ownTurns.splice(0)) go();
  ownTurnsRunning = false;
  lastFrame = -Infinity;
  frameAsked = false;
  frameWaiters = [];
}

function watchFrames(): void {
  if (frameAsked) return;
  frameAsked = true;
  const asked = host;
  asked.frame(() => {
    if (host !== asked) return;
    frameAsked = false;
    lastFrame = host.now();
    const waiting = frameWaiters;
    frameWaiters = [];
    for (const go of waiting) go();
  });
}

/** A slice's clock: `due()` turns true once the slice has run its budget. */
export function sliceClock(budgetMs = sliceBudgetMs): { due(): boolean; restart(): void } {
  let start = host.now();
  return {
    due: () => host.now() - start >= budgetMs,
    restart: () => {
      start = host.now();
    },
  };
}

/**
 * Resolves after the page has had a turn of its event loop: its input and tasks queued
 * meanwhile, and a frame whenever one is due.
 *
 * A turn is a posted message, which nested timeouts' clamp (at least 4 ms each in the web
 * view) does not hold back. But the web view runs its frames, and much of its input, only
 * once its timers get their turn, so once no frame has come for about a frame's time the
 * turn also waits for the next frame (going on right after it is drawn) or a zero timeout,
 * whichever comes first; where the page has no frames (hidden) that timeout ends it.
 */
export function pageTurn(): Promise<void> {
  const turnHost = host;
  watchFrames();
  return new Promise((resolve) => {
    if (turnHost.now() - lastFrame < frameDueMs) {
      turnHost.message(resolve);
      return;
    }
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      resolve();
    };
    frameWaiters.push(() => {
      if (!done) turnHost.message(go);
    });
    turnHost.timeout(go);
  });
}

/** Callers waiting for a turn of their own, in the order they asked. */
let ownTurns: (() => void)[] = [];
let ownTurnsRunning = false;

/**
 * Resolves in a turn of the page's timers of its own. Callers that ask together (the
 * surfaces waiting for one refresh, each then making a pass over every note) go on one at a
 * time, the next one's turn asked for only once the one before has gone on and done what it
 * does at once: a turn decided when all of them asked would be a posted message for each,
 * and their passes would run back to back with no frame or input between them.
 */
export function ownTurn(): Promise<void> {
  return new Promise((resolve) => {
    ownTurns.push(resolve);
    if (ownTurnsRunning) return;
    ownTurnsRunning = true;
    const turnHost = host;
    const next = () => {
      const go = turnHost === host ? ownTurns.shift() : undefined;
      if (!go) {
        ownTurnsRunning = false;
        return;
      }
      go();
      // Queued now, so behind the work the caller does on going on (in this very task).
      turnHost.timeout(next);
    };
    turnHost.timeout(next);
  });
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
