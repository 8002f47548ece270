// What a write that depends on a read expects of its note: the read's stat where that proves
// the note unchanged, else the digest of the bytes read. It imports types only, so that the stores
// outside the notebook (the plan record) use it without the notebook's file service.
import type { NotebookExpect, NotebookWritten } from "./fsTypes";

/** The SHA-256 digest of the bytes, as 64 hex digits. */
export async function bytesDigest(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The SHA-256 of a text's UTF-8 bytes (a note's bytes, as a read of valid UTF-8 gives them back), 64 hex digits. */
export function textDigest(text: string): Promise<string> {
  return bytesDigest(new TextEncoder().encode(text));
}

/**
 * What a write made on a read of `text` is to expect. A stat proves a note unchanged only
 * where its change time moves on its own with every change, finer than a coarse clock's
 * tick; where it does not (no change time told, or one in whole multiples of 10 ms, as on
 * FAT and exFAT, whose change time follows the modification time and may keep the whole
 * stat over a same-size edit), the digest of the text's bytes is expected instead.
 */
export async function expectFor(text: string, stat: NotebookWritten | null | undefined): Promise<NotebookExpect> {
  const fine = (t: number | undefined) => typeof t === "number" && !(Number.isInteger(t) && t % 10 === 0);
  // A text with replacement characters may stand for bytes that are no UTF-8, whose digest
  // no text gives: there the stat, so that the host refuses such a note for what it is.
  if (stat && (fine(stat.ctime) || text.includes("\uFFFD"))) {
    const expect: NotebookWritten = { size: stat.size, mtime: stat.mtime };
    if (stat.ctime !== undefined) expect.ctime = stat.ctime;
    if (stat.ino !== undefined) expect.ino = stat.ino;
    return expect;
  }
  return { sha256: await textDigest(text) };
}

