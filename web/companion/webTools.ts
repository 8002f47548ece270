// The two tools that reach the web from the page: a Tavily search and the reading of one
// public web page behind an address guard, plus the reduction of HTML to plain text.
import type { AppSettings } from "../settings/settings";
import { http, inDesktopShell } from "../host";
import type { FetchedPage } from "../host/http";
import { serviceEndpoints } from "../services/endpoints";
import { clampMaxResults } from "./tools";

export interface WebSearchSource {
  title: string;
  url: string;
  content: string;
}

export interface WebSearchResult {
  /** The service's short answer; empty when it gave none. */
  answer: string;
  results: WebSearchSource[];
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** How long a search may take, answer and body together, before it fails. */
export const searchTimeoutMs = 30_000;
export const searchTimeoutText = "The search service didn't answer within 30 seconds.";

/**
 * One search through the Tavily Search API; the key travels only in the body. A service
 * that has not answered in full within `searchTimeoutMs` fails the search.
 */
export async function tavilySearch(
  settings: Pick<AppSettings, "tavilyApiKey">,
  query: string,
  maxResults: unknown = 5,
): Promise<WebSearchResult> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), searchTimeoutMs);
  let body: { answer?: unknown; results?: unknown } | null;
  try {
    const response = await fetch(`${serviceEndpoints().tavilyApiBase}/search`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        api_key: settings.tavilyApiKey,
        query,
        max_results: clampMaxResults(maxResults),
        include_answer: true,
      }),
      signal: controller.signal,
    });
    if (!response.ok) {
      await response.body?.cancel().catch(() => {});
      throw new Error(`Tavily error ${response.status}`);
    }
    body = (await response.json()) as { answer?: unknown; results?: unknown } | null;
  } catch (error) {
    if (controller.signal.aborted) throw new Error(searchTimeoutText);
    throw error;
  } finally {
    clearTimeout(timer);
  }
  const results = Array.isArray(body?.results) ? body.results : [];
  return {
    answer: text(body?.answer),
    results: results.map((entry: unknown) => {
      const source = (entry ?? {}) as Record<string, unknown>;
      return { title: text(source.title), url: text(source.url), content: text(source.content) };
    }),
  };
}

/** The "## Web Search Results" section: query, answer, and at most five sources. */
export function formatSearchResults(query: string, result: WebSearchResult): string {
  const parts = [`## Web Search Results\n\nQuery: "${query}"`];
  if (result.answer !== "") parts.push(result.answer);
  if (result.results.length > 0) {
    const lines = result.results
      .slice(0, 5)
      .map((source) => `- [${source.title}](${source.url}): ${source.content.slice(0, 200)}`);
    parts.push(["Sources:", ...lines].join("\n"));
  }
  return parts.join("\n\n");
}

/** Plain text of an HTML page: no scripts, styles or comments, block ends as line ends. */
export function htmlToText(html: string): string {
  return html
    .replace(/<(script|style|noscript)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, " ")
    .replace(/<!--[\s\S]*?-->/g, " ")
    .replace(/<br\s*\/?>/gi, "\n")
    .replace(/<\/(?:p|div|li|h[1-6])>/gi, "\n")
    .replace(/<[^>]*>/g, " ")
    .replace(/&nbsp;/g, " ")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, "&")
    .replace(/[ \t]+/g, " ")
    .replace(/\n\s*\n/g, "\n\n")
    .trim();
}

// --- Address guard -------------------------------------------------------------------
//
// The page cannot resolve names, so the guard judges the host as written (after the URL
// parser's normalisation): loopback and local names, the private, link-local and other
// non-public IPv4 ranges, the matching IPv6 ranges and IPv4-mapped IPv6 forms of them.

function parseIpv4(host: string): number[] | null {
  const groups = host.split(".");
  if (groups.length !== 4 || !groups.every((g) => /^\d{1,3}$/.test(g))) return null;
  return groups.map(Number);
}

function isRefusedIpv4([a, b, c]: number[]): boolean {
  return (
    a === 0 || // 0.0.0.0/8
    a === 10 ||
    a === 127 ||
    (a === 100 && b >= 64 && b <= 127) || // 100.64.0.0/10
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 0 && c === 0) || // 192.0.0.0/24
    (a === 192 && b === 168) ||
    (a === 198 && (b === 18 || b === 19)) || // 198.18.0.0/15
    a >= 224 // 224.0.0.0/4 and 240.0.0.0/4
  );
}

/** The eight 16-bit groups of an IPv6 literal, or null when it is not one. */
function parseIpv6(literal: string): number[] | null {
  if (!literal.includes(":")) return null;
  let host = literal;
  // A dotted IPv4 tail ("::ffff:127.0.0.1") becomes its two hexadecimal groups.
  const lastColon = host.lastIndexOf(":");
  const last = host.slice(lastColon + 1);
  if (last.includes(".")) {
    const v4 = parseIpv4(last);
    if (!v4 || v4.some((n) => n > 255)) return null;
    const hex = (n: number) => n.toString(16);
    host = `${host.slice(0, lastColon + 1)}${hex((v4[0] << 8) | v4[1])}:${hex((v4[2] << 8) | v4[3])}`;
  }
  const halves = host.split("::");
  if (halves.length > 2) return null;
  const toGroups = (part: string): number[] | null => {
    if (part === "") return [];
    const groups = part.split(":");
    if (!groups.every((g) => /^[0-9a-f]{1,4}$/i.test(g))) return null;
    return groups.map((g) => parseInt(g, 16));
  };
  const left = toGroups(halves[0]);
  const right = halves.length === 2 ? toGroups(halves[1]) : [];
  if (!left || !right) return null;
  if (halves.length === 1) return left.length === 8 ? left : null;
  const known = left.length + right.length;
  if (known > 7) return null;
  return [...left, ...new Array<number>(8 - known).fill(0), ...right];
}

function isRefusedIpv6(groups: number[]): boolean {
  const zeroPrefix = groups.slice(0, 5).every((g) => g === 0);
  if (zeroPrefix && groups[5] === 0 && groups[6] === 0 && (groups[7] === 0 || groups[7] === 1)) return true; // :: and ::1
  if ((groups[0] & 0xfe00) === 0xfc00) return true; // fc00::/7
  if ((groups[0] & 0xffc0) === 0xfe80) return true; // fe80::/10
  if (zeroPrefix && groups[5] === 0xffff) {
    // ::ffff:a.b.c.d
    return isRefusedIpv4([groups[6] >> 8, groups[6] & 0xff, groups[7] >> 8, groups[7] & 0xff]);
  }
  return false;
}

/** True for loopback, local and private-network host names and addresses. */
export function isPrivateHost(hostName: string): boolean {
  let host = hostName.toLowerCase();
  if (host.startsWith("[")) host = host.slice(1);
  if (host.endsWith("]")) host = host.slice(0, -1);
  // "localhost." is "localhost": a trailing dot only roots the name.
  host = host.replace(/\.+$/, "");
  if (host === "localhost" || host === "::1") return true;
  if (host.endsWith(".localhost") || host.endsWith(".local")) return true;
  const v4 = parseIpv4(host);
  if (v4) return isRefusedIpv4(v4);
  const v6 = parseIpv6(host);
  if (v6) return isRefusedIpv6(v6);
  return false;
}

/** Refuses anything but a public http or https address, with a text for the model. */
export function checkFetchUrl(address: string): URL {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new Error(`"${address}" isn't a valid web address.`);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new Error(`I can only open http or https web pages, not ${url.protocol.slice(0, -1)} links.`);
  }
  if (isPrivateHost(url.hostname)) {
    throw new Error(`I can't open ${url.hostname} — it's a local or private network address, not a public web page.`);
  }
  return url;
}

const fetchTimeoutMs = 8000;
/** At most this much of a body is read. */
export const maxPageBytes = 2 * 1024 * 1024;
const maxPageChars = 6000;

async function readCapped(response: Response): Promise<string> {
  const decoder = new TextDecoder("utf-8");
  if (!response.body) return "";
  const reader = response.body.getReader();
  let total = 0;
  let out = "";
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const room = maxPageBytes - total;
      const piece = value.length > room ? value.subarray(0, room) : value;
      total += piece.length;
      out += decoder.decode(piece, { stream: true });
      if (total >= maxPageBytes) {
        await reader.cancel().catch(() => {});
        break;
      }
    }
  } finally {
    reader.releaseLock();
  }
  return out + decoder.decode();
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

/** One GET of a page: its status, final address, type and (for a success) at most 2 MB of body. */
export type PageFetcher = (url: string) => Promise<FetchedPage>;

/**
 * A page fetcher over the page's own request facility, for a page outside the desktop shell
 * (and for tests): it can judge only the address as written, so the guard runs again on the
 * final address after redirects, before the body is read.
 */
export function pageFetcherOver(fetchImpl: FetchLike): PageFetcher {
  return async (url) => {
    const response = await fetchImpl(url, { signal: AbortSignal.timeout(fetchTimeoutMs) });
    const page: FetchedPage = {
      status: response.status,
      url: response.url || url,
      contentType: response.headers.get("content-type") ?? "",
      body: "",
    };
    try {
      checkFetchUrl(page.url);
    } catch (error) {
      await response.body?.cancel().catch(() => {});
      throw error;
    }
    if (!response.ok) await response.body?.cancel().catch(() => {});
    else page.body = await readCapped(response);
    return page;
  };
}

/** How long the page waits for the host's page reader: a little longer than the host's own 8 s deadline. */
export const hostFetchTimeoutMs = 10_000;
export const hostFetchTimeoutText = "The page didn't load within 10 seconds.";

/**
 * The host's page reader with a deadline of the page's own, so that a host call that never
 * answers still ends the fetch.
 */
export function hostPageFetcher(call: (url: string) => Promise<FetchedPage> = http.fetchPage): PageFetcher {
  return (url) =>
    new Promise<FetchedPage>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(hostFetchTimeoutText)), hostFetchTimeoutMs);
      call(url).then(
        (page) => {
          clearTimeout(timer);
          resolve(page);
        },
        (error: unknown) => {
          clearTimeout(timer);
          reject(error);
        },
      );
    });
}

/**
 * Inside the desktop shell the host reads the page: it resolves the name and refuses
 * private addresses (which the page cannot see), for each redirect hop before requesting it.
 */
function defaultPageFetcher(): PageFetcher {
  return inDesktopShell ? hostPageFetcher() : pageFetcherOver((input, init) => fetch(input, init));
}

/**
 * Reads one public web page as text: HTML is reduced, the result cut to 6,000 code units.
 * The address guard runs first, and again on the final address.
 */
export async function fetchPageText(address: string, fetchPage: PageFetcher = defaultPageFetcher()): Promise<string> {
  const url = checkFetchUrl(address);
  const page = await fetchPage(url.href);
  checkFetchUrl(page.url || url.href);
  if (page.status < 200 || page.status > 299) throw new Error(`Fetch error ${page.status}`);
  const pageText = page.contentType.includes("html") ? htmlToText(page.body) : page.body;
  return pageText.slice(0, maxPageChars);
}
