import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { defaultSettings, type AppSettings } from "../../settings/settings";
import { SearchDialog } from "./SearchDialog";
import { clearSearchDocCache, type SearchHit } from "./notebookSearch";

const notes: Record<string, string> = {
  "/nb/Trips/lisbon.md": "---\nupdated: 2026-05-01\n---\n# Lisbon trip\n\nTram rides and pastries.\n- [ ] Book the tram tour\n",
  "/nb/Memory/likes.md": "Prefers the tram to taxis.\n",
  "/nb/todo.md": "- [ ] Renew the tram pass\n",
  "/nb/orbel-projects.md": "## Active — High Priority\n- tram\n",
  "/ext/outside.md": "tram outside the notebook\n",
};

let fs: MemoryFs;
const settings = (orbelHome = "/nb"): AppSettings => ({ ...defaultSettings, orbelHome, externalNotebookPath: "/ext" });
const flush = () => act(async () => {});
const type = async (text: string) => {
  fireEvent.change(screen.getByRole("combobox"), { target: { value: text } });
  await act(async () => {
    vi.advanceTimersByTime(120);
  });
};
const rows = () => screen.queryAllByRole("option");
const titles = () => rows().map((row) => row.querySelector(".search-row-title")!.textContent);
const key = (k: string, init: KeyboardEventInit = {}) => fireEvent.keyDown(document.activeElement ?? window, { key: k, ...init });

function mount(props: Partial<Parameters<typeof SearchDialog>[0]> = {}) {
  const onClose = vi.fn();
  const onOpenResult = vi.fn<(hit: SearchHit) => void>();
  const view = render(
    <SearchDialog settings={settings()} notebookVersion={1} onClose={onClose} onOpenResult={onOpenResult} {...props} />,
  );
  return { onClose, onOpenResult, ...view };
}

beforeEach(() => {
  vi.useFakeTimers();
  clearSearchDocCache();
  fs = new MemoryFs(notes);
  setNotebookFs(fs);
});
afterEach(() => {
  cleanup();
  setNotebookFs(null);
  vi.useRealTimers();
});

describe("SearchDialog states", () => {
  it("walks from the typing hint to hits and the no-match text", async () => {
    mount();
    expect(screen.getByText("Reading your notebook…")).toBeTruthy();
    await flush();
    expect(screen.getByText(/^Type to search everything in your notebook/)).toBeTruthy();
    await type("t");
    expect(screen.getByText(/^Type to search everything in your notebook/)).toBeTruthy();
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "tram" } });
    await act(async () => vi.advanceTimersByTime(100));
    expect(rows()).toHaveLength(0);
    // The debounce has not caught up yet: no "nothing matches" in between.
    expect(screen.queryByText(/^Nothing in your notebook matches/)).toBeNull();
    await act(async () => vi.advanceTimersByTime(20));
    expect(titles()).toEqual(["Lisbon trip", "likes", "todo"]);
    expect(screen.getByText("3 results")).toBeTruthy();
    expect(screen.getByText("↑↓ to move · ↵ to open")).toBeTruthy();
    const [lisbon, likes] = rows();
    expect(lisbon.querySelector(".search-row-date")!.textContent).toBe("2026-05-01");
    expect(lisbon.querySelector(".search-row-badge")!.textContent).toBe("Journal");
    expect(lisbon.querySelector(".search-row-folder")!.textContent).toBe("Trips");
    expect([...lisbon.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["Tram", "tram"]);
    expect(likes.querySelector(".search-row-badge")!.textContent).toBe("Mind");
    expect(screen.getByRole("combobox").getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("combobox").getAttribute("aria-activedescendant")).toBe("search-result-0");

    await type("  pastries   ");
    expect(screen.getByText("1 result")).toBeTruthy();
    expect(screen.getByRole("listbox").getAttribute("aria-busy")).toBe("false");
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "zebra crossing" } });
    // The last whole answer stays, counted as it was, while the list is busy with the next.
    expect(screen.getByText("1 result")).toBeTruthy();
    expect(screen.getByRole("listbox").getAttribute("aria-busy")).toBe("true");
    await act(async () => vi.advanceTimersByTime(120));
    expect(screen.getByText("Nothing in your notebook matches “zebra crossing”.")).toBeTruthy();
    expect(screen.getByRole("listbox").getAttribute("aria-busy")).toBe("false");
    expect(screen.getByRole("combobox").getAttribute("aria-expanded")).toBe("false");
  });

  it("shows the missing-notebook notice without a folder", async () => {
    mount({ settings: settings("") });
    await flush();
    expect(screen.getByText("Orbel's notebook folder isn't set up yet.")).toBeTruthy();
  });

  it("ends every query in no match when the notebook cannot be read", async () => {
    fs.unreadable.add("/nb");
    mount();
    await flush();
    await type("tram");
    expect(screen.getByText("Nothing in your notebook matches “tram”.")).toBeTruthy();
    expect(screen.getByTestId("unreadable-notice").textContent).toBe("Some notes couldn't be read, so they are missing here: /nb.");
  });

  it("says once which folder it could not read, beside the hits of the rest", async () => {
    fs.unreadable.add("/nb/Trips");
    mount();
    await flush();
    await type("tram");
    expect(titles()).toEqual(["likes", "todo"]);
    expect(screen.getAllByTestId("unreadable-notice").map((n) => n.textContent)).toEqual([
      "Some notes couldn't be read, so they are missing here: /nb/Trips.",
    ]);
  });

  it("reads again on a new notebook version and drops a load that was overtaken", async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    fs.delay = (op) => (op === "read" ? held : Promise.resolve());
    const view = mount();
    await flush();
    fs.delay = null;
    fs.addFile("/nb/new.md", "A tram map.\n");
    view.rerender(
      <SearchDialog settings={settings()} notebookVersion={2} onClose={vi.fn()} onOpenResult={vi.fn()} />,
    );
    await flush();
    // The newer load shares the reads still in flight for notes it needs as they were.
    release();
    await flush();
    await type("tram map");
    expect(titles()).toEqual(["new"]);
  });
});

describe("SearchDialog keys and mouse", () => {
  it("moves the active hit with the arrows, wrapping, and opens it with Enter", async () => {
    const { onOpenResult } = mount();
    await flush();
    key("Enter");
    await type("tram");
    key("ArrowUp");
    expect(rows()[2].getAttribute("aria-selected")).toBe("true");
    key("ArrowDown");
    expect(rows()[0].getAttribute("aria-selected")).toBe("true");
    key("ArrowDown");
    key("Enter");
    expect(onOpenResult).toHaveBeenCalledTimes(1);
    const hit = onOpenResult.mock.calls[0][0];
    expect(hit.doc.title).toBe("likes");
    expect(hit.doc.surface).toBe("mind");
    await type("tram tour");
    expect(rows()[0].getAttribute("aria-selected")).toBe("true");
    key("Enter");
    const journalHit = onOpenResult.mock.calls[1][0];
    expect(journalHit.doc.note?.title).toBe("Lisbon trip");
    expect(journalHit.task?.text).toBe("Book the tram tour");
  });

  it("does nothing on Enter without hits, and closes on Escape", async () => {
    const { onOpenResult, onClose } = mount();
    await flush();
    await type("zebra");
    key("Enter");
    expect(onOpenResult).not.toHaveBeenCalled();
    key("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("points and clicks rows; a click on the backdrop closes, inside does not", async () => {
    const { onOpenResult, onClose } = mount();
    await flush();
    await type("tram");
    fireEvent.mouseMove(rows()[2]);
    expect(rows()[2].getAttribute("aria-selected")).toBe("true");
    fireEvent.click(rows()[1]);
    expect(onOpenResult.mock.calls[0][0].doc.title).toBe("likes");
    fireEvent.click(screen.getByRole("combobox"));
    fireEvent.click(screen.getByText("3 results"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('[data-slot="search"]')!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps Tab inside the dialog and gives the focus back on closing", async () => {
    const outside = document.createElement("button");
    document.body.appendChild(outside);
    outside.focus();
    const view = mount();
    await flush();
    const input = screen.getByRole("combobox");
    expect(document.activeElement).toBe(input);
    expect(fireEvent.keyDown(input, { key: "Tab" })).toBe(false);
    expect(document.activeElement).toBe(input);
    outside.focus();
    fireEvent.keyDown(outside, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(input);
    view.unmount();
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
});

describe("SearchDialog on a big notebook", () => {
  it("shows the first slice's hits, then the whole answer, and drops a query once a key comes", async () => {
    const many: Record<string, string> = {};
    for (let i = 0; i < 300; i++) many[`/nb/Journal/n${String(i).padStart(3, "0")}.md`] = `# Note ${i}\n\nTram stop ${i % 7 === 0 ? "ferry" : "bus"}.\n`;
    setNotebookFs(new MemoryFs(many));
    // Every slice runs out of time at once: each source is a slice of its own.
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => (now += 20));
    try {
      mount();
      await flush();
      await type("tram");
      // The first slice's hits show before the search is done (it would find 300).
      const first = rows().length;
      expect(first).toBeGreaterThan(0);
      expect(first).toBeLessThan(40);
      // A key typed now: the search for "tram" goes no further while the next one waits.
      fireEvent.change(screen.getByRole("combobox"), { target: { value: "ferry" } });
      await act(async () => vi.advanceTimersByTime(60));
      expect(rows().length).toBe(first);
      await act(async () => vi.advanceTimersByTime(60));
      for (let i = 0; i < 400 && !titles().every((t) => Number(t!.split(" ")[1]) % 7 === 0); i++) await act(async () => vi.advanceTimersByTime(1));
      for (let i = 0; i < 400 && rows().length < 40; i++) await act(async () => vi.advanceTimersByTime(1));
      // The whole answer, as the full search gives it: the best 40 of the 43 ferry notes.
      expect(rows()).toHaveLength(40);
      expect(titles().every((t) => Number(t!.split(" ")[1]) % 7 === 0)).toBe(true);
    } finally {
      clock.mockRestore();
    }
  });

  it("marks a partial list busy and counts it as so far; the whole answer alone is counted as results", async () => {
    const many: Record<string, string> = {};
    for (let i = 0; i < 300; i++) many[`/nb/Journal/n${String(i).padStart(3, "0")}.md`] = `# Note ${i}\n\nTram stop ${i}.\n`;
    setNotebookFs(new MemoryFs(many));
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => (now += 20));
    const list = () => screen.getByRole("listbox");
    const footer = () => document.querySelector(".search-footer span")?.textContent ?? null;
    try {
      mount();
      await flush();
      expect(list().getAttribute("aria-busy")).toBe("false");
      await type("tram");
      const first = rows().length;
      expect(first).toBeGreaterThan(0);
      expect(first).toBeLessThan(40);
      expect(list().getAttribute("aria-busy")).toBe("true");
      expect(footer()).toBe(`${first} so far`);
      // Until the last step the list stays busy and its count a partial one.
      const seen: [string | null, string | null][] = [];
      for (let i = 0; i < 800 && list().getAttribute("aria-busy") === "true"; i++) {
        seen.push([list().getAttribute("aria-busy"), footer()]);
        await act(async () => vi.advanceTimersByTime(1));
      }
      expect(seen.every(([, text]) => /^\d+ so far$/.test(text ?? ""))).toBe(true);
      expect(list().getAttribute("aria-busy")).toBe("false");
      expect(rows()).toHaveLength(40);
      expect(footer()).toBe("40 results");
    } finally {
      clock.mockRestore();
    }
  });
});
