// Markdown for the chat bubbles. The renderer and its parser are a large part of the page's
// code and no start needs them before the first message, so they are loaded on first use;
// until they have arrived the text is shown as it is, line breaks kept. A failed load leaves
// that plain text in place (the chat stays usable) and is written to the application log.
import { writeAppLog } from "../services/appLog";
import type { MarkdownRendererProps } from "./markdownRenderer";
import { onDemand } from "./onDemand";

export const Markdown = onDemand<MarkdownRendererProps>(
  async () => (await import("./markdownRenderer")).default,
  ({ children }) => <p className="md-pending">{children}</p>,
  {
    keepFallbackOnFailure: (error) =>
      writeAppLog("error", `The Markdown renderer couldn't be loaded, so messages show as plain text — ${String(error)}`),
  },
);
