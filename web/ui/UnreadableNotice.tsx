// The one line a screen shows when the notebook has folders it could not read: their notes
// are missing from what the screen lists, and the user should know where.
import { displayFolder } from "./paths";
import "./unreadable.css";

/** How many folders the line names before it counts the rest. */
const namedFolders = 3;

/** The line for the folders (each once, "~" for the home folder), or null when there are none. */
export function unreadableLine(folders: readonly string[]): string | null {
  const unique = [...new Set(folders)];
  if (unique.length === 0) return null;
  const named = unique.slice(0, namedFolders).map((f) => displayFolder(f));
  const rest = unique.length - named.length;
  const where = rest > 0 ? `${named.join(", ")} and ${rest} more ${rest === 1 ? "folder" : "folders"}` : named.join(", ");
  return `Some notes couldn't be read, so they are missing here: ${where}.`;
}

export function UnreadableNotice({ folders }: { folders: readonly string[] }) {
  const line = unreadableLine(folders);
  if (line === null) return null;
  return (
    <p className="notebook-unreadable" role="status" data-testid="unreadable-notice">
      {line}
    </p>
  );
}
