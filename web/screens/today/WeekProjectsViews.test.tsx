import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings } from "../../settings/settings";
import type { TodayPanelProps } from "../screenProps";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { TodayPanel } from "./TodayPanel";
import { weekEyebrow, weeklyPreview } from "./WeekProjectsViews";

const root = "/nb";

function note(type: string, project: string, lines: string[]): string {
  return ["---", `type: ${type}`, ...(project ? [`project: ${project}`] : []), "updated: 2025-03-05", "---", ...lines, ""].join("\n");
}

function panel(activeNav: TodayPanelProps["activeNav"], onSignalChat = vi.fn(), folders = { orbelHome: root, externalNotebookPath: "" }) {
  return render(
    <TodayPanel
      settings={{ ...defaultSettings, onboardingComplete: true, ...folders }}
      notebookVersion={0}
      activeNav={activeNav}
      focusSignal={null}
      revealTask={null}
      onStartChat={vi.fn()}
      onSignalChat={onSignalChat}
      onClose={vi.fn()}
      onRevealConsumed={vi.fn()}
    />,
  );
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"], now: new Date(2025, 2, 5, 12, 0) });
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setNotebookFs(null);
  vi.useRealTimers();
});

describe("week helpers", () => {
  it.each([
    [new Date(2025, 11, 31, 9), "December 29 – 4"],
    [new Date(2026, 0, 4, 9), "December 29 – 4"],
    [new Date(2025, 2, 5, 9), "March 3 – 9"],
  ])("the week of %s reads %s", (day, label) => expect(weekEyebrow(day)).toBe(label));

  it.each([
    ["---\ntype: weekly\n---\nBody\n", "Body"],
    ["No frontmatter here", "No frontmatter here"],
    ["---\nnever closed\nBody", "---\nnever closed\nBody"],
    ["x".repeat(500), "x".repeat(400)],
  ])("preview of %j", (content, preview) => expect(weeklyPreview(content)).toBe(preview));
});

describe("WeekView", () => {
  it("shows only the missing-notebook notice when just the second notebook holds a weekly note", async () => {
    setNotebookFs(new MemoryFs({ "/ext/week.md": note("weekly", "", ["# This week", "Ship it."]) }));
    panel("week", vi.fn(), { orbelHome: "", externalNotebookPath: "/ext" });
    expect(await screen.findByText("Orbel's notebook folder isn't set up yet.")).toBeTruthy();
    expect(screen.queryByTestId("weekly-card")).toBeNull();
  });

  it("shows the weekly card and this week's tasks, and keeps hidden tasks listed", async () => {
    setNotebookFs(
      new MemoryFs({
        [`${root}/Journal/week-10.md`]: note("weekly", "", ["# Week 10", "- [ ] Plan the garden", "- [~] Fix the bike"]),
        [`${root}/Projects/side.md`]: note("plan", "Side", ["- [ ] Not for this week"]),
      }),
    );
    panel("week");
    const card = await screen.findByTestId("weekly-card");
    expect(card.textContent).toContain("week-10");
    expect(card.textContent).toContain("Updated 2025-03-05");
    const tasks = await screen.findByRole("region", { name: "Tasks" });
    expect(within(tasks).getByText("Plan the garden")).toBeTruthy();
    expect(screen.queryByText("Not for this week")).toBeNull();
    expect(within(screen.getByRole("region", { name: "In Progress" })).getByText("Fix the bike")).toBeTruthy();
    expect(screen.queryByTitle("Talk about this task")).toBeNull();
    fireEvent.click(within(tasks).getByTitle("Hide from view"));
    expect(within(tasks).getByText("Plan the garden")).toBeTruthy();
    expect(localStorage.getItem("orbel-dismissed-tasks")).toContain("week-10::Plan the garden");
  });

  it("invites a weekly review beside the card when no weekly task is open", async () => {
    setNotebookFs(new MemoryFs({ [`${root}/Journal/week-10.md`]: note("weekly", "", ["- [x] All done ✅ 2025-03-04"]) }));
    const onSignalChat = vi.fn();
    panel("week", onSignalChat);
    await screen.findByTestId("weekly-card");
    fireEvent.click(await screen.findByRole("button", { name: "Set up this week" }));
    expect(screen.getByText("This week hasn't been set up yet.")).toBeTruthy();
    expect(onSignalChat).toHaveBeenCalledWith(
      "Let's set up your week.",
      "Help me set up this week — what should I be focused on?",
      "weekly",
    );
  });
});

describe("ProjectsView", () => {
  it("groups open tasks by project in character order, loose ones last, in-progress left out", async () => {
    setNotebookFs(
      new MemoryFs({
        [`${root}/Projects/alpha.md`]: note("plan", "alpha", ["- [ ] Alpha task"]),
        [`${root}/Projects/beta.md`]: note("plan", "Beta", ["- [ ] Beta task"]),
        [`${root}/Projects/gamma.md`]: note("plan", "gamma", ["- [~] Only in progress"]),
        [`${root}/Journal/loose.md`]: note("journal", "", ["- [ ] Loose task"]),
      }),
    );
    panel("projects");
    await screen.findByText("Loose task");
    expect(screen.getAllByRole("region").map((r) => r.getAttribute("aria-label"))).toEqual(["Beta", "alpha", "No Project"]);
  });

  it("shows its empty state when only tasks in progress are left", async () => {
    setNotebookFs(new MemoryFs({ [`${root}/Projects/gamma.md`]: note("plan", "gamma", ["- [~] Only in progress"]) }));
    const onSignalChat = vi.fn();
    panel("projects", onSignalChat);
    fireEvent.click(await screen.findByRole("button", { name: "Talk it through" }));
    expect(screen.getByText("No open tasks yet — so there's nothing to group into projects.")).toBeTruthy();
    expect(onSignalChat).toHaveBeenCalledWith(
      "What are you working on at the moment?",
      "Help me get my current projects and their next steps written down.",
    );
  });
});
