import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { MessageBubble } from "./MessageBubble";
import { isLocalImageSource } from "./MarkdownImage";

afterEach(cleanup);

describe("Markdown images in a chat bubble", () => {
  const bubble = (text: string, openUrl = vi.fn()) =>
    render(<MessageBubble message={{ role: "companion", text, streaming: false }} progressText={null} openUrl={openUrl} />);

  it.each([
    ["an address on the web", "![x](https://example.invalid/p.png?q=note)", "x", 1],
    ["plain http without alt text", "![](http://example.invalid/p.png)", "http://example.invalid/p.png", 1],
    ["a protocol-relative address", "![logo](//example.invalid/p.png)", "logo", 0],
  ])("shows %s as a link that is not loaded", async (_name, text, label, opened) => {
    const openUrl = vi.fn();
    const { container } = bubble(text, openUrl);
    await waitFor(() => expect(container.querySelector("a[data-image-link]")).toBeTruthy());
    expect(container.querySelector("img")).toBeNull();
    const link = container.querySelector("a[data-image-link]");
    expect(link?.textContent).toBe(label);
    fireEvent.click(link!);
    await act(async () => {});
    expect(openUrl).toHaveBeenCalledTimes(opened);
  });

  it("loads a picture the app holds itself", async () => {
    const { container } = bubble("![icon](/assets/icon.png)");
    await waitFor(() => expect(container.querySelector("img")?.getAttribute("src")).toBe("/assets/icon.png"));
  });
});

describe("isLocalImageSource", () => {
  it.each([
    ["/assets/a.png", true],
    ["a.png", true],
    ["data:image/png;base64,AAAA", true],
    ["blob:" + window.location.origin + "/1234", true],
    ["https://example.invalid/p.png", false],
    ["//example.invalid/p.png", false],
    ["file:///etc/passwd", false],
    ["", false],
  ])("%s → %s", (src, local) => {
    expect(isLocalImageSource(src)).toBe(local);
  });
});
