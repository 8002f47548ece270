import { setStreamClockForTests } from "../stream";

/** A clock for the stall watch that moves only when the test moves it. */
export function manualClock() {
  let now = 0;
  const timers: { run: () => void; ms: number; due: number; cleared: boolean }[] = [];
  setStreamClockForTests({
    now: () => now,
    setTimeout: (run, ms) => {
      const timer = { run, ms, due: now + ms, cleared: false };
      timers.push(timer);
      return timer;
    },
    clearTimeout: (timer) => {
      (timer as { cleared: boolean }).cleared = true;
    },
  });
  return {
    timers,
    live: () => timers.filter((t) => !t.cleared),
    /** Moves the clock on, running the timers that fall due. */
    advance(ms: number) {
      now += ms;
      for (const timer of [...timers]) {
        if (!timer.cleared && timer.due <= now) {
          timer.cleared = true;
          timer.run();
        }
      }
    },
  };
}
