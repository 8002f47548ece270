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
  await readSsePayloads(streamOf(chunks), (p) => {
    out.push(p);
  });
  return out;
}

const bytes = (text: string) => new TextEncoder().encode(text);

/** The payloads at every single cut of the body and at one byte per chunk: all the same. */
async function atEverySplit(body: string): Promise<string[]> {
  const whole = bytes(body);
  const expected = await payloadsOf([whole]);
  for (let at = 1; at < whole.length; at++) {
    expect(await payloadsOf([whole.subarray(0, at), whole.subarray(at)])).toEqual(expected);
  }
  expect(await payloadsOf([...whole].map((b) => Uint8Array.of(b)))).toEqual(expected);
  return expected;
}

describe("readSsePayloads", () => {
  it("reads data lines as the event-stream format does, the same at every split point", async () => {
    const body =
      'event: content_block_delta\ndata: {"t":"héllo 🌍"}\n\n: comment\ndata: [DONE]\ndata:{"no":"blank"}\n' +
      'data:  {"two":"blanks"}  \r\nid: 4\nretry: 10\ndatum: {"other":"field"}\ndata\ndata:\n' +
      'data: {"cr":1}\rdata: {"crlf":2}\r\n\r\ndata: {"after":"done"}\n\ndata: {"unterminated":1}';
    expect(await atEverySplit(body)).toEqual([
      '{"t":"héllo 🌍"}',
      "[DONE]",
      '{"no":"blank"}',
      ' {"two":"blanks"}  ',
      '{"cr":1}',
      '{"crlf":2}',
      '{"after":"done"}',
    ]);
  });

  it("reads CRLF and CR-only line ends", async () => {
    expect(await payloadsOf([bytes('data: {"a":1}\r\n\r\ndata: {"b":2}\r\n\r\n')])).toEqual(['{"a":1}', '{"b":2}']);
    expect(await atEverySplit('data: {"a":1}\r\rdata: {"b":2}\r\r')).toEqual(['{"a":1}', '{"b":2}']);
  });

  it("stops reading when the handler says the end came, and releases the reader", async () => {
    const stream = streamOf([bytes("data: a\ndata: end\ndata: never\n")]);
    const seen: string[] = [];
    await readSsePayloads(stream, (p) => {
      seen.push(p);
      return p === "end";
    });
    expect(seen).toEqual(["a", "end"]);
    expect(stream.locked).toBe(false);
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
