// What the Mind view reads: the notes of the companion's own folders with a short preview,
// and the project manifest's focus line and priority lists.
import { notebookFs } from "../../notebook/fs";
import { frontmatterBody, parseFrontmatter } from "../../notebook/grammar";
import { refreshedSnapshot } from "../../notebook/journal";
import { snapshotMeta, type SnapshotNote } from "../../notebook/snapshot";

/** The top folders whose notes the view lists, in this order. */
export const mindViewFolders = ["Profile", "Memory", "Skills", "Rituals", "Sources"] as const;
export type MindFolder = (typeof mindViewFolders)[number];

export const manifestPath = "Journal/orbel-projects.md";
export const previewLength = 150;

export interface MindNote {
  path: string;
  /** The file name without ".md". */
  name: string;
  /** The top folder under the notebook folder. */
  dir: MindFolder;
  /** "YYYY-MM-DD", or empty. */
  updated: string;
  /** The start of the body (`notePreview`), worked out when first read. */
  readonly preview: string;
}

export interface ManifestSections {
  high: string[];
  background: string[];
  suppressed: string[];
  focus: string;
}

export function emptyManifest(): ManifestSections {
  return { high: [], background: [], suppressed: [], focus: "" };
}

/** The note's body without frontmatter and first heading, cut to the preview length. */
export function notePreview(text: string): string {
  let body = frontmatterBody(text);
  body = body.replace(/^\s+/, "");
  if (body.startsWith("#")) {
    const lineEnd = body.indexOf("\n");
    body = lineEnd < 0 ? "" : body.slice(lineEnd + 1);
  }
  return body.trim().slice(0, previewLength).replace(/(\r?\n)+/g, " · ");
}

/** The note's place among the five folders (top folder and name), or null when it lies outside them. */
function mindPlace(root: string, path: string): { dir: MindFolder; name: string } | null {
  const prefix = `${root.replace(/\/+$/, "")}/`;
  if (!path.startsWith(prefix)) return null;
  const relative = path.slice(prefix.length);
  const slash = relative.indexOf("/");
  if (slash < 0) return null;
  const top = relative.slice(0, slash);
  if (!(mindViewFolders as readonly string[]).includes(top)) return null;
  const file = relative.slice(relative.lastIndexOf("/") + 1);
  return { dir: top as MindFolder, name: file.endsWith(".md") ? file.slice(0, -".md".length) : file };
}

/** The note's card, its preview worked out the first time it is asked for (when a card shows it). */
function mindNote(path: string, place: { dir: MindFolder; name: string }, updated: string, text: string): MindNote {
  let preview: string | undefined;
  return {
    path,
    name: place.name,
    dir: place.dir,
    updated,
    get preview() {
      return (preview ??= notePreview(text));
    },
  };
}

export function toMindNote(root: string, path: string, text: string): MindNote | null {
  const place = mindPlace(root, path);
  return place && mindNote(path, place, parseFrontmatter(text).updated, text);
}

/** The card of each state of a note the snapshot holds, with the root it was made for. */
const cardOfNote = new WeakMap<SnapshotNote, { root: string; note: MindNote | null }>();

/**
 * Every note of the five folders that could be read, in listing order, from the notebook
 * snapshot; never fails. A note's card is made once per state of the note.
 */
export async function loadMindNotes(root: string): Promise<MindNote[]> {
  if (!root) return [];
  let snapshot;
  try {
    snapshot = await refreshedSnapshot(root);
  } catch {
    return [];
  }
  const notes: MindNote[] = [];
  for (const file of snapshot.readable(root)) {
    let made = cardOfNote.get(file);
    if (!made || made.root !== root) {
      const place = mindPlace(root, file.path);
      made = { root, note: place && mindNote(file.path, place, snapshotMeta(file).updated, file.text) };
      cardOfNote.set(file, made);
    }
    if (made.note) notes.push(made.note);
  }
  return notes;
}

/** Newest `updated` first, undated last, equal dates in their given order. */
export function sortNewestFirst(notes: readonly MindNote[]): MindNote[] {
  return notes
    .map((note, index) => ({ note, index }))
    .sort((a, b) => {
      const x = a.note.updated;
      const y = b.note.updated;
      if (x !== y) {
        if (x === "") return 1;
        if (y === "") return -1;
        return x < y ? 1 : -1;
      }
      return a.index - b.index;
    })
    .map(({ note }) => note);
}

export function notesIn(notes: readonly MindNote[], dir: MindFolder): MindNote[] {
  return sortNewestFirst(notes.filter((note) => note.dir === dir));
}

/** Profile notes, then Memory notes other than the support tunings. */
export function memoriesOf(notes: readonly MindNote[]): MindNote[] {
  return [...notesIn(notes, "Profile"), ...notesIn(notes, "Memory").filter((note) => !note.name.startsWith("tuning-"))];
}

type Section = "high" | "background" | "suppressed" | "focus" | null;

const sectionRules: [RegExp, Section][] = [
  [/^##\s+Active.*High Priority/i, "high"],
  [/^##\s+Active.*Background/i, "background"],
  [/^##\s+Deprioritize/i, "suppressed"],
  [/^##\s+Focus/i, "focus"],
  [/^##/, null],
];

const entryPattern = /^-\s+([a-z0-9_-]+)/i;

export function parseManifest(text: string): ManifestSections {
  const sections = emptyManifest();
  let current: Section = null;
  for (const raw of text.split("\n")) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const heading = sectionRules.find(([pattern]) => pattern.test(line));
    if (heading) {
      current = heading[1];
      continue;
    }
    if (current === "focus") {
      if (line.trim() !== "" && !line.startsWith("-")) sections.focus = line.trim();
      continue;
    }
    if (current === null) continue;
    const entry = entryPattern.exec(line);
    if (entry) sections[current].push(entry[1].toLowerCase());
  }
  return sections;
}

/** The manifest's sections; all empty when it is missing or unreadable. */
export async function loadManifest(root: string): Promise<ManifestSections> {
  if (!root) return emptyManifest();
  const path = `${root}/${manifestPath}`;
  try {
    // The snapshot's text when it holds the note, else a read of its own.
    const held = (await refreshedSnapshot(root)).note(path)?.text;
    return parseManifest(held ?? (await notebookFs().readTextFile(path)));
  } catch {
    return emptyManifest();
  }
}
