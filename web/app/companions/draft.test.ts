import { describe, expect, it } from "vitest";
import { hexToRgb } from "../../companion/look";
import {
  deriveCompanionTheme,
  draftToCustomCompanion,
  initialsOf,
  validHexColor,
  type CustomCompanion,
} from "../../settings/customCompanions";
import { companionToDraft, emptyCompanionDraft } from "./draft";

describe("companion sheet conversions", () => {
  it.each([
    ["#12abEF", "#12abEF"],
    ["#fff", "#7A5CFF"],
    ["red", "#7A5CFF"],
    ["12abef", "#7A5CFF"],
    ["#12abeff", "#7A5CFF"],
    ["", "#7A5CFF"],
    [undefined, "#7A5CFF"],
  ])("validHexColor(%j) gives %s", (color, expected) => {
    expect(validHexColor(color, "#7A5CFF")).toBe(expected);
  });

  it.each([
    ["Rex", "RE"],
    ["Captain Bark", "CB"],
    ["  dr  who  else ", "DW"],
    ["   ", "?"],
    ["x", "X"],
  ])("initialsOf(%j) is %s", (name, expected) => {
    expect(initialsOf(name)).toBe(expected);
  });

  it("derives the translucent colours from the primary, reading three digits and falling back for others", () => {
    expect(deriveCompanionTheme("#102030", "#A78BFA")).toEqual({
      primary: "#102030",
      accent: "#A78BFA",
      surface: "rgba(16, 32, 48, 0.12)",
      border: "rgba(16, 32, 48, 0.26)",
      glow: "rgba(16, 32, 48, 0.20)",
    });
    expect(deriveCompanionTheme("#f00", "x").surface).toBe("rgba(255, 0, 0, 0.12)");
    expect(deriveCompanionTheme("teal", "x").border).toBe("rgba(122, 92, 255, 0.26)");
  });

  it.each([
    ["#abc", [170, 187, 204]],
    ["abc", [170, 187, 204]],
    ["  #102030\n", [16, 32, 48]],
    ["\t#F0f \t", [255, 0, 255]],
    ["#abcde", [122, 92, 255]],
    ["#ggg", [122, 92, 255]],
    ["", [122, 92, 255]],
    ["   ", [122, 92, 255]],
  ])("hexToRgb(%j) is %j", (color, rgb) => {
    expect(hexToRgb(color)).toEqual(rgb);
  });

  it("builds the stored record: texts trimmed, no image field without a picture, colours made valid", () => {
    const companion = draftToCustomCompanion(
      { ...emptyCompanionDraft, name: "  Captain Bark ", hook: " Woof. ", tags: " a · b ", primary: "#abc", accent: "blue" },
      { id: "id-1", createdAt: "2026-01-02T03:04:05.678Z" },
    );
    expect(companion).toEqual({
      id: "id-1",
      name: "Captain Bark",
      hook: "Woof.",
      tags: "a · b",
      lore: "",
      personality: "",
      voice: "",
      initials: "CB",
      theme: deriveCompanionTheme("#7A5CFF", "#A78BFA"),
      createdAt: "2026-01-02T03:04:05.678Z",
    });
    expect("image" in companion).toBe(false);
    const big = "data:image/png;base64," + "A".repeat(4_000_000);
    expect(draftToCustomCompanion({ ...emptyCompanionDraft, name: "R", image: big }, { id: "i", createdAt: "c" }).image).toBe(big);
  });

  it("turns a stored record back into a draft with valid colours, also when the theme is missing", () => {
    const stored = {
      id: "c1",
      name: "Owl",
      hook: "h",
      tags: "t",
      lore: "l",
      personality: "- p",
      voice: "v",
      image: "data:image/gif;base64,R0",
      initials: "OW",
      createdAt: "2026-01-01T00:00:00.000Z",
    } as unknown as CustomCompanion;
    expect(companionToDraft(stored)).toEqual({
      name: "Owl",
      hook: "h",
      tags: "t",
      lore: "l",
      personality: "- p",
      voice: "v",
      image: "data:image/gif;base64,R0",
      primary: "#7A5CFF",
      accent: "#A78BFA",
    });
    expect(companionToDraft({ ...stored, theme: deriveCompanionTheme("#112233", "#445566") })).toMatchObject({
      primary: "#112233",
      accent: "#445566",
    });
  });
});
