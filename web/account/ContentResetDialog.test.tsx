import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import { ContentResetDialog } from "./ContentResetDialog";

const root = "/home/user/Orbelin";

function open(files: Record<string, string> = {}, dirs: string[] = []) {
  const fs = new MemoryFs(files);
  fs.addDir(root);
  for (const dir of dirs) fs.addDir(`${root}/${dir}`);
  setNotebookFs(fs);
  const onClose = vi.fn();
  const onDone = vi.fn();
  render(<ContentResetDialog orbelHome={root} onClose={onClose} onDone={onDone} />);
  const field = screen.getByPlaceholderText("reset") as HTMLInputElement;
  const clear = () => screen.getByRole("button", { name: /^(Clear content|Clearing…)$/ }) as HTMLButtonElement;
  return { fs, onClose, onDone, field, clear };
}

afterEach(() => {
  cleanup();
  setNotebookFs(null);
});

describe("ContentResetDialog", () => {
  it("lists what is cleared and kept, and focuses the field", () => {
    const { field } = open();
    expect(document.activeElement).toBe(field);
    expect(screen.getByText("Cleared — this can't be undone")).toBeTruthy();
    const lines = [...document.querySelectorAll(".cr-list li")].map((li) => li.textContent);
    expect(lines).toEqual([
      "✕ Journal — Journal entries and daily notes",
      "✕ Projects — Project notes and trackers",
      "✕ Sources — Imported snapshots (calendar, reminders, GitHub, etc.)",
      "✓ Skills — Skills (weekly review, planning, …)",
      "✓ Rituals — Rituals (morning, evening, weekly)",
      "✓ Memory — Everything your companion has remembered",
      "✓ Profile — Your profile, goals, and north-star",
    ]);
  });

  it.each([
    ["reset", true],
    ["  RESET ", true],
    ["Reset", true],
    ["resets", false],
    ["re set", false],
    ["", false],
  ])("typed %j enables Clear content: %s", (typed, enabled) => {
    const { field, clear } = open();
    fireEvent.change(field, { target: { value: typed } });
    expect(clear().disabled).toBe(!enabled);
  });

  it("Enter runs the reset; the done view shows the cleared folders, the backup with ~ and the count", async () => {
    const { fs, onDone, onClose, field } = open({
      [`${root}/Journal/inbox.md`]: "- [ ] a\n",
      [`${root}/Projects/p.md`]: "# P\n",
      [`${root}/Profile/about.md`]: "# Me\n",
    });
    fireEvent.change(field, { target: { value: "reset" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await screen.findByText("Fresh start ready");
    expect(screen.getByText(/^Cleared /).textContent).toBe("Cleared Journal, Projects — your companion setup is untouched.");
    expect(document.querySelector(".cr-path")?.textContent).toMatch(/^~\/Orbelin-backups\/backup-\d{4}-\d\d-\d\d-\d{6}$/);
    expect(screen.getByText(/copied here first/).textContent).toBe("2 files copied here first — move or delete this folder whenever you like.");
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(fs.text(`${root}/Journal/inbox.md`)).toBeUndefined();
    expect(fs.text(`${root}/Profile/about.md`)).toBe("# Me\n");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it.each([
    [{ [`${root}/Journal/a.md`]: "a" }, [], "Cleared Journal — your companion setup is untouched.", "1 file copied"],
    [{}, ["Journal", "Sources"], "Cleared Journal, Sources — your companion setup is untouched.", "0 files copied"],
    [{}, [], "Cleared nothing — your companion setup is untouched.", "0 files copied"],
  ])("counts and names what was cleared (%#)", async (files, dirs, cleared, count) => {
    const { field, clear } = open(files, dirs);
    fireEvent.change(field, { target: { value: "reset" } });
    fireEvent.click(clear());
    await screen.findByText("Fresh start ready");
    expect(screen.getByText(/^Cleared /).textContent).toBe(cleared);
    expect(screen.getByText(/copied here first/).textContent?.startsWith(`${count} here first`)).toBe(true);
  });

  it.each([
    ["no cleared folder is a link", [], null],
    ["Sources is a link", ["Sources"], "Skipped Sources: it is a link, and links are never followed."],
    ["Journal and Sources are links", ["Journal", "Sources"], "Skipped Journal, Sources: they are links, and links are never followed."],
  ])("the done view says which folders were skipped when %s", async (_name, linked, line) => {
    const { fs, field, clear } = open({ "/home/user/elsewhere/a.md": "a" }, ["Projects"]);
    for (const name of linked) fs.symlink(`${root}/${name}`, "/home/user/elsewhere");
    fireEvent.change(field, { target: { value: "reset" } });
    fireEvent.click(clear());
    await screen.findByText("Fresh start ready");
    expect(screen.queryByText(/^Skipped /)?.textContent ?? null).toBe(line);
    expect(fs.text("/home/user/elsewhere/a.md")).toBe("a");
  });

  it("cannot be closed while working; the backdrop and Cancel close it otherwise", async () => {
    const { fs, onClose, field, clear } = open({ [`${root}/Journal/a.md`]: "a" });
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    fs.delay = async (op) => {
      if (op === "read") await gate;
    };
    fireEvent.change(field, { target: { value: "reset" } });
    fireEvent.click(clear());
    expect(clear().textContent).toBe("Clearing…");
    expect(clear().disabled).toBe(true);
    expect(field.disabled).toBe(true);
    // Escape leaves this dialog open, and goes on to the Settings dialog underneath.
    const underneath = vi.fn();
    window.addEventListener("keydown", underneath);
    fireEvent.keyDown(document.body, { key: "Escape" });
    window.removeEventListener("keydown", underneath);
    expect(underneath).toHaveBeenCalledTimes(1);
    fireEvent.click(document.querySelector('[data-block="content-reset"]') as HTMLElement);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => release());
    await screen.findByText("Fresh start ready");
    cleanup();

    const second = open();
    fireEvent.click(screen.getByRole("dialog"));
    expect(second.onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('[data-block="content-reset"]') as HTMLElement);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(second.onClose).toHaveBeenCalledTimes(2);
  });

  it("a failure shows its message, or 'Reset failed.' when it has none, and can be run again", async () => {
    const { fs, onDone, field, clear } = open({ [`${root}/Journal/a.md`]: "a" });
    const copy = fs.copyFile.bind(fs);
    fs.copyFile = vi.fn(() => Promise.reject("io"));
    fireEvent.change(field, { target: { value: "reset" } });
    fireEvent.click(clear());
    await screen.findByText("Reset failed.");

    fs.copyFile = vi.fn(() => Promise.reject(new Error("disk full")));
    fireEvent.click(clear());
    await screen.findByText("disk full");
    expect(screen.queryByText("Reset failed.")).toBeNull();
    expect(onDone).not.toHaveBeenCalled();

    fs.copyFile = copy;
    fireEvent.click(clear());
    await screen.findByText("Fresh start ready");
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("shows the reset's own refusal texts", async () => {
    setNotebookFs(new MemoryFs());
    render(<ContentResetDialog orbelHome="/home/user/Gone" onClose={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("reset"), { target: { value: "reset" } });
    fireEvent.click(screen.getByRole("button", { name: "Clear content" }));
    await screen.findByText("The notebook home folder does not exist.");
  });
});
