// The tools the model can be offered, their schemas and descriptions, and the choice of
// tools for one model call. The descriptions tell the model which calls run at once and
// which become approval cards, and carry the limits the application enforces.
import { localModelSupportsTools } from "./localModels";
import { feedbackServiceConfigured } from "../services/endpoints";
import { hasHostedAccount, usesLocalRoute, type CompanionSettings } from "../settings/settingsFields";

export interface ToolProperty {
  type: "string" | "number" | "array";
  description: string;
  enum?: string[];
  items?: { type: "string" };
}

/** One function tool. */
export interface ToolSchema {
  name: string;
  description: string;
  input_schema: {
    type: "object";
    properties: Record<string, ToolProperty>;
    required?: string[];
  };
}

/** A tool the hosted model service runs itself. */
export interface ServerTool {
  type: string;
  name: string;
}

export type ToolRecord = ToolSchema | ServerTool;

export const serverWebSearchTool: ServerTool = { type: "web_search_20250305", name: "web_search" };

/** A record with a text field `type` is run by the model service, never by the app. */
export function isServerTool(tool: unknown): tool is ServerTool {
  return (
    typeof tool === "object" && tool !== null && typeof (tool as { type?: unknown }).type === "string"
  );
}

export const writableFolders = "Journal/, Projects/, Skills/, Hats/, Profile/, Memory/, Rituals/, Sources/";

/** Asks a local model server whether a model takes tool calls. */
export type LocalToolSupportTest = (endpoint: string, model: string) => Promise<boolean>;

const str = (description: string): ToolProperty => ({ type: "string", description });
const strList = (description: string): ToolProperty => ({
  type: "array",
  items: { type: "string" },
  description,
});

function tool(
  name: string,
  description: string,
  properties: Record<string, ToolProperty>,
  required?: string[],
): ToolSchema {
  const input_schema: ToolSchema["input_schema"] = { type: "object", properties };
  if (required) input_schema.required = required;
  return { name, description, input_schema };
}

export function fetchUrlTool(): ToolSchema {
  return tool(
    "fetch_url",
    "Fetch and read a web page over http or https. Use it when the user shares a link and wants it summarized, explained or referenced. It cannot read local files or folders: for a path on the user's computer (like ~/code/project/notes.md), use read_local_file instead.",
    { url: str("The full URL to fetch, including https://") },
    ["url"],
  );
}

export function readLocalFileTool(): ToolSchema {
  return tool(
    "read_local_file",
    "Read a text file, or list a folder, on the user's computer. Use it when the user points at a local path (e.g. ~/code/orbelin/ROADMAP.md). Given a folder, it returns the contents, so you can read the specific file next. Only visible paths inside the user's home folder work.",
    { path: str("Absolute path or ~/ path to a file or folder") },
    ["path"],
  );
}

function setFocusTool(): ToolSchema {
  return tool(
    "set_focus",
    "Shift the user's task panel and notebook context toward a project, mode or set of tags. Call it when the user signals a context shift (e.g. 'let's work on personal stuff', 'focus on orbelin', 'switch to work mode'). The UI will re-sort tasks and future notebook context immediately.",
    {
      project: str("Project name to boost (e.g. 'orbelin', 'work')"),
      mode: { type: "string", enum: ["work", "personal", "all"], description: "Broad mode filter" },
      boostTags: strList("Tags to boost in search and task sorting"),
      reason: str("Brief reason shown in UI"),
    },
  );
}

function createNoteTool(): ToolSchema {
  return tool(
    "create_note",
    `Create a new markdown file in Orbel's home. Writable: ${writableFolders}. Include YAML frontmatter matching the notebook schema.`,
    {
      relativePath: str("Path from notebook root, e.g. Journal/2026-06-03.md"),
      content: str("Full markdown content including frontmatter"),
    },
    ["relativePath", "content"],
  );
}

function appendToNoteTool(): ToolSchema {
  return tool(
    "append_to_note",
    `Append content to an existing note. Writable: ${writableFolders}.`,
    {
      relativePath: str("Path from notebook root"),
      content: str("Markdown content to append"),
    },
    ["relativePath", "content"],
  );
}

function addTaskTool(): ToolSchema {
  return tool(
    "add_task",
    "Add a task to the user's list. This is THE tool for capturing a task the user states: a brain dump, 'put this on my list', 'I need to…', 'remind me to…' (when they mean their task list, not Apple Reminders). Make one call per task; for several tasks, make several calls in the same turn. Never use append_to_note or create_note for tasks. It executes immediately: the task lands in the Inbox and shows up in Today. It is idempotent: when the same task is already open in the Inbox, a second call adds nothing, so say the task is already captured instead of claiming you added it again.",
    {
      text: str("The task, phrased as a short actionable line (no leading checkbox)"),
      due: str("Optional due date, ISO format YYYY-MM-DD"),
    },
    ["text"],
  );
}

function createFollowupTool(): ToolSchema {
  return tool(
    "create_followup",
    [
      "Create a recurring check-in: a follow-up the user wants to be nudged about on a cadence (e.g. \"ask me about my son's grades every 4 weeks\", \"check in on the roof quote monthly\"). This is NOT a task: follow-ups never complete, they come round again.",
      "Write it to Journal/followup-<short-slug>.md with frontmatter exactly in this shape:",
      "type: followup",
      "status: active",
      "cadence: <code>   — Nd / Nw / Nm (e.g. 10d, 4w, 3m), or the word weekly or monthly",
      "last-checked: <YYYY-MM-DD>   — today's date, since the conversation itself counts as the first check-in",
      "updated: <YYYY-MM-DD>",
      "project: <project or personal>",
      "Give the note an H1 naming what to ask about (that heading is what gets surfaced back to the user), and in the body note whatever will matter when the check-in comes due. Confirm the cadence with the user before proposing the write.",
    ].join("\n"),
    {
      relativePath: str("Path from notebook root, e.g. Journal/followup-roof-quote.md"),
      content: str("Full markdown content including the followup frontmatter"),
    },
    ["relativePath", "content"],
  );
}

function checkFollowupTool(): ToolSchema {
  return tool(
    "check_followup",
    "Record that a recurring check-in actually happened. Call it when the user confirms checking in on a follow-up that was surfaced (\"talked to him about it\", \"yep, did that\"). It re-anchors the cadence to today, so the next nudge counts from the real check-in date. Executes immediately, no approval step. Only use it for a check-in the user says they have done.",
    {
      relativePath: str("Path of the follow-up note from notebook root, e.g. Journal/followup-roof-quote.md"),
    },
    ["relativePath"],
  );
}

function readNoteTool(): ToolSchema {
  return tool(
    "read_note",
    "Read the full contents of one notebook file on demand, when the notebook context names or references a note but lacks the detail you need, instead of guessing or asking the user to paste it. The path must come from the notebook context or the notebook index (a slug like \"about\" or a relative path like \"Profile/about.md\"); never invent one. Read-only: it runs at once, without approval, and changes nothing. Markdown notes only, always inside the notebook.",
    {
      path: str("Notebook-relative path or slug of the note to read, e.g. Profile/about.md or about"),
    },
    ["path"],
  );
}

function markTaskDoneTool(): ToolSchema {
  return tool(
    "mark_task_done",
    "Mark an open task complete by changing \"[ ]\" or \"[~]\" to \"[x]\". Pass the task's own text exactly as it appears in its file, not a daily-plan rendering, so drop plan annotations like \" — Focus block · ~30m · inbox\". When the line carries a block id (a trailing ^t-xxxxxx), pass it as taskId: the id hits the exact line even when texts are similar. When unsure which file owns the task, give your best guess for relativePath: the app searches the whole notebook for the matching task when the path is wrong.",
    {
      relativePath: str("Path from notebook root"),
      taskText: str("Exact task text to match"),
      taskId: str("The line's block id without the caret, e.g. t-9dq2mr — include it whenever the task line shows one"),
    },
    ["relativePath", "taskText"],
  );
}

function reopenTaskTool(): ToolSchema {
  return tool(
    "reopen_task",
    "Reopen a completed task: \"[x]\" back to \"[ ]\", removing the ✅ done-stamp. Use it for something marked done by mistake or that needs doing again. Same immediate/no-approval class as mark_task_done. Pass taskId (the trailing ^t-xxxxxx without the caret) when visible.",
    {
      taskText: str("Exact task text to match"),
      taskId: str("The line's block id without the caret, when visible"),
    },
    ["taskText"],
  );
}

/** The nine notebook tools, in the order they are offered. */
export function notebookTools(): ToolSchema[] {
  return [
    setFocusTool(),
    createNoteTool(),
    appendToNoteTool(),
    addTaskTool(),
    createFollowupTool(),
    checkFollowupTool(),
    readNoteTool(),
    markTaskDoneTool(),
    reopenTaskTool(),
  ];
}

/** The function form of web search, run by the app through Tavily. */
export function webSearchTool(): ToolSchema {
  return tool(
    "web_search",
    "Search the web for current information — news, facts, or anything outside the notebook and your training data. Use when the user asks about something you can't answer from the notebook alone.",
    {
      query: str("The search query"),
      max_results: { type: "number", description: "Max results to consider, default 5" },
    },
    ["query"],
  );
}

export function sendFeedbackTool(): ToolSchema {
  return tool(
    "send_feedback",
    "Send a message to the people who make Orbelin. Use it for feedback, praise, complaints, bug reports or feature requests meant for the creators, or when the user agrees to pass something along. Quote or summarize faithfully, without embellishing or editorializing. Call it at most once per turn — repeat calls are not delivered. It is no substitute for a GitHub issue: when the user asks for an issue and no create_github_issue tool is available, say their GitHub repo isn't connected (Settings → Notebook tab → GitHub Issues) instead of sending feedback.",
    { message: str("The user's feedback, in their words or a faithful summary") },
    ["message"],
  );
}

export function appleTools(
  settings: Pick<CompanionSettings, "appleCalendarEnabled" | "appleRemindersEnabled">,
): ToolSchema[] {
  const tools: ToolSchema[] = [];
  if (settings.appleCalendarEnabled) {
    tools.push(
      tool(
        "create_calendar_event",
        "Create an event in the user's Apple Calendar when they ask to schedule, book or block time. Times are local, format YYYY-MM-DDTHH:MM. The user sees an approval card before the event is created, so propose confidently.",
        {
          title: str("Event title"),
          start: str("Start, local time, YYYY-MM-DDTHH:MM"),
          end: str("End, local time, YYYY-MM-DDTHH:MM"),
          calendar: str("Calendar name as seen in Sources/calendar.md; omit for the default calendar"),
        },
        ["title", "start", "end"],
      ),
    );
  }
  if (settings.appleRemindersEnabled) {
    tools.push(
      tool(
        "create_reminder",
        "Add a reminder to the user's default Apple Reminders list. Use when the user asks to be reminded of something. The user sees an approval card before it's created.",
        {
          title: str("Reminder text"),
          due: str("Optional due time, local, YYYY-MM-DDTHH:MM"),
        },
        ["title"],
      ),
    );
  }
  return tools;
}

export function githubIssueTool(settings: Pick<CompanionSettings, "githubRepo">): ToolSchema[] {
  const repo = (settings.githubRepo ?? "").trim();
  if (repo === "") return [];
  return [
    tool(
      "create_github_issue",
      `Create a GitHub issue in ${repo} (the repo connected in Settings). Use it to turn a fleshed-out spec or idea into a GitHub work item. ALWAYS flesh the idea out in conversation first (problem, acceptance criteria, out of scope); never file a one-liner. The body is Markdown with the sections "## Context / Why", "## Acceptance criteria" (as "- [ ]" checkboxes), "## Relevant Files" (only if known) and "## Out of scope". The user sees an approval card with the full issue before anything is sent to GitHub, so propose confidently.`,
      {
        title: str("Concise, action-oriented issue title"),
        body: str(
          "Markdown body with sections: ## Context / Why, ## Acceptance criteria, ## Relevant Files (if known), ## Out of scope",
        ),
        labels: strList("Labels that already exist on the repo; omit when unsure"),
      },
      ["title", "body"],
    ),
  ];
}

/**
 * The tools of one model call, or undefined when the model gets none at all (a local
 * model without tool support). `supportsTools` is the local server's tool-support test.
 */
export async function chooseTools(
  settings: CompanionSettings,
  supportsTools: LocalToolSupportTest = localModelSupportsTools,
): Promise<ToolRecord[] | undefined> {
  if (usesLocalRoute(settings) && !(await supportsTools(settings.localEndpoint, settings.model))) {
    return undefined;
  }
  const tools: ToolRecord[] = [fetchUrlTool(), readLocalFileTool()];
  if (settings.orbelHome) tools.push(...notebookTools());
  if (hasHostedAccount(settings)) tools.push(serverWebSearchTool);
  else if (settings.tavilyApiKey) tools.push(webSearchTool());
  if (feedbackServiceConfigured()) tools.push(sendFeedbackTool());
  tools.push(...appleTools(settings), ...githubIssueTool(settings));
  return tools;
}

/**
 * Decodes the accumulated input text of one tool call: an empty text is an empty object;
 * text that is not JSON, or is the JSON null, gives undefined and the call is dropped.
 */
export function parseToolInput(text: string): unknown {
  if (text === "") return {};
  try {
    const value: unknown = JSON.parse(text);
    return value === null ? undefined : value;
  } catch {
    return undefined;
  }
}

/** `max_results` held to 1..10 (halves up); anything but a finite number gives 5. */
export function clampMaxResults(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 5;
  return Math.min(10, Math.max(1, Math.round(value)));
}
