// The read view of one journal note: title, where it lives and when it was updated, the
// caller's actions, and the body as GitHub-flavoured Markdown. Links never navigate the
// window: web, mail and phone addresses go to the system opener (failures ignored), any
// other target does nothing. Pictures from outside the app are shown as links, not loaded.
import { isValidElement, useMemo, type ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import type { JournalNote } from "../../notebook/journal";
import { openUrl as hostOpenUrl } from "../../host/opener";
import { isOpenableLink, openLinkOnClick } from "../../chat/links";
import { markdownImage } from "../../chat/MarkdownImage";

export interface NoteViewProps {
  note: JournalNote;
  actions?: ReactNode;
  /** The system opener; the host's open_url unless a caller (a test) supplies one. */
  openUrl?: (url: string) => unknown;
}

/** The renderer's own URL filter, which also keeps phone links for the opener. */
function noteUrlTransform(url: string): string {
  return isOpenableLink(url) ? url : defaultUrlTransform(url);
}

type WithChildren = { children?: ReactNode; className?: string };

function hasLanguage(children: ReactNode): boolean {
  if (!isValidElement(children)) return false;
  const className = (children.props as { className?: unknown }).className;
  return typeof className === "string" && /\blanguage-/.test(className);
}

function noteComponents(openUrl: (url: string) => unknown): Components {
  return {
    p: ({ children }: WithChildren) => <p className="note-md-p">{children}</p>,
    strong: ({ children }: WithChildren) => <strong className="note-md-strong">{children}</strong>,
    em: ({ children }: WithChildren) => <em className="note-md-em">{children}</em>,
    code: ({ children, className }: WithChildren) =>
      className && /\blanguage-/.test(className) ? (
        <pre className="note-md-pre">
          <code className={className}>{children}</code>
        </pre>
      ) : (
        <code className="note-md-code">{children}</code>
      ),
    // A fenced block with a language draws its own box (above); the others keep the plain
    // preformatted wrapper.
    pre: ({ children }: WithChildren) => (hasLanguage(children) ? <>{children}</> : <pre>{children}</pre>),
    ul: ({ children }: WithChildren) => <ul className="note-md-ul">{children}</ul>,
    ol: ({ children }: WithChildren) => <ol className="note-md-ol">{children}</ol>,
    li: ({ children, className }: WithChildren) => <li className={className}>{children}</li>,
    a: ({ href, children }: WithChildren & { href?: string }) => (
      <a
        className="note-md-link"
        href={href}
        title={href}
        onClick={openLinkOnClick(href, openUrl)}
      >
        {children}
      </a>
    ),
    blockquote: ({ children }: WithChildren) => <blockquote className="note-md-quote">{children}</blockquote>,
    hr: () => <hr className="note-md-hr" />,
    h1: ({ children }: WithChildren) => <h2 className="note-md-h1">{children}</h2>,
    h2: ({ children }: WithChildren) => <h3 className="note-md-h2">{children}</h3>,
    h3: ({ children }: WithChildren) => <h4 className="note-md-h3">{children}</h4>,
    table: ({ children }: WithChildren) => (
      <div className="note-md-table-wrap">
        <table className="note-md-table">{children}</table>
      </div>
    ),
    th: ({ children }: WithChildren) => <th className="note-md-th">{children}</th>,
    td: ({ children }: WithChildren) => <td className="note-md-td">{children}</td>,
    img: markdownImage(openUrl, "note-md-link"),
  };
}

export function NoteView({ note, actions, openUrl = hostOpenUrl }: NoteViewProps) {
  const components = useMemo(() => noteComponents(openUrl), [openUrl]);
  return (
    <div className="note-view selectable">
      <header className="note-view-header">
        <div className="note-view-heading">
          <h1 className="note-view-title">{note.title}</h1>
          {(note.folder !== "" || note.updated !== "") && (
            <div className="note-view-meta">
              {note.folder !== "" && <span className="note-view-folder">{note.folder}</span>}
              {note.updated !== "" && <span className="note-view-updated">{note.updated}</span>}
            </div>
          )}
        </div>
        {actions !== undefined && <div className="note-view-actions">{actions}</div>}
      </header>
      <article className="note-view-body">
        <ReactMarkdown remarkPlugins={[remarkGfm]} components={components} urlTransform={noteUrlTransform}>
          {note.body}
        </ReactMarkdown>
      </article>
    </div>
  );
}
