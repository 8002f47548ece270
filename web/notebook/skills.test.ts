import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { findSkillByName, formatSkillBlock, loadSkills, matchSkillTrigger, parseSkillFile, type Skill } from "./skills";
import { starterSkills } from "./starterSkills";

const root = "/home/user/Orbel";
let fs: MemoryFs;

beforeEach(() => {
  fs = new MemoryFs();
  setNotebookFs(fs);
});
afterEach(() => setNotebookFs(null));

function note(frontmatter: string[], body = "Do the thing.") {
  return ["---", ...frontmatter, "---", "", body].join("\n");
}

async function starterSet(): Promise<Skill[]> {
  for (const { relativePath, content } of starterSkills("2026-06-03")) fs.addFile(`${root}/${relativePath}`, content);
  return loadSkills(root);
}

describe("parseSkillFile", () => {
  it("reads keys, lists and mode with the note's rules", () => {
    const parsed = parseSkillFile(
      [
        "---",
        "type: skill",
        "status: active",
        "triggers: [a b c , , \"quoted one\", x:y]",
        "triggers: no brackets here",
        "aliases: [demo]",
        "mode: session",
        "mode: turn",
        "updated: 2026-01-01",
        "not a pair",
        "---",
        "",
        "# Heading",
        "Body text.  ",
      ].join("\r\n"),
    );
    expect(parsed).toEqual({
      type: "skill",
      status: "active",
      triggers: ["a b c", "\"quoted one\"", "x:y"],
      aliases: ["demo"],
      mode: "session",
      body: "# Heading\r\nBody text.",
    });
  });

  it("treats a note without a leading block as no skill", () => {
    const text = "\n---\ntype: skill\n---\nbody";
    expect(parseSkillFile(text)).toEqual({ type: "", status: "", triggers: [], aliases: [], mode: "turn", body: text });
  });
});

describe("loadSkills", () => {
  it("loads the nine starter skills, only the tour in session mode with an alias", async () => {
    const skills = await starterSet();
    expect(skills).toHaveLength(9);
    expect(skills.filter((s) => s.mode === "session").map((s) => s.name)).toEqual(["tour"]);
    const tour = skills.find((s) => s.name === "tour")!;
    expect(tour.aliases).toEqual(["demo"]);
    expect(tour.relativePath).toBe("Skills/tour.md");
    expect(tour.instruction.startsWith("# Guided Tour")).toBe(true);
  });

  it("keeps only active skill notes with a body and a trigger or alias", async () => {
    const files: Record<string, string> = {
      "ok.md": note(["type: skill", "triggers: [go now]"]),
      "alias-only.md": note(["type: skill", "aliases: [demo]"]),
      "short.md": note(["type: skill", "triggers: [ab]"]),
      "archived.md": note(["type: skill", "status: archived", "triggers: [go now]"]),
      "Active.md": note(["type: skill", "status: Active", "triggers: [go now]"]),
      "capital.md": note(["type: Skill", "triggers: [go now]"]),
      "empty.md": note(["type: skill", "triggers: [go now]"], "   "),
      "none.md": note(["type: skill", "triggers: no brackets"]),
      "upper.MD": note(["type: skill", "triggers: [go now]"]),
      "sub/nested.md": note(["type: skill", "triggers: [go now]"]),
      "locked.md": note(["type: skill", "triggers: [go now]"]),
    };
    for (const [name, text] of Object.entries(files)) fs.addFile(`${root}/Skills/${name}`, text);
    fs.unreadable.add(`${root}/Skills/locked.md`);
    const skills = await loadSkills(root);
    expect(skills.map((s) => s.name)).toEqual(["alias-only", "ok", "short"]);
  });

  it("gives nothing for a missing folder or an empty root", async () => {
    expect(await loadSkills(root)).toEqual([]);
    expect(await loadSkills("")).toEqual([]);
  });
});

describe("matchSkillTrigger", () => {
  it.each([
    ["I have 15 minutes", "time-box", "have 15 minutes"],
    ["Can you GIVE ME A TOUR?", "tour", "give me a tour"],
    ["I have 15 minutes before my job interview", "time-box", "have 15 minutes"],
    ["I had a dream about the sea", "dream-cache", "a dream about"],
  ])("%s", async (message, name, trigger) => {
    const match = matchSkillTrigger(message, await starterSet());
    expect(match?.skill.name).toBe(name);
    expect(match?.trigger).toBe(trigger);
  });

  it.each(["give me  a tour", "let's demo it", "nothing here"])("does not fire on %j", async (message) => {
    expect(matchSkillTrigger(message, await starterSet())).toBeUndefined();
  });

  const skill = (name: string, triggers: string[]): Skill => ({
    name,
    relativePath: `Skills/${name}.md`,
    triggers,
    aliases: [],
    mode: "turn",
    instruction: "x",
  });

  it("needs a word boundary at both ends", () => {
    const skills = [skill("t", ["tour"])];
    expect(matchSkillTrigger("a tourist", skills)).toBeUndefined();
    expect(matchSkillTrigger("a detour", skills)).toBeUndefined();
    expect(matchSkillTrigger("tour_guide", skills)).toBeUndefined();
    expect(matchSkillTrigger("the tour.", skills)?.trigger).toBe("tour");
    expect(matchSkillTrigger("détour", skills)?.trigger).toBe("tour");
  });

  it("matches literally, keeps quotes and skips short triggers", () => {
    expect(matchSkillTrigger("what is 1+1?", [skill("m", ["1+1"])])?.trigger).toBe("1+1");
    expect(matchSkillTrigger("a.c", [skill("m", ["abc"])])).toBeUndefined();
    expect(matchSkillTrigger("axc", [skill("m", ["a.c"])])).toBeUndefined();
    expect(matchSkillTrigger("go", [skill("m", ["go"])])).toBeUndefined();
    expect(matchSkillTrigger("give me a tour", [skill("q", ['"give me a tour"'])])).toBeUndefined();
  });

  it("prefers the longest trigger, then the first found", () => {
    const skills = [skill("one", ["plan day", "alpha beta"]), skill("two", ["gamma zeta", "plan my whole day"])];
    expect(matchSkillTrigger("alpha beta and gamma zeta", skills)).toMatchObject({ skill: { name: "one" }, trigger: "alpha beta" });
    expect(matchSkillTrigger("gamma zeta and alpha beta", skills)?.skill.name).toBe("one");
    expect(matchSkillTrigger("plan day: plan my whole day", skills)?.trigger).toBe("plan my whole day");
  });
});

describe("findSkillByName", () => {
  it("finds by file name first, then by alias, in any case", async () => {
    const skills = await starterSet();
    for (const name of ["tour", "TOUR", "demo", "DEMO"]) expect(findSkillByName(skills, name)?.name).toBe("tour");
    expect(findSkillByName(skills, "tours")).toBeUndefined();
    const demo: Skill = { name: "Demo", relativePath: "Skills/Demo.md", triggers: [], aliases: ["x"], mode: "turn", instruction: "y" };
    expect(findSkillByName([...skills, demo], "demo")).toBe(demo);
  });
});

describe("formatSkillBlock", () => {
  it("words the block for one turn or the whole conversation", async () => {
    const timeBox = findSkillByName(await starterSet(), "time-box")!;
    const [heading, lead, instruction] = formatSkillBlock(timeBox).split("\n\n");
    expect(heading).toBe("## Active Skill: time-box");
    expect(lead).toBe(
      "The user invoked this skill (by trigger phrase or /time-box). Follow these instructions for this exchange — they come from Skills/time-box.md, which the user can read and edit:",
    );
    expect(instruction.startsWith("# Time Box")).toBe(true);
    expect(formatSkillBlock(timeBox, true)).toBe(
      `## Active Skill: time-box\n\nThis skill is active for the whole conversation. Follow these instructions — they come from Skills/time-box.md, which the user can read and edit:\n\n${timeBox.instruction}`,
    );
  });
});
