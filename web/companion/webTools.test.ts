// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeServer, type FakeServer } from "../../tests/fakes/fake-http.mjs";
import { tavilyRoutes } from "../../tests/fakes/presets.mjs";
import type { FetchedPage } from "../host/http";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";
import {
  checkFetchUrl,
  fetchPageText,
  formatSearchResults,
  hostFetchTimeoutMs,
  hostPageFetcher,
  htmlToText,
  isPrivateHost,
  searchTimeoutMs,
  tavilySearch,
  type FetchLike,
  type PageFetcher,
  pageFetcherOver,
} from "./webTools";

let tavily: FakeServer;
let pages: FakeServer;

beforeAll(async () => {
  tavily = await startFakeServer({ routes: tavilyRoutes() });
  pages = await startFakeServer();
  setServiceEndpoints({ tavilyApiBase: tavily.url });
});
afterAll(async () => {
  resetServiceEndpoints();
  await Promise.all([tavily.close(), pages.close()]);
});
beforeEach(() => {
  tavily.reset();
  pages.reset();
});

describe("tavilySearch", () => {
  it.each([
    [0, 1],
    [25, 10],
    [3.6, 4],
    [2.5, 3],
    [undefined, 5],
    ["3", 5],
  ])("posts the key, query, max_results %s -> %s and include_answer", async (requested, sent) => {
    await tavilySearch({ tavilyApiKey: "tvly-key" }, "weather in Oslo", requested);
    const request = tavily.requests[0];
    expect(request.path).toBe("/search");
    expect(request.headers["content-type"]).toBe("application/json");
    expect(request.body).toBe(
      JSON.stringify({ api_key: "tvly-key", query: "weather in Oslo", max_results: sent, include_answer: true }),
    );
  });

  it("reduces the reply to answer and sources", async () => {
    tavily.script([
      {
        path: "/search",
        response: {
          json: { query: "q", results: [{ title: "T", url: "https://t.example", content: "C", score: 0.9, raw_content: null }] },
        },
      },
    ]);
    expect(await tavilySearch({ tavilyApiKey: "k" }, "q")).toEqual({
      answer: "",
      results: [{ title: "T", url: "https://t.example", content: "C" }],
    });
  });

  it("fails with the status on an error reply", async () => {
    tavily.script([{ path: "/search", response: { status: 401, json: { detail: { error: "Unauthorized" } } } }]);
    await expect(tavilySearch({ tavilyApiKey: "bad" }, "q")).rejects.toThrow(/^Tavily error 401$/);
  });

  it.each([
    ["never answers", { hang: true }],
    ["answers and then never finishes the body", { json: { answer: "a", results: [] }, splitAt: [5], chunkDelayMs: 3_600_000 }],
  ])("fails after a bounded wait when the service %s", async (_name, response) => {
    tavily.script([{ path: "/search", response }]);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const search = tavilySearch({ tavilyApiKey: "k" }, "q");
      const failed = expect(search).rejects.toThrow("The search service didn't answer within 30 seconds.");
      await vi.waitFor(() => expect(tavily.requests).toHaveLength(1), { timeout: 10_000 });
      await vi.advanceTimersByTimeAsync(searchTimeoutMs - 1);
      let settled = false;
      void search.catch(() => undefined).finally(() => (settled = true));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await failed;
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("formatSearchResults", () => {
  it("shows only the heading and query when there is nothing", () => {
    expect(formatSearchResults("cats", { answer: "", results: [] })).toBe('## Web Search Results\n\nQuery: "cats"');
  });

  it("lists at most five sources with 200 code units of content each", () => {
    const results = Array.from({ length: 8 }, (_, i) => ({
      title: `T${i}`,
      url: `https://s${i}.example`,
      content: i === 0 ? "x".repeat(500) : `c${i}`,
    }));
    const text = formatSearchResults("cats", { answer: "Cats purr.", results });
    expect(text).toBe(
      [
        '## Web Search Results\n\nQuery: "cats"',
        "Cats purr.",
        `Sources:\n- [T0](https://s0.example): ${"x".repeat(200)}\n- [T1](https://s1.example): c1\n- [T2](https://s2.example): c2\n- [T3](https://s3.example): c3\n- [T4](https://s4.example): c4`,
      ].join("\n\n"),
    );
  });
});

describe("htmlToText", () => {
  it.each([
    ["<SCRIPT type='x'>var a = '<p>';</Script>Hello<style>p{}</style><noscript>no</noscript>", "Hello"],
    ["a<!-- <b>hidden</b> -->b", "a b"],
    ["one<br>two<BR/>three<br />four", "one\ntwo\nthree\nfour"],
    ["<h1>Title</h1><p>Para</p><ul><li>x</li><li>y</li></ul><div>end</div>", "Title\n Para\n x\n y\n end"],
    ["<p>a</p>\n  \n\n<p>b</p>", "a\n\n b"],
    ["&lt;b&gt; &quot;q&quot; &#39;s&#39; &amp;lt; &copy;&nbsp;x", "<b> \"q\" 's' &lt; &copy; x"],
    ["  <span>a</span>\t\t<span>b</span>  ", "a b"],
  ])("%j", (html, text) => {
    expect(htmlToText(html)).toBe(text);
  });
});

describe("address guard", () => {
  const privateText = (host: string) => `I can't open ${host} — it's a local or private network address, not a public web page.`;

  it.each([
    ["http://169.254.169.254/latest/meta-data", "169.254.169.254"],
    ["http://10.1.2.3/", "10.1.2.3"],
    ["http://localhost:8080/admin", "localhost"],
    ["http://LOCALHOST/", "localhost"],
    ["http://localhost./", "localhost."],
    ["http://app.localhost/", "app.localhost"],
    ["http://x.local/", "x.local"],
    ["http://x.local./", "x.local."],
    ["http://[::1]/", "[::1]"],
    ["http://[::]/", "[::]"],
    ["http://0.0.0.0/", "0.0.0.0"],
    ["http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"],
    ["http://[::ffff:10.0.0.1]/", "[::ffff:a00:1]"],
    ["http://2130706433/", "127.0.0.1"],
    ["http://0x7f.1/", "127.0.0.1"],
    ["http://127.0.0.1./", "127.0.0.1"],
    ["http://172.16.0.1/", "172.16.0.1"],
    ["http://172.31.255.255/", "172.31.255.255"],
    ["http://192.168.1.1/", "192.168.1.1"],
    ["http://100.64.0.1/", "100.64.0.1"],
    ["http://192.0.0.8/", "192.0.0.8"],
    ["http://198.19.1.1/", "198.19.1.1"],
    ["http://224.0.0.1/", "224.0.0.1"],
    ["http://255.255.255.255/", "255.255.255.255"],
    ["http://[fd12:3456::1]/", "[fd12:3456::1]"],
    ["http://[fe80::1]/", "[fe80::1]"],
  ])("refuses %s", (address, host) => {
    expect(() => checkFetchUrl(address)).toThrow(privateText(host));
  });

  it.each([
    "https://example.com/page",
    "http://172.32.0.1/",
    "http://100.128.0.1/",
    "http://198.20.0.1/",
    "http://192.0.1.1/",
    "http://[2001:db8::1]/",
    "http://[::ffff:8.8.8.8]/",
    "http://local.example/",
  ])("allows %s", (address) => {
    expect(() => checkFetchUrl(address)).not.toThrow();
  });

  it("refuses other schemes and non-addresses with their texts", () => {
    expect(() => checkFetchUrl("file:///etc/passwd")).toThrow("I can only open http or https web pages, not file links.");
    expect(() => checkFetchUrl("not a url")).toThrow('"not a url" isn\'t a valid web address.');
  });

  it("takes bracketed and bare IPv6 host names alike", () => {
    expect(isPrivateHost("[::1]")).toBe(true);
    expect(isPrivateHost("::ffff:192.168.0.1")).toBe(true);
    expect(isPrivateHost("example.org")).toBe(false);
  });
});

describe("fetchPageText", () => {
  // The guard refuses 127.0.0.1, so the page server stands in for public names: this
  // request facility maps them to it and follows redirects as the web view would,
  // reporting the final address in `url`.
  const overFakeDns: FetchLike = async (input, init) => {
    let url = new URL(input);
    for (let hop = 0; hop < 5; hop++) {
      const target = url.hostname.endsWith(".example") ? `${pages.url}${url.pathname}${url.search}` : url.href;
      const response = await fetch(target, { ...init, redirect: "manual" });
      const location = response.headers.get("location");
      if (response.status >= 300 && response.status < 400 && location) {
        url = new URL(location, url);
        continue;
      }
      Object.defineProperty(response, "url", { value: url.href });
      return response;
    }
    throw new Error("too many redirects");
  };
  const viaFakeDns = pageFetcherOver(overFakeDns);

  it("returns plain text unreduced, cut at 6,000 code units", async () => {
    const text = "<b>not html</b> " + "y".repeat(7000);
    pages.script([{ path: "/notes.txt", response: { body: text, headers: { "Content-Type": "text/plain" } } }]);
    expect(await fetchPageText("https://pages.example/notes.txt", viaFakeDns)).toBe(text.slice(0, 6000));
    expect(pages.requests[0].method).toBe("GET");
  });

  it("reduces HTML before cutting", async () => {
    const html = `<html><head><style>${"s".repeat(9000)}</style></head><body><p>Hello &amp; welcome</p>${"<i>z</i>".repeat(4000)}</body></html>`;
    pages.script([{ path: "/", response: { body: html, headers: { "Content-Type": "text/html; charset=utf-8" } } }]);
    const text = await fetchPageText("https://pages.example/", viaFakeDns);
    expect(text.startsWith("Hello & welcome\n z z")).toBe(true);
    expect(text).toHaveLength(6000);
  });

  it("fails with the status of an error reply", async () => {
    await expect(fetchPageText("https://pages.example/missing", viaFakeDns)).rejects.toThrow(/^Fetch error 404$/);
  });

  it("refuses a public address that redirects to a private one, before reading it", async () => {
    pages.script([
      { path: "/go", response: { redirect: `http://127.0.0.1:${pages.port}/secret` } },
      { path: "/secret", response: { body: "internal data" } },
    ]);
    await expect(fetchPageText("https://pages.example/go", viaFakeDns)).rejects.toThrow(
      "I can't open 127.0.0.1 — it's a local or private network address, not a public web page.",
    );
  });

  it("follows a redirect to another public address", async () => {
    pages.script([
      { path: "/old", response: { status: 301, redirect: "https://other.example/new" } },
      { path: "/new", response: { body: "moved here" } },
    ]);
    expect(await fetchPageText("https://pages.example/old", viaFakeDns)).toBe("moved here");
  });

  it("reads at most 2 MB of a body", async () => {
    // An unclosed script tag: only when the body is cut before "</script>" does its filler show.
    const html = `<script>${"x".repeat(2_500_000)}</script>END`;
    pages.script([{ path: "/big", response: { body: html, headers: { "Content-Type": "text/html" }, chunkSize: 65536, chunkDelayMs: 0 } }]);
    const text = await fetchPageText("https://pages.example/big", viaFakeDns);
    expect(text).toBe("x".repeat(6000));
  });

  it("refuses a private address without a request", async () => {
    await expect(fetchPageText(`http://127.0.0.1:${pages.port}/`, viaFakeDns)).rejects.toThrow("I can't open 127.0.0.1");
    expect(pages.requests).toHaveLength(0);
  });
});

describe("fetchPageText over the host's page reader", () => {
  const page = (over: Partial<FetchedPage>): PageFetcher => async (url) => ({ status: 200, url, contentType: "", body: "", ...over });

  it.each([
    ["reduces an HTML answer", page({ contentType: "text/html", body: "<p>Hi &amp; bye</p>" }), "Hi & bye"],
    ["keeps a plain answer", page({ contentType: "text/plain", body: "<b>raw</b>" }), "<b>raw</b>"],
  ])("%s", async (_name, fetcher, text) => {
    expect(await fetchPageText("https://pages.example/", fetcher)).toBe(text);
  });

  it.each([
    ["an error status", page({ status: 500 }), "Fetch error 500"],
    ["a last hop the host should have refused", page({ url: "http://10.0.0.1/" }), "I can't open 10.0.0.1"],
  ])("fails on %s", async (_name, fetcher, text) => {
    await expect(fetchPageText("https://pages.example/", fetcher)).rejects.toThrow(text);
  });

  it("gives up on a host call that never answers a little after the host's own deadline", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const fetching = fetchPageText("https://pages.example/", hostPageFetcher(() => new Promise<FetchedPage>(() => {})));
      const failed = expect(fetching).rejects.toThrow("The page didn't load within 10 seconds.");
      expect(hostFetchTimeoutMs).toBeGreaterThan(8000);
      await vi.advanceTimersByTimeAsync(hostFetchTimeoutMs);
      await failed;
    } finally {
      vi.useRealTimers();
    }
  });

  it("does not ask the host for a private address", async () => {
    let asked = 0;
    const counting: PageFetcher = async (url) => {
      asked++;
      return { status: 200, url, contentType: "", body: "" };
    };
    await expect(fetchPageText("http://192.168.1.1/", counting)).rejects.toThrow("I can't open 192.168.1.1");
    expect(asked).toBe(0);
  });
});

