// The kept snapshot's first files read ahead at the page's start, over a fake host that keeps
// the application-data folder in memory and answers kept files as the host does (base64 of
// the file's bytes, null for none).
process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNotebookFs } from "./fs";
import { dropKeptAhead, readKeptAhead, rememberKeptAhead, takeKeptAhead } from "./keptAhead";
import { writeNote } from "./files";
import { NotebookSnapshot } from "./snapshot";
import { hostSnapshotCacheIo, snapshotCacheManifest } from "./snapshotCache";
import { generateNotebook, generatedMemoryFs } from "./testing/generatedNotebook";
import type { MemoryFs } from "./memoryFs";

type Message = { cmd: string; args?: Record<string, unknown> };

const dataDir = "/data";
/** The host's application-data folder. */
let folder: Map<string, string>;
/** Every kept file the page asked the host for, in order. */
let asked: string[];
let fs: MemoryFs;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-03-10T09:00:00Z"));
  folder = new Map();
  asked = [];
  localStorage.clear();
  dropKeptAhead();
  const answer = (m: Message): unknown => {
    const at = String(m.args?.path ?? "");
    const name = at.slice(dataDir.length + 1);
    switch (m.cmd) {
      case "plugin:path|resolve_directory":
        return dataDir;
      case "plugin:fs|mkdir":
        return null;
      case "plugin:fs|write_text_file":
        folder.set(name, String(m.args?.contents));
        return null;
      case "plugin:fs|remove":
        folder.delete(name);
        return null;
      case "plugin:fs|read_dir":
        return [...folder.keys()].map((n) => ({ name: n, isFile: true, isDirectory: false, isSymlink: false }));
      default:
        throw new Error(`unexpected ${m.cmd}`);
    }
  };
  window.webkit = {
    messageHandlers: {
      orbelin: { postMessage: async (m: Message) => JSON.stringify({ ok: true, value: answer(m) }) },
      orbelinKept: {
        postMessage: async (name: string) => {
          asked.push(name);
          const text = folder.get(name);
          return text === undefined ? null : Buffer.from(text, "utf8").toString("base64");
        },
      },
    },
  };
  fs = generatedMemoryFs("/n", generateNotebook(60, "2026-03-10", 5));
  setNotebookFs(fs);
});

afterEach(() => {
  vi.useRealTimers();
  setNotebookFs(null);
  delete window.webkit;
  dropKeptAhead();
});

/** A run of the program on the host's cache: refreshed once, its cache saved; answers what it holds. */
async function run(change?: () => Promise<void>): Promise<{ notes: unknown[]; search: unknown[] }> {
  const snapshot = new NotebookSnapshot();
  snapshot.useCache(hostSnapshotCacheIo);
  await snapshot.refresh("/n");
  if (change) {
    await change();
    await snapshot.refresh("/n");
  }
  await snapshot.saveCache();
  return {
    notes: snapshot.notes.map((n) => [n.path, n.size, n.mtime, n.text]),
    search: ["garden", "plan review"].map((q) => snapshot.index.search(q, 40).map((r) => [r.entry.path, r.relevance])),
  };
}

/** The files a start reads before its first screen, by the manifest in the folder. */
function firstFiles(): string[] {
  const m = JSON.parse(folder.get(snapshotCacheManifest)!) as { first?: { file: string }; image?: { parts: { file: string }[] } };
  return [snapshotCacheManifest, ...(m.first ? [m.first.file] : []), ...(m.image?.parts ?? []).map((p) => p.file)];
}

const counts = (names: string[]) => names.reduce((m, n) => m.set(n, (m.get(n) ?? 0) + 1), new Map<string, number>());

describe("the kept snapshot's first files, read ahead", () => {
  it("are asked for at the page's start, each taken once by the load, which answers as the last run did", async () => {
    const before = await run();
    const first = firstFiles();
    expect(first.length).toBeGreaterThan(2);
    asked = [];
    readKeptAhead();
    expect(asked).toEqual(first);
    const after = await run();
    expect(after).toEqual(before);
    // Nothing read ahead is asked for again, and nothing is left held once the load has ended.
    for (const name of first) expect(counts(asked).get(name)).toBe(1);
    for (const name of first) expect(takeKeptAhead(name)).toBeUndefined();
  });

  it.each([
    ["names files no longer there", (stale: string[]) => rememberKeptAhead([...stale, "notebook-cache-0123456789abcdef.jsonl"])],
    ["is not JSON", () => localStorage.setItem("orbel:kept-ahead", "{")],
    ["is not a list of names", () => localStorage.setItem("orbel:kept-ahead", JSON.stringify({ a: 1 }))],
    ["names too many files", () => localStorage.setItem("orbel:kept-ahead", JSON.stringify(Array.from({ length: 65 }, (_, i) => `n${i}`)))],
  ])("a list that %s leads to a start that answers as a fresh one", async (_, spoil) => {
    await run();
    const stale = firstFiles();
    // A note changed and kept anew: the old first files are gone.
    const fresh = await run(async () => writeNote("/n", "Journal/ours.md", "# Inbox\n\n- [ ] a changed task about the garden\n"));
    spoil(stale);
    readKeptAhead();
    expect(await run()).toEqual(fresh);
    expect(takeKeptAhead(snapshotCacheManifest)).toBeUndefined();
  });

  it("are let go when the cache is written before a load takes them, so no start takes an old manifest", async () => {
    const running = new NotebookSnapshot();
    running.useCache(hostSnapshotCacheIo);
    await running.refresh("/n");
    await running.saveCache();
    readKeptAhead();
    // The running snapshot keeps a changed note, writing over the manifest read ahead above.
    await writeNote("/n", "Journal/ours.md", "# Ours\nwombat in the garden\n");
    await running.refresh("/n");
    await running.saveCache();
    asked = [];
    fs.reads.length = 0;
    const next = new NotebookSnapshot();
    next.useCache(hostSnapshotCacheIo);
    await next.refresh("/n");
    expect(asked[0]).toBe(snapshotCacheManifest);
    expect(next.notes.find((n) => n.path === "/n/Journal/ours.md")?.text).toContain("wombat");
    expect(fs.reads).not.toContain("/n/Journal/ours.md");
  });
});
