import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNotebookFs } from "./fs";
import { extractTasks, parseFrontmatter, type Task } from "./grammar";
import { MemoryFs } from "./memoryFs";
import { loadTasks } from "./ranked";
import {
  defaultTaskCategories,
  guessCategoryAssignments,
  guessTaskCategory,
  loadTaskCategories,
  parseTaskCategories,
} from "./taskCategories";
import { applyTaskCategories } from "./taskEdits";

const root = "/n";
let fs: MemoryFs;

beforeEach(() => {
  fs = new MemoryFs();
  fs.addDir(root);
  setNotebookFs(fs);
});

afterEach(() => {
  setNotebookFs(null);
});

const task = (text: string, extra: Partial<Task> = {}): Task => ({
  text,
  status: "open",
  source: "s",
  path: "/n/s.md",
  project: "",
  docType: "",
  updated: "",
  score: 50,
  ...extra,
});

describe("the category list", () => {
  it("is the nine defaults without a folder, without the note, or when the note can't be read", async () => {
    const nine = ["health", "fitness", "chores", "errands", "family", "work", "money", "learning", "stretch"];
    expect(await loadTaskCategories(null)).toEqual(nine);
    expect(await loadTaskCategories(root)).toEqual(nine);
    fs.addFile("/n/Profile/categories.md", "- garden\n");
    fs.unreadable.add("/n/Profile/categories.md");
    expect(await loadTaskCategories(root)).toEqual(nine);
  });

  it.each([
    ["one-word list lines, lower-cased", "---\ntype: reference\n---\n# Mine\n- Health\n  - side-project \n- deep work\n", ["health", "side-project"]],
    ["no line that fits", "# Categories\n- two words\n* star\nhealth\n", defaultTaskCategories],
    ["a repeated name", "- health\r\n- garden\r\n- HEALTH\r\n", ["health", "garden"]],
    ["an empty note", "", defaultTaskCategories],
  ])("reads %s", (_, text, expected) => {
    expect(parseTaskCategories(text)).toEqual(expected);
  });

  it("reads the user's note from the main folder", async () => {
    fs.addFile("/n/Profile/categories.md", "- Work\n- side-project\n");
    expect(await loadTaskCategories(root)).toEqual(["work", "side-project"]);
  });
});

describe("guessing a category", () => {
  it.each([
    ["Pay the gym membership", "", "fitness"],
    ["Return the library book", "", "errands"],
    ["Running shoes", "", "fitness"],
    ["rerun the report", "", undefined],
    ["Open a PR", "", "work"],
    ["PRINT the form", "", undefined],
    ["Book the dentist", "", "health"],
    ["Buy a birthday card for Mom", "", "family"],
    ["Anything at all, even the gym", "Work", "work"],
    ["Water the plants", "", undefined],
  ])("guesses %j (project %j) as %s", (text, project, expected) => {
    expect(guessTaskCategory(task(text, { project }), defaultTaskCategories)).toBe(expected);
  });

  it("only guesses categories of the given list", () => {
    const mine = ["work", "side-project"];
    expect(guessTaskCategory(task("Dentist visit"), mine)).toBeUndefined();
    expect(guessTaskCategory(task("Sketch the logo", { project: "Side-Project" }), mine)).toBe("side-project");
    expect(guessTaskCategory(task("Email the client"), mine)).toBe("work");
  });

  it("knows the family members' first names as whole words", () => {
    const names = ["Ada", "Mary Jo", "a.b"];
    expect(guessTaskCategory(task("Call Ada about Sunday"), defaultTaskCategories, names)).toBe("family");
    expect(guessTaskCategory(task("Lunch with mary  jo"), defaultTaskCategories, names)).toBe("family");
    expect(guessTaskCategory(task("Adapt the recipe"), defaultTaskCategories, names)).toBeUndefined();
    expect(guessTaskCategory(task("Ask axb"), defaultTaskCategories, names)).toBeUndefined();
    expect(guessTaskCategory(task("Call Ada"), defaultTaskCategories)).toBeUndefined();
  });
});

describe("filing the guesses", () => {
  it("tags tasks with an id and no category, and leaves the rest for the model", async () => {
    const note = [
      "---",
      "type: tracker",
      "---",
      "- [ ] Go to the gym ^t-aaaaaa",
      "- [ ] Sketch the logo ^t-bbbbbb",
      "- [ ] Vacuum the stairs",
      "- [ ] Book the dentist #cat/family ^t-cccccc",
      "- [x] Pay the water bill ✅ 2026-01-02 ^t-dddddd",
      "",
    ].join("\n");
    fs.addFile("/n/Projects/home.md", note);
    const tasks = extractTasks(note, parseFrontmatter(note), "home.md", "/n/Projects/home.md");
    const { assignments, unguessed } = guessCategoryAssignments(tasks, defaultTaskCategories);
    expect(assignments).toEqual([
      { id: "t-aaaaaa", category: "fitness" },
      { id: "t-dddddd", category: "money" },
    ]);
    expect(unguessed.map((t) => t.id)).toEqual(["t-bbbbbb"]);

    expect(await applyTaskCategories(root, assignments)).toBe(2);
    expect(fs.text("/n/Projects/home.md")).toContain("- [x] Pay the water bill #cat/money ✅ 2026-01-02 ^t-dddddd");
    const reread = (await loadTasks(root, { includeDone: true })).tasks;
    expect(reread.find((t) => t.id === "t-aaaaaa")?.category).toBe("fitness");
    expect(reread.find((t) => t.id === "t-cccccc")?.category).toBe("family");
  });

  it("hands at most 40 unguessed tasks to the model", () => {
    const many = Array.from({ length: 45 }, (_, i) => task(`Sketch idea ${i}`, { id: `t-${String(i).padStart(6, "0")}` }));
    const { unguessed } = guessCategoryAssignments(many, defaultTaskCategories);
    expect(unguessed).toHaveLength(40);
    expect(unguessed[0].text).toBe("Sketch idea 0");
  });
});
