import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { notebookSnapshot } from "../../notebook/snapshot";
import { defaultSettings } from "../../settings/settings";
import type { WorkspaceMode } from "../screenProps";
import { journalListWork, type JournalNote } from "../../notebook/journal";
import { toDateKey } from "../../notebook/dates";
import { forgetKeptJournalDraft } from "./JournalComposer";
import { NotebookWorkspace } from "./NotebookWorkspace";
import { firstDrawRows, moreRows, treeWork } from "./WorkspaceTree";

const journal = (title: string, updated = "2026-05-01") => `---\nupdated: ${updated}\n---\n# ${title}\n\nSome words about ${title}.\n`;

const files: Record<string, string> = {
  "/nb/Journal/a.md": journal("Alpha", "2026-05-03"),
  "/nb/Journal/b.md": journal("Bravo", "2026-05-02"),
  "/nb/Journal/c.md": journal("Charlie", "2026-05-01"),
  "/nb/Journal/Trips/d.md": journal("Delta"),
  "/nb/Journal/Trips/e.md": journal("Echo"),
  "/nb/Projects/plan.md": "- [ ] only a task\n",
  "/nb/loose.md": journal("Loose"),
  "/nb/Memory/m.md": journal("Hidden memory"),
};

let fs: MemoryFs;
// Also lets a snapshot that indexes many notes in slices (each after a timeout) finish.
const flush = async () => {
  await act(async () => {});
  for (let i = 0; i < 500 && !notebookSnapshot().settled; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
  await act(async () => {});
};
const folderButton = (path: string) => screen.getByRole("button", { name: path });
const tree = () => within(screen.getByRole("navigation", { name: "Notebook folders" }));
const header = () => within(document.querySelector(".ws-folders-header") as HTMLElement);
const escapes = (fn: Mock) => fn.mock.calls.filter(([e]) => (e as KeyboardEvent).key === "Escape").length;

interface Spies {
  modes: WorkspaceMode[];
  leave: Mock<() => void>;
  writes: Mock<() => void>;
}

function Host({ initial, spies, orbelHome }: { initial: WorkspaceMode; spies: Spies; orbelHome: string }) {
  const [mode, setMode] = useState<WorkspaceMode | null>(initial);
  const [version, setVersion] = useState(1);
  if (!mode) return <div>closed</div>;
  return (
    <>
      <button type="button" onClick={() => setVersion((v) => v + 1)}>bump</button>
      <NotebookWorkspace
        settings={{ ...defaultSettings, orbelHome, externalNotebookPath: "/ext" }}
        notebookVersion={version}
        mode={mode}
        onModeChange={(m) => {
          spies.modes.push(m);
          setMode(m);
        }}
        onLeave={() => {
          spies.leave();
          setMode(null);
        }}
        onNotebookWrite={() => {
          spies.writes();
          setVersion((v) => v + 1);
        }}
      />
    </>
  );
}

async function mount(initial: WorkspaceMode = { kind: "browse", note: null }, orbelHome = "/nb") {
  const spies: Spies = { modes: [], leave: vi.fn<() => void>(), writes: vi.fn<() => void>() };
  const view = render(<Host initial={initial} spies={spies} orbelHome={orbelHome} />);
  await flush();
  return { spies, ...view };
}

beforeEach(() => {
  fs = new MemoryFs(files);
  fs.addDir("/ext/Outside");
  setNotebookFs(fs);
});
afterEach(() => {
  cleanup();
  forgetKeptJournalDraft();
  setNotebookFs(null);
});

describe("NotebookWorkspace tree and document pane", () => {
  it("lists journal notes by folder with subtree counts, root notes last, and the pick-a-note state", async () => {
    const { container } = await mount();
    expect(container.querySelector('[data-slot="workspace"]')).toBeTruthy();
    expect(screen.getByRole("region", { name: "Notebook workspace" })).toBeTruthy();
    const count = (path: string) => folderButton(path).querySelector(".ws-count")!.textContent;
    expect(count("Journal")).toBe("5");
    expect(count("Journal/Trips")).toBe("2");
    // A folder the user made that holds no journal note shows "Empty"; mind folders do not show.
    expect(within(container.querySelector('[data-folder="Projects"]') as HTMLElement).getByText("Empty")).toBeTruthy();
    expect(tree().queryByText("Hidden memory")).toBeNull();
    expect(tree().queryByRole("button", { name: "Memory" })).toBeNull();
    expect(tree().queryByRole("button", { name: "Outside" })).toBeNull();
    const rows = [...container.querySelectorAll(".ws-tree > *")].map((el) => el.getAttribute("data-folder") ?? el.textContent);
    expect(rows).toEqual(["Journal", "Projects", "LooseMove"]);
    expect(screen.getByText("Pick a note on the left to read it here.")).toBeTruthy();
  });

  it("names a folder it could not read and why, never as empty; its notes are not counted as none", async () => {
    fs.unreadable.add("/nb/Journal/Trips");
    fs.addDir("/nb/Locked");
    fs.unreadable.add("/nb/Locked");
    const { container } = await mount();
    for (const [path, name] of [["Journal/Trips", "Trips"], ["Locked", "Locked"]]) {
      const row = container.querySelector(`[data-folder="${path}"]`) as HTMLElement;
      expect(within(row).getByText(`Couldn't open ${name}: you don't have permission to open it.`)).toBeTruthy();
      expect(within(row).queryByText("Empty")).toBeNull();
      expect(folderButton(path).querySelector(".ws-count")).toBeNull();
    }
    expect(within(container.querySelector('[data-folder="Projects"]') as HTMLElement).getByText("Empty")).toBeTruthy();
  });

  it("folds a folder and opens a note, clearing the error", async () => {
    const { spies } = await mount();
    fireEvent.click(folderButton("Journal/Trips"));
    expect(folderButton("Journal/Trips").getAttribute("aria-expanded")).toBe("false");
    expect(tree().queryByText("Delta")).toBeNull();
    fireEvent.click(tree().getByText("Alpha"));
    expect(spies.modes.at(-1)).toMatchObject({ kind: "browse", note: { title: "Alpha", folder: "Journal" } });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Alpha");
    expect(tree().getByText("Alpha").closest("button")!.getAttribute("aria-current")).toBe("true");
  });

  it("shows the empty states and the missing-notebook notice", async () => {
    fs = new MemoryFs({});
    fs.addDir("/empty");
    setNotebookFs(fs);
    const { unmount } = await mount({ kind: "browse", note: null }, "/empty");
    expect(screen.getByText("No notes yet — this is where what you write down shows up.")).toBeTruthy();
    expect(screen.getByText("Nothing here yet.")).toBeTruthy();
    unmount();
    await mount({ kind: "browse", note: null }, "");
    expect(screen.getByText("Orbel's notebook folder isn't set up yet.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "New note" })).toBeNull();
    expect(screen.queryByText("Nothing here yet.")).toBeNull();
  });

  it("keeps an open note on screen while a reload runs; the placeholder shows only with none open", async () => {
    const held: (() => void)[] = [];
    await mount();
    fireEvent.click(tree().getByText("Bravo"));
    fs.delay = () => new Promise<void>((r) => held.push(r));
    fireEvent.click(screen.getByRole("button", { name: "bump" }));
    await flush();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Bravo");
    expect(screen.queryByText("Reading your notes…")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Back to chat/ }));
    fs.delay = null;
    held.forEach((r) => r());
    await flush();
    expect(screen.getByText("closed")).toBeTruthy();
  });

  it("shows the loading placeholder with no note open and applies only the newest load", async () => {
    const held: (() => void)[] = [];
    await mount();
    fs.delay = () => new Promise<void>((r) => held.push(r));
    fireEvent.click(screen.getByRole("button", { name: "bump" }));
    await flush();
    expect(screen.getByText("Reading your notes…")).toBeTruthy();
    const firstLoad = held.splice(0);
    fs.delay = null;
    fs.addFile("/nb/Journal/new.md", journal("Newer"));
    fireEvent.click(screen.getByRole("button", { name: "bump" }));
    await flush();
    await flush();
    expect(tree().getByText("Newer")).toBeTruthy();
    // The old load now finds an unreadable notebook; were it applied, the tree would empty.
    fs.unreadable.add("/nb");
    firstLoad.forEach((r) => r());
    for (let i = 0; i < 20; i++) {
      held.splice(0).forEach((r) => r());
      await flush();
    }
    expect(tree().getByText("Newer")).toBeTruthy();
    expect(screen.queryByText("Reading your notes…")).toBeNull();
  });

  it("Back to chat leaves; New note composes and a second one keeps the draft", async () => {
    const { spies } = await mount();
    fireEvent.click(header().getByRole("button", { name: "New note" }));
    expect(spies.modes.at(-1)).toEqual({ kind: "compose", seed: "" });
    fireEvent.change(screen.getByRole("textbox", { name: "Note" }), { target: { value: "draft text" } });
    fireEvent.click(header().getByRole("button", { name: "New note" }));
    expect((screen.getByRole("textbox", { name: "Note" }) as HTMLTextAreaElement).value).toBe("draft text");
    // Opening a note from the tree drops the draft without asking.
    fireEvent.click(tree().getByText("Echo"));
    expect(screen.queryByRole("textbox", { name: "Note" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Back to chat/ }));
    expect(spies.leave).toHaveBeenCalledTimes(1);
  });
});

describe("NotebookWorkspace daily plans", () => {
  it("leaves out the folder of the daily plans, which holds no journal note", async () => {
    fs.addFile("/nb/Journal/daily/2026-12-15.md", "---\ntype: daily\nupdated: 2026-12-15\n---\n\n# Daily Plan — Tuesday, December 15\n");
    await mount();
    expect(screen.queryByRole("button", { name: "Journal/daily" })).toBeNull();
    expect(folderButton("Journal").querySelector(".ws-count")!.textContent).toBe("5");
  });
});

describe("NotebookWorkspace composing", () => {
  it("saving a journal entry reports the write and opens the new note; a non-journal one opens none", async () => {
    const { spies } = await mount({ kind: "compose", seed: "# Dentist\n\nAll fine, next visit in May." });
    fireEvent.click(screen.getByRole("button", { name: "Save to Journal" }));
    await flush();
    expect(spies.writes).toHaveBeenCalledTimes(1);
    expect(spies.modes.at(-1)).toMatchObject({ kind: "browse", note: { title: "Dentist", folder: "Journal" } });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Dentist");
    expect(tree().getByText("Dentist")).toBeTruthy();

    fireEvent.click(header().getByRole("button", { name: "New note" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Note title" }), { target: { value: "Shopping" } });
    fireEvent.click(screen.getByRole("button", { name: "Save anyway" }));
    await flush();
    expect(spies.modes.at(-1)).toEqual({ kind: "browse", note: null });
    expect(fs.text(`/nb/Journal/${toDateKey()}-shopping.md`)).toBeDefined();
    expect(tree().queryByText("Shopping")).toBeNull();
    expect(screen.getByText("Pick a note on the left to read it here.")).toBeTruthy();
  });

  it("the composer's Cancel goes to browse with no note", async () => {
    const { spies } = await mount({ kind: "compose", seed: "" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(spies.modes.at(-1)).toEqual({ kind: "browse", note: null });
  });
});

describe("NotebookWorkspace folders", () => {
  it.each([
    ["a/b: c? ", "/nb/Journal/a b c"],
    ["Receipts", "/nb/Journal/Receipts"],
  ])("creates %j under Journal as %s", async (typed, dir) => {
    const { spies } = await mount();
    fireEvent.click(header().getByRole("button", { name: "New folder in Journal" }));
    const input = screen.getByRole("textbox", { name: "Name of the new folder in Journal" });
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: typed } });
    const keyEvent = fireEvent.keyDown(input, { key: "Enter" });
    expect(keyEvent).toBe(false);
    await flush();
    expect(fs.isDir(dir)).toBe(true);
    expect(spies.writes).toHaveBeenCalledTimes(1);
    expect(folderButton(dir.slice(4))).toBeTruthy();
  });

  it("a name of only refused marks creates nothing; Escape closes the field without reaching the window", async () => {
    const windowKeys = vi.fn();
    window.addEventListener("keydown", windowKeys);
    const { spies } = await mount();
    fireEvent.click(screen.getByRole("button", { name: "New folder in Journal/Trips" }));
    expect(folderButton("Journal/Trips").getAttribute("aria-expanded")).toBe("true");
    let input = screen.getByRole("textbox", { name: "Name of the new folder in Journal/Trips" });
    fireEvent.change(input, { target: { value: "../ :?" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(spies.writes).not.toHaveBeenCalled();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "New folder in Journal/Trips" }));
    input = screen.getByRole("textbox", { name: "Name of the new folder in Journal/Trips" });
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: /Name of the new folder/ })).toBeNull();
    expect(escapes(windowKeys)).toBe(0);
    window.removeEventListener("keydown", windowKeys);
  });

  it("the header button opens no visible field while Journal is collapsed, and makes Journal when it is missing", async () => {
    await mount();
    fireEvent.click(folderButton("Journal"));
    fireEvent.click(header().getByRole("button", { name: "New folder in Journal" }));
    expect(screen.queryByRole("textbox", { name: /Name of the new folder/ })).toBeNull();
    fireEvent.click(folderButton("Journal"));
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Name of the new folder in Journal" }));
    cleanup();

    fs = new MemoryFs({ "/nb/top.md": journal("Top") });
    setNotebookFs(fs);
    await mount();
    fireEvent.click(header().getByRole("button", { name: "New folder in Journal" }));
    const input = screen.getByRole("textbox", { name: "Name of the new folder in Journal" });
    fireEvent.change(input, { target: { value: "Ideas" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(fs.isDir("/nb/Journal/Ideas")).toBe(true);
    expect(folderButton("Journal/Ideas")).toBeTruthy();
  });

  it("a failed creation shows a banner until dismissed", async () => {
    fs.unwritable.add("/nb/Journal/Nope");
    await mount();
    fireEvent.click(header().getByRole("button", { name: "New folder in Journal" }));
    const input = screen.getByRole("textbox", { name: "Name of the new folder in Journal" });
    fireEvent.change(input, { target: { value: "Nope" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(screen.getByRole("alert")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss error" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("NotebookWorkspace moving notes", () => {
  it("moves the open note into a collapsed folder, keeps it open and expands the target", async () => {
    const { spies } = await mount();
    fireEvent.click(tree().getByText("Loose"));
    fireEvent.click(folderButton("Journal/Trips"));
    fireEvent.click(screen.getByRole("button", { name: "Move…" }));
    const dialog = screen.getByRole("dialog", { name: "Move Loose" });
    const targets = within(dialog).getAllByRole("button").filter((b) => b.classList.contains("ws-move-target"));
    expect(targets.map((b) => b.textContent)).toEqual(["Notebook rootalready here", "Journal", "Journal/Trips", "Projects"]);
    expect((targets[0] as HTMLButtonElement).disabled).toBe(true);
    expect(document.activeElement).toBe(targets[1]);
    fireEvent.click(targets[2]);
    expect(screen.queryByRole("dialog")).toBeNull();
    await flush();
    expect(fs.text("/nb/Journal/Trips/loose.md")).toBeDefined();
    expect(spies.modes.at(-1)).toMatchObject({ kind: "browse", note: { path: "/nb/Journal/Trips/loose.md", folder: "Journal/Trips" } });
    expect(document.querySelector(".note-view-folder")!.textContent).toBe("Journal/Trips");
    expect(folderButton("Journal/Trips").getAttribute("aria-expanded")).toBe("true");
    const trips = document.querySelector('[data-folder="Journal/Trips"]') as HTMLElement;
    expect(within(trips).getByText("Loose").closest("button")!.getAttribute("aria-current")).toBe("true");
    expect(spies.writes).toHaveBeenCalledTimes(1);
  });

  it("refuses a move onto an existing note with the taken message", async () => {
    fs.addFile("/nb/Journal/Trips/a.md", journal("Other Alpha"));
    await mount();
    fireEvent.click(tree().getByRole("button", { name: "Move Alpha" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Journal/Trips"));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("There is already a note called “Journal/Trips/a.md” there.");
    expect(fs.text("/nb/Journal/a.md")).toBeDefined();
  });

  it("traps focus, cancels on Escape (never reaching the window) and on the scrim, and restores focus", async () => {
    const windowKeys = vi.fn();
    window.addEventListener("keydown", windowKeys);
    await mount();
    const opener = tree().getByRole("button", { name: "Move Alpha" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Move Alpha" });
    const cancel = within(dialog).getByRole("button", { name: "Cancel" });
    const first = within(dialog).getByText("Notebook root").closest("button")!;
    expect(document.activeElement).toBe(first);
    cancel.focus();
    fireEvent.keyDown(cancel, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(cancel);
    fireEvent.click(dialog);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(cancel, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(escapes(windowKeys)).toBe(0);
    expect(document.activeElement).toBe(opener);
    fireEvent.click(opener);
    fireEvent.click(screen.getByTestId("move-scrim"));
    expect(screen.queryByRole("dialog")).toBeNull();
    window.removeEventListener("keydown", windowKeys);
  });
});

describe("NotebookWorkspace with thousands of notes", () => {
  /**
   * An IntersectionObserver as the engine's, but that a test moves: an observed element is
   * reported once the test brings it near the view (`reveal`).
   */
  class TestObserver {
    static live = new Set<TestObserver>();
    readonly targets = new Set<Element>();
    constructor(readonly callback: IntersectionObserverCallback) {}
    observe(el: Element) {
      this.targets.add(el);
      TestObserver.live.add(this);
    }
    unobserve(el: Element) {
      this.targets.delete(el);
    }
    disconnect() {
      this.targets.clear();
      TestObserver.live.delete(this);
    }
    takeRecords() {
      return [];
    }
  }
  const reveal = (el: Element) =>
    act(async () => {
      for (const o of [...TestObserver.live]) {
        if (o.targets.has(el)) o.callback([{ target: el, isIntersecting: true } as unknown as IntersectionObserverEntry], o as unknown as IntersectionObserver);
      }
    });

  // 2,000 journal notes: 800 in Journal/Trips, 800 in Journal, 400 at the root.
  const pathOf = (i: number) => `/nb/${["", "Journal/", "Journal/", "Journal/Trips/", "Journal/Trips/"][i % 5]}n${i}.md`;
  const drawnPaths = () => [...document.querySelectorAll(".ws-tree .ws-note")].map((row) => row.getAttribute("data-path") ?? "");
  beforeEach(() => {
    fs = new MemoryFs();
    for (let i = 0; i < 2000; i++) fs.addFile(pathOf(i), journal(`Note ${i % 700}`, `2026-01-${String(1 + (i % 28)).padStart(2, "0")}`));
    setNotebookFs(fs);
  });
  afterEach(() => vi.unstubAllGlobals());

  async function everyRowDrawnAtOnce(): Promise<string[]> {
    const view = await mount();
    const paths = drawnPaths();
    view.unmount();
    return paths;
  }

  it("draws a bounded first chunk; nearing the end or focusing the last row draws more, until every row shows in order", async () => {
    const all = await everyRowDrawnAtOnce();
    expect(all).toHaveLength(2000);
    vi.stubGlobal("IntersectionObserver", TestObserver);
    treeWork.rowsDrawn = 0;
    await mount();
    expect(drawnPaths()).toEqual(all.slice(0, firstDrawRows));
    expect(treeWork.rowsDrawn).toBe(firstDrawRows);

    // Tabbing onto the last drawn row draws the next chunk of its folder.
    const last = document.querySelector(`[data-path="${all[firstDrawRows - 1]}"] .ws-note-open`) as HTMLElement;
    act(() => last.focus());
    expect(drawnPaths()).toEqual(all.slice(0, firstDrawRows + moreRows));

    // Scrolling down: the first end of drawn rows comes near, again and again.
    let reveals = 0;
    for (let end = document.querySelector(".ws-more"); end; end = document.querySelector(".ws-more")) {
      const before = drawnPaths().length;
      await reveal(end);
      expect(drawnPaths().length - before).toBeGreaterThan(0);
      expect(drawnPaths().length - before).toBeLessThanOrEqual(moreRows);
      reveals++;
    }
    expect(reveals).toBeLessThan(30);
    expect(drawnPaths()).toEqual(all);
    expect(treeWork.rowsDrawn).toBe(2000);
  });

  /** The rows brought into the column's view. */
  const scrolledTo = () => {
    const rows: string[] = [];
    // The test environment has no layout, and so no scrollIntoView of its own.
    Element.prototype.scrollIntoView = function (this: Element) {
      rows.push(this.getAttribute("data-path") ?? "");
    };
    return rows;
  };
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });

  it("draws a note opened far down its folder, with the rows before it, and brings it into view", async () => {
    const all = await everyRowDrawnAtOnce();
    vi.stubGlobal("IntersectionObserver", TestObserver);
    const scrolled = scrolledTo();
    const far = all[1500];
    await mount({ kind: "browse", note: { path: far, title: "far", folder: "", updated: "", body: "" } });
    const row = document.querySelector(`[data-path="${far}"] .ws-note-open`)!;
    expect(row.getAttribute("aria-current")).toBe("true");
    expect(drawnPaths()).toContain(far);
    expect(drawnPaths().length).toBeLessThan(1500);
    expect(scrolled).toEqual([far]);
  });

  it("keeps the place of every undrawn row, so the column is as long as all its rows", async () => {
    vi.stubGlobal("IntersectionObserver", TestObserver);
    await mount();
    const kept = [...document.querySelectorAll<HTMLElement>(".ws-tree .ws-more")].map((mark) => /calc\((\d+) \*/.exec(mark.style.height)?.[1]);
    expect(kept.map(Number).reduce((a, b) => a + b, 0) + drawnPaths().length).toBe(2000);
  });

  it("saving an entry draws its row at once, brings it into view, draws no other row again, and lists only it anew", async () => {
    vi.stubGlobal("IntersectionObserver", TestObserver);
    const scrolled = scrolledTo();
    await mount();
    fireEvent.click(header().getByRole("button", { name: "New note" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Note title" }), { target: { value: "Harbour walk" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Note" }), { target: { value: "We walked the length of the pier at dusk." } });
    treeWork.rowsDrawn = 0;
    journalListWork.made = 0;
    journalListWork.ordered = 0;
    fireEvent.click(screen.getByRole("button", { name: "Save to Journal" }));
    await flush();
    await flush();
    const path = `/nb/Journal/${toDateKey()}-harbour-walk.md`;
    expect(fs.text(path)).toBeDefined();
    expect(document.querySelector(`[data-path="${path}"] .ws-note-open`)!.getAttribute("aria-current")).toBe("true");
    expect(scrolled).toEqual([path]);
    expect(treeWork.rowsDrawn).toBeLessThanOrEqual(2);
    expect(journalListWork).toEqual({ made: 1, ordered: 1 });
  });
});
