// Bytes the host sends the page as base64 text.

/** Base64 to bytes: the engine's own decoder where it has one. */
export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const native = (Uint8Array as unknown as { fromBase64?: (s: string) => Uint8Array<ArrayBuffer> }).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** Bytes to base64: the engine's own encoder where it has one. */
export function toBase64(bytes: Uint8Array): string {
  const native = (bytes as unknown as { toBase64?: () => string }).toBase64;
  if (typeof native === "function") return native.call(bytes);
  const parts: string[] = [];
  // A multiple of three bytes a piece, so that the pieces' codes join into the whole's.
  for (let at = 0; at < bytes.length; at += 3 * 8192) {
    parts.push(btoa(String.fromCharCode(...bytes.subarray(at, at + 3 * 8192))));
  }
  return parts.join("");
}
