// The composer's other inputs: pasted and dropped images, the long-paste offer, dictation
// into the text area and the end of a read-aloud reply. `useComposerInputs` holds their
// state and listeners; the chat screen owns the composer text, the attachment and the offer.
import { useCallback, useEffect, useRef, useState, type ClipboardEvent as ReactClipboardEvent, type RefObject } from "react";
import { useCapabilities, type Capabilities } from "../services/capabilities";
import { estimateTokens } from "../companion/chatSession";
import { normalizeImage, type ImageAttachment } from "../companion/images";
import { inDesktopShell, invoke, listen, onDragDropEvent, type DragDropEvent, type UnlistenFn } from "../host";
import { isSpeaking, stopSpeaking } from "../services/speech";
import { loadDroppedImage } from "../notebook/files";
import type { ContextFile } from "../notebook/notebookIndex";
import { largePasteThreshold, pasteToMarkdown } from "../notebook/pasteMarkdown";

export { largePasteThreshold };
/** How often a reply being read aloud is asked whether it still speaks. */
export const speakingPollMs = 1200;

export interface PasteOffer {
  /** The pasted document as Markdown. */
  markdown: string;
  /** The composer text from before the paste. */
  restore: string;
}

export interface DictationHint {
  label: string;
  title: string;
}

/** The system's own dictation, where there is one to point to instead of ours. */
export function dictationHint(os: string): DictationHint | null {
  if (os !== "windows") return null;
  return {
    label: "Win+H",
    title:
      "Orbelin doesn't do dictation on Windows. Press Win + H for Windows voice typing — it needs online speech recognition (Settings → Privacy & security → Speech). Voice Access dictates offline.",
  };
}

/** The composer text while dictating: the text from before, a blank, what was recognized so far. */
export function dictatedText(base: string, recognized: string): string {
  return base === "" ? recognized : `${base} ${recognized}`;
}

/** The companion message for a dictation error event. */
export function dictationErrorText(payload: string): string {
  return payload.includes("disabled")
    ? "Dictation is turned off in macOS — enable it in System Settings → Keyboard → Dictation, then try again."
    : `Mic trouble: ${payload}`;
}

/** One estimate over all files' characters, not a sum of per-file estimates. */
export function contextTokenTotal(files: readonly ContextFile[]): number {
  return estimateTokens(files.reduce((sum, file) => sum + file.chars, 0));
}

/** A context file's frontmatter line: type · project · updated, or "no frontmatter". */
export function contextFileMeta(file: ContextFile): string {
  const parts = [file.type, file.project, file.updated].filter((part) => part !== "" && part != null);
  return parts.length > 0 ? parts.join(" · ") : "no frontmatter";
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function readBlobAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("The file could not be read."));
    reader.readAsDataURL(blob);
  });
}

export const composerServices = {
  inDesktopShell,
  useCapabilities: useCapabilities as () => Capabilities | null,
  listen: listen as <T>(event: string, handler: (event: { payload: T }) => void) => Promise<UnlistenFn>,
  onDragDropEvent: onDragDropEvent as (handler: (event: { payload: DragDropEvent }) => void) => Promise<UnlistenFn>,
  loadDroppedImage,
  normalizeImage: (attachment: ImageAttachment) => normalizeImage(attachment),
  readBlobAsDataUrl,
  pasteToMarkdown: (html: string, plain: string): string => pasteToMarkdown({ html, text: plain }),
  isSpeaking,
  stopSpeaking,
  startDictation: (): Promise<unknown> => invoke("start_dictation"),
  stopDictation: (): Promise<unknown> => invoke("stop_dictation"),
};

export type ComposerServices = typeof composerServices;

export interface ComposerInputsOptions {
  services: ComposerServices;
  /** The notebook folder; no paste offer without one. */
  orbelHome: string;
  onImportPaste: ((markdown: string) => void) | undefined;
  composerText: string;
  setComposerText: (text: string) => void;
  setPendingAttachment: (attachment: ImageAttachment | null) => void;
  setPasteOffer: (offer: PasteOffer | null) => void;
  speaking: boolean;
  setSpeaking: (speaking: boolean) => void;
  /** The tab shown now; the dictation listeners are registered anew when it changes. */
  activeSessionId: string;
  postCompanionMessage: (sessionId: string, text: string) => void;
  logActivity: (level: "info" | "error", message: string) => void;
  composerRef: RefObject<HTMLTextAreaElement | null>;
}

export interface ComposerInputs {
  /** Null until the platform has answered. */
  capabilities: Capabilities | null;
  dragOver: boolean;
  dictating: boolean;
  handleComposerPaste: (event: ReactClipboardEvent) => void;
  toggleDictation: () => Promise<void>;
  stopSpeech: () => void;
  /** What a send does first: read-out and dictation stop, their failures ignored. */
  stopForSend: () => void;
}

export function useComposerInputs(options: ComposerInputsOptions): ComposerInputs {
  const { services, activeSessionId } = options;
  const capabilities = services.useCapabilities();
  const [dragOver, setDragOver] = useState(false);
  const [dictating, setDictating] = useState(false);
  // Read by the event handlers when an event arrives, not when they were registered.
  const dictationActive = useRef(false);
  const dictationBase = useRef("");
  const live = useRef(options);
  live.current = options;

  const stopSpeech = useCallback(() => {
    const current = live.current;
    if (!current.speaking) return;
    Promise.resolve()
      .then(() => current.services.stopSpeaking())
      .catch(() => undefined);
    current.setSpeaking(false);
  }, []);

  const endDictation = useCallback(() => {
    dictationActive.current = false;
    setDictating(false);
  }, []);

  const stopForSend = useCallback(() => {
    stopSpeech();
    if (!dictationActive.current) return;
    endDictation();
    Promise.resolve()
      .then(() => live.current.services.stopDictation())
      .catch(() => undefined);
  }, [stopSpeech, endDictation]);

  const toggleDictation = useCallback(async () => {
    const current = live.current;
    if (dictationActive.current) {
      endDictation();
      await Promise.resolve()
        .then(() => current.services.stopDictation())
        .catch(() => undefined);
      return;
    }
    stopSpeech();
    dictationBase.current = current.composerText.trim();
    const sessionId = current.activeSessionId;
    try {
      await current.services.startDictation();
    } catch (err) {
      current.postCompanionMessage(sessionId, `Mic unavailable — ${errorText(err)}`);
      return;
    }
    dictationActive.current = true;
    setDictating(true);
    live.current.composerRef.current?.focus();
  }, [endDictation, stopSpeech]);

  const attachImage = useCallback(async (attachment: ImageAttachment, source: "pasted" | "dropped") => {
    try {
      const image = await live.current.services.normalizeImage(attachment);
      live.current.setPendingAttachment(image);
    } catch (err) {
      live.current.logActivity(
        "error",
        `Couldn't convert ${source} image (${attachment.mediaType}) — ${errorText(err)}`,
      );
    }
  }, []);

  const handleComposerPaste = useCallback(
    (event: ReactClipboardEvent) => {
      const current = live.current;
      const data = event.clipboardData;
      if (!data) return;
      for (const item of Array.from(data.items ?? [])) {
        if (!item.type.startsWith("image/")) continue;
        event.preventDefault();
        const file = item.getAsFile();
        if (!file) continue;
        const mediaType = item.type;
        void current.services
          .readBlobAsDataUrl(file)
          .then((dataUrl) => attachImage({ dataUrl, mediaType }, "pasted"))
          .catch((err) =>
            current.logActivity("error", `Couldn't convert pasted image (${mediaType}) — ${errorText(err)}`),
          );
        return;
      }
      if (!current.onImportPaste || current.orbelHome === "") return;
      const plain = data.getData("text/plain");
      if (plain.length < largePasteThreshold) return;
      // The text still lands in the composer; the offer only proposes to take it out again.
      current.setPasteOffer({
        markdown: current.services.pasteToMarkdown(data.getData("text/html"), plain),
        restore: current.composerText,
      });
    },
    [attachImage],
  );

  // Files dragged onto the window: the whole window is the target.
  useEffect(() => {
    const svc = live.current.services;
    if (!svc.inDesktopShell) return;
    let stop: UnlistenFn | null = null;
    let ended = false;
    void svc
      .onDragDropEvent(({ payload }) => {
        if (payload.type === "enter" || payload.type === "over") {
          setDragOver(true);
          return;
        }
        setDragOver(false);
        if (payload.type !== "drop") return;
        const first = payload.paths[0];
        if (!first) return;
        void live.current.services
          .loadDroppedImage(first)
          .then((image) => (image ? attachImage(image, "dropped") : undefined))
          .catch(() => undefined);
      })
      .then((unlisten) => {
        if (ended) unlisten();
        else stop = unlisten;
      })
      .catch(() => undefined);
    return () => {
      ended = true;
      stop?.();
    };
  }, [attachImage]);

  // Dictation events, bound to the tab shown so that messages go there.
  useEffect(() => {
    const svc = live.current.services;
    if (!svc.inDesktopShell) return;
    const sessionId = activeSessionId;
    let ended = false;
    const stops: UnlistenFn[] = [];
    const keep = (registration: Promise<UnlistenFn>) =>
      void registration
        .then((unlisten) => {
          if (ended) unlisten();
          else stops.push(unlisten);
        })
        .catch(() => undefined);
    keep(
      svc.listen<string>("dictation-text", ({ payload }) => {
        if (!dictationActive.current) return;
        live.current.setComposerText(dictatedText(dictationBase.current, String(payload ?? "")));
      }),
    );
    keep(svc.listen<unknown>("dictation-ended", () => endDictation()));
    keep(
      svc.listen<string>("dictation-error", ({ payload }) => {
        endDictation();
        live.current.postCompanionMessage(sessionId, dictationErrorText(String(payload ?? "")));
      }),
    );
    return () => {
      ended = true;
      for (const stop of stops) stop();
    };
  }, [activeSessionId, endDictation]);

  // While a reply is read aloud, ask now and then whether it still is.
  useEffect(() => {
    if (!options.speaking) return;
    let running = true;
    const timer = setInterval(() => {
      Promise.resolve()
        .then(() => live.current.services.isSpeaking())
        .then(
          (still) => {
            if (running && !still) live.current.setSpeaking(false);
          },
          () => {
            if (running) live.current.setSpeaking(false);
          },
        );
    }, speakingPollMs);
    return () => {
      running = false;
      clearInterval(timer);
    };
  }, [options.speaking]);

  return { capabilities, dragOver, dictating, handleComposerPaste, toggleDictation, stopSpeech, stopForSend };
}
