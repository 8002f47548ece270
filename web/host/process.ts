// Ending or restarting the program.
import { invoke } from "./bridge";

export async function exit(code = 0): Promise<void> {
  await invoke("plugin:process|exit", { code });
}

/** Starts the program anew; resolves only when that failed (then it rejects). */
export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
