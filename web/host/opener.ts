// The system opener. Only http, https, mailto and tel addresses and files under the home
// folder are opened; anything else is refused by the host.
import { invoke } from "./bridge";

export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

export async function openPath(path: string): Promise<void> {
  await invoke("plugin:opener|open_path", { path });
}

export async function revealItemInDir(path: string): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { path });
}
