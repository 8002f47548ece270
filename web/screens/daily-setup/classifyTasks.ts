// One model call that places each of a batch of tasks in one of the user's categories.
import { providerFor, type ProviderSettings } from "../../companion/providers";

export function classifyInstruction(categories: readonly string[]): string {
  return (
    `Classify personal tasks into exactly one category each. Categories: ${categories.join(", ")}. ` +
    `Reply with ONLY a JSON object mapping task id to category, e.g. ${JSON.stringify({ "t-abc123": "chores" })}. ` +
    "Use only the listed categories; omit a task rather than guessing wildly."
  );
}

/** The id → category pairs of a reply: listed categories only, lower case; {} for no usable object. */
export function parseClassification(reply: string, categories: readonly string[]): Record<string, string> {
  const start = reply.indexOf("{");
  const end = reply.lastIndexOf("}");
  if (start < 0 || end < start) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(reply.slice(start, end + 1));
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
  const listed = new Set(categories.map((c) => c.toLowerCase()));
  const out: Record<string, string> = {};
  for (const [id, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (typeof value !== "string") continue;
    const category = value.toLowerCase();
    if (listed.has(category)) out[id] = category;
  }
  return out;
}

/** A category per task where the model is sure; fails only with the stream's error or a failed call. */
export async function classifyTasks(
  settings: ProviderSettings,
  tasks: readonly { id: string; text: string }[],
  categories: readonly string[],
): Promise<Record<string, string>> {
  if (tasks.length === 0) return {};
  let reply = "";
  let error: string | undefined;
  await providerFor(settings)(
    [{ role: "user", content: tasks.map((t) => `${t.id}: ${t.text}`).join("\n") }],
    classifyInstruction(categories),
    undefined,
    (event) => {
      if (event.type === "delta") reply += event.text;
      else if (event.type === "error") error = event.message;
    },
  );
  if (error !== undefined) throw new Error(error);
  return parseClassification(reply, categories);
}
