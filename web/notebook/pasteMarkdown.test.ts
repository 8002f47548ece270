import { describe, expect, it } from "vitest";
import {
  bodyToMarkdown,
  cleanPastedMarkdown,
  htmlToMarkdown,
  looksLikeMarkdown,
  maxPasteNesting,
  pasteScanWork,
  pasteToMarkdown,
  stripTrackingParams,
} from "./pasteMarkdown";

describe("pasteToMarkdown flavour choice", () => {
  it.each([
    ["Markdown plain text with unstructured HTML keeps the plain text", { text: "## Notes\nplain", html: "<div><span>Notes</span> plain</div>" }, "## Notes\nplain"],
    ["Markdown plain text with a B element converts the HTML", { text: "## Notes\nplain", html: "<div><b>Notes</b> plain</div>" }, "**Notes** plain"],
    ["no HTML cleans the plain text", { text: "a  \n\n\n\n b\u00A0c\u200B" }, "a\n\n b c"],
    ["HTML of only a script falls back to the plain text", { text: "fallback", html: "<script>alert(1)</script>" }, "fallback"],
    ["nothing at all is empty", {}, ""],
  ])("%s", (_name, paste, expected) => {
    expect(pasteToMarkdown(paste)).toBe(expected);
  });
});

describe("htmlToMarkdown", () => {
  it.each([
    ["paragraphs and a line break", "<p>Hello<br>world</p><p>Next</p>", "Hello\nworld\n\nNext"],
    ["tracking parameters leave links", '<a href="/x?utm_source=a&id=3#top">text</a> <a href="/x?fbclid=9">text</a>', "[text](/x?id=3#top) [text](/x)"],
    ["script and data links keep only their text", '<a href="javascript:alert(1)">one</a> <a href=" VBScript:x">two</a> <a href="data:text/html,x">three</a>', "one two three"],
    ["images: data sources vanish, others stay", '<img src="data:image/png;base64,AA"><img alt="Logo" src="/l.png">', "![Logo](/l.png)"],
    ["nested lists indent by two", "<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n  - b"],
    ["ordered lists start where asked", "<ol start='9'><li>x</li><li>y<p>more</p></li></ol>", "9. x\n10. y\n    more"],
    ["a table without header cells", "<table><tr><td>a</td><td>b|c</td></tr></table>", "|  |  |\n| --- | --- |\n| a | b\\|c |"],
    ["a table with a header pads short rows", "<table><tr><th>h1</th><th>h2</th></tr><tr><td>x</td></tr></table>", "| h1 | h2 |\n| --- | --- |\n| x |  |"],
    ["a code block with a backtick run gets a longer fence", '<pre><code class="language-sql">a ``` b\n</code></pre>', "````sql\na ``` b\n````"],
    ["bold hugs its words, empty strong vanishes", "<p>sum:<strong> total </strong>end<strong></strong></p>", "sum: **total** end"],
    ["a checked checkbox item", '<ul><li><input type="checkbox" checked> Done</li></ul>', "- [x] Done"],
    ["a class-marked open checkbox", '<ul><li><span class="checkbox"></span>Todo</li></ul>', "- [ ] Todo"],
    ["a heading with a break reads as one line", "<h2>One<br>Two</h2>", "## One Two"],
    ["a quote prefixes every line", "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"],
    ["form controls are dropped", "<p>keep<button>no</button><select><option>x</option></select></p>", "keep"],
  ])("%s", (_name, html, expected) => {
    expect(cleanPastedMarkdown(htmlToMarkdown(html))).toBe(expected);
  });
});

describe("clean-up and helpers", () => {
  it("drops script targets and data images from Markdown text, keeping titles of others", () => {
    const text = '[x](javascript:alert(1)) [y](JavaScript:void) ![p](data:image/png;base64,AA) [z](https://a.b/?gclid=1&k=v "T")';
    expect(cleanPastedMarkdown(text)).toBe('x y  [z](https://a.b/?k=v "T")');
  });

  // A Markdown reader decodes the destination before it looks at the scheme, and so must the test.
  it.each([
    ["an angle-bracket destination", "[x](<javascript:alert(1)>) end", "x end"],
    ["an angle-bracket destination with a blank", "[x](<javascript:void 0>)", "x"],
    ["a decimal character reference", "[x](javascript&#58;alert(1))", "x"],
    ["a hexadecimal character reference", "[x](javascript&#X3a;alert(1))", "x"],
    ["a named character reference", "[x](javascript&colon;alert(1))", "x"],
    ["a reference inside the scheme", "[x](java&#115;cript:alert(1))", "x"],
    ["an escaped colon", "[x](javascript\\:alert(1))", "x"],
    ["a tab inside the scheme", "[x](java&#9;script:alert(1))", "x"],
    ["a single-quoted title", "[x](javascript:alert(1) 'hi')", "x"],
    ["a label holding brackets", "[a [b] c](javascript:alert(1))", "a [b] c"],
    ["a label over two lines", "[a\nb](javascript:alert(1))", "a\nb"],
    ["an image with an angle-bracket data source", "![p](<data:image/png;base64,AA>)!", "!"],
    ["a script link inside another's text", "[[b](javascript:x)](javascript:y)", "b"],
    ["a link definition", "[x]\n\n[x]: <javascript&#58;alert(1)>\nafter\n[y]: https://a.b", "[x]\n\nafter\n[y]: https://a.b"],
    ["an autolink", "see <JavaScript:alert(1)> or <https://a.b>", "see JavaScript:alert(1) or <https://a.b>"],
    ["a safe angle-bracket destination stays", "[x](<https://a.b/c d>)", "[x](<https://a.b/c d>)"],
    ["a script word later in a safe target stays", "[x](https://a.b/?q=javascript:1)", "[x](https://a.b/?q=javascript:1)"],
  ])("drops a script link written with %s", (_name, text, expected) => {
    expect(cleanPastedMarkdown(text)).toBe(expected);
  });

  it.each([
    ["a tab in the scheme", '<a href="java&#x09;script:alert(1)">one</a>', "one"],
    ["an href in angle brackets", '<a href="<javascript:alert(1)>">one</a>', "one"],
  ])("drops an HTML script link with %s", (_name, html, expected) => {
    expect(pasteToMarkdown({ html, text: "one" })).toBe(expected);
  });

  it.each([
    ["https://a.b/p", "https://a.b/p"],
    ["https://a.b/p?utm_medium=x&&UTM_Campaign=y", "https://a.b/p"],
    ["https://a.b/p?a=1&utm_=2#f?utm_source=z", "https://a.b/p?a=1&utm_=2#f?utm_source=z"],
  ])("stripTrackingParams(%s)", (url, expected) => {
    expect(stripTrackingParams(url)).toBe(expected);
  });

  it.each([
    ["# Title", true],
    ["   ```js", true],
    ["see [a](https://b)", true],
    ["| a | b |", true],
    ["- [x] done", true],
    ["**bold**", true],
    ["####### seven", false],
    ["just words", false],
  ])("looksLikeMarkdown(%s)", (text, expected) => {
    expect(looksLikeMarkdown(text)).toBe(expected);
  });
});

describe("work on hostile text", () => {
  // Each input is built to make a scan restart at every character; the converter's work must
  // grow with the text's length, not with its square.
  const hostile: [string, (size: number) => string][] = [
    ["runs of ](", (n) => "](".repeat(n / 2)],
    ["runs of [", (n) => "[".repeat(n)],
    ["runs of ![", (n) => "![".repeat(n / 2)],
    ["runs of backticks", (n) => "`".repeat(n)],
    ["runs of [](", (n) => "[](".repeat(n / 3)],
    ["open links nested in their targets", (n) => "[a](".repeat(n / 4)],
    ["a bracket then unbalanced parens", (n) => `[a](${"(".repeat(n - 4)}`],
    ["script links nested in each other's text", (n) => "[".repeat(n / 20) + "x" + "](javascript:a)".repeat(n / 20)],
    ["script links each uncovering the one before", (n) => "[a]" + "[(javascript:b)](javascript:c)".repeat(n / 32)],
    ["a target of tab references", (n) => `[a](${"&Tab;".repeat(n / 5)}javascript:x)`],
    ["data images without a close", (n) => "![a](data:".repeat(n / 10)],
    ["blanks before a word", (n) => " ".repeat(n - 1) + "x"],
    ["lines of brackets", (n) => "[a\n".repeat(n / 3)],
    ["backslashes before brackets", (n) => "\\\\[".repeat(n / 3)],
  ];
  const work = (text: string) => {
    pasteScanWork.steps = 0;
    pasteToMarkdown({ text });
    looksLikeMarkdown(text);
    return pasteScanWork.steps;
  };

  it.each(hostile)("grows linearly on %s", (_name, make) => {
    const small = work(make(8 * 1024));
    const large = work(make(64 * 1024));
    expect(small).toBeGreaterThan(0);
    expect(large / small).toBeLessThanOrEqual(8.5);
  });

  it.each([
    ["links nested three deep", "[[[x](javascript:a)](javascript:b)](javascript:c) end", "x end"],
    ["a drop that uncovers a script link after it", "[a][[b](javascript:x)](javascript:y)(javascript:z)", "a"],
    ["a drop whose text would make a link with the bracket before", "[a][(javascript:b)](javascript:c)", "[a]"],
    ["a data image before a safe link", "![i](<data:x>)[k](https://k.k)", "[k](https://k.k)"],
  ])("leaves no script link after %s", (_name, text, expected) => {
    expect(cleanPastedMarkdown(text)).toBe(expected);
  });
});

describe("work on deeply nested HTML", () => {
  // The tree is built directly (an HTML parser of the test environment takes time that grows
  // with the square of the depth); the converter's own work must grow with the depth, and
  // nothing may overflow the stack.
  const chain = (tags: string[], depth: number, leaf: (level: number) => Node | null) => {
    // Built from the inside out, so that no insertion walks a deep chain of ancestors.
    let inner: Node = document.createTextNode("end");
    for (let level = depth - 1; level >= 0; level--) {
      const el = document.createElement(tags[level % tags.length]);
      const text = leaf(level);
      if (text) el.append(text);
      el.append(inner);
      inner = el;
    }
    const body = document.createElement("body");
    body.append(inner);
    return body;
  };
  const nested: [string, (depth: number) => Element, RegExp][] = [
    ["blockquotes", (d) => chain(["blockquote"], d, () => null), /^(> ){63}end$/],
    ["bold marks", (d) => chain(["b"], d, () => null), /^(\*\*)+end(\*\*)+$/],
    ["alternating inline marks", (d) => chain(["b", "i", "s"], d, () => null), /end/],
    ["lists with an item at every level", (d) => chain(["ul", "li"], d, (level) => (level % 2 ? document.createTextNode(`a${level % 10}`) : null)), /^- a1\n {2}- a3\n/],
    ["divs", (d) => chain(["div"], d, () => null), /^end$/],
  ];
  const work = (body: Element) => {
    pasteScanWork.steps = 0;
    const text = cleanPastedMarkdown(bodyToMarkdown(body));
    return { steps: pasteScanWork.steps, text };
  };

  it.each(nested)("converts %s 5,000 deep within a linear bound", (_name, make, shape) => {
    const small = work(make(625));
    const large = work(make(5000));
    expect(large.text).toMatch(shape);
    expect(small.steps).toBeGreaterThan(0);
    expect(large.steps / small.steps).toBeLessThanOrEqual(8.5);
  });

  it("keeps every word of a list cut at the nesting limit, and shallow nesting as it was", () => {
    const { text } = work(chain(["ul", "li"], 2 * maxPasteNesting + 10, (level) => (level % 2 ? document.createTextNode(`a${level}`) : null)));
    for (let level = 1; level < 2 * maxPasteNesting + 10; level += 2) expect(text).toContain(`a${level}`);
    expect(htmlToMarkdown("<blockquote><blockquote><ul><li>a<ul><li><b>b</b></li></ul></li></ul></blockquote></blockquote>")).toBe("> > - a\n> >   - **b**");
  });

  it("parses and converts a paste nested past the limit without throwing", () => {
    const html = "<blockquote><b>".repeat(400) + "deep" + "</b></blockquote>".repeat(400);
    expect(pasteToMarkdown({ html, text: "deep" })).toMatch(/^> .*deep/);
  });
});
