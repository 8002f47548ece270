// Paths as the interface shows them.
import { displayHomePath } from "../host/path";

/** A folder as shown to the user: under the home folder it starts with "~". */
export function displayFolder(path: string): string {
  return displayHomePath(path);
}
