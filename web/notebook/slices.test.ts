import { afterEach, describe, expect, it } from "vitest";
import { frameDueMs, pageTurn, runInSlices, setTurnHost, sliceBudgetMs, type TurnHost } from "./slices";

type Turn = "message" | "timeout" | "frame";

/**
 * A page of our own: a clock that only moves when a step says so, and the message, timeout
 * and frame callbacks run from a queue when the test lets the page go on. Frames come every
 * `frameEvery` ms of the clock, drawn at the first turn the page gets after one is due (a
 * message turn gives none, as in the web view); with `frames: false` the page has none.
 */
function fakePage({ frames = true, frameEvery = 16 } = {}) {
  let now = 0;
  const asked: Turn[] = [];
  const queue: { kind: Turn; run: () => void }[] = [];
  const frameCallbacks: (() => void)[] = [];
  const drawn: number[] = [];
  let nextFrame = frameEvery;
  const host: TurnHost = {
    now: () => now,
    message: (run) => {
      asked.push("message");
      queue.push({ kind: "message", run });
    },
    timeout: (run) => {
      asked.push("timeout");
      queue.push({ kind: "timeout", run });
    },
    frame: (run) => {
      asked.push("frame");
      if (frames) frameCallbacks.push(run);
    },
  };
  /** Lets the page run what is queued: a frame first when one is due and the turn lets it in. */
  const drain = async () => {
    while (queue.length > 0) {
      const task = queue.shift()!;
      if (task.kind !== "message" && frames && now >= nextFrame && frameCallbacks.length > 0) {
        drawn.push(now);
        nextFrame = now + frameEvery;
        for (const f of frameCallbacks.splice(0)) f();
      }
      task.run();
      await Promise.resolve();
      await Promise.resolve();
    }
  };
  return {
    host,
    asked,
    drawn,
    advance: (ms: number) => {
      now += ms;
    },
    get now() {
      return now;
    },
    drain,
  };
}

/** Runs `runInSlices` over steps of `stepMs` each while the fake page lets every turn through. */
async function slicedRun(page: ReturnType<typeof fakePage>, steps: number, stepMs: number) {
  const ran: number[] = [];
  const done = runInSlices(
    (function* () {
      for (let i = 0; i < steps; i++) {
        page.advance(stepMs);
        ran.push(i);
        yield;
      }
    })(),
  );
  let finished = false;
  void done.then(() => (finished = true));
  for (let guard = 0; !finished && guard < 10000; guard++) {
    await page.drain();
    await Promise.resolve();
  }
  expect(finished).toBe(true);
  return ran;
}

afterEach(() => setTurnHost(null));

describe("the page's turns between slices", () => {
  it("are posted messages while frames come, with a frame let in about every frame's time, and every step runs in order", async () => {
    const page = fakePage();
    setTurnHost(page.host);
    // 400 ms of work in 2 ms steps: 50 slices of the budget.
    const ran = await slicedRun(page, 200, 2);
    expect(ran).toEqual([...Array(200).keys()]);
    const messages = page.asked.filter((k) => k === "message").length;
    const timeouts = page.asked.filter((k) => k === "timeout").length;
    const turns = Math.floor((200 * 2) / sliceBudgetMs);
    // Most turns are messages (no clamp); a timeout only once a frame is due.
    expect(timeouts).toBeLessThanOrEqual(Math.ceil((200 * 2) / frameDueMs) + 1);
    expect(messages).toBeGreaterThanOrEqual(turns / 2);
    // The frames still come: none is held back much more than a frame's time and a slice.
    const gaps = page.drawn.map((t, i) => t - (i === 0 ? 0 : page.drawn[i - 1]));
    expect(page.drawn.length).toBeGreaterThan(400 / (frameDueMs + sliceBudgetMs + 16) - 1);
    expect(Math.max(...gaps)).toBeLessThanOrEqual(frameDueMs + sliceBudgetMs + 16);
  });

  it("end on a timeout where the page draws no frames (hidden), so no caller waits for one", async () => {
    const page = fakePage({ frames: false });
    setTurnHost(page.host);
    const ran = await slicedRun(page, 60, 2);
    expect(ran).toHaveLength(60);
    // With no frame seen, every turn lets the page's timers and frames in.
    expect(page.asked.filter((k) => k === "timeout").length).toBe(Math.floor((60 * 2) / sliceBudgetMs));
    expect(page.asked.filter((k) => k === "frame")).toHaveLength(1);
  });

  it("go on once after a frame, however the frame and the timeout fall", async () => {
    const page = fakePage({ frameEvery: 0 });
    setTurnHost(page.host);
    let resolved = 0;
    const turns = [pageTurn(), pageTurn(), pageTurn()].map((t) => t.then(() => resolved++));
    await page.drain();
    await Promise.all(turns);
    expect(resolved).toBe(3);
    // A frame was drawn, so the next turn is a message alone.
    const before = page.asked.length;
    const next = pageTurn();
    await page.drain();
    await next;
    expect(page.asked.slice(before).filter((k) => k !== "frame")).toEqual(["message"]);
  });
});
