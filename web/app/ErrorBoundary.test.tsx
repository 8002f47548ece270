import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ErrorBoundary, errorPanelTitle } from "./ErrorBoundary";
import { CompanionAvatar } from "../companion/look";
import type { CustomCompanion } from "../settings/customCompanions";

afterEach(cleanup);

function Broken(): never {
  throw new Error("boom");
}

describe("ErrorBoundary", () => {
  it("shows the error panel in place of a screen that throws, keeps its neighbours, and reloads on demand", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const onReload = vi.fn();
    render(
      <>
        <ErrorBoundary name="Broken" onReload={onReload}>
          <Broken />
        </ErrorBoundary>
        <p>sidebar</p>
      </>,
    );
    expect(screen.getByRole("alert").textContent).toContain(errorPanelTitle);
    expect(screen.getByText("sidebar")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    expect(onReload).toHaveBeenCalledTimes(1);
  });
});

describe("CompanionAvatar of a stored record without initials", () => {
  it("draws the name's initials", () => {
    const record = { id: "c1", name: "Night Owl", theme: undefined } as unknown as CustomCompanion;
    render(<CompanionAvatar type="c1" state="idle" custom={record} />);
    expect(screen.getByText("NO")).toBeTruthy();
  });
});
