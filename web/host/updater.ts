// The self-updater: check for a newer release, download and verify it, install it.
import { invoke } from "./bridge";

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | null;
  readonly body: string | null;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
  }

  /** Fetches the release and verifies its signature. */
  async download(): Promise<void> {
    await invoke("plugin:updater|download", { rid: this.rid });
  }

  /** Installs a downloaded, verified release. */
  async install(): Promise<void> {
    await invoke("plugin:updater|install", { rid: this.rid });
  }

  async downloadAndInstall(): Promise<void> {
    await invoke("plugin:updater|download_and_install", { rid: this.rid });
  }

  async close(): Promise<void> {
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

/** A handle for a newer release, or null when there is none. */
export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check");
  return meta ? new Update(meta) : null;
}
