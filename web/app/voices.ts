// The installed system voices, as the Companions window and the Settings dialog list them.
import { invoke } from "./hostAdapter";

/** One installed system voice, as `list_voices` reports it. */
export interface Voice {
  id: string;
  name: string;
  language: string;
  quality: string;
}

export async function listVoices(): Promise<Voice[]> {
  const voices = await invoke<Voice[]>("list_voices");
  return Array.isArray(voices) ? voices : [];
}

export function voiceLabel(voice: Voice): string {
  const quality = voice.quality === "premium" ? " — Premium" : voice.quality === "enhanced" ? " — Enhanced" : "";
  return `${voice.name} (${voice.language})${quality}`;
}
