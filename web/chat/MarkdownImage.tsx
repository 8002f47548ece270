// Images drawn from Markdown. Only a picture the app holds itself (its own pages' addresses,
// `data:` and `blob:`) is loaded; any other address is shown as a link with the picture's
// text, so that nothing is fetched from the web without a click.
import type { ImgHTMLAttributes } from "react";
import { openLinkOnClick } from "./links";

/** Whether an image address stays inside the app (nothing to fetch from elsewhere). */
export function isLocalImageSource(src: string | undefined | null): boolean {
  if (!src) return false;
  let url: URL;
  try {
    url = new URL(src, window.location.href);
  } catch {
    return false;
  }
  if (url.protocol === "data:" || url.protocol === "blob:") return true;
  return url.origin !== "null" && url.origin === window.location.origin;
}

type ImageProps = ImgHTMLAttributes<HTMLImageElement> & { node?: unknown };

/** The `img` component for a Markdown renderer; `linkClassName` styles the link it may draw instead. */
export function markdownImage(openUrl: (url: string) => unknown, linkClassName?: string) {
  return function MarkdownImage({ src, alt, title }: ImageProps) {
    const address = typeof src === "string" ? src : undefined;
    if (isLocalImageSource(address)) return <img src={address} alt={alt ?? ""} title={title} />;
    if (!address) return alt ? <span>{alt}</span> : null;
    return (
      <a className={linkClassName} href={address} title={address} data-image-link="" onClick={openLinkOnClick(address, openUrl)}>
        {alt || address}
      </a>
    );
  };
}
