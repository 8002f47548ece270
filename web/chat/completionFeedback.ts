// The small acknowledgement of a checked-off task, shared by every surface that checks
// tasks off: a toast at the bottom of the window and, for the first completion of a
// burst, a two-tone chime. Completions close together merge into one count and one chime.
import { getSettings } from "../settings/settings";
import "./toolCards.css";

export const completionMergeWindowMs = 1500;
export const completionToastLifeMs = 2800;
const toastTextLimit = 60;

/** The toast's text for one completion, given how many the current burst holds. */
export function completionToastText(text: string, count: number): string {
  if (count > 1) return `${count} tasks done`;
  let shown = (text ?? "").trim();
  if (shown.length > toastTextLimit) shown = `${shown.slice(0, toastTextLimit - 3).trimEnd()}…`;
  return shown === "" ? "Task done" : shown;
}

export interface CompletionHooks {
  showToast: (text: string) => void;
  playSound: () => void;
  /** Asked at each notification, so a change of the setting applies to the next one. */
  soundEnabled: () => boolean;
}

/** A notify function that merges completions within `windowMs` of the latest one. */
export function createCompletionNotifier(
  hooks: CompletionHooks,
  windowMs: number = completionMergeWindowMs,
): (text: string) => void {
  let count = 0;
  let reset: ReturnType<typeof setTimeout> | null = null;
  return (text: string) => {
    count += 1;
    hooks.showToast(completionToastText(text, count));
    if (count === 1) {
      let sound = false;
      try {
        sound = hooks.soundEnabled();
      } catch {
        sound = false;
      }
      if (sound) {
        try {
          hooks.playSound();
        } catch {
          // A chime that fails only loses the sound.
        }
      }
    }
    if (reset !== null) clearTimeout(reset);
    reset = setTimeout(() => {
      count = 0;
      reset = null;
    }, windowMs);
  };
}

/** The toast's distance from the window's bottom, where nothing is under it. */
const toastBottomPx = 28;
/** Its gap above the chat composer. */
const composerGapPx = 8;

/**
 * Lifts the toast above the chat's composer where the composer reaches into its place, so
 * that it never covers what the user is typing.
 */
function placeClearOfComposer(toast: HTMLElement): void {
  const composer = document.querySelector(".chat-composer-area");
  const top = composer?.getBoundingClientRect().top;
  const fromBottom = top !== undefined && composer!.getClientRects().length > 0 ? window.innerHeight - top + composerGapPx : 0;
  toast.style.bottom = fromBottom > toastBottomPx ? `${Math.round(fromBottom)}px` : "";
}

let toastElement: HTMLElement | null = null;
let toastRemoval: ReturnType<typeof setTimeout> | null = null;

/** Shows the completion toast with "✓ <text>", or updates the one that is showing. */
export function showCompletionToast(text: string): void {
  if (typeof document === "undefined" || !document.body) return;
  if (toastElement === null) {
    toastElement = document.createElement("div");
    toastElement.className = "completion-toast";
    toastElement.setAttribute("role", "status");
    document.body.appendChild(toastElement);
  } else {
    // Restart the animation: take the class away, force a layout pass, put it back.
    toastElement.classList.remove("completion-toast");
    void toastElement.offsetWidth;
    toastElement.classList.add("completion-toast");
  }
  toastElement.textContent = `✓ ${text}`;
  placeClearOfComposer(toastElement);
  if (toastRemoval !== null) clearTimeout(toastRemoval);
  toastRemoval = setTimeout(() => {
    toastElement?.remove();
    toastElement = null;
    toastRemoval = null;
  }, completionToastLifeMs);
}

type AudioContextLike = AudioContext;

let audioContext: AudioContextLike | null = null;

/** One triangle tone: up to 0.15 in 15 ms, then down to 0.001 by the end of the duration. */
export function playChimeTone(context: AudioContextLike, frequency: number, start: number, duration: number): void {
  const oscillator = context.createOscillator();
  const gain = context.createGain();
  oscillator.type = "triangle";
  oscillator.frequency.setValueAtTime(frequency, start);
  gain.gain.setValueAtTime(0, start);
  gain.gain.linearRampToValueAtTime(0.15, start + 0.015);
  gain.gain.exponentialRampToValueAtTime(0.001, start + duration);
  oscillator.connect(gain);
  gain.connect(context.destination);
  oscillator.start(start);
  oscillator.stop(start + duration + 0.05);
}

/** The two-tone chime; never fails (no audio device or no audio support loses only the sound). */
export function playCompletionChime(): void {
  try {
    if (audioContext === null) {
      const Ctor =
        (globalThis as { AudioContext?: typeof AudioContext }).AudioContext ??
        (globalThis as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
      if (!Ctor) return;
      audioContext = new Ctor();
    }
    const context = audioContext;
    if (context.state === "suspended") void context.resume().catch(() => {});
    const t = context.currentTime;
    playChimeTone(context, 659.25, t, 0.12);
    playChimeTone(context, 987.77, t + 0.09, 0.17);
  } catch {
    // Silence is the only cost of a failing chime.
  }
}

/** The shared notifier of every surface: toast, chime and the merging of close completions. */
export const notifyTaskCompleted: (text: string) => void = createCompletionNotifier({
  showToast: showCompletionToast,
  playSound: playCompletionChime,
  soundEnabled: () => getSettings().completionSoundEnabled !== false,
});
