// One message of the conversation: the user's as plain text, the companion's as Markdown
// (headings drawn as heavier paragraphs). Links never navigate the window: web, mail and
// phone addresses go to the system opener, anything else does nothing. Pictures from outside
// the app are shown as links, not loaded.
import { useMemo, type AnchorHTMLAttributes, type ReactNode } from "react";
import type { Components } from "react-markdown";
import type { ChatMessage } from "../companion/chatSession";
import { openLinkOnClick } from "./links";
import { markdownImage } from "./MarkdownImage";
import { Markdown } from "./markdown";

export { isOpenableLink } from "./links";

function HeadingAsParagraph({ children }: { children?: ReactNode }) {
  return <p className="chat-md-heading">{children}</p>;
}

function markdownComponents(openUrl: (url: string) => unknown): Components {
  return {
    h1: HeadingAsParagraph,
    h2: HeadingAsParagraph,
    h3: HeadingAsParagraph,
    a: ({ href, children }: AnchorHTMLAttributes<HTMLAnchorElement> & { node?: unknown }) => (
      <a href={href} onClick={openLinkOnClick(href, openUrl)}>
        {children}
      </a>
    ),
    img: markdownImage(openUrl),
  };
}

export interface MessageBubbleProps {
  message: ChatMessage;
  progressText: string | null;
  openUrl: (url: string) => unknown;
}

export function MessageBubble({ message, progressText, openUrl }: MessageBubbleProps) {
  const user = message.role === "user";
  const showProgress = !user && message.streaming && message.text === "" && progressText;
  // Stable components, so that a re-render keeps the rendered links in place.
  const components = useMemo(() => markdownComponents(openUrl), [openUrl]);
  return (
    <div className={`chat-row ${user ? "chat-row-user" : "chat-row-companion"}`}>
      <div
        className={`chat-bubble ${user ? "chat-bubble-user" : "chat-bubble-companion"}`}
        data-role={message.role}
        data-streaming={message.streaming ? "true" : undefined}
      >
        {message.attachment && <img className="chat-attachment" src={message.attachment.dataUrl} alt="" />}
        {user ? (
          <span className="chat-user-text">{message.text}</span>
        ) : showProgress ? (
          <em className="chat-progress">{progressText}</em>
        ) : (
          <div className="chat-md">
            <Markdown components={components}>{message.text}</Markdown>
          </div>
        )}
        {message.streaming && <span className="chat-caret" aria-hidden="true" />}
      </div>
    </div>
  );
}
