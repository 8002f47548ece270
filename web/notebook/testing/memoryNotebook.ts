// A test's notebook: an empty root folder in memory, and the clock stopped at a set time.
import { vi } from "vitest";
import { setNotebookFs } from "../fs";
import { MemoryFs } from "../memoryFs";

/** Stops the clock at `now` and makes a fresh memory notebook holding the folder `root` the notebook's files. */
export function freshMemoryNotebook(root: string, now: string): MemoryFs {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(now));
  const fs = new MemoryFs();
  fs.addDir(root);
  setNotebookFs(fs);
  return fs;
}

/** Undoes `freshMemoryNotebook`: the real clock again, and no notebook files set. */
export function releaseMemoryNotebook(): void {
  vi.useRealTimers();
  setNotebookFs(null);
}
