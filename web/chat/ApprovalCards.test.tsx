import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { Proposal } from "../companion/toolResults";
import { ApprovalCards } from "./ApprovalCards";
import { call } from "./turnHarness";

afterEach(cleanup);

const note = (n: number): Proposal => {
  const c = call("create_note", { relativePath: `Journal/f${n}.md`, content: `line one ${n}\nline two` }, `n${n}`);
  return { id: c.id, call: c, status: "pending" };
};

function show(proposals: Proposal[]) {
  const handlers = { onApprove: vi.fn(), onCancel: vi.fn(), onApproveGroup: vi.fn(), onCancelGroup: vi.fn() };
  const view = render(<ApprovalCards proposals={proposals} {...handlers} />);
  return { ...handlers, view };
}

describe("ApprovalCards", () => {
  it("shows nothing without pending proposals", () => {
    const { view } = show([{ ...note(1), status: "done" }]);
    expect(view.container.innerHTML).toBe("");
  });

  it("shows a single proposal as one card with its preview", () => {
    const c = call("append_to_note", { relativePath: "profile/about.md", content: "a\nb\nc\nd\ne" }, "a1");
    const { onApprove, onCancel } = show([{ id: "a1", call: c, status: "pending" }]);
    expect(screen.getByText("Append to file")).toBeTruthy();
    expect(screen.getByText("profile/about.md")).toBeTruthy();
    expect(document.querySelector("pre")?.textContent).toBe("a\nb\nc\nd");
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onApprove).toHaveBeenCalledWith("a1");
    expect(onCancel).toHaveBeenCalledWith("a1");
  });

  it("groups five files, vetoes one and approves the other four", () => {
    const proposals = [1, 2, 3, 4, 5].map(note);
    const { onApproveGroup, onCancelGroup } = show(proposals);

    const toggle = screen.getByRole("button", { name: /Create file\s*5 files/ });
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    expect(screen.getByText("+2 more")).toBeTruthy();
    expect(screen.queryByText("Journal/f4.md")).toBeNull();

    fireEvent.click(toggle);
    const boxes = screen.getAllByRole("checkbox");
    expect(boxes).toHaveLength(5);
    expect(within(boxes[1]).getByText("line one 2")).toBeTruthy();
    fireEvent.click(boxes[1]);
    expect(boxes[1].getAttribute("aria-checked")).toBe("false");
    expect(within(boxes[1]).getByText("Journal/f2.md").className).toContain("is-vetoed");

    fireEvent.click(toggle);
    expect(screen.getByText("Journal/f2.md").className).toContain("is-vetoed");
    fireEvent.click(screen.getByRole("button", { name: "Approve 4" }));
    expect(onApproveGroup).toHaveBeenCalledWith(["n1", "n3", "n4", "n5"], ["n2"]);

    fireEvent.click(screen.getByRole("button", { name: "Dismiss all" }));
    expect(onCancelGroup).toHaveBeenCalledWith(["n1", "n2", "n3", "n4", "n5"]);
  });

  it("disables the group's approve button when every item is vetoed", () => {
    show([note(1), note(2)]);
    fireEvent.click(screen.getByRole("button", { name: /2 files/ }));
    for (const box of screen.getAllByRole("checkbox")) fireEvent.click(box);
    expect((screen.getByRole("button", { name: "Approve 0" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("orders the cards by the first appearance of their tool", () => {
    const issue = call("create_github_issue", { repo: "me/app", title: "Bug" }, "g1");
    show([note(1), { id: "g1", call: issue, status: "pending" }, note(2)]);
    const labels = [...document.querySelectorAll(".approval-card-label")].map((e) => e.textContent);
    expect(labels).toEqual(["Create file", "File GitHub issue"]);
  });
});
