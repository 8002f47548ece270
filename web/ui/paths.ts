// Paths as the interface shows them.
import { displayHomePath } from "../host/path";
import type { OsKind } from "../services/capabilities";

/** A folder as shown to the user: under the home folder it starts with "~". */
export function displayFolder(path: string): string {
  return displayHomePath(path);
}

/** The name of the program that shows folders on the user's platform. */
export function fileManagerName(os: OsKind | undefined): string {
  if (os === "macos") return "Finder";
  if (os === "windows") return "File Explorer";
  return "the file manager";
}
