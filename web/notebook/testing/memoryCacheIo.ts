// The snapshot cache's files in memory, as the host keeps them: each write replaces a whole file.
import type { SnapshotCacheIo } from "../snapshotCache";

export class MemoryCacheIo implements SnapshotCacheIo {
  readonly files = new Map<string, string>();
  /** Every file written, in order. */
  readonly writes: string[] = [];

  async read(names: readonly string[]): Promise<(string | null)[]> {
    return names.map((n) => this.files.get(n) ?? null);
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
