// Motion at rest: an idle window draws nothing, so no animation of the stylesheets loops for
// ever except while something is under way or under the pointer.
import { execSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

/** Every rule of the page's stylesheets whose declarations mention `what`, as [file, selector, body]. */
function rulesWith(what: RegExp): [string, string, string][] {
  const files = execSync("git ls-files 'web/*.css'", { encoding: "utf8" }).trim().split("\n");
  return files.flatMap((file) => {
    const css = readFileSync(file, "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
    return [...css.matchAll(/([^{};]+)\{([^{}]*)\}/g)]
      .filter((m) => what.test(m[2]))
      .map((m) => [file, m[1].trim().replace(/\s+/g, " "), m[2]] as [string, string, string]);
  });
}

describe("looping animations", () => {
  it("run only while something is under way or under the pointer", () => {
    const looping = rulesWith(/\binfinite\b/).map(([, selector]) => selector);
    // Each with the moment it is on screen.
    const transient: Record<string, string> = {
      ".avatar-idle:hover": "the pointer is on the avatar",
      ".avatar-thinking": "the companion is answering",
      ".ds-pulse": "a daily-setup step is running",
      ".ds-caret::after": "the daily setup is writing",
      ".companions-spin": "a companion is being made",
      ".chat-caret": "a reply is streaming",
      ".composer-dictation.is-dictating": "dictation is listening",
      ".panel-loading-bar": "the Today panel is loading",
    };
    expect(looping.filter((selector) => !(selector in transient))).toEqual([]);
  });

  it("let a resting avatar float a few times and then hold still, and not at all for reduced motion", () => {
    const idle = rulesWith(/animation/).find(([, selector]) => selector === ".avatar-idle");
    const count = Number(/avatar-float\s+[\d.]+s\s+[\w-]+\s+(\d+)/.exec(idle?.[2] ?? "")?.[1]);
    expect(count).toBeGreaterThan(0);
    expect(count).toBeLessThanOrEqual(5);
    const css = readFileSync("web/app/app.css", "utf8");
    expect(css).toMatch(/@media \(prefers-reduced-motion: reduce\) \{\s*\.companion-avatar \{\s*animation: none;/);
  });
});
