// The starter notebook: the top folders and sixteen starter notes that a new notebook
// gets, written only where nothing exists yet.
import { toDateKey } from "./dates";
import { notebookFs } from "./fs";
import { profileNoteHead } from "./profileNote";
import { topFolders, writeNoteIfMissing } from "./files";
import { starterHats } from "./starterHats";
import { starterSkills } from "./starterSkills";

export interface StarterFile {
  path: string;
  content: string;
}

function profileNote(date: string): string {
  return [
    ...profileNoteHead(date),
    "*Orbel will build this profile through our conversations.*",
    "",
    "## What's on my mind",
    "",
    "Not shared yet.",
    "",
    "## How I work",
    "",
    "Not shared yet.",
    "",
    "## Keep in mind",
    "",
    "Nothing noted.",
    "",
    "## Goals and habits",
    "",
    "Not shared yet.",
  ].join("\n");
}

function ritualNote(date: string, heading: string, lines: string[]): string {
  return ["---", "type: reference", `updated: ${date}`, "---", "", heading, "", ...lines].join("\n");
}

function starterNotes(date: string, hotkeyLabel?: string): { relativePath: string; content: string }[] {
  return [
    { relativePath: "Profile/about.md", content: profileNote(date) },
    {
      relativePath: "Rituals/morning.md",
      content: ritualNote(date, "# Morning Ritual", [
        "Start with the most important thing on the agenda today.",
        "Check in on anything in progress.",
        "Keep it to 2-3 minutes.",
      ]),
    },
    {
      relativePath: "Rituals/evening.md",
      content: ritualNote(date, "# Evening Wrap-up", [
        "Capture what got done.",
        "What's carrying over.",
        "One thing that would make tomorrow easier.",
      ]),
    },
    {
      relativePath: "Rituals/weekly.md",
      content: ritualNote(date, "# Weekly Review", [
        "Close last week. Set up this week.",
        "Top 2-3 priorities.",
        "Any decisions that need to be made.",
      ]),
    },
    ...starterSkills(date, hotkeyLabel),
    ...starterHats(date),
  ];
}

/** The starter files of a root for a date key, in order, as full paths and texts. */
export function starterFiles(root: string, date: string, hotkeyLabel?: string): StarterFile[] {
  return starterNotes(date, hotkeyLabel).map((n) => ({ path: `${root}/${n.relativePath}`, content: n.content }));
}

/** The starter texts for today's date key, in order (the sync screens hash them). */
export function starterFileContents(hotkeyLabel?: string): string[] {
  return starterFiles("", toDateKey(), hotkeyLabel).map((f) => f.content);
}

/** Writes each starter file that does not exist yet; never fails. */
export async function writeStarterFiles(root: string, hotkeyLabel?: string): Promise<void> {
  if (!root) return;
  for (const note of starterNotes(toDateKey(), hotkeyLabel)) {
    try {
      await writeNoteIfMissing(root, note.relativePath, note.content);
    } catch {
      // Retried at the next start.
    }
  }
}

/** Makes the root, its top folders and the missing starter files; never fails. */
export async function createStarterNotebook(root: string, hotkeyLabel?: string): Promise<void> {
  if (!root) return;
  const fs = notebookFs();
  try {
    await fs.mkdir(root);
  } catch {
    // Reported by the writes below, if at all.
  }
  for (const folder of topFolders) {
    try {
      await fs.mkdir(`${root}/${folder}`);
    } catch {
      // Ignored: a missing folder is made again by the note written into it.
    }
  }
  await writeStarterFiles(root, hotkeyLabel);
}
