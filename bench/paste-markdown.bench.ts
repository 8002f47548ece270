// Paste converter benchmark: the time to convert hostile pastes of 8 KB and 64 KB (runs of
// "](", "[", "![", backticks, nested links and blanks), printed as the 64 KB / 8 KB ratio
// beside the same ratio for ordinary prose measured in the same run. A linear converter
// gives about 8 for every row; a quadratic one about 64. The nested-HTML rows print the same
// ratio for trees 625 and 5,000 levels deep.
//
//   npx vitest bench --run bench/paste-markdown.bench.ts
//   ORBELIN_PASTE_BEFORE=<path to an older pasteMarkdown.ts> adds its rows for comparison.
import { bench, describe } from "vitest";
import * as current from "../web/notebook/pasteMarkdown";

type Converter = {
  pasteToMarkdown: (paste: { text?: string | null; html?: string | null }) => string;
  looksLikeMarkdown: (text: string) => boolean;
  bodyToMarkdown?: (body: Element) => string;
};

// Pasted HTML nested 625 and 5,000 deep (quotes, marks, lists), built as a tree directly: the
// test environment's HTML parser itself takes time that grows with the square of the depth.
const nestedInputs: [string, string[]][] = [
  ["blockquotes nested", ["blockquote"]],
  ["bold marks nested", ["b"]],
  ["lists nested, an item at each level", ["ul", "li"]],
];

function nestedBody(tags: string[], depth: number): Element {
  let inner: Node = document.createTextNode("end");
  for (let level = depth - 1; level >= 0; level--) {
    const el = document.createElement(tags[level % tags.length]);
    if (tags.length > 1 && level % 2) el.append(document.createTextNode("a"));
    el.append(inner);
    inner = el;
  }
  const body = document.createElement("body");
  body.append(inner);
  return body;
}

function nestedTime(converter: Converter, tags: string[], depth: number): number | string {
  const body = nestedBody(tags, depth);
  const start = performance.now();
  try {
    converter.bodyToMarkdown!(body);
  } catch (failure) {
    return failure instanceof Error ? failure.name : "failed";
  }
  return performance.now() - start;
}

const inputs: [string, (size: number) => string][] = [
  ["ordinary prose (baseline)", (n) => "The quick brown fox jumps over the lazy dog. [a link](https://example.org/x) and more.\n".repeat(Math.ceil(n / 86)).slice(0, n)],
  ["runs of ](", (n) => "](".repeat(n / 2)],
  ["runs of [", (n) => "[".repeat(n)],
  ["runs of ![", (n) => "![".repeat(n / 2)],
  ["runs of backticks", (n) => "`".repeat(n)],
  ["open links nested in targets", (n) => "[a](".repeat(n / 4)],
  ["script links nested in text", (n) => "[".repeat(n / 20) + "x" + "](javascript:a)".repeat(n / 20)],
  ["blanks before a word", (n) => " ".repeat(n - 1) + "x"],
];

function timeOf(converter: Converter, text: string, rounds: number): number {
  let best = Infinity;
  for (let round = 0; round < rounds; round++) {
    const start = performance.now();
    converter.pasteToMarkdown({ text });
    converter.looksLikeMarkdown(text);
    best = Math.min(best, performance.now() - start);
  }
  return best;
}

async function report(): Promise<void> {
  const converters: [string, Converter][] = [["now", current]];
  const before = process.env.ORBELIN_PASTE_BEFORE;
  if (before) converters.push(["before", (await import(/* @vite-ignore */ before)) as Converter]);
  const rows: string[] = [];
  for (const [which, converter] of converters) {
    for (const [name, make] of inputs) {
      // An older, slower converter is timed once per size; the current one takes the best of three.
      const rounds = which === "now" ? 3 : 1;
      const small = timeOf(converter, make(8 * 1024), rounds);
      const large = timeOf(converter, make(64 * 1024), rounds);
      rows.push(`${which.padEnd(7)}${name.padEnd(34)}${small.toFixed(2).padStart(10)} ms${large.toFixed(2).padStart(12)} ms   ratio ${(large / Math.max(small, 0.01)).toFixed(1)}`);
    }
  }
  rows.push("", `${"".padEnd(41)}  625 deep   5,000 deep`);
  for (const [which, converter] of converters) {
    if (!converter.bodyToMarkdown) continue;
    for (const [name, tags] of nestedInputs) {
      const small = nestedTime(converter, tags, 625);
      const large = nestedTime(converter, tags, 5000);
      const shown = (t: number | string) => (typeof t === "number" ? `${t.toFixed(2)} ms` : t).padStart(13);
      const ratio = typeof small === "number" && typeof large === "number" ? `ratio ${(large / Math.max(small, 0.01)).toFixed(1)}` : "";
      rows.push(`${which.padEnd(7)}${name.padEnd(34)}${shown(small)}${shown(large)}   ${ratio}`);
    }
  }
  console.log(["", `${"".padEnd(41)}      8 KB        64 KB`, ...rows, ""].join("\n"));
}

describe("paste converter on hostile text", () => {
  bench("report", report, { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 });
});
