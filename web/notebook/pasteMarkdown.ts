// Turns a paste (the clipboard's HTML and plain-text flavours) into clean Markdown:
// headings, lists with numbering and checkboxes, tables, quotes, code blocks, emphasis,
// links and images survive; scripts, form controls, embedded data images, script links
// and tracking parameters do not. Plain text that already is Markdown wins when the HTML
// adds no structure. Text is never escaped.

/** Pastes into the chat at least this long (plain flavour) are offered as a note. */
export const largePasteThreshold = 1200;

const zeroWidth = /[\u200B-\u200D\u2060\uFEFF]/g;
const trackingParam = /^(utm_[\w.-]+|fbclid|gclid)$/i;

export const structuralSelector = "h1,h2,h3,h4,h5,h6,ul,ol,table,blockquote,img,strong,b,em,i,a[href]";

export const skippedElements: ReadonlySet<string> = new Set([
  "SCRIPT", "STYLE", "NOSCRIPT", "HEAD", "META", "LINK", "TITLE", "IFRAME", "SVG", "CANVAS",
  "BUTTON", "SELECT", "TEXTAREA", "INPUT",
]);

export const blockElements: ReadonlySet<string> = new Set([
  "ADDRESS", "ARTICLE", "ASIDE", "BLOCKQUOTE", "DD", "DIV", "DL", "DT", "FIELDSET", "FIGCAPTION",
  "FIGURE", "FOOTER", "FORM", "H1", "H2", "H3", "H4", "H5", "H6", "HEADER", "HR", "LI", "MAIN",
  "NAV", "OL", "P", "PRE", "SECTION", "TABLE", "TBODY", "TD", "TFOOT", "TH", "THEAD", "TR", "UL",
]);

// ---- linear scanning ----------------------------------------------------------------------
//
// Pasted text can be long and hostile ("](" or "[" thousands of times over), so every scan
// here looks at each character a bounded number of times: forward scans that could restart
// at every candidate use tables of "next position of" computed once per text.

/** Characters looked at by the scans below (tests and the benchmark read it to check the work is linear). */
export const pasteScanWork = { steps: 0 };

/** The white space of JavaScript's `\s` (and of `trim`). */
function isSpace(code: number): boolean {
  return (
    (code >= 9 && code <= 13) ||
    code === 32 ||
    code === 0xa0 ||
    code === 0x1680 ||
    (code >= 0x2000 && code <= 0x200a) ||
    code === 0x2028 ||
    code === 0x2029 ||
    code === 0x202f ||
    code === 0x205f ||
    code === 0x3000 ||
    code === 0xfeff
  );
}

/** For each position, the first position at or after it where `stop` holds (the text's length for none). */
function nextWhere(text: string, stop: (i: number) => boolean): Int32Array {
  const n = text.length;
  const out = new Int32Array(n + 1);
  out[n] = n;
  for (let i = n - 1; i >= 0; i--) {
    pasteScanWork.steps++;
    out[i] = stop(i) ? i : out[i + 1];
  }
  return out;
}

// The few named references that can spell a scheme: its colon, and the tab and line end
// that URL parsers drop.
const schemeReferences: Readonly<Record<string, string>> = { colon: ":", Tab: "\t", NewLine: "\n" };

function codePoint(n: number): string {
  return n === 0 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff) ? "\uFFFD" : String.fromCodePoint(n);
}

const isAsciiPunct = (c: string) => /^[!-/:-@[-`{-~]$/.test(c);
const isDigit = (c: string) => c >= "0" && c <= "9";
const isHex = (c: string) => isDigit(c) || (c >= "a" && c <= "f") || (c >= "A" && c <= "F");
const isLetter = (c: string) => (c >= "a" && c <= "z") || (c >= "A" && c <= "Z");

/**
 * The character reference or backslash escape at `at` of a link target, as a Markdown reader
 * decodes it: its text and the index after it; null when none starts there.
 */
function referenceAt(text: string, at: number): { text: string; end: number } | null {
  const c = text[at];
  if (c === "\\") return at + 1 < text.length && isAsciiPunct(text[at + 1]) ? { text: text[at + 1], end: at + 2 } : null;
  if (c !== "&") return null;
  let i = at + 1;
  if (text[i] === "#") {
    i++;
    const hex = text[i] === "x" || text[i] === "X";
    if (hex) i++;
    const from = i;
    const max = hex ? 6 : 7;
    while (i < text.length && i - from < max && (hex ? isHex(text[i]) : isDigit(text[i]))) i++;
    if (i === from || text[i] !== ";") return null;
    return { text: codePoint(parseInt(text.slice(from, i), hex ? 16 : 10)), end: i + 1 };
  }
  if (!isLetter(text[i] ?? "")) return null;
  const from = i;
  i++;
  while (i < text.length && i - from < 32 && (isLetter(text[i]) || isDigit(text[i]))) i++;
  if (i - from < 2 || text[i] !== ";") return null;
  const name = text.slice(from, i);
  return { text: schemeReferences[name] ?? `&${name};`, end: i + 1 };
}

/** The longest scheme that is refused ("javascript:"); the test needs no more of a target. */
const schemeLength = 11;

/**
 * A link or image target that must never survive a paste, judged as a reader would decode it:
 * without its angle brackets, escapes and character references decoded, leading white space
 * and control characters and every tab and line end dropped. Only the start of the target is
 * decoded, as far as the scheme test needs.
 */
export function isUnsafeTarget(target: string): boolean {
  const trimmed = target.trim();
  const inner = trimmed.startsWith("<") && trimmed.endsWith(">") ? trimmed.slice(1, -1) : trimmed;
  let kept = "";
  let leading = true;
  for (let i = 0; i < inner.length && kept.length < schemeLength; ) {
    pasteScanWork.steps++;
    const ref = referenceAt(inner, i);
    const decoded = ref ? ref.text : inner[i];
    i = ref ? ref.end : i + 1;
    for (const ch of decoded) {
      const code = ch.codePointAt(0)!;
      // The decoded target is trimmed, then loses its tabs and line ends, then leading controls and blanks.
      if (leading && isSpace(code)) continue;
      leading = false;
      if (ch === "\t" || ch === "\n" || ch === "\r") continue;
      if (kept === "" && code <= 0x20) continue;
      kept += ch;
    }
  }
  return /^(javascript|vbscript|data):/i.test(kept);
}

/** What the tail scans of one text share: escapes, paren depth and the next-position tables. */
interface TailTables {
  text: string;
  escaped: Uint8Array;
  /** The first position at or after each where an unescaped blank, control or DEL ends a bare target. */
  nextBreak: Int32Array;
  /** Unescaped "(" less ")" before each position. */
  depth: Int32Array;
  /** For each position, the first unescaped ")" at or after it that closes at the paren depth there (-1: none). */
  closeAt: Int32Array;
  titleEnds: Map<number, number>;
}

function tailTables(text: string): TailTables {
  const n = text.length;
  const escaped = new Uint8Array(n);
  for (let i = 0, run = 0; i < n; i++) {
    pasteScanWork.steps++;
    escaped[i] = run % 2;
    run = text[i] === "\\" ? run + 1 : 0;
  }
  const nextBreak = nextWhere(text, (i) => !escaped[i] && (text[i] <= " " || text[i] === "\u007f"));
  // depth[i]: unescaped "(" less ")" before i; levels run from -n to n.
  const depth = new Int32Array(n + 1);
  for (let i = 0; i < n; i++) {
    pasteScanWork.steps++;
    const c = escaped[i] ? "" : text[i];
    depth[i + 1] = depth[i] + (c === "(" ? 1 : c === ")" ? -1 : 0);
  }
  const closeAt = new Int32Array(n);
  const lastClose = new Int32Array(2 * n + 1).fill(-1);
  for (let i = n - 1; i >= 0; i--) {
    pasteScanWork.steps++;
    if (!escaped[i] && text[i] === ")") lastClose[depth[i] + n] = i;
    closeAt[i] = lastClose[depth[i] + n];
  }
  return { text, escaped, nextBreak, depth, closeAt, titleEnds: new Map() };
}

/** Blanks and tabs with at most one line end among them. */
function skipLinkSpace(text: string, from: number): number {
  let i = from;
  while (text[i] === " " || text[i] === "\t") i++;
  if (text[i] === "\n") i++;
  while (text[i] === " " || text[i] === "\t") i++;
  pasteScanWork.steps += i - from + 1;
  return i;
}

/** The index of the quote that closes a title opened at `open`, -1 when none does. */
function titleEnd(tables: TailTables, open: number): number {
  const cached = tables.titleEnds.get(open);
  if (cached !== undefined) return cached;
  const { text } = tables;
  const quote = text[open];
  const close = quote === "(" ? ")" : quote;
  let i = open + 1;
  let end = -1;
  for (; i < text.length; i++) {
    pasteScanWork.steps++;
    if (text[i] === "\\") i++;
    else if (text[i] === close) {
      end = i;
      break;
    } else if (quote === "(" && text[i] === "(") break;
  }
  tables.titleEnds.set(open, end);
  return end;
}

/**
 * The rest of an inline link whose "(" stands just before `from`: its target as written and
 * the index after its ")"; null when no inline link closes there.
 */
function inlineLinkTail(tables: TailTables, from: number): { target: string; end: number } | null {
  const { text } = tables;
  let i = skipLinkSpace(text, from);
  const start = i;
  if (text[i] === "<") {
    for (i++; i < text.length && text[i] !== ">"; i++) {
      pasteScanWork.steps++;
      if (text[i] === "\\") i++;
      else if (text[i] === "<" || text[i] === "\n") return null;
    }
    if (i >= text.length) return null;
    i++;
  } else if (i < text.length) {
    // A bare target runs to the ")" that closes at its own paren depth, or else to a blank or
    // the end, where its parens must balance.
    const stop = tables.nextBreak[i];
    const close = tables.closeAt[i];
    if (close >= 0 && close < stop) i = close;
    else if (tables.depth[stop] === tables.depth[i]) i = stop;
    else return null;
  }
  const target = text.slice(start, i);
  const afterTarget = i;
  i = skipLinkSpace(text, i);
  const quote = text[i];
  if (i > afterTarget && (quote === '"' || quote === "'" || quote === "(")) {
    const end = titleEnd(tables, i);
    if (end < 0) return null;
    i = skipLinkSpace(text, end + 1);
  }
  return text[i] === ")" ? { target, end: i + 1 } : null;
}

/**
 * One pass over the text: every inline link with an unsafe target becomes its text, every such
 * image nothing. Open brackets wait on a stack, so a link inside another's text is dropped
 * before the outer one meets its close; when a drop leaves a "]" just before a "(", that new
 * pair is judged as well.
 */
function dropUnsafeInlineLinks(text: string): string {
  if (!text.includes("](")) return text;
  const tables = tailTables(text);
  const out: string[] = [];
  const alive: boolean[] = [];
  /** For each "]" in `out`, the index of the "[" it closed (-1 for none). */
  const pairOf: number[] = [];
  /** Whether each character in `out` was escaped where it stood. */
  const escapedOut: boolean[] = [];
  const open: number[] = [];

  const emit = (ch: string, escapedHere: boolean, pair = -1) => {
    out.push(ch);
    alive.push(true);
    pairOf.push(pair);
    escapedOut.push(escapedHere);
  };
  const truncate = (length: number) => {
    out.length = alive.length = pairOf.length = escapedOut.length = length;
    while (open.length > 0 && open[open.length - 1] >= length) open.pop();
    while (out.length > 0 && !alive[out.length - 1]) {
      pasteScanWork.steps++;
      out.pop();
      alive.pop();
      pairOf.pop();
      escapedOut.pop();
    }
  };
  /** Drops the link whose "[" is at `at` in `out` (its "]" and tail are not in `out`). */
  const drop = (at: number) => {
    const before = at - 1;
    const isImage = before >= 0 && alive[before] && out[before] === "!" && !escapedOut[before];
    // A "]" just before the "[" would meet the link's text: a text opening with "(" (or with a
    // link dropped before) would make a new link of the two, so such a text goes too.
    const joins =
      before >= 0 && alive[before] && out[before] === "]" && !escapedOut[before] && at + 1 < out.length && (out[at + 1] === "(" || !alive[at + 1]);
    if (isImage) truncate(before);
    else if (joins || at === out.length - 1) truncate(at);
    else alive[at] = false;
  };

  let i = 0;
  while (i < text.length) {
    pasteScanWork.steps++;
    const c = text[i];
    const esc = tables.escaped[i] === 1;
    if (c === "[" && !esc) {
      open.push(out.length);
      emit(c, false);
      i++;
      continue;
    }
    if (c === "]" && !esc) {
      if (text[i + 1] === "(" && open.length > 0) {
        const tail = inlineLinkTail(tables, i + 2);
        if (tail && isUnsafeTarget(tail.target)) {
          drop(open.pop()!);
          i = tail.end;
          // The text before now ends where the dropped link stood: it may end in a "]" that now meets a "(".
          for (;;) {
            const last = out.length - 1;
            if (last < 0 || out[last] !== "]" || escapedOut[last] || pairOf[last] < 0 || text[i] !== "(") break;
            const next = inlineLinkTail(tables, i + 1);
            if (!next || !isUnsafeTarget(next.target)) break;
            const at = pairOf[last];
            truncate(last);
            drop(at);
            i = next.end;
          }
          continue;
        }
      }
      emit(c, false, open.length > 0 ? open.pop()! : -1);
      i++;
      continue;
    }
    emit(c, esc);
    i++;
  }
  let result = "";
  for (let k = 0; k < out.length; k++) if (alive[k]) result += out[k];
  return result;
}

/** Markdown text without links, images, link definitions or autolinks whose target is unsafe. */
function dropUnsafeLinks(text: string): string {
  return dropUnsafeInlineLinks(text)
    .replace(/^ {0,3}\[(?:[^\[\]\\]|\\.)+\]:[ \t]*\n?[ \t]*(<[^<>\n]*>|\S+).*$\n?/gm, (all, target: string) =>
      isUnsafeTarget(target) ? "" : all,
    )
    .replace(/<([A-Za-z][A-Za-z0-9+.-]{1,31}:[^\s<>]*)>/g, (all, target: string) => (isUnsafeTarget(target) ? target : all));
}

/** Every image whose target is a data URL, removed ("![…](" blanks "data:" … ")"). */
function dropDataImages(text: string): string {
  if (!text.includes("![")) return text;
  const n = text.length;
  const nextStop = nextWhere(text, (i) => text[i] === "]" || text[i] === "\n");
  const nextClose = nextWhere(text, (i) => text[i] === ")");
  const nextNonSpace = nextWhere(text, (i) => !isSpace(text.charCodeAt(i)));
  let out = "";
  let copied = 0;
  let from = 0;
  for (;;) {
    const at = text.indexOf("![", from);
    if (at < 0) break;
    pasteScanWork.steps += at - from + 1;
    // Every "![" before the first "]" or line end after it meets that same one.
    const stop = nextStop[at + 2];
    if (stop < n && text[stop] === "]" && text[stop + 1] === "(") {
      const start = nextNonSpace[stop + 2];
      const close = text.startsWith("data:", start) ? nextClose[start + 5] : n;
      if (close < n) {
        out += text.slice(copied, at);
        copied = from = close + 1;
        continue;
      }
    }
    from = stop;
  }
  return out + text.slice(copied);
}

/** Each link target ("](" target, an optional double-quoted title, ")") without its tracking parameters. */
function stripLinkTracking(text: string): string {
  if (!text.includes("](")) return text;
  const n = text.length;
  const nextEnd = nextWhere(text, (i) => text[i] === ")" || isSpace(text.charCodeAt(i)));
  const nextNonSpace = nextWhere(text, (i) => !isSpace(text.charCodeAt(i)));
  const nextQuote = nextWhere(text, (i) => text[i] === '"');
  let out = "";
  let copied = 0;
  let from = 0;
  for (;;) {
    const at = text.indexOf("](", from);
    if (at < 0) break;
    pasteScanWork.steps += at - from + 1;
    const start = at + 2;
    const end = nextEnd[start];
    let close = -1;
    let title = "";
    if (end > start && end < n) {
      if (text[end] === ")") close = end;
      else {
        const quote = nextNonSpace[end];
        const shut = quote < n && text[quote] === '"' ? nextQuote[quote + 1] : n;
        if (shut < n && text[shut + 1] === ")") {
          title = text.slice(end, shut + 1);
          close = shut + 1;
        }
      }
    }
    if (close < 0) {
      from = at + 1;
      continue;
    }
    out += `${text.slice(copied, at)}](${stripTrackingParams(text.slice(start, end))}${title})`;
    copied = from = close + 1;
  }
  return out + text.slice(copied);
}

/** Every line without the blanks and tabs at its end. */
function trimLineEnds(text: string): string {
  let out = "";
  let lineStart = 0;
  for (;;) {
    const lineEnd = text.indexOf("\n", lineStart);
    const stop = lineEnd < 0 ? text.length : lineEnd;
    let end = stop;
    while (end > lineStart && (text[end - 1] === " " || text[end - 1] === "\t")) end--;
    pasteScanWork.steps += stop - lineStart + 1;
    out += text.slice(lineStart, end);
    if (lineEnd < 0) return out;
    out += "\n";
    lineStart = lineEnd + 1;
  }
}

/** True when the text holds an inline link: "[" text "](" a target without blanks or ")" ")". */
function hasInlineLink(text: string): boolean {
  if (!text.includes("](")) return false;
  const nextEnd = nextWhere(text, (i) => text[i] === ")" || isSpace(text.charCodeAt(i)));
  let firstOpen = -1;
  for (let i = 0; i < text.length; i++) {
    pasteScanWork.steps++;
    const c = text[i];
    if (c === "[" && firstOpen < 0) firstOpen = i;
    else if (c === "\n") firstOpen = -1;
    else if (c === "]") {
      // A "[" with at least one character before this "]" and no "]" or line end between.
      if (firstOpen >= 0 && firstOpen <= i - 2 && text[i + 1] === "(") {
        const end = nextEnd[i + 2];
        if (end > i + 2 && end < text.length && text[end] === ")") return true;
      }
      firstOpen = -1;
    }
  }
  return false;
}

export function stripTrackingParams(url: string): string {
  const q = url.indexOf("?");
  if (q < 0) return url;
  const hash = url.indexOf("#", q);
  const fragment = hash < 0 ? "" : url.slice(hash);
  const query = url.slice(q + 1, hash < 0 ? undefined : hash);
  const kept = query.split("&").filter((p) => p !== "" && !trackingParam.test(p.split("=")[0]));
  return url.slice(0, q) + (kept.length > 0 ? `?${kept.join("&")}` : "") + fragment;
}

export function cleanPastedMarkdown(text: string): string {
  const plain = dropDataImages(text.replace(/\r\n?/g, "\n").replace(zeroWidth, "").replace(/\u00A0/g, " "));
  return trimLineEnds(stripLinkTracking(dropUnsafeLinks(plain)))
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

export function looksLikeMarkdown(text: string): boolean {
  return (
    /^ {0,3}#{1,6} +\S/m.test(text) ||
    /^ {0,3}(```|~~~)/m.test(text) ||
    hasInlineLink(text) ||
    /^ {0,3}\|.*\|[ \t]*$/m.test(text) ||
    /^ {0,3}[-*+] \[[ xX]\] /m.test(text) ||
    /\*\*[^\s*][^*]*\*\*/.test(text)
  );
}

function parseHtml(html: string): Document | null {
  try {
    if (typeof DOMParser === "undefined") return null;
    return new DOMParser().parseFromString(html, "text/html");
  } catch {
    return null;
  }
}

export function pasteToMarkdown(paste: { html?: string | null; text?: string | null }): string {
  const text = paste.text ?? "";
  const html = (paste.html ?? "").trim();
  if (html === "") return cleanPastedMarkdown(text);
  const doc = parseHtml(html);
  if (!doc || !doc.body) return cleanPastedMarkdown(text);
  if (looksLikeMarkdown(text) && !doc.body.querySelector(structuralSelector)) return cleanPastedMarkdown(text);
  const converted = cleanPastedMarkdown(bodyToMarkdown(doc.body));
  return converted !== "" ? converted : cleanPastedMarkdown(text);
}

export function htmlToMarkdown(html: string): string {
  const doc = parseHtml(html);
  if (!doc || !doc.body) return "";
  return bodyToMarkdown(doc.body);
}

/** The Markdown of a parsed body (or any element holding a paste). */
export function bodyToMarkdown(body: Element): string {
  const outer = cutTexts;
  cutTexts = cutsOf(body);
  try {
    return blocksToMarkdown(Array.from(body.childNodes))
      .filter((b) => b !== "")
      .join("\n\n");
  } finally {
    cutTexts = outer;
  }
}

// ---- nesting ---------------------------------------------------------------------------------
//
// The conversion below walks the tree recursively and every quote, list or mark adds its own
// prefix to what it holds, so a paste nested thousands of levels deep would overflow the stack
// and build text that grows with the square of the depth. Before it runs, every element at
// this depth is read as its plain text, so the walk goes at most this deep and each character
// of the paste is handled a bounded number of times.

/** Elements nested deeper than this (below the body) are kept as their plain text. */
export const maxPasteNesting = 64;

/** Elements whose loose text the conversion drops: a subtree cut below one of them is cut above it. */
const itemContainers: ReadonlySet<string> = new Set(["UL", "OL", "TABLE", "THEAD", "TBODY", "TFOOT", "TR"]);

/** The text of an element's subtree, one walk with a stack: block elements start new lines, skipped ones give nothing. */
function plainTextOf(el: Element): string {
  let out = "";
  const stack: Node[] = [el];
  while (stack.length > 0) {
    const node = stack.pop()!;
    pasteScanWork.steps++;
    if (node.nodeType === TEXT) {
      out += node.textContent ?? "";
      continue;
    }
    if (node.nodeType !== ELEMENT) continue;
    const tag = tagOf(node);
    if (skippedElements.has(tag)) continue;
    if (tag === "BR" || blockElements.has(tag)) out += "\n";
    for (let child = node.lastChild; child; child = child.previousSibling) stack.push(child);
  }
  return out;
}

/**
 * The elements of the tree that are read as their plain text: those at the nesting limit, or,
 * where one stands in a list or table (which keep no loose text), the list or table around it.
 * The tree itself is left as it is.
 */
function cutsOf(root: Element): Map<Element, string> {
  const cut = new Map<Element, string>();
  const stack: [Element, number][] = [[root, 0]];
  while (stack.length > 0) {
    const [el, depth] = stack.pop()!;
    for (let child = el.firstElementChild; child; child = child.nextElementSibling) {
      pasteScanWork.steps++;
      if (depth + 1 < maxPasteNesting) {
        stack.push([child, depth + 1]);
        continue;
      }
      let target: Element = child;
      while (target.parentElement && target.parentElement !== root && itemContainers.has(tagOf(target.parentElement))) {
        target = target.parentElement;
      }
      if (!cut.has(target)) cut.set(target, plainTextOf(target));
    }
  }
  return cut;
}

/** The cut elements of the conversion under way (none outside one). */
let cutTexts: ReadonlyMap<Element, string> | null = null;

function cutText(node: Node): string | undefined {
  return cutTexts !== null && node.nodeType === ELEMENT ? cutTexts.get(node as Element) : undefined;
}

// ---- blocks ---------------------------------------------------------------------------------

const ELEMENT = 1;
const TEXT = 3;

function tagOf(node: Node): string {
  return node.nodeType === ELEMENT ? (node as Element).tagName.toUpperCase() : "";
}

export function collapseInlineSpace(text: string): string {
  pasteScanWork.steps += text.length;
  return text.replace(/[ \t\f\v\r]+/g, " ").replace(/ ?\n ?/g, "\n").trim();
}

export function blocksToMarkdown(nodes: readonly Node[], indent = ""): string[] {
  const blocks: string[] = [];
  let pending = "";
  const flush = () => {
    const text = collapseInlineSpace(pending);
    if (text !== "") blocks.push(text);
    pending = "";
  };
  for (const node of nodes) {
    pasteScanWork.steps++;
    const cut = cutText(node);
    if (cut !== undefined && blockElements.has(tagOf(node))) {
      flush();
      pending = cut;
      flush();
    } else if (cut !== undefined) {
      pending += cut;
    } else if (blockElements.has(tagOf(node))) {
      flush();
      blocks.push(...blockToMarkdown(node as Element, indent));
    } else {
      pending += inlineToMarkdown(node);
    }
  }
  flush();
  return blocks;
}

export function blockToMarkdown(el: Element, indent = ""): string[] {
  const tag = tagOf(el);
  if (skippedElements.has(tag)) return [];
  const heading = /^H([1-6])$/.exec(tag);
  if (heading) {
    const text = collapseInlineSpace(inlineChildren(el)).replace(/\n/g, " ").trim();
    return text === "" ? [] : [`${"#".repeat(Number(heading[1]))} ${text}`];
  }
  if (tag === "HR") return ["---"];
  if (tag === "PRE") return [preToMarkdown(el)];
  if (tag === "TABLE") {
    const table = tableToMarkdown(el);
    return table === "" ? [] : [table];
  }
  if (tag === "UL" || tag === "OL") {
    const list = listToMarkdown(el, indent);
    return list === "" ? [] : [list];
  }
  if (tag === "BLOCKQUOTE") {
    const inner = blocksToMarkdown(Array.from(el.childNodes)).filter((b) => b !== "").join("\n\n");
    if (inner === "") return [];
    pasteScanWork.steps += inner.length;
    return [inner.split("\n").map((line) => (line === "" ? ">" : `> ${line}`)).join("\n")];
  }
  return blocksToMarkdown(Array.from(el.childNodes), indent);
}

// ---- inline ---------------------------------------------------------------------------------

export function inlineChildren(el: Node): string {
  let out = "";
  for (const child of Array.from(el.childNodes)) {
    pasteScanWork.steps++;
    out += inlineToMarkdown(child);
  }
  return out;
}

export function wrapInline(text: string, marker: string): string {
  pasteScanWork.steps += text.length;
  const trimmed = text.trim();
  if (trimmed === "") return text;
  const lead = text.slice(0, text.length - text.trimStart().length);
  const trail = text.slice(text.trimEnd().length);
  return `${lead}${marker}${trimmed}${marker}${trail}`;
}

export function inlineToMarkdown(node: Node): string {
  if (node.nodeType === TEXT) return (node.textContent ?? "").replace(zeroWidth, "").replace(/\u00A0/g, " ");
  if (node.nodeType !== ELEMENT) return "";
  const cut = cutText(node);
  if (cut !== undefined) return cut;
  const el = node as Element;
  const tag = tagOf(el);
  if (skippedElements.has(tag)) return "";
  switch (tag) {
    case "BR":
      return "\n";
    case "STRONG":
    case "B":
      return wrapInline(inlineChildren(el), "**");
    case "EM":
    case "I":
      return wrapInline(inlineChildren(el), "_");
    case "DEL":
    case "S":
    case "STRIKE":
      return wrapInline(inlineChildren(el), "~~");
    case "CODE":
    case "KBD":
    case "SAMP": {
      const code = collapseInlineSpace(el.textContent ?? "");
      return code === "" ? "" : `\`${code}\``;
    }
    case "A": {
      const href = el.getAttribute("href");
      if (href === null || href === "" || isUnsafeTarget(href)) return inlineChildren(el);
      const label = inlineChildren(el).trim();
      return `[${label === "" ? href : label}](${stripTrackingParams(href)})`;
    }
    case "IMG": {
      const src = el.getAttribute("src");
      if (!src || isUnsafeTarget(src)) return "";
      return `![${el.getAttribute("alt") ?? ""}](${stripTrackingParams(src)})`;
    }
    default:
      return inlineChildren(el);
  }
}

// ---- code, tables, lists --------------------------------------------------------------------

export function codeFenceFor(code: string): string {
  let longest = 0;
  for (const run of code.match(/`{3,}/g) ?? []) longest = Math.max(longest, run.length);
  return "`".repeat(Math.max(3, longest + 1));
}

export function preToMarkdown(pre: Element): string {
  const codeEl = pre.querySelector("code");
  const lang = /(?:language|lang)-([\w+#-]+)/.exec(codeEl?.getAttribute("class") ?? "")?.[1] ?? "";
  let code = (pre.textContent ?? "").replace(zeroWidth, "").replace(/\r\n?/g, "\n");
  let end = code.length;
  while (end > 0 && code[end - 1] === "\n") end--;
  code = code.slice(0, end);
  const fence = codeFenceFor(code);
  return `${fence}${lang}\n${code}\n${fence}`;
}

export function tableRowCells(row: Element): string[] {
  return Array.from(row.children)
    .filter((c) => tagOf(c) === "TD" || tagOf(c) === "TH")
    .map((c) => collapseInlineSpace(inlineChildren(c)).replace(/\|/g, "\\|").replace(/\n/g, " "));
}

export function tableToMarkdown(table: Element): string {
  const rows = Array.from(table.querySelectorAll("tr"))
    .map(tableRowCells)
    .filter((cells) => cells.length > 0);
  if (rows.length === 0) return "";
  const width = Math.max(...rows.map((r) => r.length));
  const padded = rows.map((r) => [...r, ...Array<string>(width - r.length).fill("")]);
  const hasHeader = table.querySelector("th") !== null;
  const header = hasHeader ? padded[0] : Array<string>(width).fill("");
  const body = hasHeader ? padded.slice(1) : padded;
  const line = (cells: string[]) => `| ${cells.join(" | ")} |`;
  return [line(header), line(Array<string>(width).fill("---")), ...body.map(line)].join("\n");
}

export function listItemCheckbox(item: Element): string {
  // The item's subtree is searched (at most the nesting cap deep).
  pasteScanWork.steps += item.getElementsByTagName("*").length;
  const input = Array.from(item.querySelectorAll("input")).find((i) => (i.getAttribute("type") ?? "").toLowerCase() === "checkbox");
  if (input) return input.hasAttribute("checked") || (input as HTMLInputElement).checked ? "[x] " : "[ ] ";
  const marked = Array.from(item.querySelectorAll("[class]")).find((e) => (e.getAttribute("class") ?? "").includes("checkbox"));
  if (marked) {
    const cls = marked.getAttribute("class") ?? "";
    return cls.includes("checkbox-on") || cls.includes("checked") ? "[x] " : "[ ] ";
  }
  return "";
}

export function listToMarkdown(list: Element, indent = ""): string {
  const ordered = tagOf(list) === "OL";
  const start = /^\d+/.exec((list.getAttribute("start") ?? "").trim());
  let number = start ? parseInt(start[0], 10) : 1;
  const lines: string[] = [];
  for (const item of Array.from(list.children)) {
    if (tagOf(item) !== "LI") continue;
    const nested: Element[] = [];
    const rest: Node[] = [];
    for (const child of Array.from(item.childNodes)) {
      const tag = tagOf(child);
      if ((tag === "UL" || tag === "OL") && cutText(child) === undefined) nested.push(child as Element);
      else rest.push(child);
    }
    const checkbox = listItemCheckbox(item);
    const bullet = ordered ? `${number++}. ` : "- ";
    const lead = indent + " ".repeat(bullet.length);
    const blocks = blocksToMarkdown(rest).map((b) => {
      pasteScanWork.steps += b.length;
      return b.replace(/\n/g, `\n${lead}`);
    });
    lines.push(`${indent}${bullet}${checkbox}${blocks[0] ?? ""}`);
    for (const block of blocks.slice(1)) lines.push(`${lead}${block}`);
    for (const sub of nested) {
      const text = listToMarkdown(sub, `${indent}  `);
      if (text !== "") lines.push(text);
    }
  }
  return lines.join("\n");
}
