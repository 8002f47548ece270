// Markdown for the chat bubbles. The renderer and its parser are a large part of the page's
// code and no start needs them before the first message, so they are loaded on first use;
// until they have arrived the text is shown as it is, line breaks kept.
import type { MarkdownRendererProps } from "./markdownRenderer";
import { onDemand } from "./onDemand";

export const Markdown = onDemand<MarkdownRendererProps>(
  async () => (await import("./markdownRenderer")).default,
  ({ children }) => <p className="md-pending">{children}</p>,
);
