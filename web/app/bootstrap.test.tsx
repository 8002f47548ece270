import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, screen, waitFor } from "@testing-library/react";
import { startApp } from "./bootstrap";

afterEach(cleanup);

describe("startApp outside the desktop shell", () => {
  it("marks the platform, loads the settings from local storage and renders the main screen", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem(
      "orbel:settings",
      JSON.stringify({ onboardingComplete: true, orbelHome: "/nb", theme: "eink", _savedAt: 1 }),
    );
    localStorage.setItem("orbel-daily-setup-last", "2000-01-01");
    const container = document.createElement("div");
    document.body.append(container);
    let root: Awaited<ReturnType<typeof startApp>> | undefined;
    await act(async () => {
      root = await startApp(container);
    });
    expect(document.documentElement.getAttribute("data-platform")).toBe("macos");
    expect(document.documentElement.getAttribute("data-theme")).toBe("eink");
    expect(screen.getByText("Orbelin")).toBeTruthy();
    expect(screen.getByText("Set up my day")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Search your notebook" })).toBeTruthy();
    // The daily setup's code is fetched when it first opens.
    await waitFor(() => expect(document.querySelector('[data-slot="daily-setup"]')).toBeTruthy());
    expect(localStorage.getItem("orbel-daily-setup-last")).not.toBe("2000-01-01");
    // Take the tree down inside the test, so no timer of its screens outlives the page.
    act(() => root?.unmount());
  });
});
