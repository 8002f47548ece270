import { afterEach, describe, expect, it, vi } from "vitest";

// The order of the start: the root's code is asked for at once, the root is drawn only
// once the settings have settled.
const events: string[] = [];
let settle: (() => void) | undefined;

vi.mock("../settings/settings", () => ({
  loadSettings: () =>
    new Promise<void>((resolve) => {
      events.push("settings requested");
      settle = () => {
        events.push("settings settled");
        resolve();
      };
    }),
}));
vi.mock("./renderRoot", () => {
  events.push("root code loaded");
  return {
    renderRoot: (container: HTMLElement) => {
      events.push("root drawn");
      container.textContent = "drawn";
      return { unmount: () => undefined, render: () => undefined };
    },
  };
});

afterEach(() => {
  events.length = 0;
});

describe("startApp", () => {
  it("loads the root's code while the settings load and draws the root after they settled", async () => {
    const { startApp } = await import("./bootstrap");
    const container = document.createElement("div");
    const started = startApp(container);
    await vi.waitFor(() => expect(events).toContain("root code loaded"), { timeout: 10_000 });
    expect(events).not.toContain("settings settled");
    expect(container.textContent).toBe("");
    settle?.();
    await started;
    expect(events.slice(-2)).toEqual(["settings settled", "root drawn"]);
    expect(container.textContent).toBe("drawn");
  });
});
