// GitHub-flavoured Markdown to React elements. Imported only through `Markdown`
// (markdown.tsx), which loads it on first use.
import ReactMarkdown, { type Components, type UrlTransform } from "react-markdown";
import remarkGfm from "remark-gfm";

const plugins = [remarkGfm];

export interface MarkdownRendererProps {
  children: string;
  components?: Components;
  urlTransform?: UrlTransform;
}

export default function MarkdownRenderer({ children, components, urlTransform }: MarkdownRendererProps) {
  return (
    <ReactMarkdown remarkPlugins={plugins} components={components} urlTransform={urlTransform}>
      {children}
    </ReactMarkdown>
  );
}
