import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addDays, toDateKey } from "../../notebook/dates";
import type { Task } from "../../notebook/grammar";
import { dueDisplay, sourceLabel, TaskRow, TaskSection } from "./TaskRow";

function task(text: string, patch: Partial<Task> = {}): Task {
  return { text, status: "open", source: "note", path: "/nb/note.md", project: "", docType: "", updated: "", score: 50, ...patch };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("row labels", () => {
  it.each([
    ["2024-q3-plan", "q3 plan"],
    ["Weekly-Review-Notes-For-March", "weekly review note"],
    ["12345-x", "12345 x"],
  ])("source %s reads %s", (source, label) => expect(sourceLabel(source)).toBe(label));

  it("shows a due date as month/day", () => expect(dueDisplay("2025-03-07")).toBe("03/07"));
});

describe("TaskRow", () => {
  it("checks off once, 450 ms after the first of two quick presses", () => {
    const onMarkDone = vi.fn();
    const t = task("write report");
    render(<TaskRow task={t} onMarkDone={onMarkDone} onDismiss={vi.fn()} />);
    const done = screen.getByTitle("Mark done (writes to notebook)");
    fireEvent.click(done);
    fireEvent.click(done);
    expect(screen.getByTestId("task-row").className).toContain("is-completing");
    expect(done.textContent).toBe("✓");
    act(() => vi.advanceTimersByTime(449));
    expect(onMarkDone).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onMarkDone).toHaveBeenCalledTimes(1);
    expect(onMarkDone).toHaveBeenCalledWith(t);
  });

  it("hides at once, offers chat only when given, and says dismiss for a task without a file", () => {
    const onDismiss = vi.fn();
    const onStartChat = vi.fn();
    const t = task("loose idea", { path: "" });
    const { rerender } = render(<TaskRow task={t} onMarkDone={vi.fn()} onDismiss={onDismiss} onStartChat={onStartChat} />);
    expect(screen.getByTitle("Dismiss from view")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Hide from view"));
    expect(onDismiss).toHaveBeenCalledWith(t);
    fireEvent.click(screen.getByTitle("Talk about this task"));
    expect(onStartChat).toHaveBeenCalledWith(t);
    rerender(<TaskRow task={t} onMarkDone={vi.fn()} onDismiss={onDismiss} />);
    expect(screen.queryByTitle("Talk about this task")).toBeNull();
  });

  // A hidden task stays hidden across restarts, so the "×" must not promise less.
  it.each([
    ["a task in a note", task("in a note")],
    ["a task without a file", task("loose", { path: "" })],
  ])("the × of %s reads Hide from view and hides the task", (_name, t) => {
    const onDismiss = vi.fn();
    render(<TaskRow task={t} onMarkDone={vi.fn()} onDismiss={onDismiss} />);
    const hide = screen.getByRole("button", { name: "Hide from view" });
    expect([hide.textContent, hide.title]).toEqual(["×", "Hide from view"]);
    fireEvent.click(hide);
    expect(onDismiss).toHaveBeenCalledWith(t);
  });

  it("keeps the completing look with its task, not with the row's place", () => {
    const first = task("first of note");
    const second = task("second of note");
    const { rerender } = render(<TaskRow task={first} onMarkDone={vi.fn()} onDismiss={vi.fn()} />);
    fireEvent.click(screen.getByTitle("Mark done (writes to notebook)"));
    rerender(<TaskRow task={second} onMarkDone={vi.fn()} onDismiss={vi.fn()} />);
    expect(screen.getByTestId("task-row").className).not.toContain("is-completing");
  });

  it("highlights and scrolls the revealed task into the middle of the view", () => {
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    render(<TaskRow task={task("Call the vet - due Fri 3/7")} onMarkDone={vi.fn()} onDismiss={vi.fn()} revealKey="call the vet" />);
    expect(screen.getByTestId("task-row").className).toContain("is-revealed");
    expect(scroll).toHaveBeenCalledTimes(1);
    expect(scroll.mock.calls[0][0]).toMatchObject({ block: "center" });
  });
});

describe("TaskSection", () => {
  it("counts its tasks and dims only those past due", () => {
    const now = new Date();
    const list = [task("due yesterday", { taskDate: toDateKey(addDays(now, -1)) }), task("due today", { taskDate: toDateKey(now) })];
    render(<TaskSection label="Must Do" tasks={list} onMarkDone={vi.fn()} onDismiss={vi.fn()} />);
    expect(screen.getByRole("heading").textContent).toBe("Must Do2");
    const rows = screen.getAllByTestId("task-row");
    expect(rows[0].className).toContain("is-past");
    expect(rows[1].className).not.toContain("is-past");
  });
});
