import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { expectFor } from "./noteExpect";

const digest = (text: string) => ({ sha256: createHash("sha256").update(Buffer.from(text, "utf8")).digest("hex") });

describe("what a write made on a read expects", () => {
  it.each([
    ["a change time finer than a coarse clock: the stat", "note", { size: 4, mtime: 1_700_000_000_123.25, ctime: 1_700_000_000_123.5, ino: 7 }, { size: 4, mtime: 1_700_000_000_123.25, ctime: 1_700_000_000_123.5, ino: 7 }],
    ["a change time in whole tens of milliseconds (FAT, exFAT): the digest", "note", { size: 4, mtime: 1_700_000_000_000, ctime: 1_700_000_000_000, ino: 7 }, digest("note")],
    ["no change time told: the digest", "note", { size: 4, mtime: 1_700_000_000_123.25 }, digest("note")],
    ["no stat at all: the digest, of the bytes with a byte-order mark and all", "\uFEFFnoté\r\n", null, digest("\uFEFFnoté\r\n")],
    ["a text with replacement characters: the stat, coarse or not", "bad \uFFFD", { size: 5, mtime: 2000, ctime: 2000 }, { size: 5, mtime: 2000, ctime: 2000 }],
  ])("%s", async (_name, text, stat, expected) => {
    expect(await expectFor(text, stat)).toEqual(expected);
  });
});
