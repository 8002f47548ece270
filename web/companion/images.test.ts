import { afterEach, describe, expect, it, vi } from "vitest";
import { droppedImageNotice, encodeAsJpeg, normalizeHistoryImages, normalizeImage, type ImageAttachment } from "./images";

const png: ImageAttachment = { dataUrl: "data:image/png;base64,AAA", mediaType: "image/png" };
const bmp: ImageAttachment = { dataUrl: "data:image/bmp;base64,BBB", mediaType: "image/bmp" };
const heic: ImageAttachment = { dataUrl: "data:image/heic;base64,CCC", mediaType: "image/heic" };

const encoder = vi.fn(async (dataUrl: string) => {
  if (dataUrl.startsWith("data:image/heic")) throw new Error("cannot decode");
  return "data:image/jpeg;base64,JJJ";
});

describe("normalizeImage", () => {
  it("returns a sendable attachment as the same record and re-encodes any other type", async () => {
    expect(await normalizeImage(png, encoder)).toBe(png);
    expect(await normalizeImage(bmp, encoder)).toEqual({ dataUrl: "data:image/jpeg;base64,JJJ", mediaType: "image/jpeg" });
    expect(await normalizeImage({ ...png, mediaType: "image/PNG" }, encoder)).toMatchObject({ mediaType: "image/jpeg" });
    await expect(normalizeImage(heic, encoder)).rejects.toThrow("cannot decode");
  });
});

describe("normalizeHistoryImages", () => {
  it("leaves a sendable history untouched", async () => {
    const messages = [{ role: "user", text: "a", attachment: png }, { role: "companion", text: "b" }];
    const result = await normalizeHistoryImages(messages, encoder);
    expect(result.changed).toBe(false);
    expect(result.dropped).toEqual([]);
    result.messages.forEach((m, i) => expect(m).toBe(messages[i]));
  });

  it("converts what it can, drops what it cannot, and keeps the order", async () => {
    const messages = [
      { role: "user", text: "photo", attachment: heic },
      { role: "user", text: "bitmap", attachment: bmp },
      { role: "user", text: "again", attachment: heic },
    ];
    const result = await normalizeHistoryImages(messages, encoder);
    expect(result.changed).toBe(true);
    expect(result.dropped).toEqual(["image/heic", "image/heic"]);
    expect(result.messages).toEqual([
      { role: "user", text: "photo" },
      { role: "user", text: "bitmap", attachment: { dataUrl: "data:image/jpeg;base64,JJJ", mediaType: "image/jpeg" } },
      { role: "user", text: "again" },
    ]);
    expect(messages[0].attachment).toBe(heic);
  });
});

describe("encodeAsJpeg", () => {
  afterEach(() => {
    delete (HTMLImageElement.prototype as { decode?: unknown }).decode;
  });

  function stubPicture(context: Partial<CanvasRenderingContext2D> | null) {
    // The test DOM has no image decoder: every picture "decodes" at 30 x 20.
    Object.defineProperty(HTMLImageElement.prototype, "decode", { configurable: true, value: () => Promise.resolve() });
    vi.spyOn(HTMLImageElement.prototype, "naturalWidth", "get").mockReturnValue(30);
    vi.spyOn(HTMLImageElement.prototype, "naturalHeight", "get").mockReturnValue(20);
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(context as never);
    return vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/jpeg;base64,OUT");
  }

  it("draws the picture at full size on white and exports JPEG at 0.85", async () => {
    const calls: unknown[] = [];
    const context = {
      set fillStyle(value: string) {
        calls.push(["fillStyle", value]);
      },
      fillRect: (...args: number[]) => calls.push(["fillRect", ...args]),
      drawImage: (_image: unknown, x: number, y: number) => calls.push(["drawImage", x, y]),
    };
    const toDataURL = stubPicture(context as unknown as CanvasRenderingContext2D);
    expect(await encodeAsJpeg(bmp.dataUrl)).toBe("data:image/jpeg;base64,OUT");
    expect(calls).toEqual([["fillStyle", "#fff"], ["fillRect", 0, 0, 30, 20], ["drawImage", 0, 0]]);
    expect(toDataURL).toHaveBeenCalledWith("image/jpeg", 0.85);
  });

  it("fails without a 2d context", async () => {
    stubPicture(null);
    await expect(encodeAsJpeg(bmp.dataUrl)).rejects.toThrow("no 2d canvas context");
  });
});

it("names the dropped type in the notice", () => {
  expect(droppedImageNotice("image/heic")).toBe(
    "⚠ I removed an image attached earlier — image/heic isn't a format I can send (jpeg, png, gif, or webp) and it couldn't be converted. I'm answering without it.",
  );
});
