// The kept snapshot's first files, asked for as the page starts: the manifest, the first
// texts and the index's image. Their names are noted at each save of the cache, so the page's
// first script can ask the host for them at once, and the host reads and sends them while the
// page's code loads and draws its first screen. The load of the cache then takes each from
// here (once) instead of asking anew; they are only bytes until it has checked them against
// the manifest, as any read of the cache is.
import { readKeptFile } from "../host";

const aheadKey = "orbel:kept-ahead";
/** More names than a cache's first files can come to is no list of ours. */
const maxAheadNames = 64;

type KeptBytes = Promise<Uint8Array<ArrayBuffer> | null>;
let ahead = new Map<string, KeptBytes>();

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Notes the files the next start asks for first (none: forgets the list). */
export function rememberKeptAhead(names: readonly string[] | null): void {
  try {
    if (names && names.length > 0 && names.length <= maxAheadNames) storage()?.setItem(aheadKey, JSON.stringify(names));
    else storage()?.removeItem(aheadKey);
  } catch {
    // (A full or refused storage only costs the next start its head start.)
  }
}

/** Asks the host for the files noted at the last save; each answer waits here for the load of the cache. */
export function readKeptAhead(): void {
  let names: unknown;
  try {
    names = JSON.parse(storage()?.getItem(aheadKey) ?? "null");
  } catch {
    return;
  }
  if (!Array.isArray(names) || names.length > maxAheadNames || !names.every((n) => typeof n === "string")) return;
  for (const name of names as string[]) {
    if (ahead.has(name)) continue;
    const bytes = readKeptFile(name);
    bytes.catch(() => undefined);
    ahead.set(name, bytes);
  }
}

/** The answer asked for at the start for `name`, once; undefined when there is none. */
export function takeKeptAhead(name: string): KeptBytes | undefined {
  const bytes = ahead.get(name);
  ahead.delete(name);
  return bytes;
}

/** Lets go of every answer not taken (a load of the cache ended, or the cache is being written). */
export function dropKeptAhead(): void {
  if (ahead.size > 0) ahead = new Map();
}
