// The slots as the root draws them, while their code is still on its way and when it never
// comes: each screen's module is held back (or fails) here until the test lets it go.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

const gates = vi.hoisted(() => {
  const gate = () => {
    let open: () => void = () => {};
    const opened = new Promise<void>((resolve) => (open = resolve));
    return { opened, open };
  };
  return { search: gate(), setup: gate(), sheet: gate() };
});

vi.mock("../screens/search/SearchDialog", async (importOriginal) => {
  await gates.search.opened;
  return importOriginal();
});
vi.mock("../screens/daily-setup/DailySetup", async (importOriginal) => {
  await gates.setup.opened;
  return importOriginal();
});
vi.mock("../screens/shortcuts/ShortcutSheet", async () => {
  await gates.sheet.opened;
  throw new Error("Importing a module script failed.");
});

import { defaultSettings } from "../settings/settings";
import { afterFirstFrame } from "../chat/onDemand";
import { errorPanelTitle } from "./ErrorBoundary";
import { DailySetup, SearchDialog, ShortcutSheet } from "./slots";

beforeAll(() => afterFirstFrame());
afterEach(cleanup);

const settings = { ...defaultSettings, onboardingComplete: true, orbelHome: "" };

describe("slots whose code has not arrived", () => {
  it("the search box takes keys at once and hands them, with the focus, to the dialog when it arrives", async () => {
    const composer = document.createElement("textarea");
    document.body.append(composer);
    composer.focus();
    const onClose = vi.fn();
    render(<SearchDialog settings={settings} notebookVersion={0} onClose={onClose} onOpenResult={vi.fn()} />);
    const early = screen.getByRole("combobox", { name: "Search your notebook" }) as HTMLInputElement;
    expect(document.activeElement).toBe(early);
    fireEvent.change(early, { target: { value: "fe" } });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);

    await act(async () => gates.search.open());
    await vi.waitFor(() => expect(screen.queryByRole("listbox", { name: "Search results" })).toBeTruthy(), { timeout: 10_000 });
    const input = screen.getByRole("combobox", { name: "Search your notebook" }) as HTMLInputElement;
    expect(input).not.toBe(early);
    expect(input.value).toBe("fe");
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([2, 2]);
    fireEvent.change(input, { target: { value: "fern" } });
    expect(input.value).toBe("fern");

    // Closing gives the focus back to where it was before the first key.
    cleanup();
    expect(document.activeElement).toBe(composer);
    composer.remove();
  });

  it("Escape closes the daily setup before its code has arrived", async () => {
    const onClose = vi.fn();
    render(
      <DailySetup settings={settings} companion="journal" onClose={onClose} onStartChat={vi.fn()} onReply={vi.fn()} onNotebookWrite={vi.fn()} />,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    cleanup();
    gates.setup.open();
  });

  it("a failed load shows the error panel with Reload in the screen's own place; Escape closes the dialog", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const onClose = vi.fn();
    render(
      <>
        <ShortcutSheet onClose={onClose} />
        <p>sidebar</p>
      </>,
    );
    await act(async () => gates.sheet.open());
    await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toContain(errorPanelTitle), { timeout: 10_000 });
    expect(screen.getByRole("button", { name: "Reload" })).toBeTruthy();
    expect(screen.getByText("sidebar")).toBeTruthy();
    // A dialog's panel stands in for the dialog: Escape still closes it.
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
