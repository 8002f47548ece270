// One queue per note: every read-modify-write of a file runs inside the queue of its
// full path, so two edits of one note never overwrite each other's change.

const tails = new Map<string, Promise<unknown>>();

/** The queue key of a full path: one separator form, no empty or "." segments. */
export function queueKey(fullPath: string): string {
  const slashed = fullPath.replace(/\\/g, "/");
  const lead = slashed.startsWith("/") ? "/" : "";
  return lead + slashed.split("/").filter((s) => s !== "" && s !== ".").join("/");
}

/**
 * Runs `task` after every task queued earlier for the same path has settled. The task
 * should read the file itself, inside the queue, before it writes.
 */
export function withFileQueue<T>(fullPath: string, task: () => Promise<T>): Promise<T> {
  const key = queueKey(fullPath);
  const before = tails.get(key) ?? Promise.resolve();
  const run = before.then(task, task);
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  tails.set(key, tail);
  void tail.then(() => {
    if (tails.get(key) === tail) tails.delete(key);
  });
  return run;
}
