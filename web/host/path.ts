// The path service: well-known folders and path arithmetic, done by the host.
import { invoke } from "./bridge";

const resolveDirectory = (directory: string): Promise<string> =>
  invoke<string>("plugin:path|resolve_directory", { directory });

export const homeDir = (): Promise<string> => resolveDirectory("home");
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
