import { act, cleanup, render, screen } from "@testing-library/react";
import { Component, type ReactNode } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { afterFirstFrame, onDemand } from "./onDemand";

afterEach(cleanup);

function Greeting({ name }: { name: string }) {
  return <p>hello {name}</p>;
}

class Boundary extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(error: unknown) {
    return { error: String(error) };
  }
  render() {
    return this.state.error ? <p>failed: {this.state.error}</p> : this.props.children;
  }
}

/** A load that the test settles by hand. */
function manualLoad() {
  const calls: { resolve: (v: typeof Greeting) => void; reject: (e: unknown) => void }[] = [];
  const load = vi.fn(
    () => new Promise<typeof Greeting>((resolve, reject) => calls.push({ resolve, reject })),
  );
  return { load, calls };
}

describe("onDemand", () => {
  // Past the page's first frame, as every load after the start is.
  beforeAll(() => afterFirstFrame());

  it("draws the fallback until the code is in, then the component; later mounts draw it at once", async () => {
    const { load, calls } = manualLoad();
    const View = onDemand(load, ({ name }: { name: string }) => <p>waiting for {name}</p>);
    const first = render(<View name="Ada" />);
    expect(screen.getByText("waiting for Ada")).toBeTruthy();
    // A second copy drawn while the code is on its way shares the one load.
    render(<View name="Bob" />);
    await vi.waitFor(() => expect(load).toHaveBeenCalledTimes(1), { timeout: 10_000 });
    await act(async () => calls[0].resolve(Greeting));
    expect(screen.getByText("hello Ada")).toBeTruthy();
    expect(screen.getByText("hello Bob")).toBeTruthy();
    first.unmount();
    render(<View name="Cy" />);
    expect(screen.getByText("hello Cy")).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("draws nothing without a fallback, and preload fetches the code ahead", async () => {
    const { load, calls } = manualLoad();
    const View = onDemand(load);
    const { container } = render(<View name="Ada" />);
    expect(container.innerHTML).toBe("");
    cleanup();
    const ahead = View.preload();
    await vi.waitFor(() => expect(calls).toHaveLength(1), { timeout: 10_000 });
    calls[0].resolve(Greeting);
    await ahead;
    render(<View name="Bob" />);
    expect(screen.getByText("hello Bob")).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("hands a failed load to the error boundary and tries again at the next mount", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { load, calls } = manualLoad();
    const View = onDemand(load);
    render(
      <Boundary>
        <View name="Ada" />
      </Boundary>,
    );
    await vi.waitFor(() => expect(calls).toHaveLength(1), { timeout: 10_000 });
    await act(async () => calls[0].reject(new Error("chunk missing")));
    expect(screen.getByText("failed: Error: chunk missing")).toBeTruthy();
    cleanup();
    render(<View name="Bob" />);
    await vi.waitFor(() => expect(load).toHaveBeenCalledTimes(2), { timeout: 10_000 });
    await act(async () => calls[1].resolve(Greeting));
    expect(screen.getByText("hello Bob")).toBeTruthy();
  });
});

describe("onDemand with a fallback that stands in", () => {
  beforeAll(() => afterFirstFrame());

  it("keeps the fallback on a failed load, reports it once per attempt and tries again at the next mount", async () => {
    const { load, calls } = manualLoad();
    const reports: unknown[] = [];
    const View = onDemand(load, ({ name }: { name: string }) => <p>plain {name}</p>, { keepFallbackOnFailure: (e) => reports.push(e) });
    render(
      <Boundary>
        <View name="Ada" />
        <View name="Bob" />
      </Boundary>,
    );
    await vi.waitFor(() => expect(calls).toHaveLength(1), { timeout: 10_000 });
    await act(async () => calls[0].reject(new Error("chunk missing")));
    expect(screen.getByText("plain Ada")).toBeTruthy();
    expect(screen.getByText("plain Bob")).toBeTruthy();
    expect(reports.map(String)).toEqual(["Error: chunk missing"]);
    cleanup();
    render(<View name="Cy" />);
    await vi.waitFor(() => expect(load).toHaveBeenCalledTimes(2), { timeout: 10_000 });
    await act(async () => calls[1].resolve(Greeting));
    expect(screen.getByText("hello Cy")).toBeTruthy();
  });
});

describe("afterFirstFrame", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
    vi.resetModules();
  });

  /** A fresh copy of the module, with the page's frames in the test's hands. */
  async function freshPage() {
    vi.resetModules();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    return { ...(await import("./onDemand")), frames };
  }

  it("fetches no code before the first frame is drawn, and at once after it", async () => {
    vi.useFakeTimers();
    const page = await freshPage();
    const { load, calls } = manualLoad();
    const View = page.onDemand(load, ({ name }: { name: string }) => <p>waiting for {name}</p>);
    render(<View name="Ada" />);
    await vi.advanceTimersByTimeAsync(0);
    expect(load).not.toHaveBeenCalled();
    page.frames.forEach((frame) => frame(0));
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalledTimes(1);
    await act(async () => calls[0].resolve(Greeting));
    expect(screen.getByText("hello Ada")).toBeTruthy();
  });

  it("does not wait for ever where no frame is drawn (a window started hidden)", async () => {
    vi.useFakeTimers();
    const page = await freshPage();
    const { load } = manualLoad();
    const View = page.onDemand(load);
    render(<View name="Ada" />);
    await vi.advanceTimersByTimeAsync(399);
    expect(load).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(load).toHaveBeenCalledTimes(1);
  });
});
