// The feedback block of the Settings dialog: a short message to the people who make
// Orbelin, sent at once (it is not part of the settings draft).
import { useEffect, useRef, useState } from "react";
import { feedbackServiceConfigured } from "../../services/endpoints";
import { Note, SectionLabel } from "../../ui/controls";
import { settingsDialogServices } from "./services";

export const feedbackMaxLength = 4000;

/** Shown instead of the form when the build has no service to send feedback to. */
export const feedbackUnavailableText = "This build has no feedback service, so feedback can't be sent from here.";

type FeedbackStatus = "idle" | "sending" | "sent" | "error";

export function FeedbackForm({ deviceToken }: { deviceToken?: string }) {
  const [text, setText] = useState("");
  const [status, setStatus] = useState<FeedbackStatus>("idle");
  const sending = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const edit = (value: string) => {
    setText(value.slice(0, feedbackMaxLength));
    setStatus((previous) => (previous === "sent" || previous === "error" ? "idle" : previous));
  };

  const send = async () => {
    const message = text.trim();
    if (message === "" || sending.current) return;
    sending.current = true;
    setStatus("sending");
    try {
      await settingsDialogServices().sendFeedback(message, "settings", deviceToken || undefined);
      if (!mounted.current) return;
      setText("");
      setStatus("sent");
    } catch {
      if (mounted.current) setStatus("error");
    } finally {
      sending.current = false;
    }
  };

  if (!feedbackServiceConfigured()) {
    return (
      <div className="sd-block sd-ruled">
        <SectionLabel>Feedback</SectionLabel>
        <Note>{feedbackUnavailableText}</Note>
      </div>
    );
  }

  return (
    <div className="sd-block sd-ruled">
      <SectionLabel>Feedback</SectionLabel>
      <textarea
        className="sd-field sd-feedback-text"
        rows={3}
        maxLength={feedbackMaxLength}
        value={text}
        placeholder="Anything delighting you or bugging you? It goes straight to the people who make Orbelin."
        onChange={(event) => edit(event.target.value)}
      />
      <div className="sd-feedback-row">
        <span className={status === "error" ? "sd-feedback-status is-warning" : "sd-feedback-status"} role="status">
          {status === "sent" ? "Sent — thank you!" : status === "error" ? "Couldn't send right now — try again in a bit." : ""}
        </span>
        <button
          type="button"
          className="sd-small-button"
          disabled={text.trim() === "" || status === "sending"}
          onClick={() => void send()}
        >
          {status === "sending" ? "Sending…" : "Send to the creators"}
        </button>
      </div>
    </div>
  );
}
