// The path service: well-known folders and path arithmetic, done by the host.
import { invoke } from "./bridge";

const resolveDirectory = (directory: string): Promise<string> =>
  invoke<string>("plugin:path|resolve_directory", { directory });

let knownHome = "";

/** The user's home folder; the answer is kept for `displayHomePath`. */
export const homeDir = (): Promise<string> =>
  resolveDirectory("home").then((home) => {
    knownHome = home;
    return home;
  });

/**
 * A path as shown to the user: the start "/Users/<name>", "/home/<name>" or the user's home
 * folder (`home`, else the one `homeDir` last gave) becomes "~". Other paths stay as they are;
 * stored paths never change.
 */
export function displayHomePath(path: string, home: string = knownHome): string {
  const base = home.replace(/\/+$/, "");
  if (base !== "" && (path === base || path.startsWith(`${base}/`))) return `~${path.slice(base.length)}`;
  const match = /^\/(?:Users|home)\/[^/]+(?=\/|$)/.exec(path);
  return match ? `~${path.slice(match[0].length)}` : path;
}
/** A sentence as shown to the user: every path in it that starts in a home folder starts with "~". */
export function displayHomePathsIn(text: string, home: string = knownHome): string {
  const base = home.replace(/\/+$/, "");
  const escaped = base.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const starts = base !== "" ? `${escaped}|/(?:Users|home)/[^/\\s:]+` : "/(?:Users|home)/[^/\\s:]+";
  return text.replace(new RegExp(`(^|[\\s"'“(])(${starts})(?=/|[\\s.,:;"'”)]|$)`, "g"), (_, before: string) => `${before}~`);
}
export const appDataDir = (): Promise<string> => resolveDirectory("appData");
export const appLocalDataDir = (): Promise<string> => resolveDirectory("appLocalData");
export const appLogDir = (): Promise<string> => resolveDirectory("appLog");
export const documentDir = (): Promise<string> => resolveDirectory("document");
export const downloadDir = (): Promise<string> => resolveDirectory("download");
export const desktopDir = (): Promise<string> => resolveDirectory("desktop");
export const tempDir = (): Promise<string> => resolveDirectory("temp");

export const join = (...paths: string[]): Promise<string> => invoke<string>("plugin:path|join", { paths });
export const resolve = (...paths: string[]): Promise<string> => invoke<string>("plugin:path|resolve", { paths });
export const normalize = (path: string): Promise<string> => invoke<string>("plugin:path|normalize", { path });
export const dirname = (path: string): Promise<string> => invoke<string>("plugin:path|dirname", { path });
export const extname = (path: string): Promise<string> => invoke<string>("plugin:path|extname", { path });
export const basename = (path: string, ext?: string): Promise<string> =>
  invoke<string>("plugin:path|basename", ext === undefined ? { path } : { path, ext });
export const isAbsolute = (path: string): Promise<boolean> => invoke<boolean>("plugin:path|is_absolute", { path });

export const sep = "/";
