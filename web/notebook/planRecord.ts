// What the daily plan wrote into each day note, kept on this device so that the next write
// knows which lines are its own. It lives in the application-data folder beside the settings
// ("daily-plan-lines.json"), never in the notebook: another device's plan has no record here
// and is recognised by its exact form instead.
import { fs, inDesktopShell, path } from "../host";
import { expectFor } from "./noteExpect";

/**
 * What one plan write left in a note: the lines it wrote (without their line ends, in order),
 * where they start among the note's lines, and a fingerprint of every line of the note as
 * written ("" for an empty line), so that the next write finds its lines by their place among
 * the user's rather than by their text, which a line of the user's may share.
 */
export interface PlanRecord {
  lines: readonly string[];
  from: number;
  shape: readonly string[];
  /**
   * The line end of every line of the note as written, one letter a line ("n" for "\n", "r"
   * for "\r\n"; a last line without one has the note's): a copy of a line of the plan's that the
   * user typed with another line end is theirs. Records of older versions have none.
   */
  ends?: string;
}

export interface PlanRecordStore {
  read(notePath: string): Promise<PlanRecord | null>;
  write(notePath: string, record: PlanRecord): Promise<void>;
}

export const planRecordFileName = "daily-plan-lines.json";
/** How many notes the record remembers: the newest writes win. */
export const planRecordNotes = 40;

interface StoredRecords {
  notes: Record<string, { lines: readonly string[]; from: number; shape: readonly string[]; ends?: string; at: number }>;
}

const isStrings = (value: unknown): value is string[] => Array.isArray(value) && value.every((l) => typeof l === "string");

function parseStored(text: string): StoredRecords {
  try {
    const value = JSON.parse(text) as Partial<StoredRecords>;
    if (!value || typeof value !== "object" || !value.notes || typeof value.notes !== "object") return { notes: {} };
    const notes: StoredRecords["notes"] = {};
    for (const [key, entry] of Object.entries(value.notes)) {
      // An entry of an older version holds the lines alone: without their place it is no help.
      if (entry && isStrings(entry.lines) && isStrings(entry.shape) && Number.isInteger(entry.from)) {
        notes[key] = { lines: entry.lines, from: entry.from, shape: entry.shape, at: typeof entry.at === "number" ? entry.at : 0 };
        const ends: unknown = entry.ends;
        if (typeof ends === "string" && ends.length === entry.shape.length && /^[nr]*$/.test(ends)) notes[key].ends = ends;
      }
    }
    return { notes };
  } catch {
    return { notes: {} };
  }
}

/** What a write of the record file depends on: the stat or digest of the read, or "absent". */
export type RecordExpect = fs.FileExpect;

/** How many times the record is read and written again when it changed on disk in between. */
const recordTries = 5;

const copyOf = (record: PlanRecord): PlanRecord => {
  const out: PlanRecord = { lines: [...record.lines], from: record.from, shape: [...record.shape] };
  if (record.ends !== undefined) out.ends = record.ends;
  return out;
};

/**
 * The store over a JSON file: read whole, changed, written whole (0600). Its write goes
 * through only while the file is still what was read (`expect`); when it changed meanwhile,
 * it is read again and the entry set on what it holds now. Should a write fail, the note's
 * entry in the file is an earlier write's, which no longer describes the note: it is read as
 * none until a write of it lands (and the store tries once to drop it from the file).
 */
export function fileRecordStore(io: {
  file: () => Promise<string>;
  readText: (file: string) => Promise<{ text: string; expect: RecordExpect }>;
  writePrivateText: (file: string, text: string, expect: RecordExpect) => Promise<void>;
  /** True for the refusal of a write whose file changed since it was read. */
  changed: (err: unknown, file: string) => boolean;
}): PlanRecordStore {
  let queue: Promise<unknown> = Promise.resolve();
  const stale = new Set<string>();
  const load = async (): Promise<{ stored: StoredRecords; expect: RecordExpect }> => {
    let read: { text: string; expect: RecordExpect };
    try {
      read = await io.readText(await io.file());
    } catch {
      // No record file (or none that can be read): a new one is written, never over another.
      return { stored: { notes: {} }, expect: "absent" };
    }
    return { stored: parseStored(read.text), expect: read.expect };
  };
  const save = async (change: (notes: StoredRecords["notes"]) => void) => {
    for (let tries = 1; ; tries++) {
      const { stored, expect } = await load();
      change(stored.notes);
      const kept = Object.entries(stored.notes)
        .sort((a, b) => b[1].at - a[1].at)
        .slice(0, planRecordNotes);
      const file = await io.file();
      try {
        // The host writes a whole file through a temporary file and a rename of its own.
        await io.writePrivateText(file, JSON.stringify({ notes: Object.fromEntries(kept) }), expect);
        return;
      } catch (err) {
        if (!io.changed(err, file) || tries >= recordTries) throw err;
      }
    }
  };
  return {
    read: async (notePath) => {
      // The queue first: a write begun before this read is what it reads.
      await queue;
      if (stale.has(notePath)) return null;
      const entry = (await load()).stored.notes[notePath];
      return entry ? copyOf(entry) : null;
    },
    write(notePath, record) {
      const entry = { ...copyOf(record), at: Date.now() };
      const run = queue.then(async () => {
        try {
          await save((notes) => {
            notes[notePath] = entry;
          });
          stale.delete(notePath);
        } catch (err) {
          stale.add(notePath);
          await save((notes) => {
            delete notes[notePath];
          }).catch(() => undefined);
          throw err;
        }
      });
      queue = run.catch(() => undefined);
      return run;
    },
  };
}

/** A store held in memory: outside the desktop shell, and in tests. */
export function memoryRecordStore(): PlanRecordStore & { records: Map<string, PlanRecord> } {
  const records = new Map<string, PlanRecord>();
  return {
    records,
    read: async (notePath) => records.get(notePath) ?? null,
    write: async (notePath, record) => {
      records.set(notePath, copyOf(record));
    },
  };
}

function hostRecordStore(): PlanRecordStore {
  return fileRecordStore({
    file: async () => {
      const dir = await path.appDataDir();
      try {
        await fs.mkdir(dir, { recursive: true });
      } catch {
        // The folder usually exists already; the write reports real trouble.
      }
      return path.join(dir, planRecordFileName);
    },
    readText: async (file) => {
      const { text, stat } = await fs.readTextFileStat(file);
      return { text, expect: await expectFor(text, stat) };
    },
    writePrivateText: async (file, text, expect) => {
      await fs.replaceTextFile(file, text, expect, { mode: 0o600 });
    },
    changed: (err, file) => (err instanceof Error ? err.message : String(err)) === fs.changedOnDiskText(file),
  });
}

let current: PlanRecordStore | null = null;

export function planRecordStore(): PlanRecordStore {
  current ??= inDesktopShell ? hostRecordStore() : memoryRecordStore();
  return current;
}

/** Replaces the store (tests); null goes back to the default. */
export function setPlanRecordStore(store: PlanRecordStore | null): void {
  current = store;
}
