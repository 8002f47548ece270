// @vitest-environment node
import { describe, expect, it } from "vitest";
import { readSsePayloads } from "./sse";

function streamOf(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(chunk);
      controller.close();
    },
  });
}

async function payloadsOf(chunks: Uint8Array[]): Promise<string[]> {
  const out: string[] = [];
  await readSsePayloads(streamOf(chunks), (p) => out.push(p));
  return out;
}

const bytes = (text: string) => new TextEncoder().encode(text);

describe("readSsePayloads", () => {
  const body =
    'event: content_block_delta\ndata: {"t":"héllo 🌍"}\n\n: comment\ndata: [DONE]\ndata:{"no":"blank"}\n' +
    'data:  {"padded":true}  \r\ndata: {"after":"done"}\n\ndata: {"unterminated":1}';

  it("hands over complete data lines only, the same at every split point", async () => {
    const whole = bytes(body);
    const expected = ['{"t":"héllo 🌍"}', '{"padded":true}', '{"after":"done"}'];
    expect(await payloadsOf([whole])).toEqual(expected);
    // Every single cut, including inside the multi-byte characters and the "data: " prefix.
    for (let at = 1; at < whole.length; at++) {
      expect(await payloadsOf([whole.subarray(0, at), whole.subarray(at)])).toEqual(expected);
    }
    // One byte per chunk.
    expect(await payloadsOf([...whole].map((b) => Uint8Array.of(b)))).toEqual(expected);
  });

  it("reads CRLF line ends", async () => {
    expect(await payloadsOf([bytes('data: {"a":1}\r\n\r\ndata: {"b":2}\r\n\r\n')])).toEqual(['{"a":1}', '{"b":2}']);
  });

  it("releases the reader when the handler throws and passes the failure on", async () => {
    const stream = streamOf([bytes("data: x\n")]);
    await expect(
      readSsePayloads(stream, () => {
        throw new Error("boom");
      }),
    ).rejects.toThrow("boom");
    expect(stream.locked).toBe(false);
  });
});
