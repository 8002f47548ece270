// Picture attachments: which media types the model services take, re-encoding any other
// picture as a JPEG in the web view, and cleaning a conversation's attachments before a
// turn is sent.
import type { ImageAttachment } from "../notebook/files";

export type { ImageAttachment } from "../notebook/files";

export const sendableImageTypes: readonly string[] = ["image/jpeg", "image/png", "image/gif", "image/webp"];

/** Exact, case-sensitive comparison: "image/PNG" is not sendable. */
export function isSendableImageType(mediaType: string): boolean {
  return sendableImageTypes.includes(mediaType);
}

export type ImageEncoder = (dataUrl: string) => Promise<string>;

/** Decodes the picture in the web view and returns it as a JPEG data URL at quality 0.85. */
export async function encodeAsJpeg(dataUrl: string): Promise<string> {
  const image = new Image();
  image.decoding = "async";
  image.src = dataUrl;
  await image.decode();
  const canvas = document.createElement("canvas");
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no 2d canvas context");
  // Transparent areas come out white rather than black.
  context.fillStyle = "#fff";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.drawImage(image, 0, 0);
  return canvas.toDataURL("image/jpeg", 0.85);
}

/** A sendable attachment comes back as the same record; any other is re-encoded as JPEG. */
export async function normalizeImage(
  attachment: ImageAttachment,
  encode: ImageEncoder = encodeAsJpeg,
): Promise<ImageAttachment> {
  if (isSendableImageType(attachment.mediaType)) return attachment;
  const dataUrl = await encode(attachment.dataUrl);
  return { dataUrl, mediaType: "image/jpeg" };
}

export interface HistoryNormalization<M> {
  messages: M[];
  changed: boolean;
  /** Media types whose conversion failed, in the order the failures came. */
  dropped: string[];
}

/**
 * Converts every unsendable attachment of a conversation at once. A message whose picture
 * cannot be converted loses its attachment and its type is listed in `dropped`; the call
 * itself never fails.
 */
export async function normalizeHistoryImages<M extends { attachment?: ImageAttachment }>(
  messages: readonly M[],
  encode: ImageEncoder = encodeAsJpeg,
): Promise<HistoryNormalization<M>> {
  let changed = false;
  const dropped: string[] = [];
  const converted = await Promise.all(
    messages.map(async (message): Promise<M> => {
      const attachment = message.attachment;
      if (!attachment || isSendableImageType(attachment.mediaType)) return message;
      changed = true;
      try {
        const next = await normalizeImage(attachment, encode);
        return { ...message, attachment: next };
      } catch {
        dropped.push(attachment.mediaType);
        const { attachment: _removed, ...rest } = message;
        return rest as M;
      }
    }),
  );
  return { messages: converted, changed, dropped };
}

/** The companion's note about a picture that was removed from the conversation. */
export function droppedImageNotice(mediaType: string): string {
  return `⚠ I removed an image attached earlier — ${mediaType} isn't a format I can send (jpeg, png, gif, or webp) and it couldn't be converted. I'm answering without it.`;
}
