// Reads a server-sent-event body and hands over the payload of every complete "data: "
// line. Bytes are decoded as UTF-8 incrementally, so a character split between two chunks
// comes out whole; a line split between chunks is handled once, after its line end.

/**
 * Calls `onPayload` with the trimmed payload of each complete line that begins with
 * "data: " (the trim also takes the carriage return of a CRLF line end). Other lines
 * ("event:", comments, blank lines) and the payload "[DONE]" are skipped; reading goes on
 * until the server closes the stream. A last piece without a line end is dropped. The
 * reader is released in every case; a read failure (abort, broken connection) rejects.
 */
export async function readSsePayloads(
  body: ReadableStream<Uint8Array>,
  onPayload: (payload: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const lines = buffer.split("\n");
      buffer = lines.pop() ?? "";
      for (const line of lines) {
        if (!line.startsWith("data: ")) continue;
        const payload = line.slice(6).trim();
        if (payload !== "[DONE]") onPayload(payload);
      }
    }
  } catch (error) {
    reader.cancel(error).catch(() => {});
    throw error;
  } finally {
    reader.releaseLock();
  }
}
