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

// The few named references that can spell a scheme: its colon, and the tab and line end
// that URL parsers drop.
const schemeReferences: Readonly<Record<string, string>> = { colon: ":", Tab: "\t", NewLine: "\n" };

function codePoint(n: number): string {
  return n === 0 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff) ? "\uFFFD" : String.fromCodePoint(n);
}

/** A link target as a Markdown reader takes it: without its angle brackets, escapes and character references decoded. */
function readTarget(target: string): string {
  const trimmed = target.trim();
  const inner = trimmed.startsWith("<") && trimmed.endsWith(">") ? trimmed.slice(1, -1) : trimmed;
  return inner.replace(
    /\\([!-/:-@[-`{-~])|&(?:#([0-9]{1,7})|#[xX]([0-9a-fA-F]{1,6})|([A-Za-z][A-Za-z0-9]{1,31}));/g,
    (all, escaped?: string, decimal?: string, hex?: string, name?: string) => {
      if (escaped !== undefined) return escaped;
      if (decimal !== undefined) return codePoint(parseInt(decimal, 10));
      if (hex !== undefined) return codePoint(parseInt(hex, 16));
      return (name !== undefined && schemeReferences[name]) || all;
    },
  );
}

/** A link or image target that must never survive a paste (judged as a reader would decode it). */
export function isUnsafeTarget(target: string): boolean {
  const url = readTarget(target)
    .trim()
    .replace(/[\t\n\r]/g, "")
    .replace(/^[\u0000-\u0020]+/, "");
  return /^(javascript|vbscript|data):/i.test(url);
}

function isEscaped(text: string, at: number): boolean {
  let slashes = 0;
  while (at - slashes - 1 >= 0 && text[at - slashes - 1] === "\\") slashes++;
  return slashes % 2 === 1;
}

/** Blanks and tabs with at most one line end among them. */
function skipLinkSpace(text: string, from: number): number {
  let i = from;
  while (text[i] === " " || text[i] === "\t") i++;
  if (text[i] === "\n") i++;
  while (text[i] === " " || text[i] === "\t") i++;
  return i;
}

/**
 * The rest of an inline link whose "(" stands just before `from`: its target as written and
 * the index after its ")"; null when no inline link closes there.
 */
function inlineLinkTail(text: string, from: number): { target: string; end: number } | null {
  let i = skipLinkSpace(text, from);
  const start = i;
  if (text[i] === "<") {
    for (i++; i < text.length && text[i] !== ">"; i++) {
      if (text[i] === "\\") i++;
      else if (text[i] === "<" || text[i] === "\n") return null;
    }
    if (i >= text.length) return null;
    i++;
  } else {
    let depth = 0;
    for (; i < text.length; i++) {
      const c = text[i];
      if (c === "\\") i++;
      else if (c === "(") depth++;
      else if (c === ")" && depth === 0) break;
      else if (c === ")") depth--;
      else if (c <= " " || c === "\u007f") break;
    }
    if (depth !== 0) return null;
  }
  const target = text.slice(start, i);
  const afterTarget = i;
  i = skipLinkSpace(text, i);
  const quote = text[i];
  if (i > afterTarget && (quote === '"' || quote === "'" || quote === "(")) {
    const close = quote === "(" ? ")" : quote;
    for (i++; i < text.length && text[i] !== close; i++) {
      if (text[i] === "\\") i++;
      else if (quote === "(" && text[i] === "(") return null;
    }
    if (i >= text.length) return null;
    i = skipLinkSpace(text, i + 1);
  }
  return text[i] === ")" ? { target, end: i + 1 } : null;
}

/** The "[" that opens the link text closed by the "]" at `close`, not before `floor`; -1 when none. */
function linkTextStart(text: string, close: number, floor: number): number {
  let depth = 0;
  for (let j = close - 1; j >= floor; j--) {
    const c = text[j];
    if ((c !== "[" && c !== "]") || isEscaped(text, j)) continue;
    if (c === "]") depth++;
    else if (depth === 0) return j;
    else depth--;
  }
  return -1;
}

/** One pass: every inline link with an unsafe target becomes its text, every such image nothing. */
function dropUnsafeInlineLinks(text: string): string {
  let out = "";
  let copied = 0;
  for (let at = text.indexOf("]("); at >= 0; at = text.indexOf("](", at + 1)) {
    if (at < copied || isEscaped(text, at)) continue;
    const tail = inlineLinkTail(text, at + 2);
    if (!tail || !isUnsafeTarget(tail.target)) continue;
    const open = linkTextStart(text, at, copied);
    if (open < 0) continue;
    const image = open > copied && text[open - 1] === "!" && !isEscaped(text, open - 1);
    out += image ? text.slice(copied, open - 1) : text.slice(copied, open) + text.slice(open + 1, at);
    copied = tail.end;
    at = tail.end - 1;
  }
  return out + text.slice(copied);
}

/** Markdown text without links, images, link definitions or autolinks whose target is unsafe. */
function dropUnsafeLinks(text: string): string {
  let current = text;
  // A link dropped from inside another's text can uncover the outer one: repeat until none is left.
  for (;;) {
    const next = dropUnsafeInlineLinks(current);
    if (next === current) break;
    current = next;
  }
  return current
    .replace(/^ {0,3}\[(?:[^\[\]\\]|\\.)+\]:[ \t]*\n?[ \t]*(<[^<>\n]*>|\S+).*$\n?/gm, (all, target: string) =>
      isUnsafeTarget(target) ? "" : all,
    )
    .replace(/<([A-Za-z][A-Za-z0-9+.-]{1,31}:[^\s<>]*)>/g, (all, target: string) => (isUnsafeTarget(target) ? target : all));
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
  const plain = text
    .replace(/\r\n?/g, "\n")
    .replace(zeroWidth, "")
    .replace(/\u00A0/g, " ")
    .replace(/!\[[^\]\n]*\]\(\s*data:[^)]*\)/g, "");
  return dropUnsafeLinks(plain)
    .replace(/\]\(([^\s)]+)(\s+"[^"]*")?\)/g, (_all, target: string, title: string | undefined) => `](${stripTrackingParams(target)}${title ?? ""})`)
    .replace(/[ \t]+$/gm, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

export function looksLikeMarkdown(text: string): boolean {
  return (
    /^ {0,3}#{1,6} +\S/m.test(text) ||
    /^ {0,3}(```|~~~)/m.test(text) ||
    /\[[^\]\n]+\]\([^)\s]+\)/.test(text) ||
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

function bodyToMarkdown(body: HTMLElement): string {
  return blocksToMarkdown(Array.from(body.childNodes))
    .filter((b) => b !== "")
    .join("\n\n");
}

// ---- blocks ---------------------------------------------------------------------------------

const ELEMENT = 1;
const TEXT = 3;

function tagOf(node: Node): string {
  return node.nodeType === ELEMENT ? (node as Element).tagName.toUpperCase() : "";
}

export function collapseInlineSpace(text: string): string {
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
    if (blockElements.has(tagOf(node))) {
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
    return [inner.split("\n").map((line) => (line === "" ? ">" : `> ${line}`)).join("\n")];
  }
  return blocksToMarkdown(Array.from(el.childNodes), indent);
}

// ---- inline ---------------------------------------------------------------------------------

export function inlineChildren(el: Node): string {
  let out = "";
  for (const child of Array.from(el.childNodes)) out += inlineToMarkdown(child);
  return out;
}

export function wrapInline(text: string, marker: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return text;
  const lead = /^\s*/.exec(text)![0];
  const trail = /\s*$/.exec(text)![0];
  return `${lead}${marker}${trimmed}${marker}${trail}`;
}

export function inlineToMarkdown(node: Node): string {
  if (node.nodeType === TEXT) return (node.textContent ?? "").replace(zeroWidth, "").replace(/\u00A0/g, " ");
  if (node.nodeType !== ELEMENT) return "";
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
  const code = (pre.textContent ?? "").replace(zeroWidth, "").replace(/\r\n?/g, "\n").replace(/\n+$/, "");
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
      if (tag === "UL" || tag === "OL") nested.push(child as Element);
      else rest.push(child);
    }
    const checkbox = listItemCheckbox(item);
    const bullet = ordered ? `${number++}. ` : "- ";
    const lead = indent + " ".repeat(bullet.length);
    const blocks = blocksToMarkdown(rest).map((b) => b.replace(/\n/g, `\n${lead}`));
    lines.push(`${indent}${bullet}${checkbox}${blocks[0] ?? ""}`);
    for (const block of blocks.slice(1)) lines.push(`${lead}${block}`);
    for (const sub of nested) {
      const text = listToMarkdown(sub, `${indent}  `);
      if (text !== "") lines.push(text);
    }
  }
  return lines.join("\n");
}
