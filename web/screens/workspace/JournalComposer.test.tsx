import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { setNotebookFs } from "../../notebook/fs";
import { MemoryFs } from "../../notebook/memoryFs";
import { parseJournalDraft, type SavedJournalEntry } from "../../notebook/journalEntries";
import { toDateKey } from "../../notebook/dates";
import { forgetKeptJournalDraft, JournalComposer } from "./JournalComposer";

let fs: MemoryFs;
const flush = () => act(async () => {});
const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement | HTMLTextAreaElement;
const saveButton = () => screen.getByRole("button", { name: /^Sav/ }) as HTMLButtonElement;
const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });
const paste = (data: { html?: string; text?: string }) =>
  fireEvent.paste(field("Note"), {
    clipboardData: { getData: (kind: string) => (kind === "text/html" ? (data.html ?? "") : kind === "text/plain" ? (data.text ?? "") : "") },
  });

function mount(seed = "") {
  const onSaved = vi.fn<(saved: SavedJournalEntry) => void>();
  const onCancel = vi.fn();
  render(<JournalComposer orbelHome="/nb" seed={seed} onCancel={onCancel} onSaved={onSaved} />);
  return { onSaved, onCancel };
}

beforeEach(() => {
  fs = new MemoryFs({ "/nb/Journal/.keep.md": "" });
  setNotebookFs(fs);
});
afterEach(() => {
  cleanup();
  forgetKeptJournalDraft();
  setNotebookFs(null);
  vi.useRealTimers();
});

describe("JournalComposer fields and kind hint", () => {
  it("opens blank with the body focused, the save disabled and today's date in the footer", () => {
    mount();
    expect(document.activeElement).toBe(field("Note"));
    expect(saveButton().disabled).toBe(true);
    expect(saveButton().textContent).toBe("Save to Journal");
    expect(screen.getByText(`Saves into Journal, stamped ${toDateKey()}.`)).toBeTruthy();
    // Tags alone do not make an entry.
    type("Tags", "a, b");
    expect(saveButton().disabled).toBe(true);
  });

  it("starts from a seed as parseJournalDraft reads it", () => {
    const seed = "# Dentist visit\n\n## Cleaning schedule\nThe hygienist suggested six months.";
    const draft = parseJournalDraft(seed);
    mount(seed);
    expect(field("Note title").value).toBe(draft.title);
    expect(field("Tags").value).toBe(draft.tags.join(", "));
    expect(field("Note").value).toBe(draft.body);
  });

  it("warns while the entry is only headings and checkboxes, and saves anyway", async () => {
    const { onSaved } = mount();
    type("Note title", "Groceries");
    expect(screen.getByText("This won't show up in Journal.")).toBeTruthy();
    expect(saveButton().textContent).toBe("Save anyway");
    type("Note", "## List\n- [ ] milk\n* [x] eggs");
    expect(saveButton().textContent).toBe("Save anyway");
    type("Note", "## List\n- [ ] milk\nFor the weekend.");
    expect(screen.queryByText("This won't show up in Journal.")).toBeNull();
    expect(saveButton().textContent).toBe("Save to Journal");
    type("Note", "");
    fireEvent.click(saveButton());
    await flush();
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(onSaved.mock.calls[0][0].note).toBeNull();
    expect(fs.text(`/nb/Journal/${toDateKey()}-groceries.md`)).toContain("# Groceries");
  });
});

describe("JournalComposer saving", () => {
  it("saves the cleaned tags and the body as typed, then reads Saving… until replaced", async () => {
    const { onSaved } = mount();
    type("Note title", "  Team sync  ");
    type("Note", "We agreed on the launch date.");
    type("Tags", " work stuff ,, launch ");
    fireEvent.click(saveButton());
    expect(saveButton().textContent).toBe("Saving…");
    await flush();
    const saved = onSaved.mock.calls[0][0];
    expect(saved.rel).toBe(`Journal/${toDateKey()}-team-sync.md`);
    expect(saved.content).toContain("tags: [work-stuff, launch]");
    expect(saved.note?.title).toBe("Team sync");
    expect(saveButton().textContent).toBe("Saving…");
    expect(saveButton().disabled).toBe(true);
  });

  it("shows a failed save beside the buttons and keeps the entry for another try", async () => {
    fs.unwritable.add("/nb/Journal");
    fs.unwritable.add(`/nb/Journal/${toDateKey()}-trip.md`);
    const { onSaved } = mount();
    type("Note title", "Trip");
    type("Note", "Packed the bags.");
    fireEvent.click(saveButton());
    await flush();
    expect(onSaved).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toMatch(/^Couldn't save it — ./);
    expect(saveButton().disabled).toBe(false);
    expect(field("Note title").value).toBe("Trip");
    expect(field("Note").value).toBe("Packed the bags.");
  });
});

describe("JournalComposer pastes", () => {
  it("fills a blank composer from a pasted page, replacing typed tags, then only inserts at the caret", () => {
    mount();
    type("Tags", "mine");
    paste({ html: "<h1>Garden planning</h1><h2>Tomatoes</h2><p>Plant after the frost.</p>", text: "Garden planning" });
    expect(field("Note title").value).toBe("Garden planning");
    expect(field("Tags").value).toBe("garden, planning, tomatoes");
    expect(field("Note").value).toBe("## Tomatoes\n\nPlant after the frost.");
    const body = field("Note") as HTMLTextAreaElement;
    body.setSelectionRange(3, 11);
    paste({ text: "  Peppers\u00A0too  " });
    expect(body.value).toBe("## Peppers too\n\nPlant after the frost.");
    expect(field("Note title").value).toBe("Garden planning");
    expect(field("Tags").value).toBe("garden, planning, tomatoes");
  });

  it("leaves a paste that converts to nothing to the field", () => {
    mount();
    const event = paste({ text: "\u200B  " });
    expect(event).toBe(true); // not default-prevented
    expect(field("Note").value).toBe("");
  });
});

describe("JournalComposer left unsaved", () => {
  const fields = () => [field("Note title").value, field("Tags").value, field("Note").value];
  const typeDraft = () => {
    type("Note title", "Harbour walk");
    type("Tags", "walks");
    type("Note", "Cold, bright, the ferry was late.");
  };

  // Esc, the back link, another note and closing the workspace all take the composer away.
  it("keeps a non-empty entry for the next blank composer of the same notebook", () => {
    mount();
    typeDraft();
    cleanup();
    render(<JournalComposer orbelHome="/other" seed="" onCancel={vi.fn()} onSaved={vi.fn()} />);
    expect(field("Note title").value).toBe("");
    cleanup();
    mount();
    expect(fields()).toEqual(["Harbour walk", "walks", "Cold, bright, the ferry was late."]);
  });

  // A document kept as a note from the chat opens the composer with it as the seed.
  it("keeps a pasted document left unsaved like a typed one; Cancel of it leaves the typed entry kept", () => {
    mount();
    typeDraft();
    cleanup();
    mount("# Pasted\n\nA seed wins over the kept entry.");
    expect(field("Note title").value).toBe("Pasted");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    cleanup();
    mount();
    expect(fields()).toEqual(["Harbour walk", "walks", "Cold, bright, the ferry was late."]);
    cleanup();

    mount("# Pasted\n\nA seed wins over the kept entry.");
    type("Note", "A seed wins over the kept entry.\n\nAnd a line more.");
    cleanup();
    mount();
    expect(fields()).toEqual(["Pasted", "pasted", "A seed wins over the kept entry.\n\nAnd a line more."]);
  });

  it("keeps nothing after Cancel or a save", async () => {
    mount();
    typeDraft();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    cleanup();
    mount();
    expect(fields()).toEqual(["", "", ""]);
    typeDraft();
    fireEvent.click(saveButton());
    await flush();
    cleanup();
    mount();
    expect(fields()).toEqual(["", "", ""]);
  });
});
