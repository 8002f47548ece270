import { describe, expect, it } from "vitest";
import {
  builtinCompanionIds,
  companionAvatarUrls,
  companionDisplayName,
  companionNames,
  companionSwitcherList,
  isBuiltinCompanion,
  isJournalVariant,
  isMainCompanion,
  personaBlock,
  personaBlocks,
  personas,
  planningBehaviorBlock,
} from "./registry";
import { normalizeCustomCompanions, type CustomCompanion } from "../settings/customCompanions";

function custom(id: string, fields: Partial<CustomCompanion> = {}): CustomCompanion {
  return {
    id,
    name: `Name ${id}`,
    hook: "A hook.",
    tags: "a · b · c",
    lore: "Some lore.",
    personality: "- one\n- two",
    voice: "Speaks softly.",
    initials: "N",
    theme: { primary: "#112233", accent: "#445566", surface: "rgba(1, 2, 3, 0.1)", border: "rgba(1, 2, 3, 0.2)", glow: "rgba(1, 2, 3, 0.3)" },
    createdAt: "2026-01-01T00:00:00.000Z",
    ...fields,
  };
}

describe("companion ids and names", () => {
  it("knows the seven built-ins and their groups", () => {
    expect(builtinCompanionIds.map((id) => companionNames[id])).toEqual([
      "Orbel", "Mirel", "Nyxa", "Sarev", "Bastel", "Ilvane", "Pexo",
    ]);
    expect(builtinCompanionIds.filter(isMainCompanion)).toEqual(["journal", "doll", "nyxa"]);
    expect(builtinCompanionIds.filter(isJournalVariant)).toEqual(["sarev", "bastel", "ilvane", "pexo"]);
    expect(isBuiltinCompanion("mech")).toBe(false);
    expect(isBuiltinCompanion("constructor")).toBe(false);
  });

  it("maps every built-in to a portrait URL", () => {
    for (const id of builtinCompanionIds) expect(companionAvatarUrls[id]).toMatch(/\.png/);
    expect(companionAvatarUrls.doll).toMatch(/mirel/);
  });
});

describe("companionSwitcherList", () => {
  const customs = { a: custom("a", { name: "Ash" }), gone: null, b: custom("b", { name: "Birch" }) };

  it.each([
    ["pexo", ["Pexo", "Mirel", "Nyxa", "Ash", "Birch"], "pexo"],
    ["doll", ["Orbel", "Mirel", "Nyxa", "Ash", "Birch"], "journal"],
    ["a", ["Orbel", "Mirel", "Nyxa", "Ash", "Birch"], "journal"],
    [undefined, ["Orbel", "Mirel", "Nyxa", "Ash", "Birch"], "journal"],
  ])("current %s", (current, names, slot) => {
    const list = companionSwitcherList(customs, current);
    expect(list.map((e) => e.name)).toEqual(names);
    expect(list.map((e) => e.type)).toEqual([slot, "doll", "nyxa", "a", "b"]);
  });

  it("gives an own companion stored without a name a visible name in the switcher and the chat", () => {
    // As the settings load makes them: a record without a name, and one of blanks.
    const stored = normalizeCustomCompanions({ x: { hook: "h" }, y: { name: "  " } });
    expect(companionSwitcherList(stored, "x").slice(3)).toEqual([
      { type: "x", name: "Unnamed companion" },
      { type: "y", name: "Unnamed companion" },
    ]);
    expect(companionDisplayName({ customCompanions: stored }, "x")).toBe("Unnamed companion");
    expect(companionDisplayName({ customCompanions: stored, companionConfigs: { x: { name: "Rook" } } }, "x")).toBe("Rook");
  });

  it("gives only the main entries without custom companions", () => {
    expect(companionSwitcherList(undefined, "sarev")).toEqual([
      { type: "sarev", name: "Sarev" },
      { type: "doll", name: "Mirel" },
      { type: "nyxa", name: "Nyxa" },
    ]);
  });
});

describe("persona blocks", () => {
  const sarev = personaBlocks.sarev;

  it("builds journal-slot blocks in section order", () => {
    const sections = sarev.split("\n\n");
    expect(sections).toHaveLength(5);
    expect(sections[0]).toBe("## Companion persona — you are Sarev");
    expect(sections[1]).toBe(personas.sarev.intro);
    expect(sections[2]).toBe(planningBehaviorBlock);
    expect(sections[3].split("\n")).toEqual(["Personality:", ...personas.sarev.personality.map((t) => `- ${t}`)]);
    expect(sections[3].split("\n")).toHaveLength(4);
    expect(sections[4].startsWith("Voice: ")).toBe(true);
    expect(sections[4].endsWith(" Where this differs from the base voice above, this persona wins.")).toBe(true);
  });

  it("gives every journal-slot persona the planning contract and three or four traits", () => {
    expect(planningBehaviorBlock.split("\n")).toHaveLength(6);
    expect(planningBehaviorBlock.split("\n")[0]).toBe("Planning behavior, always:");
    for (const id of ["journal", "sarev", "bastel", "ilvane", "pexo"] as const) {
      expect(personaBlocks[id]).toContain("\n\nPlanning behavior, always:\n- ");
      expect(personas[id].name).toBe(companionNames[id]);
      expect(personas[id].personality.length).toBeGreaterThanOrEqual(3);
      expect(personas[id].personality.length).toBeLessThanOrEqual(4);
    }
    expect(personas.journal.personality).toHaveLength(4);
    expect(personas.pexo.personality).toHaveLength(4);
    expect(personaBlocks.bastel).toContain("\"Here's the plan, boss.\"");
  });

  it("gives Mirel and Nyxa their own contracts and no planning block", () => {
    for (const id of ["doll", "nyxa"] as const) {
      expect(personaBlocks[id]).not.toContain("Planning behavior, always:");
      expect(personaBlocks[id].endsWith("Where this differs from the base voice above, this persona wins.")).toBe(true);
    }
    expect(personaBlocks.doll.startsWith("## Companion persona — you are Mirel\n\n")).toBe(true);
    expect(personaBlocks.doll).toContain(
      "\n\nListening-first behavior, always (this replaces the planning contract Orbel works to):\n",
    );
    const nyxa = personaBlocks.nyxa;
    expect(nyxa.startsWith("## Companion persona — you are Nyxa\n\n")).toBe(true);
    const behaviour = nyxa.split("\n\n")[2].split("\n");
    expect(behaviour[0]).toBe(
      "Dream-reading behavior, always (this replaces the planning contract Orbel works to — you carry no agenda and you do not end with a proposed next action):",
    );
    expect(behaviour.slice(1)).toHaveLength(10);
    for (const bullet of behaviour.slice(1)) expect(bullet).toMatch(/^- \*\*[^*]+\*\* /);
    expect(nyxa).toContain("\"tags: [dream, small child, water, an animal indoors]\"");
    expect(nyxa).toContain("**one sentence marking the limits**");
  });

  it("looks up built-in, custom and unknown companions", () => {
    const settings = { customCompanions: { c1: custom("c1", { name: "Quill" }) } };
    expect(personaBlock(settings, "nyxa")).toBe(personaBlocks.nyxa);
    expect(personaBlock(settings, undefined)).toBeUndefined();
    expect(personaBlock(settings, "deleted")).toBeUndefined();
    expect(personaBlock({}, "toString")).toBeUndefined();
    expect(personaBlock(settings, "c1")).toBe(
      "## Companion persona — you are Quill\n\nA hook.\n\nSome lore.\n\nPersonality:\n- one\n- two\n\nVoice: Speaks softly.",
    );
  });

  it("keeps the blank lines of empty custom fields, and missing ones are empty too", () => {
    const settings = { customCompanions: { c2: custom("c2", { name: "Fen", hook: "", lore: "" }) } };
    const expected = "## Companion persona — you are Fen\n\n\n\n\n\nPersonality:\n- one\n- two\n\nVoice: Speaks softly.";
    expect(personaBlock(settings, "c2")).toBe(expected);
    const partial = { id: "c3", name: "Fen", personality: "- one\n- two", voice: "Speaks softly." } as unknown as CustomCompanion;
    expect(personaBlock({ customCompanions: { c3: partial } }, "c3")).toBe(expected);
  });

  it.each([
    ["an empty name", { name: "" }],
    ["a blank name", { name: "   " }],
    ["no name at all", { name: undefined }],
  ])("names a companion with %s as it shows in the lists", (_, change) => {
    const settings = { customCompanions: { c4: custom("c4", change as never) } };
    expect(personaBlock(settings, "c4")?.split("\n")[0]).toBe("## Companion persona — you are Unnamed companion");
    expect(companionDisplayName(settings, "c4")).toBe("Unnamed companion");
    expect(companionSwitcherList(settings.customCompanions).at(-1)?.name).toBe("Unnamed companion");
  });
});

describe("companionDisplayName", () => {
  it.each([
    ["journal", {}, "Orbel"],
    ["journal", { companionConfigs: { journal: { name: "Notebook" } } }, "Notebook"],
    ["c1", { customCompanions: { c1: custom("c1", { name: "Quill" }) } }, "Quill"],
    ["c1", { customCompanions: { c1: custom("c1") }, companionConfigs: { c1: { name: "Q" } } }, "Q"],
    ["deleted", {}, "Companion"],
    ["deleted", { companionConfigs: { deleted: { name: "Old friend" } } }, "Old friend"],
    ["constructor", {}, "Companion"],
  ])("%s", (id, settings, name) => {
    expect(companionDisplayName(settings, id)).toBe(name);
  });
});
