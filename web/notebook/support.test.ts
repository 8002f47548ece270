import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import {
  formatSupportBlock,
  formatTuningNote,
  loadSupportTunings,
  maxSupportStyles,
  parseTuningNote,
  readFrontmatterFields,
  saveSupportTunings,
  supportStyleLabel,
  supportStyles,
  tuningBody,
  tuningNotePath,
  type SupportTuning,
} from "./support";

const root = "/home/user/Orbel";
let fs: MemoryFs;

beforeEach(() => {
  fs = new MemoryFs();
  fs.addDir(root);
  setNotebookFs(fs);
});
afterEach(() => {
  setNotebookFs(null);
  vi.useRealTimers();
});

const tuning = (style: string, body: string, fields: Partial<SupportTuning> = {}): SupportTuning => ({
  style,
  body,
  author: "self",
  editable_by: "self",
  created: "",
  ...fields,
});

describe("support styles", () => {
  it("offers six styles and at most two at once", () => {
    expect(supportStyles.map((s) => s.id)).toEqual(["direct", "encouraging", "accountable", "focus", "bigpicture", "calm"]);
    expect(maxSupportStyles).toBe(2);
    expect(supportStyleLabel("calm")).toBe("Calm & unhurried");
    expect(supportStyleLabel("custom")).toBe("Custom");
  });
});

describe("saving and loading tunings", () => {
  it("writes the calm tuning with the exact note and loads it back", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2025, 2, 4, 10, 0));
    await saveSupportTunings(root, [tuning("calm", "  One thing at a time, please.\n")]);
    expect(fs.text(`${root}/Memory/tuning-calm.md`)).toBe(
      [
        "---",
        "type: reference",
        "status: active",
        "updated: 2025-03-04",
        "project: personal",
        "tags: [tuning, support]",
        "kind: tuning",
        "author: self",
        "editable_by: self",
        "style: calm",
        "created: 2025-03-04",
        "---",
        "",
        "# How to support me — Calm & unhurried",
        "",
        "One thing at a time, please.",
        "",
      ].join("\n"),
    );
    expect(await loadSupportTunings(root)).toEqual([
      { style: "calm", body: "One thing at a time, please.", author: "self", editable_by: "self", created: "2025-03-04" },
    ]);
  });

  it("keeps an earlier created date and skips empty bodies", async () => {
    await saveSupportTunings(root, [tuning("direct", " \n\t "), tuning("focus", "Smallest step.", { created: "2024-01-02" })]);
    expect(fs.text(`${root}/Memory/tuning-direct.md`)).toBeUndefined();
    expect(fs.text(`${root}/Memory/tuning-focus.md`)).toContain("\ncreated: 2024-01-02\n");
  });

  it.each(["x/../../Journal/inbox", "../calm", "Calm", "calm\nkind: other", ""])(
    "never uses the style %j as a path",
    async (style) => {
      expect(() => tuningNotePath(style)).toThrow();
      await expect(saveSupportTunings(root, [tuning(style, "Body")])).rejects.toThrow();
      expect(fs.writes).toEqual([]);
    },
  );

  it("stops at the first failing write", async () => {
    fs.addDir(`${root}/Memory`);
    fs.unwritable.add(`${root}/Memory/tuning-direct.md`);
    await expect(
      saveSupportTunings(root, [tuning("direct", "A"), tuning("calm", "B")]),
    ).rejects.toThrow();
    expect(fs.text(`${root}/Memory/tuning-calm.md`)).toBeUndefined();
  });

  it("reads only tuning notes named tuning-*.md with kind tuning", async () => {
    const note = (fields: string[], body: string) => ["---", ...fields, "---", "", body].join("\n");
    fs.addFile(`${root}/Memory/tuning-a.md`, note(["kind: tuning", "updated: 2025-01-01"], "## Own heading\nKeep me calm."));
    fs.addFile(`${root}/Memory/tuning-b.md`, note(["type: reference"], "# x\nNot a tuning."));
    fs.addFile(`${root}/Memory/other.md`, note(["kind: tuning", "style: direct"], "Wrong name."));
    fs.addFile(`${root}/Memory/tuning-c.md`, note(["kind: tuning", "style: direct", "author: coach"], "# h\nLocked."));
    fs.addFile(`${root}/Memory/tuning-d.md/inner.md`, "folder");
    fs.unreadable.add(`${root}/Memory/tuning-c.md`);
    expect(await loadSupportTunings(root)).toEqual([
      { style: "custom", body: "Keep me calm.", author: "self", editable_by: "self", created: "2025-01-01" },
    ]);
    expect(await loadSupportTunings("")).toEqual([]);
    expect(await loadSupportTunings("/missing")).toEqual([]);
  });

  it("stamps today on a tuning saved without any date", () => {
    const parsed = parseTuningNote("---\nkind: tuning\nstyle: calm\n---\n\nBody")!;
    expect(parsed.created).toBe("");
    expect(formatTuningNote(parsed, "2026-02-02")).toContain("\ncreated: 2026-02-02\n");
  });
});

describe("frontmatter and body", () => {
  it("reads fields with a later key winning, CRLF allowed", () => {
    const fields = readFrontmatterFields("---\r\nkind: tuning\r\nstyle: a\r\nstyle: b\r\nno colon\r\n---\r\nbody");
    expect(Object.fromEntries(fields)).toEqual({ kind: "tuning", style: "b" });
    expect(readFrontmatterFields("no block").size).toBe(0);
  });

  it("drops the block and the first heading line", () => {
    expect(tuningBody("---\nk: v\n---\n\n# How to support me — Custom\n\nLine one.\nLine two.\n")).toBe("Line one.\nLine two.");
    expect(tuningBody("Just text\n")).toBe("Just text");
    expect(tuningBody("---\nk: v\n---\n# Only heading")).toBe("");
  });
});

describe("formatSupportBlock", () => {
  it("lists the tunings with a body, in order", () => {
    const block = formatSupportBlock([tuning("direct", "Be straight."), tuning("calm", "   "), tuning("mine", "Line 1\nLine 2")]);
    const lines = block.split("\n");
    expect(lines[0]).toBe("## How to support you");
    expect(lines[1]).toBe("");
    expect(lines[2]).toContain("Honor this no matter which companion you are.");
    expect(lines.slice(3)).toEqual(["", "- (Direct & firm) Be straight.", "- (Custom) Line 1", "Line 2"]);
    expect(formatSupportBlock([tuning("calm", " ")])).toBe("");
  });
});
