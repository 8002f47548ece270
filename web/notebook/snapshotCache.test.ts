process.env.TZ = "UTC";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { writeNote } from "./files";
import { notebookFs, setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { fromBase64, toBase64 } from "../host/base64";
import { decodeKeptIndex, encodeKeptIndex, keptIndexVersion, type KeptIndexState } from "./keptIndex";
import { awaitsTaskId } from "./keptFacts";
import { bytesDigest } from "./noteExpect";
import { KeptTextPending, keptTextsDecoded } from "./keptText";
import { notesRestoredKept, notesTakenFromText, type FocusRequest } from "./notebookIndex";
import { followupsOf } from "./followups";
import { rankedNotesOf, tasksOf } from "./ranked";
import { NotebookSnapshot, setSnapshotProbe, timestampGranularityMs, withTexts } from "./snapshot";
import { base64Into, setFirstTextsBytes, setKeptImageBytes, setKeptImagePartBytes, setSnapshotCacheChunkChars, snapshotCacheManifest, snapshotCacheVersion } from "./snapshotCache";
import { longSliceBudgetMs, setTurnHost } from "./slices";
import { generateNotebook, generatedMemoryFs } from "./testing/generatedNotebook";
import { MemoryCacheIo } from "./testing/memoryCacheIo";

let fs: MemoryFs;
let io: MemoryCacheIo;
/** The snapshots a test gave a cache: none of them writes one once it has ended. */
let cached: NotebookSnapshot[];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2026-03-10T09:00:00Z"));
  fs = generatedMemoryFs("/n", generateNotebook(60, "2026-03-10", 5));
  setNotebookFs(fs);
  io = new MemoryCacheIo();
  cached = [];
  const useCache = NotebookSnapshot.prototype.useCache;
  vi.spyOn(NotebookSnapshot.prototype, "useCache").mockImplementation(function (this: NotebookSnapshot, ...args) {
    cached.push(this);
    return useCache.apply(this, args);
  });
});

afterEach(() => {
  // (A save due a few seconds on would otherwise run in a later test, beside what it counts.)
  for (const snapshot of cached) snapshot.retire();
  vi.restoreAllMocks();
  vi.useRealTimers();
  setNotebookFs(null);
});

const focus: FocusRequest = { project: "home", mode: "personal", boostTags: ["garden"] };

function answers(snapshot: NotebookSnapshot, roots: string | string[] = "/n") {
  const index = snapshot.index;
  const strip = (rs: ReturnType<typeof index.search>) => rs.map((r) => [r.entry.path, r.relevance, r.snippet]);
  return {
    notes: snapshot.notes.map((n) => [n.path, n.root, n.size, n.mtime, n.ctime, n.ino, n.text]),
    search: ["garden", "ka", "plan review", ""].map((q) => strip(index.search(q, 40))),
    context: ["garden plan", "work"].map((q) => index.assembleContextForQuery(q, focus)),
    top: strip(index.topByScore(30)),
    tags: index.allTags(),
    projects: index.allProjects(),
    ranked: rankedNotesOf(snapshot, roots).map((n) => [n.path, n.score]),
    tasks: tasksOf(snapshot, roots, { includeDone: true }).map((t) => [t.path, t.text, t.score]),
    followups: followupsOf(snapshot, roots),
  };
}

async function freshAnswers(roots: string | string[] = "/n") {
  const fresh = new NotebookSnapshot();
  await fresh.refresh(roots);
  return answers(fresh, roots);
}

/** A run of the program: a snapshot on the cache, refreshed once; answers the notes it read. */
async function start(roots: string | string[] = "/n"): Promise<{ snapshot: NotebookSnapshot; read: string[] }> {
  const snapshot = new NotebookSnapshot();
  snapshot.useCache(io);
  fs.reads.length = 0;
  await snapshot.refresh(roots);
  const read = [...fs.reads].sort();
  return { snapshot, read };
}

async function close(snapshot: NotebookSnapshot): Promise<void> {
  await snapshot.saveCache();
}

/** Every note a scan lists, by path. */
function allNotes(roots: string | string[] = "/n"): Promise<string[]> {
  const fresh = new NotebookSnapshot();
  return fresh.refresh(roots).then(() => fresh.notes.map((n) => n.path).sort());
}

describe("the snapshot kept across runs", () => {
  it("reads nothing at a start with nothing changed, and answers as a fresh build", async () => {
    const first = await start();
    expect(first.read).toEqual(await allNotes());
    await close(first.snapshot);
    for (const name of io.files.keys()) expect(name.startsWith("notebook-cache")).toBe(true);

    const taken = notesTakenFromText();
    const restored = notesRestoredKept();
    const decoded = keptTextsDecoded();
    const second = await start();
    expect(second.read).toEqual([]);
    // The index takes every note back from its kept state, none from its text.
    expect(notesTakenFromText() - taken).toBe(0);
    expect(notesRestoredKept() - restored).toBe(second.snapshot.notes.length);
    // No text is decoded until a surface reads one (the index reads the projects' manifest
    // note): the ranked notes decode their own only, the tasks those they look into.
    expect(keptTextsDecoded() - decoded).toBe(1);
    const ranked = rankedNotesOf(second.snapshot, "/n");
    expect(ranked.length).toBeLessThan(second.snapshot.notes.length);
    expect(keptTextsDecoded() - decoded).toBeLessThanOrEqual(1 + ranked.length);
    tasksOf(second.snapshot, "/n");
    const looked = keptTextsDecoded() - decoded;
    expect(looked).toBeLessThan(second.snapshot.notes.length / 2);
    // The daily setup's follow-ups look into the texts of follow-up notes only.
    const followups = followupsOf(second.snapshot, "/n");
    expect(followups.length).toBeGreaterThan(0);
    expect(keptTextsDecoded() - decoded - looked).toBeLessThanOrEqual(followups.length);
    // Nothing changed: the second close writes no note file again, and decodes no text to tell.
    const beforeClose = keptTextsDecoded();
    io.writes.length = 0;
    await close(second.snapshot);
    expect(io.writes.filter((w) => w !== snapshotCacheManifest)).toEqual([]);
    expect(keptTextsDecoded()).toBe(beforeClose);
    expect(answers(second.snapshot)).toEqual(await freshAnswers());
  });

  it("gives a start's notes the very fields a fresh read gives them, a linked note's target among them", async () => {
    const notes = await allNotes();
    fs.symlink("/n/Memory/alias.md", notes[5]);
    // (A kept note's text is its class's, told from the kept bytes.)
    const fields = (snapshot: NotebookSnapshot) => snapshot.notes.map((n) => [Object.entries(n).filter(([k]) => k !== "text"), n.text]);
    const first = await start();
    await close(first.snapshot);
    const second = await start();
    expect(second.read).toEqual([]);
    expect(second.snapshot.notes.find((n) => n.path === "/n/Memory/alias.md")?.target).toBe(notes[5]);
    const fresh = new NotebookSnapshot();
    await fresh.refresh("/n");
    expect(fields(second.snapshot)).toEqual(fields(fresh));
  });

  it("reads exactly the notes changed, added, renamed and replaced while the program was closed", async () => {
    const first = await start();
    await close(first.snapshot);
    const notes = await allNotes();
    fs.addFile(notes[0], `${fs.text(notes[0])}\nwombat line\n`);
    // The same size and time, as another program can leave it: the change time tells.
    const sameSize = fs.text(notes[1])!.replace(/[a-z]/, "q");
    const stamp = fs.stampOf(notes[1])!;
    fs.addFile(notes[1], sameSize);
    fs.setStamp(notes[1], stamp);
    await fs.remove(notes[2]);
    await fs.rename(notes[3], "/n/Memory/renamed.md");
    fs.addFile("/n/Journal/added.md", "# Added\nkalos garden\n");
    // Replaced by another file of the same size and time: the inode tells.
    const replaced = fs.text(notes[4])!;
    const replacedStamp = fs.stampOf(notes[4])!;
    await fs.remove(notes[4]);
    fs.addFile(notes[4], replaced.replace(/[a-z]/, "z"));
    fs.setStamp(notes[4], replacedStamp);

    const taken = notesTakenFromText();
    const restored = notesRestoredKept();
    const second = await start();
    expect(second.read).toEqual([notes[0], notes[1], notes[4], "/n/Journal/added.md", "/n/Memory/renamed.md"].sort());
    // Only the notes read are indexed from their text; the kept index held every note kept.
    expect(notesTakenFromText() - taken).toBe(second.read.length);
    expect(notesRestoredKept() - restored).toBe(notes.length);
    expect(answers(second.snapshot)).toEqual(await freshAnswers());
  });

  it("reads a note it meant to take from the kept snapshot when the kept snapshot lets go of it while the start reads", async () => {
    const first = await start();
    await close(first.snapshot);
    const notes = await allNotes();
    // One note changed while closed, so the start reads it; another the kept snapshot holds.
    fs.addFile(notes[0], `${fs.text(notes[0])}\nwombat line\n`);
    const kept = notes[1];
    let readStarted!: () => void;
    const reading = new Promise<void>((r) => (readStarted = r));
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    fs.delay = async (op, path) => {
      if (op === "read" && path === notes[0]) {
        readStarted();
        await released;
      }
    };
    const snapshot = new NotebookSnapshot();
    snapshot.useCache(io);
    const starting = snapshot.refresh("/n");
    await reading;
    // As when the texts file of the kept note is found lost meanwhile: the kept snapshot
    // forgets the notes it can no longer tell.
    (snapshot as unknown as { seeded: Map<string, unknown> }).seeded.delete(kept);
    release();
    await starting;
    fs.delay = null;
    expect(snapshot.note(kept)?.text).toBe(fs.text(kept));
    expect(answers(snapshot)).toEqual(await freshAnswers());
  });

  it.each([
    ["with the index's image", true],
    ["without the index's image", false],
  ])("ignores a cache of another version, of other roots, truncated or edited by hand, and writes it anew (%s)", async (_, withImage) => {
    // Without the image, a start takes its notes from the note files' lines; with it, from the
    // image, the note files then checked only behind the first screen: one damaged is not
    // trusted, and the next save writes it anew.
    if (!withImage) {
      setKeptImageBytes(0);
      onTestFinished(() => setKeptImageBytes(null));
    }
    const first = await start();
    await close(first.snapshot);
    const good = new Map(io.files);
    const manifest = JSON.parse(good.get(snapshotCacheManifest)!) as {
      version: number;
      index: number;
      roots: string[];
      chunks: { file: string; digest: string; bytes: number; count: number; texts: { file: string; bytes: number } }[];
      first: { file: string; digest: string; bytes: number; count: number };
      image?: object;
    };
    expect(manifest.image !== undefined).toBe(withImage);
    const noteFile = manifest.chunks[0].file;
    const firstFile = manifest.first.file;
    const withChunk = (change: (c: (typeof manifest.chunks)[number]) => object) =>
      JSON.stringify({ ...manifest, chunks: manifest.chunks.map((c, i) => (i === 0 ? change(c) : c)) });
    // The last: whether the damage is to a note file's bytes alone.
    const damages: [string, (files: Map<string, string>) => void, boolean?][] = [
      ["another version", (f) => f.set(snapshotCacheManifest, JSON.stringify({ ...manifest, version: snapshotCacheVersion + 1 }))],
      ["another version of the notes' index forms", (f) => f.set(snapshotCacheManifest, JSON.stringify({ ...manifest, index: manifest.index + 1 }))],
      ["a manifest without the index forms' version", (f) => f.set(snapshotCacheManifest, JSON.stringify({ ...manifest, index: undefined }))],
      // A kept term's number changed (its first, after the note's line), everything else kept.
      ["a note's index form edited by hand", (f) => f.set(noteFile, f.get(noteFile)!.replace(/^(\["\/n\/[^\n]*\]\n)(.)/m, (_, line: string, c: string) => `${line}${c === "P" ? "Q" : c === "1" ? "2" : c < "P" ? "1" : "P"}`)), true],
      ["a note line without its kept facts", (f) => f.set(noteFile, f.get(noteFile)!.replace(/,\["[^"\n]*","[^"\n]*","[^"\n]*",(true|false)\]\]$/m, "]")), true],
      ["a note line without its index form", (f) => f.set(noteFile, f.get(noteFile)!.replace(/^(\["\/n\/[^"]*","\/n",\d+,[\d.]+,[^,]+,[^,]+,\d+,\d+),[^\n]*$/m, "$1]")), true],
      ["other roots", (f) => f.set(snapshotCacheManifest, JSON.stringify({ ...manifest, roots: ["/other"] }))],
      ["a truncated note file", (f) => f.set(noteFile, f.get(noteFile)!.slice(0, Math.floor(f.get(noteFile)!.length / 2))), true],
      ["a truncated manifest", (f) => f.set(snapshotCacheManifest, f.get(snapshotCacheManifest)!.slice(0, 20))],
      // A text changed in the cache, its size and everything else kept.
      ["a note edited by hand", (f) => f.set(noteFile, f.get(noteFile)!.replace(/garden/, "gardez")), true],
      ["a note file missing", (f) => f.delete(noteFile), true],
      ["a manifest of another shape", (f) => f.set(snapshotCacheManifest, "[1, 2, 3]")],
      // Two notes' lines swapped: every byte kept, their order not.
      ["note lines moved", (f) => f.set(noteFile, f.get(noteFile)!.split("\n").reverse().join("\n")), true],
      ["a note line dropped, the manifest's count and length told to match", (f) => {
        const lines = f.get(noteFile)!.split("\n");
        const shorter = lines.slice(1).join("\n");
        f.set(noteFile, shorter);
        f.set(snapshotCacheManifest, withChunk((c) => ({ ...c, count: c.count - 1, bytes: new TextEncoder().encode(shorter).length })));
      }],
      ["a manifest naming the file under another digest", (f) => f.set(snapshotCacheManifest, withChunk((c) => ({ ...c, digest: c.digest.replace(/.$/, (d) => (d === "0" ? "1" : "0")) }))), true],
      ["a manifest naming another file for its digest", (f) => {
        const other = "notebook-cache-0123456789abcdef.jsonl";
        f.set(other, f.get(noteFile)!);
        f.set(snapshotCacheManifest, withChunk((c) => ({ ...c, file: other })));
      }],
      ["a note of no root listed", (f) => f.set(noteFile, f.get(noteFile)!.replace('"/n"', '"/elsewhere"')), true],
      // The first texts come with the note files: one damaged drops the cache as they do.
      ["a first text edited by hand", (f) => f.set(firstFile, f.get(firstFile)!.replace(/[a-z]/, (c) => (c === "q" ? "r" : "q")))],
      ["the first texts missing", (f) => f.delete(firstFile)],
      ["the first texts' count told wrong", (f) => f.set(snapshotCacheManifest, JSON.stringify({ ...manifest, first: { ...manifest.first, count: manifest.first.count + 1 } }))],
      ["a texts file's length told wrong", (f) => f.set(snapshotCacheManifest, withChunk((c) => ({ ...c, texts: { ...c.texts, bytes: c.texts.bytes + 1 } })))],
    ];
    const fresh = await freshAnswers();
    for (const [what, damage, linesOnly] of damages) {
      io.files.clear();
      for (const [k, v] of good) io.files.set(k, v);
      damage(io.files);
      const run = await start();
      if (withImage && linesOnly) {
        expect(run.read, what).toEqual([]);
        expect(answers(run.snapshot), what).toEqual(fresh);
        io.writes.length = 0;
        await close(run.snapshot);
        expect(io.writes, `${what}: the note file written anew`).toContain(noteFile);
        expect(io.files.get(noteFile), what).toBe(good.get(noteFile));
      } else {
        expect(run.read, what).toEqual(await allNotes());
        expect(answers(run.snapshot), what).toEqual(fresh);
        await close(run.snapshot);
      }
      expect((await start()).read, `${what}: written anew`).toEqual([]);
    }
  });

  it("ignores a cache whose kept index is damaged, of another version or of other notes, and writes it anew", async () => {
    // Small parts, so that the image stands in several files.
    const partBytes = 3 * 1024;
    setKeptImagePartBytes(partBytes);
    onTestFinished(() => setKeptImagePartBytes(null));
    // And several note files.
    setSnapshotCacheChunkChars(4096);
    onTestFinished(() => setSnapshotCacheChunkChars(null));
    const first = await start();
    await close(first.snapshot);
    const good = new Map(io.files);
    type Part = { file: string; digest: string; bytes: number };
    type Manifest = { image: { bytes: number; parts: Part[] } };
    const manifest = JSON.parse(good.get(snapshotCacheManifest)!) as Manifest;
    expect(manifest.image.parts.length).toBeGreaterThan(2);
    const imageBytes = () => {
      const parts = manifest.image.parts.map((p) => fromBase64(JSON.parse(io.files.get(p.file)!) as string));
      const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
      let at = 0;
      for (const p of parts) {
        out.set(p, at);
        at += p.length;
      }
      return out;
    };
    const setManifest = (image: Manifest["image"]) => io.files.set(snapshotCacheManifest, JSON.stringify({ ...manifest, image }));
    // The image put back in parts under the names of their digests, the manifest told their
    // new digests and lengths: only the image's own checks can tell.
    const putImage = async (bytes: Uint8Array) => {
      for (const p of manifest.image.parts) io.files.delete(p.file);
      const parts: Part[] = [];
      for (let at = 0; at < bytes.length; at += partBytes) {
        const text = `${JSON.stringify(toBase64(bytes.subarray(at, at + partBytes)))}\n`;
        const encoded = new TextEncoder().encode(text);
        const digest = await bytesDigest(encoded);
        const file = `notebook-cache-${digest.slice(0, 16)}.jsonl`;
        io.files.set(file, text);
        parts.push({ file, digest, bytes: encoded.length });
      }
      setManifest({ bytes: bytes.length, parts });
    };
    const withBytes = (edit: (b: Uint8Array<ArrayBuffer>) => void) => async () => {
      const bytes = imageBytes();
      edit(bytes);
      await putImage(bytes);
    };
    // Edited and written again whole, its checksum made to match.
    const withState = (edit: (s: KeptIndexState) => void) => async () => {
      const state = decodeKeptIndex(imageBytes())!;
      edit(state);
      await putImage(encodeKeptIndex(state));
    };
    const header = (bytes: Uint8Array) => new Uint32Array(bytes.buffer, bytes.byteOffset, 4);
    const damages: [string, () => Promise<void> | void][] = [
      ["a truncated image", async () => putImage(imageBytes().slice(0, 1000))],
      ["a truncated image, its length told to match", async () => {
        await putImage(imageBytes().slice(0, 2 * partBytes));
      }],
      ["the image's parts in another order", () => {
        const parts = manifest.image.parts.slice();
        [parts[0], parts[1]] = [parts[1], parts[0]];
        setManifest({ ...manifest.image, parts });
      }],
      ["an image's length told wrong", () => void setManifest({ ...manifest.image, bytes: manifest.image.bytes - 1 })],
      ["an image of another layout version", withBytes((b) => (header(b)[1] = keptIndexVersion + 1))],
      ["a flipped byte in the posting lists' last notes", withBytes((b) => (b[b.length - 9] ^= 0x10))],
      // (The state's arrays are views over the image's bytes: edited in place, the checksum kept.)
      ["a flipped bit in a posting list", withBytes((b) => void (decodeKeptIndex(b)!.postings[3] ^= 0x02))],
      ["a flipped byte in the notes' facts", withBytes((b) => (b[40] ^= 0x01))],
      ["a list's count edited", withBytes((b) => void (decodeKeptIndex(b)!.lengths[1] += 1))],
      ["the facts' byte count edited", withBytes((b) => void (header(b)[3] -= 1))],
      ["the note count edited, the checksum made to match", withState((s) => (s.nextDocId = 1))],
      ["a list's note count edited, the checksum made to match", withState((s) => void (s.lengths[s.lengths.findIndex((n) => n > 2)] += 1))],
      ["a list's last note told wrong, the checksum made to match", withState((s) => void (s.lasts[s.lengths.findIndex((n) => n > 2)] -= 1))],
      ["a list's last entry cut short, the checksum made to match", withState((s) => {
        const t = s.lengths.findIndex((n) => n > 2);
        s.postings[s.starts[t] + s.sizes[t] - 1] = 0x80;
      })],
      ["the notes of another root, the checksum made to match", withState((s) => {
        for (const n of s.notes) n.path = n.path.replace(/^\/n\//, "/m/");
      })],
      // The notes as the cache keeps them beside the index (a start with the image reads no note file).
      ["a note's texts told to start a byte on, the checksum made to match", withState((s) => void (s.kept!.termsAt[0] += 1))],
      ["a note's text told a byte longer, the checksum made to match", withState((s) => void (s.kept!.textBytes[1] += 1))],
      ["two notes' texts told to lie in one place, the checksum made to match", withState((s) => {
        const k = s.kept!;
        const other = k.files.findIndex((f, i) => i > 0 && f === k.files[0]);
        k.termsAt[other] = k.termsAt[0];
      })],
      ["a note told in a note file the manifest has not, the checksum made to match", withState((s) => void (s.kept!.files[0] = 9999))],
      ["a note told in another note file, the checksum made to match", withState((s) => {
        const k = s.kept!;
        const other = k.files.find((f) => f !== k.files[0]);
        expect(other).toBeDefined();
        k.files[0] = other!;
      })],
      ["a note of a root the manifest does not name, the checksum made to match", withState((s) => {
        const k = s.kept!;
        k.strings = [...k.strings, "/m"];
        k.roots[0] = k.strings.length - 1;
      })],
      ["a follow-up field numbered past the kept strings, the checksum made to match", withState((s) => void (s.kept!.cadences[0] = s.kept!.strings.length))],
      ["a task mark neither set nor clear, the checksum made to match", withState((s) => void (s.kept!.awaits[0] = 2))],
      ["a column of the cache's one short, the checksum made to match", withState((s) => void (s.kept!.termBytes = s.kept!.termBytes.subarray(1)))],
      ["an image without the cache's columns, the checksum made to match", withState((s) => void delete s.kept)],
      ["a note's tag numbered past the kept strings, the checksum made to match", withState((s) => void (s.tagNames[s.tagNames.length - 1] = s.strings.length))],
      ["a note's project numbered past the kept strings, the checksum made to match", withState((s) => void (s.projects[0] = s.strings.length + 5))],
      ["a column of the notes' facts one short, the checksum made to match", withState((s) => void (s.wordCounts = s.wordCounts.subarray(1)))],
      ["one note fewer than the columns of facts, the checksum made to match", withState((s) => void s.notes.pop())],
      ["a note's links running back, the checksum made to match", withState((s) => {
        const k = s.linkStarts.findIndex((at, i) => i > 0 && at > s.linkStarts[i - 1]);
        s.linkStarts[k] = s.linkStarts[k - 1] - 1;
      })],
      ["the links running past their names, the checksum made to match", withState((s) => void (s.linkStarts[s.linkStarts.length - 1] += 1))],
      ["two notes of one id, the checksum made to match", withState((s) => void (s.notes[1].id = s.notes[0].id))],
      // The lists then name an id no note holds.
      ["a note told an id of its own past the rest, the checksum made to match", withState((s) => {
        s.notes[1].id = s.nextDocId;
        s.nextDocId += 1;
      })],
      ["a part of the image missing", () => void io.files.delete(manifest.image.parts[1].file)],
      ["a part of the image that is no JSON string", () => void io.files.set(manifest.image.parts[0].file, "[]\n")],
      ["a manifest naming a part under another digest", () =>
        void setManifest({ ...manifest.image, parts: manifest.image.parts.map((p, i) => (i === 0 ? { ...p, digest: p.digest.replace(/^./, (d) => (d === "0" ? "1" : "0")) } : p)) })],
    ];
    const fresh = await freshAnswers();
    const everyNote = await allNotes();
    // Put back as it was, by the same route, the image is taken.
    await putImage(imageBytes());
    const before = notesRestoredKept();
    expect((await start()).read).toEqual([]);
    expect(notesRestoredKept() - before).toBe(everyNote.length);
    for (const [what, damage] of damages) {
      io.files.clear();
      for (const [k, v] of good) io.files.set(k, v);
      await damage();
      const restored = notesRestoredKept();
      const run = await start();
      expect(run.read, what).toEqual(everyNote);
      expect(notesRestoredKept() - restored, what).toBe(0);
      expect(answers(run.snapshot), what).toEqual(fresh);
      await close(run.snapshot);
      const again = notesRestoredKept();
      expect((await start()).read, `${what}: written anew`).toEqual([]);
      expect(notesRestoredKept() - again, `${what}: written anew`).toBe(everyNote.length);
    }
    // An image that tells another stat of a note than its file's (edited, its checksum and
    // digest made to match) has that note read again, as one changed while closed.
    io.files.clear();
    for (const [k, v] of good) io.files.set(k, v);
    const firstPath = decodeKeptIndex(imageBytes())!.notes[0].path;
    await withState((s) => (s.notes[0].mtime += 1))();
    const edited = await start();
    expect(edited.read).toEqual([firstPath]);
    expect(answers(edited.snapshot)).toEqual(fresh);
  });

  it("keeps no image too large for the host to read back, and starts from the notes' kept forms", async () => {
    setKeptImageBytes(1000);
    onTestFinished(() => setKeptImageBytes(null));
    const first = await start();
    await close(first.snapshot);
    expect((JSON.parse(io.files.get(snapshotCacheManifest)!) as { image?: unknown }).image).toBeUndefined();
    const taken = notesTakenFromText();
    const restored = notesRestoredKept();
    const second = await start();
    expect(second.read).toEqual([]);
    expect(notesTakenFromText() - taken).toBe(0);
    expect(notesRestoredKept() - restored).toBe(0);
    expect(answers(second.snapshot)).toEqual(await freshAnswers());
  });

  it("passes over for their texts the kept forms of a note file whose terms were edited by hand, its digest told to match, and writes it anew once they are told", async () => {
    type Chunk = { file: string; digest: string; bytes: number; count: number };
    // Terms a text could not give, or given twice, or no terms at all.
    const edits: [string, (terms: string[]) => string][] = [
      ["a term twice", (t) => JSON.stringify([...t, t[0]].join(" "))],
      ["a term no text gives", (t) => JSON.stringify(["Garden", ...t.slice(1)].join(" "))],
      ["a stop word", (t) => JSON.stringify(["the", ...t.slice(1)].join(" "))],
      ["no JSON string", (t) => JSON.stringify(t)],
    ];
    for (const image of [true, false]) {
      setKeptImageBytes(image ? null : 1000);
      onTestFinished(() => setKeptImageBytes(null));
      io = new MemoryCacheIo();
      await close((await start()).snapshot);
      const good = new Map(io.files);
      const fresh = await freshAnswers();
      for (const [what, edit] of edits) {
        const label = `${what} (${image ? "with" : "without"} the index's image)`;
        io.files.clear();
        for (const [k, v] of good) io.files.set(k, v);
        const manifest = JSON.parse(io.files.get(snapshotCacheManifest)!) as { chunks: Chunk[] };
        const chunk = manifest.chunks[0];
        const text = io.files.get(chunk.file)!;
        const cut = text.indexOf("\n");
        const edited = `${edit((JSON.parse(text.slice(0, cut)) as string).split(" "))}${text.slice(cut)}`;
        const encoded = new TextEncoder().encode(edited);
        const digest = await bytesDigest(encoded);
        const file = `notebook-cache-${digest.slice(0, 16)}.jsonl`;
        io.files.delete(chunk.file);
        io.files.set(file, edited);
        manifest.chunks[0] = { ...chunk, file, digest, bytes: encoded.length };
        io.files.set(snapshotCacheManifest, JSON.stringify(manifest));
        const taken = notesTakenFromText();
        const run = await start();
        expect(run.read, label).toEqual([]);
        // Without the image the index takes every note from its form: that file's from their texts.
        if (!image) expect(notesTakenFromText() - taken, label).toBe(chunk.count);
        expect(answers(run.snapshot), label).toEqual(fresh);
        await close(run.snapshot);
        // (With the image its terms serve no one and need not be told.)
        if (!image) expect(io.files.has(file), `${label}: written anew`).toBe(false);
        const again = notesTakenFromText();
        const next = await start();
        expect(next.read, `${label}: written anew`).toEqual([]);
        expect(notesTakenFromText() - again, `${label}: written anew`).toBe(0);
        expect(answers(next.snapshot), `${label}: written anew`).toEqual(fresh);
      }
    }
  });

  it("uses only the notes of the roots asked for, and reads the rest", async () => {
    fs.addFile("/ext/Projects/outside.md", "# Outside\ngarden plan\n");
    const first = await start("/n");
    await close(first.snapshot);
    const second = await start(["/n", "/ext"]);
    expect(second.read).toEqual(["/ext/Projects/outside.md"]);
    expect(answers(second.snapshot, ["/n", "/ext"])).toEqual(await freshAnswers(["/n", "/ext"]));
  });

  it("reads again a note whose coarse time lay too close to the scan, and trusts one long settled", async () => {
    fs.timeTick = timestampGranularityMs;
    vi.setSystemTime(new Date("2026-03-10T09:00:10Z"));
    fs.addFile("/n/Journal/just-now.md", "# Just now\ngarden\n");
    const first = await start();
    await close(first.snapshot);
    // Changed within the same tick after the scan: the stat cannot tell.
    fs.addFile("/n/Journal/just-now.md", "# Just now\nburro\n");
    vi.setSystemTime(new Date("2026-03-10T09:00:20Z"));
    const second = await start();
    expect(second.read).toEqual(["/n/Journal/just-now.md"]);
    expect(second.snapshot.note("/n/Journal/just-now.md")?.text).toContain("burro");
    expect(answers(second.snapshot)).toEqual(await freshAnswers());
  });

  it("on a FAT stick, reads a note again before it trusts its kept text: a same-size edit with its time kept survives the id backfill", async () => {
    // The change time follows the modification time there: the whole stat stays as it was.
    fs.timeTick = timestampGranularityMs;
    fs.addFile("/n/Journal/stick.md", "- [ ] water plants\n");
    vi.setSystemTime(new Date("2026-03-10T09:00:20Z"));
    const { notebookSnapshot, resetNotebookSnapshot } = await import("./snapshot");
    const { backfillTaskIds } = await import("./taskEdits");
    onTestFinished(resetNotebookSnapshot);
    resetNotebookSnapshot();
    const first = notebookSnapshot();
    first.useCache(io);
    await first.refresh("/n");
    await first.saveCache();
    // Closed; another program edits the note and keeps its time (a restore, `touch -r`).
    const stat = fs.statOf("/n/Journal/stick.md")!;
    fs.addFile("/n/Journal/stick.md", "- [ ] water garden\n");
    fs.setStamp("/n/Journal/stick.md", stat.mtime);
    expect(fs.statOf("/n/Journal/stick.md")).toEqual(stat);
    vi.setSystemTime(new Date("2026-03-10T09:05:00Z"));
    resetNotebookSnapshot();
    const next = notebookSnapshot();
    next.useCache(io);
    fs.reads.length = 0;
    expect(await backfillTaskIds("/n")).toBeGreaterThan(0);
    expect(next.note("/n/Journal/stick.md")?.text).toMatch(/^- \[ \] water garden \^t-[0-9a-z]{6}\n$/);
    expect(fs.text("/n/Journal/stick.md")).toMatch(/^- \[ \] water garden \^t-[0-9a-z]{6}\n$/);
    // Only the notes on the stick's clock are read again (here: the note; the rest were written before it).
    expect(fs.reads).toContain("/n/Journal/stick.md");
  });

  it("at a warm start, stamps ids onto exactly the notes whose tasks await one, looking into no other note's text", async () => {
    const { notebookSnapshot, resetNotebookSnapshot } = await import("./snapshot");
    const { backfillTaskIds } = await import("./taskEdits");
    onTestFinished(resetNotebookSnapshot);
    fs.addFile("/n/Journal/unstamped.md", "# Loose\n\n- [ ] water plants\n- [~] mend the gate\n");
    fs.addFile("/n/Journal/fenced.md", "```\n- [ ] not a task\n```\n");
    resetNotebookSnapshot();
    const first = notebookSnapshot();
    first.useCache(io);
    await first.refresh("/n");
    await first.saveCache();
    const paths = await allNotes();
    const before = new Map(paths.map((p) => [p, fs.text(p)!]));
    const awaiting = paths.filter((p) => awaitsTaskId(before.get(p)!));
    expect(awaiting).toContain("/n/Journal/unstamped.md");
    expect(awaiting).not.toContain("/n/Journal/fenced.md");
    vi.setSystemTime(new Date("2026-03-10T09:05:00Z"));
    resetNotebookSnapshot();
    const next = notebookSnapshot();
    next.useCache(io);
    // (A save of the cache due meanwhile, on a slow machine, tells every text of a note file it
    // writes anew: not the backfill's looking, so it waits until that is counted.)
    const save = vi.spyOn(next, "saveCache").mockResolvedValue();
    const decoded = keptTextsDecoded();
    expect(await backfillTaskIds("/n", 10_000)).toBeGreaterThan(0);
    expect(keptTextsDecoded() - decoded).toBeLessThanOrEqual(awaiting.length + 1);
    save.mockRestore();
    for (const p of paths) {
      const text = fs.text(p)!;
      if (awaiting.includes(p)) expect(awaitsTaskId(text), p).toBe(false);
      else expect(text, p).toBe(before.get(p));
    }
  });

  it("a snapshot no longer shared writes no cache after it, over the one that replaced it", async () => {
    const { notebookSnapshot, resetNotebookSnapshot } = await import("./snapshot");
    onTestFinished(resetNotebookSnapshot);
    resetNotebookSnapshot();
    const old = notebookSnapshot();
    old.useCache(io);
    // Its refresh leaves a write of the cache due a few seconds on.
    await old.refresh("/n");
    expect(old.cacheSettled).toBe(false);
    resetNotebookSnapshot();
    io.writes.length = 0;
    await new Promise((r) => setTimeout(r, 3500));
    expect(io.writes).toEqual([]);
  });

  it("keeps our own writes as their write answered them", async () => {
    // Our write is taken in with the stat the write answered: the next start trusts it.
    const { notebookSnapshot, resetNotebookSnapshot } = await import("./snapshot");
    resetNotebookSnapshot();
    const shared = notebookSnapshot();
    shared.useCache(io);
    await shared.refresh("/n");
    io.writes.length = 0;
    await writeNote("/n", "Journal/ours.md", "# Ours\nwombat\n");
    await shared.saveCache();
    const names = io.writes;
    expect(names[names.length - 1]).toBe(snapshotCacheManifest);
    resetNotebookSnapshot();
    const next = await start();
    expect(next.read).toEqual([]);
    expect(next.snapshot.note("/n/Journal/ours.md")?.text).toBe("# Ours\nwombat\n");

    // A change of ours that tells no stat (a rename) is read before the snapshot is kept.
    resetNotebookSnapshot();
    const again = notebookSnapshot();
    again.useCache(io);
    await again.refresh("/n");
    await notebookFs().rename("/n/Journal/ours.md", "/n/Journal/moved.md");
    await again.saveCache();
    resetNotebookSnapshot();
    const last = await start();
    expect(last.read).toEqual([]);
    expect(last.snapshot.note("/n/Journal/moved.md")?.text).toBe("# Ours\nwombat\n");
    expect(answers(last.snapshot)).toEqual(await freshAnswers());
  });
});

describe("the kept snapshot's writes", () => {
  it("tells whether a change waits to be kept, and rewrites only the note file a change falls in and the index's image", async () => {
    setSnapshotCacheChunkChars(4000);
    onTestFinished(() => setSnapshotCacheChunkChars(null));
    const { notebookSnapshot, resetNotebookSnapshot } = await import("./snapshot");
    resetNotebookSnapshot();
    const shared = notebookSnapshot();
    shared.useCache(io);
    await shared.refresh("/n");
    expect(shared.cacheSettled).toBe(false);
    await shared.saveCache();
    expect(shared.cacheSettled).toBe(true);
    type Kept = { image?: { parts: { file: string }[] }; chunks: { file: string; texts: { file: string } }[]; first?: { file: string } };
    const kept = () => JSON.parse(io.files.get(snapshotCacheManifest)!) as Kept;
    const image = () => (kept().image?.parts ?? []).map((p) => p.file);
    const noteFiles = () => kept().chunks.map((c) => c.file);
    const textsFiles = () => kept().chunks.map((c) => c.texts.file);
    const firstFiles = () => (kept().first ? [kept().first!.file] : []);
    expect(noteFiles().length).toBeGreaterThan(1);
    const imageBefore = image();
    expect(imageBefore.length).toBeGreaterThan(0);
    const before = new Map(io.files);

    // A write of ours: not kept until the cache is written again, and then in one note file.
    await writeNote("/n", "Journal/ours.md", "# Ours\nwombat\n");
    expect(shared.cacheSettled).toBe(false);
    io.writes.length = 0;
    await shared.saveCache();
    expect(shared.cacheSettled).toBe(true);
    // The image's parts written are those that changed; the rest are kept as they are.
    const imageWritten = image().filter((f) => !imageBefore.includes(f));
    expect(imageWritten.length).toBeGreaterThan(0);
    const fresh = (files: string[]) => files.filter((k) => !before.has(k));
    expect(io.writes.filter((w) => w !== snapshotCacheManifest).sort()).toEqual(
      [...fresh(noteFiles()), ...fresh(textsFiles()), ...fresh(firstFiles()), ...imageWritten].sort(),
    );
    for (const f of imageBefore) expect(io.files.has(f)).toBe(image().includes(f));
    // One note file and its texts file; every other kept as it was, and nothing left over.
    expect(fresh(noteFiles())).toHaveLength(1);
    expect(fresh(textsFiles())).toHaveLength(1);
    expect(noteFiles().filter((k) => before.has(k))).toHaveLength(noteFiles().length - 1);
    expect([...io.files.keys()].sort()).toEqual([snapshotCacheManifest, ...noteFiles(), ...textsFiles(), ...firstFiles(), ...image()].sort());
    resetNotebookSnapshot();

    const next = await start();
    expect(next.read).toEqual([]);
    expect(next.snapshot.note("/n/Journal/ours.md")?.text).toBe("# Ours\nwombat\n");
    expect(answers(next.snapshot)).toEqual(await freshAnswers());
  });

  it("keeps each text exactly, whatever characters it holds", async () => {
    const texts = ["# Tea — ☕ and 🍵\nlone \ud800 high\n", "# Quotes \"and\" \\ slashes\r\nline\u2028sep\n", "# Empty below\n\n\n", "\ufeff# Marked\n", "", "\n[\"/n/x.md\"]\n"];
    texts.forEach((t, i) => fs.addFile(`/n/Memory/odd-${i}.md`, t));
    const first = await start();
    await close(first.snapshot);
    const second = await start();
    expect(second.read).toEqual([]);
    texts.forEach((t, i) => {
      // A lone surrogate is no character a file can hold: as the file service reads it back.
      expect(second.snapshot.note(`/n/Memory/odd-${i}.md`)?.text).toBe(first.snapshot.note(`/n/Memory/odd-${i}.md`)?.text);
    });
    expect(answers(second.snapshot)).toEqual(await freshAnswers());
  });
});

describe("the kept snapshot's reads", () => {
  it("asks for its files a few at a time, so that the first come in while the rest are asked for", async () => {
    setSnapshotCacheChunkChars(4000);
    onTestFinished(() => setSnapshotCacheChunkChars(null));
    const first = await start();
    await close(first.snapshot);
    const files = [...io.files.keys()].filter((k) => k !== snapshotCacheManifest);
    expect(files.length).toBeGreaterThan(8);
    // Each read answers a moment later, as a fetch does.
    let inFlight = 0;
    let most = 0;
    const read = io.read.bind(io);
    io.read = async (names) => {
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight--;
      return read(names);
    };
    const second = await start();
    expect(second.read).toEqual([]);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThan(files.length);
    expect(answers(second.snapshot)).toEqual(await freshAnswers());
  });
});

describe("the kept image's parts taken in", () => {
  it("decodes each part's base64 exactly, and refuses what is no base64 or does not fit", () => {
    const ascii = (text: string) => new TextEncoder().encode(text);
    let seed = 7;
    const random = (n: number) => Uint8Array.from({ length: n }, () => (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24);
    for (const bytes of [0, 1, 2, 3, 4, 5, 6, 3000, 3001, 3002].map(random)) {
      const out = new Uint8Array(bytes.length + 4).fill(0xee);
      expect(base64Into(ascii(toBase64(bytes)), out, 2)).toBe(bytes.length);
      expect([...out]).toEqual([0xee, 0xee, ...bytes, 0xee, 0xee]);
    }
    const refused: [string, string, number][] = [
      ["a byte that is no digit", "QUJD!EVG", 8],
      ["the URL-safe alphabet", "QUJD-EVG", 8],
      ["padding before the end", "QQ==QUJD", 8],
      ["no whole four digits", "QUJDRE", 8],
      ["a non-ASCII byte", "QUJ\u00e9", 8],
      ["more bytes than the room left", "QUJDREVG", 5],
    ];
    for (const [why, codes, room] of refused) expect(base64Into(ascii(codes), new Uint8Array(room), 0), why).toBe(-1);
  });

  it("takes in parts already in on one slice: a start gives the page its turns between them", async () => {
    setKeptImagePartBytes(768);
    onTestFinished(() => setKeptImagePartBytes(null));
    const first = await start();
    await close(first.snapshot);
    const parts = (JSON.parse(io.files.get(snapshotCacheManifest)!) as { image: { parts: unknown[] } }).image.parts.length;
    expect(parts).toBeGreaterThan(20);
    // Every part is in as soon as it is asked for, and the page's clock moves 5 ms at each look.
    let clock = 0;
    let turns = 0;
    const turn = (go: () => void) => {
      turns++;
      setTimeout(go, 0);
    };
    setTurnHost({ now: () => (clock += 5), message: turn, timeout: turn, frame: () => undefined });
    onTestFinished(() => setTurnHost(null));
    let turnsTaken = -1;
    setSnapshotProbe((phase) => {
      if (phase === "kept") turnsTaken = turns;
    });
    onTestFinished(() => setSnapshotProbe(null));
    const second = await start();
    expect(second.read).toEqual([]);
    // A turn at least once a slice's budget of looks (each part takes at least one).
    expect(turnsTaken).toBeGreaterThanOrEqual(Math.floor(parts / Math.ceil(longSliceBudgetMs / 5)));
    expect(answers(second.snapshot)).toEqual(await freshAnswers());
  });
});

describe("the index brought up in slices", () => {
  it("answers as one built at once, with changes made while it builds", async () => {
    fs = generatedMemoryFs("/n", generateNotebook(900, "2026-03-10", 9));
    setNotebookFs(fs);
    const { notebookSnapshot, resetNotebookSnapshot } = await import("./snapshot");
    resetNotebookSnapshot();
    const snapshot = notebookSnapshot();
    const building = snapshot.refresh("/n");
    // A write and another refresh while the slices run are held back and applied after.
    await new Promise((r) => setTimeout(r, 0));
    const written = writeNote("/n", "Journal/during.md", "# During\nquokka census\n");
    fs.addFile("/n/Memory/outside.md", "# Outside\nwombat\n");
    const again = snapshot.refresh("/n");
    await Promise.all([building, written, again]);
    expect(snapshot.index.search("quokka").map((r) => r.entry.path)).toEqual(["/n/Journal/during.md"]);
    expect(snapshot.index.search("wombat").map((r) => r.entry.path)).toEqual(["/n/Memory/outside.md"]);
    expect(answers(snapshot)).toEqual(await freshAnswers());
    resetNotebookSnapshot();
  });
});

/** The cache's files, with the reads of some held until they are let go (a host slow to answer them). */
class HeldCacheIo extends MemoryCacheIo {
  readonly held = new Set<string>();
  private waiting: (() => void)[] = [];

  override async read(names: readonly string[]): Promise<(Uint8Array<ArrayBuffer> | null)[]> {
    if (names.some((n) => this.held.has(n))) await new Promise<void>((resolve) => this.waiting.push(resolve));
    return super.read(names);
  }

  release(): void {
    this.held.clear();
    for (const go of this.waiting.splice(0)) go();
  }
}

const turns = async (n = 20) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

describe("the kept texts brought in after the first screen", () => {
  type Kept = { chunks: { file: string; count: number; texts: { file: string } }[]; first?: { file: string } };
  const keptManifest = (files: Map<string, string>) => JSON.parse(files.get(snapshotCacheManifest)!) as Kept;
  /** The notes of each note file, by path, as a fresh run lists them (a texts file holds the texts of its note file's notes). */
  const notesOfChunks = (files: Map<string, string>) =>
    keptManifest(files).chunks.map((c) => files.get(c.file)!.split("\n").filter((l) => l.startsWith('["/n/')).map((l) => (JSON.parse(l) as string[])[0]));

  /** A first run kept on a cache of several note files, and a cache whose reads can be held. */
  async function keptCache(firstBytes: number | null): Promise<HeldCacheIo> {
    setSnapshotCacheChunkChars(4000);
    setFirstTextsBytes(firstBytes);
    onTestFinished(() => {
      setSnapshotCacheChunkChars(null);
      setFirstTextsBytes(null);
      setSnapshotProbe(null);
    });
    const first = await start();
    await close(first.snapshot);
    const held = new HeldCacheIo();
    for (const [k, v] of io.files) held.files.set(k, v);
    io = held;
    return held;
  }

  it("asks for no texts file until the index is whole, and a read of a text not yet in waits for its file", async () => {
    const held = await keptCache(0);
    // The projects' manifest is read as the index is finished: its file is asked for before.
    const ofManifest = notesOfChunks(held.files).findIndex((ps) => ps.some((p) => p.endsWith("/orbel-projects.md")));
    expect(ofManifest).toBeGreaterThanOrEqual(0);
    const texts = keptManifest(held.files).chunks.map((c) => c.texts.file).filter((_, k) => k !== ofManifest);
    expect(texts.length).toBeGreaterThan(2);
    expect(keptManifest(held.files).first).toBeUndefined();
    for (const t of texts) held.held.add(t);
    let askedBeforeWhole: string[] | null = null;
    setSnapshotProbe((phase) => {
      if (phase === "indexed" && askedBeforeWhole === null) askedBeforeWhole = held.reads.filter((r) => texts.includes(r));
    });
    const fresh = await freshAnswers();
    const snapshot = new NotebookSnapshot();
    snapshot.useCache(held);
    fs.reads.length = 0;
    let refreshed = false;
    const refresh = snapshot.refresh("/n").then(() => (refreshed = true));
    while (!snapshot.settled || snapshot.noteCount === 0) await turns(1);
    expect(askedBeforeWhole).toEqual([]);
    expect(fs.reads).toEqual([]);
    // The index is whole, the texts are not in: whoever waits for the notebook's texts waits on.
    await turns();
    expect(refreshed).toBe(false);
    expect(snapshot.keptTextsPending).toBe(true);
    // A text read now tells no text at all, never an empty or an old one.
    const note = snapshot.notes.find((n) => n.name.endsWith(".md"))!;
    expect(() => note.text).toThrow(KeptTextPending);
    // The first screen's lists wait for the files of the texts they look into, asked for first.
    let tasks: unknown = null;
    const listing = withTexts(snapshot, () => tasksOf(snapshot, "/n", { includeDone: true }).map((t) => [t.path, t.text, t.score])).then((t) => (tasks = t));
    await turns();
    expect(tasks).toBeNull();
    held.release();
    await Promise.all([listing, refresh]);
    expect(tasks).toEqual(fresh.tasks);
    expect(fs.reads).toEqual([]);
    // Each texts file asked for once.
    expect(held.reads.filter((r) => texts.includes(r)).sort()).toEqual([...texts].sort());
    expect(answers(snapshot)).toEqual(fresh);
  });

  it("shows the first screen's lists from the first texts, with no texts file in", async () => {
    const held = await keptCache(null);
    const kept = keptManifest(held.files);
    expect(kept.first).toBeDefined();
    for (const c of kept.chunks) held.held.add(c.texts.file);
    const fresh = await freshAnswers();
    const snapshot = new NotebookSnapshot();
    snapshot.useCache(held);
    void snapshot.refresh("/n");
    await snapshot.currentFacts("/n");
    const [ranked, tasks] = await Promise.all([
      withTexts(snapshot, () => rankedNotesOf(snapshot, "/n").map((n) => [n.path, n.score])),
      withTexts(snapshot, () => tasksOf(snapshot, "/n", { includeDone: true }).map((t) => [t.path, t.text, t.score])),
    ]);
    expect(ranked).toEqual(fresh.ranked);
    expect(tasks).toEqual(fresh.tasks);
    expect(snapshot.keptTextsPending).toBe(true);
    held.release();
    await snapshot.keptTextsIn();
    expect(answers(snapshot)).toEqual(fresh);
  });

  it("keeps as first texts those of the best notes in the order the lists take them, ties included", async () => {
    const held = await keptCache(3000);
    const first = held.files.get(keptManifest(held.files).first!.file)!;
    const paths = first.split("\n").filter((l) => l.startsWith('["/n/')).map((l) => (JSON.parse(l) as [string, number])[0]);
    expect(paths.length).toBeGreaterThan(1);
    expect(paths.length).toBeLessThan(12);
    const fresh = new NotebookSnapshot();
    await fresh.refresh("/n");
    const ranked = rankedNotesOf(fresh, "/n");
    // Ties among them: their order is the notes' own.
    expect(new Set(ranked.slice(0, paths.length + 1).map((n) => n.score)).size).toBeLessThan(paths.length + 1);
    expect(paths).toEqual(ranked.slice(0, paths.length).map((n) => n.path));
  });

  it("reads from the notebook the notes of a texts file found missing or damaged when it comes in, never showing them stale or empty", async () => {
    const held = await keptCache(0);
    const good = new Map(held.files);
    const kept = keptManifest(good);
    const chunk = 1;
    const textsFile = kept.chunks[chunk].texts.file;
    const otherTexts = kept.chunks[0].texts.file;
    const notesOfIt = notesOfChunks(good)[chunk].sort();
    expect(notesOfIt.length).toBeGreaterThan(0);
    const damages: [string, (f: Map<string, string>) => void][] = [
      ["missing", (f) => f.delete(textsFile)],
      ["truncated", (f) => f.set(textsFile, f.get(textsFile)!.slice(0, -3))],
      ["a letter changed, its length kept", (f) => f.set(textsFile, f.get(textsFile)!.replace(/[a-z]/, (c) => (c === "q" ? "r" : "q")))],
      ["another texts file's bytes under its name", (f) => f.set(textsFile, f.get(otherTexts)!)],
    ];
    const fresh = await freshAnswers();
    for (const [what, damage] of damages) {
      held.files.clear();
      for (const [k, v] of good) held.files.set(k, v);
      damage(held.files);
      held.held.add(textsFile);
      const snapshot = new NotebookSnapshot();
      snapshot.useCache(held);
      fs.reads.length = 0;
      const refresh = snapshot.refresh("/n");
      await snapshot.currentFacts("/n");
      expect(fs.reads, what).toEqual([]);
      // A list that looks into those notes waits for them.
      const tasks = withTexts(snapshot, () => tasksOf(snapshot, "/n", { includeDone: true }).map((t) => [t.path, t.text, t.score]));
      await turns();
      held.release();
      expect(await tasks, what).toEqual(fresh.tasks);
      await refresh;
      await snapshot.indexWhole();
      // Exactly the notes of the texts file lost are read anew.
      expect([...new Set(fs.reads)].sort(), what).toEqual(notesOfIt);
      expect(answers(snapshot), what).toEqual(fresh);
      // The next save writes the cache anew: the start after reads nothing.
      await close(snapshot);
      expect((await start()).read, `${what}: written anew`).toEqual([]);
    }
  });

  it("waits for the old texts a start drops from the kept index, and reads exactly the notes changed while closed", async () => {
    const held = await keptCache(0);
    const notes = await allNotes();
    fs.addFile(notes[5], `${fs.text(notes[5])}\nwombat line\n`);
    await fs.remove(notes[6]);
    for (const c of keptManifest(held.files).chunks) held.held.add(c.texts.file);
    const snapshot = new NotebookSnapshot();
    snapshot.useCache(held);
    fs.reads.length = 0;
    const refresh = snapshot.refresh("/n");
    await turns(50);
    // The index cannot drop those notes' old terms before their texts are in.
    expect(snapshot.settled).toBe(false);
    held.release();
    await refresh;
    expect(fs.reads).toEqual([notes[5]]);
    expect(answers(snapshot)).toEqual(await freshAnswers());
  });
});
