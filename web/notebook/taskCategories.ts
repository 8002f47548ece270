// Task categories: the life-area list (the defaults or the user's own "Profile/categories.md")
// and the cheap local guess of a task's category from its project or its words. The tag
// itself is written into the task line by `applyTaskCategories` (taskEdits.ts).
import { notebookFs } from "./fs";
import type { Task } from "./grammar";
import type { CategoryAssignment } from "./taskEdits";

export const defaultTaskCategories: readonly string[] = [
  "health",
  "fitness",
  "chores",
  "errands",
  "family",
  "work",
  "money",
  "learning",
  "stretch",
];

export const categoriesNotePath = "Profile/categories.md";

/** Tasks left without a guess that one model classification call takes at most. */
export const maxModelCategoryTasks = 40;

const familyWords = ["kids?", "school", "birthday", "mom", "dad", "family", "son", "daughter"];

export const categoryPatterns: Readonly<Record<string, RegExp>> = {
  health: /\b(doctor|dentist|blood work|bloodwork|prescription|pharmacy|therapy|checkup|vaccine)\b/i,
  fitness: /\b(gym|run|running|workout|lift|yoga|swim|hike|bike|exercise)\b/i,
  chores: /\b(laundry|dishes|clean|vacuum|mow|trash|garbage|tidy|declutter|repair)\b/i,
  errands: /\b(pick ?up|drop ?off|grocery|groceries|store|return|mail|post office|dmv|bank)\b/i,
  family: familyPattern([]),
  work: /\b(meeting|email|review|ship|deploy|pr|invoice|client|standup|sprint)\b/i,
  money: /\b(pay|bill|budget|tax|insurance|invest|subscription|renew)\b/i,
  learning: /\b(read|book|course|learn|study|tutorial|practice)\b/i,
};

const categoryLine = /^\s*-\s+([a-z0-9][\w-]*)\s*$/i;
const categoryName = /^[a-z0-9][a-z0-9_-]*$/;

/** Whether a text is a category name: lower case, a letter or digit first, then letters, digits, "_" or "-". */
export function isTaskCategoryName(name: string): boolean {
  return categoryName.test(name);
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/**
 * The family pattern: the first names of the user's family members (each a whole word,
 * white space inside a name matching any run of blanks) before the family words.
 */
export function familyPattern(names: readonly string[]): RegExp {
  const named = names
    .map((n) => n.trim())
    .filter((n) => n !== "")
    .map((n) => escapeRegExp(n).replace(/\s+/g, "\\s+"));
  return new RegExp(`\\b(${[...named, ...familyWords].join("|")})\\b`, "i");
}

/** The names of the note's list lines, lower-cased, each once; the defaults when it names none. */
export function parseTaskCategories(text: string | null | undefined): string[] {
  const out: string[] = [];
  for (const raw of (text ?? "").split("\n")) {
    const m = categoryLine.exec(raw.endsWith("\r") ? raw.slice(0, -1) : raw);
    if (!m) continue;
    const name = m[1].toLowerCase();
    if (!out.includes(name)) out.push(name);
  }
  return out.length > 0 ? out : [...defaultTaskCategories];
}

/** The category list of the main notebook folder; the defaults without a folder or a readable note. */
export async function loadTaskCategories(root: string | null | undefined): Promise<string[]> {
  if (!root) return [...defaultTaskCategories];
  try {
    return parseTaskCategories(await notebookFs().readTextFile(`${root.replace(/\/+$/, "")}/${categoriesNotePath}`));
  } catch {
    return [...defaultTaskCategories];
  }
}

/**
 * A category from the list for the task: its project when that names a listed category,
 * else the first listed category whose keywords occur in its text; undefined otherwise.
 * `familyNames` are the first names that also point to "family".
 */
export function guessTaskCategory(
  task: Pick<Task, "text" | "project">,
  categories: readonly string[],
  familyNames: readonly string[] = [],
): string | undefined {
  const project = (task.project ?? "").toLowerCase();
  if (project !== "" && categories.includes(project)) return project;
  for (const category of categories) {
    const pattern =
      category === "family" && familyNames.length > 0
        ? familyPattern(familyNames)
        : Object.prototype.hasOwnProperty.call(categoryPatterns, category)
          ? categoryPatterns[category]
          : undefined;
    if (pattern && pattern.test(task.text)) return category;
  }
  return undefined;
}

/**
 * The local guesses for tasks that have an id and no category yet, and the tasks left
 * for the model classification (at most `maxModelCategoryTasks`, in list order).
 */
export function guessCategoryAssignments(
  tasks: readonly Task[],
  categories: readonly string[],
  familyNames: readonly string[] = [],
): { assignments: CategoryAssignment[]; unguessed: Task[] } {
  const assignments: CategoryAssignment[] = [];
  const unguessed: Task[] = [];
  for (const task of tasks) {
    if (!task.id || task.category) continue;
    const category = guessTaskCategory(task, categories, familyNames);
    if (category !== undefined) assignments.push({ id: task.id, category });
    else if (unguessed.length < maxModelCategoryTasks) unguessed.push(task);
  }
  return { assignments, unguessed };
}
