// The snapshot cache's files in memory, as the host keeps them: each write replaces a whole
// file (its text, read back as its UTF-8 bytes).
import type { SnapshotCacheIo } from "../snapshotCache";

export class MemoryCacheIo implements SnapshotCacheIo {
  readonly files = new Map<string, string>();
  /** Every file written, in order. */
  readonly writes: string[] = [];

  /** Every file read, in order. */
  readonly reads: string[] = [];

  async read(names: readonly string[]): Promise<(Uint8Array<ArrayBuffer> | null)[]> {
    this.reads.push(...names);
    return names.map((n) => {
      const text = this.files.get(n);
      return text === undefined ? null : new TextEncoder().encode(text);
    });
  }

  async write(name: string, text: string): Promise<void> {
    this.files.set(name, text);
    this.writes.push(name);
  }

  async remove(name: string): Promise<void> {
    this.files.delete(name);
  }

  async list(): Promise<string[]> {
    return [...this.files.keys()];
  }
}
