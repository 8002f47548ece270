import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  chooseTools,
  type LocalToolSupportTest,
  clampMaxResults,
  isServerTool,
  notebookTools,
  parseToolInput,
  serverWebSearchTool,
  type ToolRecord,
  type ToolSchema,
} from "./tools";
import type { CompanionSettings } from "../settings/settingsFields";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";

const plain: CompanionSettings = {
  mode: "claude",
  model: "claude-haiku-4-5",
  localEndpoint: "http://127.0.0.1:11435",
  orbelHome: "",
  appleCalendarEnabled: false,
  appleRemindersEnabled: false,
  githubRepo: "",
  tavilyApiKey: "",
};

const noLocalCheck: LocalToolSupportTest = vi.fn(async () => {
  throw new Error("only the local mode asks the server");
});

async function names(settings: Partial<CompanionSettings>, supports: LocalToolSupportTest = noLocalCheck) {
  const tools = await chooseTools({ ...plain, ...settings }, supports);
  return tools?.map((t) => t.name);
}

const schema = (tools: ToolRecord[] | undefined, name: string) =>
  tools?.find((t) => t.name === name && !isServerTool(t)) as ToolSchema;

// A build with a feedback service (its address is the cloud service's); one test goes without.
beforeEach(() => setServiceEndpoints({ cloudApiBase: "https://cloud.test" }));
afterEach(() => resetServiceEndpoints());

describe("chooseTools", () => {
  it("offers only the always-on tools without notebook, key, repo or switches", async () => {
    expect(await names({})).toEqual(["fetch_url", "read_local_file", "send_feedback"]);
  });

  it("offers send_feedback only in a build with a feedback service", async () => {
    resetServiceEndpoints();
    expect(await names({ orbelHome: "/n", githubRepo: "o/r" })).not.toContain("send_feedback");
    expect(await names({})).toEqual(["fetch_url", "read_local_file"]);
  });

  it("adds the notebook tools in order once a notebook folder is set", async () => {
    expect(await names({ orbelHome: "/home/u/Orbel" })).toEqual([
      "fetch_url",
      "read_local_file",
      "set_focus",
      "create_note",
      "append_to_note",
      "add_task",
      "create_followup",
      "check_followup",
      "read_note",
      "mark_task_done",
      "reopen_task",
      "send_feedback",
    ]);
  });

  it("gives a local model without tool support no tools at all", async () => {
    const supports = vi.fn(async () => false);
    expect(await chooseTools({ ...plain, mode: "local", model: "llama3:8b", orbelHome: "/n" }, supports)).toBeUndefined();
    expect(supports).toHaveBeenCalledWith("http://127.0.0.1:11435", "llama3:8b");
    const yes = vi.fn(async () => true);
    expect(await names({ mode: "local", model: "qwen3:8b", tavilyApiKey: "tvly" }, yes)).toEqual([
      "fetch_url",
      "read_local_file",
      "web_search",
      "send_feedback",
    ]);
  });

  it.each([
    ["local", true],
    ["", true],
    ["lmstudio", true],
    ["claude", false],
    ["openai", false],
    ["orbelin", false],
  ])("asks the local server about tools for mode %j only when the local route serves it: %s", async (mode, local) => {
    const supports = vi.fn(async () => false);
    const tools = await chooseTools({ ...plain, mode: mode as CompanionSettings["mode"], model: "llama3:8b" }, supports);
    expect(supports.mock.calls).toEqual(local ? [["http://127.0.0.1:11435", "llama3:8b"]] : []);
    expect(tools === undefined).toBe(local);
  });

  it("offers exactly one form of web search", async () => {
    const hosted = await chooseTools({ ...plain, mode: "orbelin", deviceToken: "tok-1234", tavilyApiKey: "tvly" }, noLocalCheck);
    expect(hosted?.filter((t) => t.name === "web_search")).toEqual([serverWebSearchTool]);
    // Hosted mode without a linked device falls back to the Tavily form.
    const unlinked = await chooseTools({ ...plain, mode: "orbelin", deviceToken: "abc", tavilyApiKey: "tvly" }, noLocalCheck);
    expect(schema(unlinked, "web_search").input_schema.required).toEqual(["query"]);
    for (const mode of ["claude", "openai"]) {
      const tools = await chooseTools({ ...plain, mode: mode as "claude", deviceToken: "tok-1234", tavilyApiKey: "tvly" }, noLocalCheck);
      expect(tools?.filter((t) => t.name === "web_search").every((t) => !isServerTool(t))).toBe(true);
      expect(tools?.filter((t) => t.name === "web_search")).toHaveLength(1);
    }
  });

  it("puts Apple and GitHub tools after send_feedback", async () => {
    expect(await names({ appleCalendarEnabled: true, githubRepo: " me/repo " })).toEqual([
      "fetch_url",
      "read_local_file",
      "send_feedback",
      "create_calendar_event",
      "create_github_issue",
    ]);
    expect(await names({ appleRemindersEnabled: true, githubRepo: "   " })).toEqual([
      "fetch_url",
      "read_local_file",
      "send_feedback",
      "create_reminder",
    ]);
    const tools = await chooseTools({ ...plain, githubRepo: "  me/repo\t" }, noLocalCheck);
    expect(schema(tools, "create_github_issue").description.startsWith(
      "Create a GitHub issue in me/repo (the repo connected in Settings).",
    )).toBe(true);
  });
});

describe("tool schemas", () => {
  it("carries the exact field descriptions and required lists", () => {
    const tools = notebookTools();
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    expect(byName.set_focus.input_schema).toEqual({
      type: "object",
      properties: {
        project: { type: "string", description: "Project name to boost (e.g. 'orbelin', 'work')" },
        mode: { type: "string", enum: ["work", "personal", "all"], description: "Broad mode filter" },
        boostTags: { type: "array", items: { type: "string" }, description: "Tags to boost in search and task sorting" },
        reason: { type: "string", description: "Brief reason shown in UI" },
      },
    });
    expect(byName.create_note.description).toBe(
      "Create a new markdown file in Orbel's home. Writable: Journal/, Projects/, Skills/, Hats/, Profile/, Memory/, Rituals/, Sources/. Include YAML frontmatter matching the notebook schema.",
    );
    expect(byName.append_to_note.description).toBe(
      "Append content to an existing note. Writable: Journal/, Projects/, Skills/, Hats/, Profile/, Memory/, Rituals/, Sources/.",
    );
    expect(byName.mark_task_done.input_schema.required).toEqual(["relativePath", "taskText"]);
    expect(byName.mark_task_done.input_schema.properties.taskId.description).toBe(
      "The line's block id without the caret, e.g. t-9dq2mr — include it whenever the task line shows one",
    );
    expect(byName.reopen_task.input_schema.required).toEqual(["taskText"]);
    expect(byName.add_task.description.startsWith("Add a task to the user's list. This is THE tool for capturing a task the user states")).toBe(true);
    const followupLines = byName.create_followup.description.split("\n");
    expect(followupLines).toHaveLength(9);
    expect(followupLines.slice(1, 8)).toEqual([
      "Write it to Journal/followup-<short-slug>.md with frontmatter exactly in this shape:",
      "type: followup",
      "status: active",
      "cadence: <code>   — Nd / Nw / Nm (e.g. 10d, 4w, 3m), or the word weekly or monthly",
      "last-checked: <YYYY-MM-DD>   — today's date, since the conversation itself counts as the first check-in",
      "updated: <YYYY-MM-DD>",
      "project: <project or personal>",
    ]);
    expect(byName.check_followup.input_schema.properties.relativePath.description).toMatch(
      /^Path of the follow-up note from notebook root.*Journal\/followup-/,
    );
  });

  it("speaks of the user's computer, never a Mac", async () => {
    const tools = (await chooseTools({ ...plain, orbelHome: "/n", appleCalendarEnabled: true, appleRemindersEnabled: true, githubRepo: "a/b", tavilyApiKey: "t" }, noLocalCheck)) as ToolSchema[];
    expect(tools).toHaveLength(16);
    for (const t of tools) expect(t.description).not.toMatch(/\bMac\b/);
    expect(schema(tools, "read_local_file").description).toContain("Only visible paths inside the user's home folder work.");
    expect(schema(tools, "fetch_url").description).toContain("the user's computer");
  });
});

describe("isServerTool", () => {
  it("tells server records by a text type field", () => {
    expect(isServerTool(serverWebSearchTool)).toBe(true);
    expect(isServerTool(notebookTools()[0])).toBe(false);
    expect(isServerTool({ name: "x", type: 3 })).toBe(false);
    expect(isServerTool(null)).toBe(false);
  });
});

describe("parseToolInput", () => {
  it.each([
    ["", {}],
    ['{"query":"x"}', { query: "x" }],
    ['{"query":"x"', undefined],
    ["not json", undefined],
    ["null", undefined],
  ])("%j", (text, expected) => {
    expect(parseToolInput(text)).toEqual(expected);
  });
});

describe("clampMaxResults", () => {
  it.each([
    [0, 1],
    [12.4, 10],
    [2.5, 3],
    [7, 7],
    [-3, 1],
    [undefined, 5],
    ["3", 5],
    [Number.NaN, 5],
    [Number.POSITIVE_INFINITY, 5],
  ])("%s gives %s", (value, expected) => {
    expect(clampMaxResults(value)).toBe(expected);
  });
});
