import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const opener = vi.hoisted(() => ({ openPath: vi.fn() }));
vi.mock("../../host/opener", () => ({ openPath: opener.openPath }));

import { defaultSettings, type AppSettings } from "../../settings/settings";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { formatTuningNote } from "../../notebook/support";
import { TodayPanel } from "../today/TodayPanel";
import { MindView, type MindFocus } from "./MindView";
import { resetCapabilitiesForTests } from "../../services/capabilities";

const root = "/Users/ana/Documents/Orbel";
let fs: MemoryFs;

const settingsWith = (orbelHome = root): AppSettings => ({ ...defaultSettings, onboardingComplete: true, orbelHome });

const note = (updated: string, body: string) => `---\ntype: reference\nupdated: ${updated}\n---\n\n# Title\n\n${body}\n`;

function renderView(focusSignal: MindFocus | null = null, settings = settingsWith(), version = 0) {
  const onClose = vi.fn();
  const view = render(<MindView settings={settings} notebookVersion={version} focusSignal={focusSignal} onClose={onClose} />);
  return { ...view, onClose };
}

const section = (label: string) => screen.getByRole("region", { name: label });
const cardNames = (label: string) =>
  Array.from(section(label).querySelectorAll(".mind-card-name")).map((el) => el.textContent);

async function loaded() {
  await waitFor(() => expect(screen.queryByText("Reading what Orbel knows…")).toBeNull());
}

beforeEach(() => {
  opener.openPath.mockReset().mockResolvedValue(undefined);
  fs = new MemoryFs({
    [`${root}/Profile/about.md`]: note("2025-01-01", "Lives by the sea"),
    [`${root}/Memory/older.md`]: note("2024-06-01", "Old memory"),
    [`${root}/Memory/people/ana.md`]: note("2025-02-01", "Sister\nCalls on Sundays"),
    [`${root}/Memory/tuning-calm.md`]: formatTuningNote(
      { style: "calm", body: "One at a time.", author: "self", editable_by: "self", created: "2025-01-02" },
      "2025-01-02",
    ),
    [`${root}/Memory/tuning-mine.md`]: "---\nkind: tuning\nstyle: mine\n---\nMy own words.",
    [`${root}/Hats/coach.md`]: note("2025-01-01", "hat"),
    [`${root}/Journal/day.md`]: note("2025-01-01", "journal"),
    [`${root}/Journal/orbel-projects.md`]: [
      "## Active — High Priority",
      "- garden",
      "## Active — Background",
      "- taxes",
      "## Deprioritize",
      "- side-gig",
      "## Focus",
      "Ship the garden",
    ].join("\n"),
  });
  setNotebookFs(fs);
});

afterEach(() => {
  cleanup();
  setNotebookFs(null);
  vi.unstubAllGlobals();
  resetCapabilitiesForTests();
});

describe("MindView", () => {
  it("shows focus, priorities, memories, tunings and the empty folders", async () => {
    renderView({ project: "garden", mode: "all" });
    await loaded();

    const focus = section("Focus");
    expect(within(focus).getByText('"Ship the garden"')).toBeTruthy();
    expect(Array.from(focus.querySelectorAll(".mind-chip")).map((c) => c.textContent)).toEqual(["garden"]);

    const priorities = Array.from(section("Priorities").querySelectorAll("li")).map((li) => [li.textContent, li.className]);
    expect(priorities).toEqual([
      ["garden", "mind-priority is-high"],
      ["taxes", "mind-priority is-background"],
      ["side-gig", "mind-priority is-suppressed"],
    ]);
    expect(within(section("Priorities")).getByText(/^From Journal\/orbel-projects.md — say "recalibrate"/)).toBeTruthy();

    expect(cardNames("Memories")).toEqual(["Profile/about", "Memory/ana", "Memory/older"]);
    expect(within(section("Memories")).getByText("3")).toBeTruthy();
    expect(within(section("Memories")).getByText("Sister · Calls on Sundays")).toBeTruthy();

    expect(cardNames("Support").sort()).toEqual(["Calm & unhurried", "Custom"]);
    expect(within(section("Support")).getByRole("button", { name: "re-tune ↗" })).toBeTruthy();

    expect(within(section("Skills")).getByText(/^No custom skills yet\./)).toBeTruthy();
    expect(within(section("Sources")).getByText(/^No connected sources/)).toBeTruthy();
    expect(screen.getByText("Everything here is markdown in ~/Documents/Orbel. Edit it, and Orbel changes.")).toBeTruthy();
  });

  it("hides priorities for background names alone and offers set-up without tunings", async () => {
    fs = new MemoryFs({ [`${root}/Journal/orbel-projects.md`]: "## Active — Background\n- taxes\n" });
    setNotebookFs(fs);
    renderView({ mode: "work" });
    await loaded();
    expect(screen.queryByRole("region", { name: "Priorities" })).toBeNull();
    expect(Array.from(section("Focus").querySelectorAll(".mind-chip")).map((c) => c.textContent)).toEqual(["work"]);
    expect(within(section("Support")).getByRole("button", { name: "set up ↗" })).toBeTruthy();
    expect(within(section("Support")).getByText(/^You haven't told your companion/)).toBeTruthy();
    expect(within(section("Memories")).getByText("0")).toBeTruthy();
  });

  it("shows only the header and the missing-notebook notice without a notebook folder", () => {
    const { container, onClose } = renderView(null, settingsWith(""));
    expect(screen.getByText("Orbel's notebook folder isn't set up yet.")).toBeTruthy();
    expect(container.querySelectorAll("section")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["other", "Open Rituals/ in the file manager"],
    ["macos", "Open Rituals/ in Finder"],
    ["windows", "Open Rituals/ in File Explorer"],
  ])("opens a folder with the system and ignores a failure; on %s the tooltip reads %j", async (os, tooltip) => {
    resetCapabilitiesForTests(async () => ({ appleSources: false, dictation: false, speech: true, sync: true, os }));
    opener.openPath.mockRejectedValue(new Error("refused"));
    renderView();
    await loaded();
    const link = within(section("Rituals")).getByRole("button", { name: "open ↗" });
    await waitFor(() => expect(link.getAttribute("title")).toBe(tooltip));
    fireEvent.click(link);
    expect(opener.openPath).toHaveBeenCalledWith(`${root}/Rituals`);
  });

  it("reloads when the notebook version changes", async () => {
    const { rerender } = renderView();
    await loaded();
    fs.addFile(`${root}/Skills/summarize.md`, note("2025-03-01", "Summaries"));
    rerender(<MindView settings={settingsWith()} notebookVersion={1} focusSignal={null} onClose={() => undefined} />);
    await waitFor(() => expect(cardNames("Skills")).toEqual(["Skills/summarize"]));
  });

  it("lets only the newest load change what is shown", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let calls = 0;
    fs.delay = (op) => (op === "list" && calls++ === 0 ? gate : Promise.resolve());
    const { rerender } = renderView();
    fs.addFile(`${root}/Skills/fresh.md`, note("2025-03-01", "Fresh"));
    rerender(<MindView settings={settingsWith()} notebookVersion={1} focusSignal={null} onClose={() => undefined} />);
    await waitFor(() => expect(cardNames("Skills")).toEqual(["Skills/fresh"]));
    await fs.remove(`${root}/Skills/fresh.md`);
    release();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(cardNames("Skills")).toEqual(["Skills/fresh"]);
    expect(screen.queryByText("Reading what Orbel knows…")).toBeNull();
  });

  it("shows the dialog's saved list and closes it", async () => {
    renderView();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "re-tune ↗" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: /Calm & unhurried/ }));
    fireEvent.click(within(dialog).getByRole("button", { name: /Direct & firm/ }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(cardNames("Support")).toEqual(["Direct & firm", "Custom"]);
    expect(fs.text(`${root}/Memory/tuning-calm.md`)).toBeUndefined();
    expect(fs.text(`${root}/Memory/tuning-direct.md`)).toContain("style: direct");
  });

  it("is the Today panel's mind view and gets its focus", async () => {
    render(
      <TodayPanel
        settings={settingsWith()}
        notebookVersion={0}
        activeNav="mind"
        focusSignal={{ project: "garden", mode: "work" }}
        revealTask={null}
        onStartChat={vi.fn()}
        onSignalChat={vi.fn()}
        onClose={vi.fn()}
        onRevealConsumed={vi.fn()}
      />,
    );
    await waitFor(() => expect(cardNames("Memories")).toEqual(["Profile/about", "Memory/ana", "Memory/older"]));
    expect(Array.from(section("Focus").querySelectorAll(".mind-chip")).map((c) => c.textContent)).toEqual(["garden", "work"]);
  });
});

describe("MindView over a large notebook", () => {
  /** An IntersectionObserver that answers only when the test scrolls. */
  class ScrolledObserver {
    static live = new Set<ScrolledObserver>();
    targets: Element[] = [];
    constructor(private readonly callback: IntersectionObserverCallback) {
      ScrolledObserver.live.add(this);
    }
    observe(target: Element) {
      this.targets.push(target);
    }
    disconnect() {
      ScrolledObserver.live.delete(this);
    }
    /** The observers watching something inside `within`. */
    static watching(within: Element): ScrolledObserver[] {
      return [...ScrolledObserver.live].filter((o) => o.targets.some((t) => within.contains(t)));
    }
    /** The user scrolls until the targets inside `within` come near. */
    static scrollTo(within: Element): boolean {
      const near = ScrolledObserver.watching(within);
      act(() => {
        for (const o of near) o.callback(o.targets.map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry), o as never);
      });
      return near.length > 0;
    }
  }

  const day = (i: number) => new Date(Date.UTC(2020, 0, 1 + i)).toISOString().slice(0, 10);

  beforeEach(() => {
    ScrolledObserver.live.clear();
    fs = new MemoryFs();
    // Dates out of name order, so that the order shown is the view's own.
    for (let i = 0; i < 400; i++) fs.addFile(`${root}/Memory/m-${String(i).padStart(3, "0")}.md`, note(day((i * 7) % 400), `Memory ${i}`));
    for (let i = 0; i < 100; i++) fs.addFile(`${root}/Rituals/r-${String(i).padStart(3, "0")}.md`, note(day(i), `Ritual ${i}`));
    setNotebookFs(fs);
  });

  const newestFirst = (dir: string, count: number, updated: (i: number) => string) =>
    Array.from({ length: count }, (_, i) => i)
      .sort((a, b) => (updated(a) < updated(b) ? 1 : -1))
      .map((i) => `${dir}/${dir === "Memory" ? "m" : "r"}-${String(i).padStart(3, "0")}`);

  it("draws a chunk of each long list at first, and every card in its order as the user scrolls", async () => {
    vi.stubGlobal("IntersectionObserver", ScrolledObserver);
    renderView();
    await loaded();
    expect(within(section("Memories")).getByText("400")).toBeTruthy();
    // A screenful and a margin, not the notebook.
    const first = cardNames("Memories").length;
    expect(first).toBeGreaterThanOrEqual(10);
    expect(first).toBeLessThanOrEqual(50);
    expect(cardNames("Rituals")).toHaveLength(first);

    // The lists watch their ends once the page has drawn them (an effect after the draw).
    await waitFor(() => expect(ScrolledObserver.watching(section("Memories")).length).toBeGreaterThan(0));
    let scrolls = 0;
    while (ScrolledObserver.scrollTo(section("Memories"))) scrolls++;
    expect(scrolls).toBe(Math.ceil(400 / first) - 1);
    expect(cardNames("Memories")).toEqual(newestFirst("Memory", 400, (i) => day((i * 7) % 400)));
    expect(within(section("Memories")).getByText("Memory 399")).toBeTruthy();
    // The list further down waited for its own end.
    expect(cardNames("Rituals")).toHaveLength(first);
    await waitFor(() => expect(ScrolledObserver.watching(section("Rituals")).length).toBeGreaterThan(0));
    while (ScrolledObserver.scrollTo(section("Rituals")));
    expect(cardNames("Rituals")).toEqual(newestFirst("Rituals", 100, day));
  });

  it("draws every card where the page cannot tell what is near the view", async () => {
    renderView();
    await loaded();
    expect(cardNames("Memories")).toHaveLength(400);
    expect(cardNames("Rituals")).toHaveLength(100);
  });
});
