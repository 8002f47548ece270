import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNotebookFs } from "./fs";
import {
  findHatByName,
  formatHatBlock,
  hatInstructions,
  isHatOffRequest,
  loadHats,
  markdownSection,
  matchHatTrigger,
  parseHatFile,
  starterHats,
  type Hat,
} from "./hats";
import { MemoryFs } from "./memoryFs";

const root = "/home/user/Orbel";
let fs: MemoryFs;

beforeEach(() => {
  fs = new MemoryFs();
  setNotebookFs(fs);
});
afterEach(() => setNotebookFs(null));

async function starterSet(): Promise<Hat[]> {
  for (const { relativePath, content } of starterHats("2026-06-03")) fs.addFile(`${root}/${relativePath}`, content);
  return loadHats(root);
}

function hatNote(frontmatter: string[], body: string[]) {
  return ["---", ...frontmatter, "---", "", ...body].join("\n");
}

describe("markdownSection", () => {
  const body = [
    "# Title",
    "## Role  ",
    "",
    "Line one.",
    "### Sub heading stays",
    "# single hash stays",
    "##not a heading",
    "## Output contract",
    "Contract.",
    "##",
    "after",
  ].join("\n");

  it("runs from its heading to the next level-two heading", () => {
    expect(markdownSection(body, "role")).toBe(
      "Line one.\n### Sub heading stays\n# single hash stays\n##not a heading",
    );
    expect(markdownSection(body, "Output contract")).toBe("Contract.");
    expect(markdownSection(body, "Strict contract")).toBe("");
    expect(markdownSection("## a.c\nx", "abc")).toBe("");
    expect(markdownSection("## a.c\nx", "a.c")).toBe("x");
  });
});

describe("loadHats", () => {
  it("loads the three starter hats with their frontmatter fields", async () => {
    const hats = await starterSet();
    // In the order the folder lists them: by name.
    expect(hats.map((h) => [h.name, h.displayName, h.modelHint])).toEqual([
      ["budget-reviewer", "Budget Reviewer", undefined],
      ["editor", "Editor", "sonnet"],
      ["spec-reviewer", "Spec Reviewer", "sonnet"],
    ]);
    const editor = hats[1];
    expect(editor.relativePath).toBe("Hats/editor.md");
    expect(editor.triggers).toContain("review this draft");
    expect(editor.artifacts).toEqual(["draft", "essay", "blog post", "README", "announcement", "email", "cover letter"]);
    expect(editor.role).not.toBe("");
    expect(editor.strictContract).toBeDefined();
  });

  it("keeps only active hat notes with a role and an output contract", async () => {
    const ok = ["## role", "Be a hat.", "", "## Output contract", "Shape."];
    const notes: Record<string, string> = {
      "plain.md": hatNote(["type: hat"], ok),
      "named.md": hatNote(["type: hat", "name: Fancy Name", "model_hint: "], ok),
      "h3.md": hatNote(["type: hat"], ["### Role", "Be a hat.", "## Output contract", "Shape."]),
      "nocontract.md": hatNote(["type: hat"], ["## Role", "Be a hat."]),
      "off.md": hatNote(["type: hat", "status: retired"], ok),
      "skill.md": hatNote(["type: skill"], ok),
      "bare.md": ok.join("\n"),
    };
    for (const [name, text] of Object.entries(notes)) fs.addFile(`${root}/Hats/${name}`, text);
    const hats = await loadHats(root);
    expect(hats.map((h) => h.name)).toEqual(["named", "plain"]);
    expect(hats[1]).toEqual({
      name: "plain",
      relativePath: "Hats/plain.md",
      displayName: "plain",
      triggers: [],
      artifacts: [],
      traits: [],
      role: "Be a hat.",
      outputContract: "Shape.",
    });
    expect(hats[0].displayName).toBe("Fancy Name");
    expect(hats[0].modelHint).toBeUndefined();
    expect(matchHatTrigger("plain hat please", hats)).toBeUndefined();
    expect(findHatByName(hats, "PLAIN")).toBe(hats[1]);
  });

  it("parses nothing without a leading block", () => {
    const parsed = parseHatFile("## Role\nx\n## Output contract\ny");
    expect(parsed.role).toBe("");
    expect(parsed.body).toBe("## Role\nx\n## Output contract\ny");
  });
});

describe("matching and lookup", () => {
  it("puts on the hat with the longest trigger", async () => {
    const hats = await starterSet();
    expect(matchHatTrigger("review this spec and give me edits", hats)).toMatchObject({
      hat: { name: "spec-reviewer" },
      trigger: "review this spec",
    });
    expect(matchHatTrigger("Can I AFFORD this?", hats)?.hat.name).toBe("budget-reviewer");
    expect(matchHatTrigger("reeditor hat", hats)).toBeUndefined();
  });

  it("finds hats by file name only", async () => {
    const hats = await starterSet();
    expect(findHatByName(hats, "Budget Reviewer")).toBeUndefined();
    expect(findHatByName(hats, "budget-reviewer")?.displayName).toBe("Budget Reviewer");
    expect(findHatByName(hats, "EDITOR")?.name).toBe("editor");
  });
});

describe("isHatOffRequest", () => {
  it.each([
    ["take off the hat", true],
    ["take off hat", true],
    ["hat off", true],
    ["back to normal", true],
    ["REMOVE HAT", true],
    ["remove   the\nhat", true],
    ["ok, back to normal", true],
    ["Take the hat off", true],
    ["take the hat off now", true],
    ["hats off to you", false],
    ["take off your hat", false],
    ["the hat offers", false],
    ["take  off the hat", false],
  ])("%j → %s", (message, expected) => {
    expect(isHatOffRequest(message)).toBe(expected);
  });
});

describe("instructions and block", () => {
  it("gives the strict contract to a local model and the output contract otherwise", async () => {
    const editor = (await starterSet()).find((h) => h.name === "editor")!;
    const local = hatInstructions(editor, "local");
    expect(local.endsWith(editor.strictContract!)).toBe(true);
    for (const mode of ["claude", "openai", "orbelin"]) {
      expect(hatInstructions(editor, mode).endsWith(editor.outputContract)).toBe(true);
    }
    expect(local.split("\n\n")[0]).toBe(editor.role.split("\n\n")[0]);
    expect(local).toContain(
      "\n\nThrough these lenses: reader-first, ruthless about throat-clearing, protects the author's voice, verdict before line notes.\n\n",
    );
  });

  it("leaves out missing parts", () => {
    const hat: Hat = {
      name: "h",
      relativePath: "Hats/h.md",
      displayName: "H",
      triggers: [],
      artifacts: [],
      traits: [],
      role: "Role.",
      outputContract: "Out.",
    };
    expect(hatInstructions(hat, "local")).toBe("Role.\n\nOut.");
    expect(hatInstructions({ ...hat, role: "" }, "claude")).toBe("Out.");
  });

  it("words the block for one turn or the whole conversation", async () => {
    const budget = (await starterSet()).find((h) => h.name === "budget-reviewer")!;
    const block = formatHatBlock(budget, "INSTR");
    expect(block).toBe(
      "## Wearing: Budget Reviewer\n\nYou've put on a hat for this task. Your persona and voice are unchanged — you are still yourself, wearing the Budget Reviewer hat. Follow the role, lenses, and output contract below — they come from Hats/budget-reviewer.md, which the user can read and edit:\n\nINSTR",
    );
    expect(formatHatBlock(budget, "INSTR", true).split("\n\n")[1].startsWith(
      "This hat is active for the whole conversation. Your persona and voice are unchanged",
    )).toBe(true);
  });
});

describe("starterHats", () => {
  it("writes the exact frontmatter and headings", () => {
    const [editor, budget] = starterHats("2026-06-03");
    expect(editor.relativePath).toBe("Hats/editor.md");
    const lines = editor.content.split("\n");
    expect(lines.slice(0, 12)).toEqual([
      "---",
      "type: hat",
      "status: active",
      "updated: 2026-06-03",
      "name: Editor",
      "triggers: [editor hat, review this draft, edit this doc, tighten this up, proofread this, give me edits, red-pen this]",
      "artifacts: [draft, essay, blog post, README, announcement, email, cover letter]",
      "traits: [reader-first, ruthless about throat-clearing, protects the author's voice, verdict before line notes]",
      "model_hint: sonnet",
      "---",
      "",
      "# Editor",
    ]);
    expect(budget.content).not.toContain("model_hint");
    expect(editor.content.endsWith("\n")).toBe(false);
  });
});
