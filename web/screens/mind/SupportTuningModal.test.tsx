import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, type AppSettings } from "../../settings/settings";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { formatTuningNote, supportStyles, type SupportTuning } from "../../notebook/support";
import { SupportTuningModal } from "./SupportTuningModal";

const root = "/nb";
const settings: AppSettings = { ...defaultSettings, onboardingComplete: true, orbelHome: root };
let fs: MemoryFs;

const tuning = (style: string, body: string, created = "2025-01-10"): SupportTuning => ({
  style,
  body,
  author: "self",
  editable_by: "self",
  created,
});

function seed(...tunings: SupportTuning[]): SupportTuning[] {
  for (const t of tunings) fs.addFile(`${root}/Memory/tuning-${t.style}.md`, formatTuningNote(t, t.created));
  return tunings;
}

function open(initial: SupportTuning[]) {
  const onClose = vi.fn();
  const onSaved = vi.fn();
  render(<SupportTuningModal settings={settings} initial={initial} onClose={onClose} onSaved={onSaved} />);
  return { onClose, onSaved };
}

const styleButton = (label: string) => screen.getByRole("button", { name: new RegExp(label.replace(/[&]/g, "\\$&")) });
const save = () => fireEvent.click(screen.getByRole("button", { name: "Save" }));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(2025, 2, 5, 12, 0));
  fs = new MemoryFs();
  fs.addDir(`${root}/Memory`);
  setNotebookFs(fs);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setNotebookFs(null);
});

describe("SupportTuningModal selection", () => {
  it("disables the other styles at two and enables them again after a deselect", () => {
    open([]);
    fireEvent.click(styleButton("Direct & firm"));
    fireEvent.click(styleButton("Calm & unhurried"));
    const disabled = supportStyles.filter((s) => (styleButton(s.label) as HTMLButtonElement).disabled);
    expect(disabled.map((s) => s.id)).toEqual(["encouraging", "accountable", "focus", "bigpicture"]);
    fireEvent.click(styleButton("Direct & firm"));
    expect(supportStyles.every((s) => !(styleButton(s.label) as HTMLButtonElement).disabled)).toBe(true);
  });

  it("brings back the edited text when a style is selected again", () => {
    open([]);
    fireEvent.click(styleButton("Focus guardian"));
    const area = screen.getByRole("textbox", { name: "Focus guardian wording" }) as HTMLTextAreaElement;
    expect(area.value).toBe(supportStyles[3].template);
    fireEvent.change(area, { target: { value: "Smallest step, now." } });
    fireEvent.click(styleButton("Focus guardian"));
    expect(screen.queryByRole("textbox")).toBeNull();
    fireEvent.click(styleButton("Focus guardian"));
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("Smallest step, now.");
  });

  it("starts with three saved styles selected and lets none be added", () => {
    open([tuning("direct", "a"), tuning("calm", "b"), tuning("focus", "c")]);
    expect(screen.getAllByRole("textbox")).toHaveLength(3);
    expect((styleButton("Big-picture keeper") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("SupportTuningModal save", () => {
  it("writes the chosen styles, keeps created dates and removes styles given up", async () => {
    const initial = seed(tuning("direct", "Be blunt.", "2025-01-10"), tuning("calm", "Slow down.", "2025-01-11"));
    const { onSaved } = open(initial);
    fireEvent.click(styleButton("Calm & unhurried"));
    fireEvent.click(styleButton("Focus guardian"));
    save();
    await waitFor(() => expect(onSaved).toHaveBeenCalledTimes(1));
    expect(onSaved.mock.calls[0][0]).toEqual([
      tuning("direct", "Be blunt.", "2025-01-10"),
      tuning("focus", supportStyles[3].template, "2025-03-05"),
    ]);
    expect(fs.text(`${root}/Memory/tuning-calm.md`)).toBeUndefined();
    const direct = fs.text(`${root}/Memory/tuning-direct.md`) ?? "";
    expect(direct).toContain("updated: 2025-03-05\n");
    expect(direct).toContain("created: 2025-01-10\n");
    expect(fs.text(`${root}/Memory/tuning-focus.md`)).toContain("created: 2025-03-05\n");
  });

  it("neither writes nor removes a selected style whose text was cleared", async () => {
    const initial = seed(tuning("direct", "Be blunt."));
    const before = fs.text(`${root}/Memory/tuning-direct.md`);
    const { onSaved } = open(initial);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "   " } });
    save();
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith([]));
    expect(fs.text(`${root}/Memory/tuning-direct.md`)).toBe(before);
    expect(fs.writes).toEqual([]);
  });

  it("with nothing selected removes every saved style and keeps custom notes", async () => {
    const initial = seed(tuning("direct", "a"), tuning("calm", "b"));
    fs.addFile(`${root}/Memory/tuning-mine.md`, "---\nkind: tuning\nstyle: mine\n---\nMine.");
    const custom = tuning("mine", "Mine.", "");
    const { onSaved } = open([...initial, custom]);
    fireEvent.click(styleButton("Direct & firm"));
    fireEvent.click(styleButton("Calm & unhurried"));
    save();
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith([custom]));
    expect(fs.filePaths()).toEqual([`${root}/Memory/tuning-mine.md`]);
    expect(fs.writes).toEqual([]);
  });

  it("keeps the dialog open with the error when a write fails, and can save again", async () => {
    fs.unwritable.add(`${root}/Memory/tuning-direct.md`);
    const { onSaved, onClose } = open([]);
    fireEvent.click(styleButton("Direct & firm"));
    save();
    expect((await screen.findByRole("alert")).textContent).toMatch(/^Couldn't save your support tuning: /);
    expect(onSaved).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    fs.unwritable.clear();
    save();
    await waitFor(() => expect(onSaved).toHaveBeenCalledTimes(1));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reports a note that could not be removed, but not one that was already gone", async () => {
    const initial = seed(tuning("direct", "a"), tuning("calm", "b"));
    await fs.remove(`${root}/Memory/tuning-calm.md`);
    const remove = vi.spyOn(fs, "remove").mockRejectedValue(new Error("busy"));
    const { onSaved } = open(initial);
    fireEvent.click(styleButton("Direct & firm"));
    fireEvent.click(styleButton("Calm & unhurried"));
    save();
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't save your support tuning: busy");
    expect(remove).toHaveBeenCalledTimes(2);
    expect(onSaved).not.toHaveBeenCalled();
  });

  it("shows Saving… while a save runs", async () => {
    let release!: () => void;
    fs.delay = () => new Promise<void>((resolve) => (release = resolve));
    const { onSaved } = open([]);
    fireEvent.click(styleButton("Direct & firm"));
    save();
    const busy = await screen.findByRole("button", { name: "Saving…" });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    fs.delay = null;
    release();
    await waitFor(() => expect(onSaved).toHaveBeenCalledTimes(1));
  });

  it.each([
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["×", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
    ["the backdrop", () => fireEvent.click(screen.getByTestId("tuning-backdrop"))],
  ])("%s closes without writing", (_name, act) => {
    const { onClose, onSaved } = open([]);
    fireEvent.click(styleButton("Direct & firm"));
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
    act();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onSaved).not.toHaveBeenCalled();
    expect(fs.writes).toEqual([]);
  });
});
