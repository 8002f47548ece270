// Reads a server-sent-event body and hands over the value of every complete `data` line.
// Bytes are decoded as UTF-8 incrementally, so a character split between two chunks comes
// out whole; a line split between chunks is handled once, after its line end.

/**
 * Calls `onPayload` with the value of each complete line whose field is `data`, read as
 * the event-stream format reads it: the field name is the text before the first colon,
 * and one space after the colon (when there is one) is not part of the value, so
 * "data: x" and "data:x" both give "x". A line ends in CR LF, LF or CR. Comment lines
 * (beginning with a colon), other fields ("event", "id", …) and blank lines are skipped,
 * and so is an empty value. Each data line is handed over on its own: a model stream puts
 * one JSON payload on each. A payload such as "[DONE]" is handed over as it is. Reading goes
 * on until the server closes the stream, or until `onPayload` returns true (the reply's end
 * marker came; the rest of the body is not read). A last piece without a line end is
 * dropped. The reader is released in every case; a read failure (abort, broken connection)
 * rejects.
 */
export async function readSsePayloads(
  body: ReadableStream<Uint8Array>,
  onPayload: (payload: string) => boolean | void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  // The last chunk ended in CR: an LF at the start of the next one belongs to that line end.
  let afterCr = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      let text = decoder.decode(value, { stream: true });
      if (afterCr && text !== "") {
        if (text.startsWith("\n")) text = text.slice(1);
        afterCr = false;
      }
      if (text === "") continue;
      afterCr = text.endsWith("\r");
      buffer += text;
      const lines = buffer.split(/\r\n|\r|\n/);
      buffer = lines.pop() ?? "";
      for (const line of lines) {
        const payload = dataValue(line);
        if (payload !== null && payload !== "" && onPayload(payload) === true) {
          await reader.cancel().catch(() => {});
          return;
        }
      }
    }
  } catch (error) {
    reader.cancel(error).catch(() => {});
    throw error;
  } finally {
    reader.releaseLock();
  }
}

/** The value of a `data` line; null for any other line. */
function dataValue(line: string): string | null {
  const colon = line.indexOf(":");
  const field = colon === -1 ? line : line.slice(0, colon);
  if (field !== "data") return null;
  if (colon === -1) return "";
  const value = line.slice(colon + 1);
  return value.startsWith(" ") ? value.slice(1) : value;
}
