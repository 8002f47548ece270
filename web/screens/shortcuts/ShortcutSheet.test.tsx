import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ShortcutSheet } from "./ShortcutSheet";
import { shortcutSheetRows } from "../../ui/shortcuts";

afterEach(cleanup);

describe("ShortcutSheet", () => {
  it("lists every row in order with its keys, the Esc row last", () => {
    render(<ShortcutSheet onClose={() => {}} />);
    const rows = [...document.querySelectorAll(".shortcut-sheet-row")].map((row) => [
      row.querySelector(".shortcut-sheet-label")!.textContent,
      row.querySelector("kbd")!.textContent,
    ]);
    expect(rows).toEqual(shortcutSheetRows.map((r) => [r.label, r.keys]));
    expect(rows).toHaveLength(8);
    expect(rows[0]).toEqual(["Search your notebook", "Ctrl+K / Ctrl+F"]);
    expect(rows[7]).toEqual(["Close the open panel, or leave the notebook", "Esc"]);
    expect(screen.getByRole("heading").textContent).toBe("Keyboard shortcuts");
    expect(screen.getByText("Esc or click anywhere to close.")).toBeTruthy();
  });

  it("closes on Escape only, and stops listening once gone", () => {
    const onClose = vi.fn();
    const { unmount } = render(<ShortcutSheet onClose={onClose} />);
    fireEvent.keyDown(window, { key: "/", ctrlKey: true });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes on a click beside the card, not inside it", () => {
    const onClose = vi.fn();
    render(<ShortcutSheet onClose={onClose} />);
    fireEvent.click(screen.getByText("Keyboard shortcuts"));
    fireEvent.click(screen.getByText("New chat"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('[data-slot="shortcut-sheet"]')!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
