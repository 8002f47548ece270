// The host's speech commands: a text read aloud with a system voice, whether it still
// speaks, and stopping it.
import { invoke } from "../host";

/** Speaks the text; an empty or missing voice id lets the system's default voice speak. */
export async function speakText(text: string, voiceId: string | null | undefined): Promise<void> {
  await invoke("speak_text", { text, voiceId: voiceId ? voiceId : null });
}

export function isSpeaking(): Promise<boolean> {
  return invoke<boolean>("is_speaking");
}

export function stopSpeaking(): Promise<unknown> {
  return invoke("stop_speaking");
}
