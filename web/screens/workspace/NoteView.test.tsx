import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { JournalNote } from "../../notebook/journal";
import { NoteView } from "./NoteView";

const note = (over: Partial<JournalNote> = {}): JournalNote => ({
  path: "/nb/Trips/lisbon.md",
  title: "Lisbon trip",
  folder: "Trips",
  updated: "2026-05-01",
  body: "",
  ...over,
});

afterEach(cleanup);

describe("NoteView header", () => {
  it.each([
    ["folder and date", note(), ["Trips", "2026-05-01"]],
    ["a note at the top of the notebook", note({ folder: "" }), ["2026-05-01"]],
    ["a note without updated", note({ updated: "" }), ["Trips"]],
  ])("shows %s", (_name, n, meta) => {
    const { container } = render(<NoteView note={n} openUrl={vi.fn()} actions={<button type="button">Move…</button>} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Lisbon trip");
    const line = container.querySelector(".note-view-meta");
    expect([...(line?.children ?? [])].map((c) => c.textContent)).toEqual(meta);
    expect(screen.getByRole("button", { name: "Move…" })).toBeTruthy();
  });
});

describe("NoteView body", () => {
  it("shifts body headings below the title and renders GFM", () => {
    const body = [
      "# Plan",
      "## Days",
      "### Notes",
      "| a | b |\n| - | - |\n| 1 | 2 |",
      "```js\nlet x = 1;\n```",
      "```\nplain fence\n```",
      "Some `inline` and ~~gone~~ text. <b>raw</b>",
    ].join("\n\n");
    const { container } = render(<NoteView note={note({ body })} openUrl={vi.fn()} />);
    expect(screen.getAllByRole("heading", { level: 1 })).toHaveLength(1);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Plan");
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("Days");
    expect(screen.getByRole("heading", { level: 4 }).textContent).toBe("Notes");
    expect(container.querySelector(".note-md-table-wrap > table")).toBeTruthy();
    expect(container.querySelector("pre.note-md-pre > code.language-js")?.textContent).toContain("let x = 1;");
    expect(container.querySelector("pre > code.note-md-code")?.textContent).toContain("plain fence");
    expect(container.querySelector("del")?.textContent).toBe("gone");
    expect(container.querySelector("article b")).toBeNull();
    expect(container.querySelector("article")?.textContent).toContain("<b>raw</b>");
  });

  it("hands link targets to the opener and never navigates", async () => {
    const openUrl = vi.fn(() => Promise.reject(new Error("refused")));
    const body = "[site](https://example.com/a) [mail](mailto:a@b.c) [call](tel:+123) [other](other-note.md) [bad](javascript:alert(1)) [chat](irc://x)";
    render(<NoteView note={note({ body })} openUrl={openUrl} />);
    const clicks = ["site", "mail", "call", "other", "bad", "chat"].map((name) => fireEvent.click(screen.getByText(name)));
    await act(async () => {});
    expect(clicks.every((notPrevented) => notPrevented === false)).toBe(true);
    expect(openUrl.mock.calls).toEqual([["https://example.com/a"], ["mailto:a@b.c"]]);
    expect(screen.getByText("site").getAttribute("title")).toBe("https://example.com/a");
  });
});

describe("NoteView images", () => {
  it("shows a picture from the web as a link with its text and loads only local ones", () => {
    const body = "![x](https://example.invalid/p.png) ![map](/assets/map.png)";
    const { container } = render(<NoteView note={note({ body })} openUrl={vi.fn()} />);
    const images = [...container.querySelectorAll("img")].map((img) => img.getAttribute("src"));
    expect(images).toEqual(["/assets/map.png"]);
    const link = container.querySelector("a[data-image-link]");
    expect(link?.textContent).toBe("x");
    expect(link?.getAttribute("href")).toBe("https://example.invalid/p.png");
  });
});
