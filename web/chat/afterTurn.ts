// The end of a chat turn: the tool calls held back during the turn are settled. Task edits,
// follow-up check-ins and notes under Profile/ and Memory/ are written at once; every
// other call, and every calendar entry, reminder and GitHub issue, becomes a pending
// proposal for the approval cards.
import { notebookRoots, type AppSettings } from "../settings/settings";
import type { ToolCall } from "../companion/stream";
import type { Proposal } from "../companion/toolResults";
import { appendToNote, checkWritePath, writeNote } from "../notebook/files";
import { notebookFs } from "../notebook/fs";
import { checkInFollowup } from "../notebook/followups";
import { emitTaskEvent } from "../notebook/taskEvents";
import {
  alreadyCheckedOffError,
  captureInboxTask,
  isTaskNotFound,
  markTaskDoneAnywhere,
  markTaskDoneInFile,
  reopenTaskAnywhere,
} from "../notebook/taskEdits";
import { turnServices } from "./turnServices";
import { failureMessage, inputText } from "./callInput";
import type { TurnCallbacks } from "./turnCallbacks";

/** True for a path under "Profile/" or "Memory/", exactly so (case-sensitive, no leading "/" or "./"). */
export function isMemoryPath(relativePath: string | undefined | null): boolean {
  const p = relativePath ?? "";
  return p.startsWith("Profile/") || p.startsWith("Memory/");
}

/**
 * The chat's check-off: the named file in the notebook folder, then the same file under
 * the external notebook, then the first note of any root that holds the open task. The
 * error of the last try is reported, unless the named note refused the edit and no other
 * note held the task: then that refusal, with the file service's reason.
 */
export async function markTaskDoneWithFallback(
  settings: Pick<AppSettings, "orbelHome" | "externalNotebookPath">,
  relativePath: string | undefined,
  taskText: string,
  taskId?: string,
): Promise<void> {
  const id = taskId ? taskId : undefined;
  let refused: unknown = null;
  if (relativePath) {
    for (const root of [settings.orbelHome, settings.externalNotebookPath]) {
      if (!root) continue;
      try {
        await markTaskDoneInFile(root, relativePath, taskText, id);
        return;
      } catch (err) {
        // Tried again below; a note that is there and refused keeps its reason.
        if (refused === null && !isTaskNotFound(err) && (await noteThere(root, relativePath))) refused = err;
      }
    }
  }
  try {
    await markTaskDoneAnywhere(notebookRoots(settings as AppSettings), taskText, id);
  } catch (err) {
    throw refused !== null && isTaskNotFound(err) ? refused : err;
  }
}

/** True when a note exists at the path under the root (a failed test counts as there). */
async function noteThere(root: string, relativePath: string): Promise<boolean> {
  let clean: string;
  try {
    clean = checkWritePath(relativePath);
  } catch {
    return false;
  }
  return notebookFs()
    .exists(`${root}/${clean}`)
    .catch(() => true);
}

export type AfterTurnCallbacks = Pick<
  TurnCallbacks,
  "addChatNote" | "addChip" | "logActivity" | "onNotebookWrite" | "setProposals" | "onFollowupCheckedIn"
>;

export interface AfterTurnRequest {
  settings: AppSettings;
  deferredCalls: readonly ToolCall[];
  calendarCalls: readonly ToolCall[];
  issueCalls: readonly ToolCall[];
  callbacks: AfterTurnCallbacks;
}

function optionalText(call: ToolCall, key: string): string | undefined {
  const value = inputText(call, key);
  return value === "" ? undefined : value;
}

function fileLabel(relativePath: string): string {
  const name = relativePath.slice(relativePath.lastIndexOf("/") + 1);
  if (name === "") return relativePath;
  return name.endsWith(".md") ? name.slice(0, -3) : name;
}

function pendingProposal(call: ToolCall): Proposal {
  return { id: call.id, call, status: "pending" };
}

async function addTasks(calls: readonly ToolCall[], request: AfterTurnRequest): Promise<void> {
  const { settings, callbacks } = request;
  const added: string[] = [];
  for (const call of calls) {
    const text = inputText(call, "text").trim();
    if (text === "") continue;
    const due = optionalText(call, "due");
    try {
      const status = await captureInboxTask(settings.orbelHome, text, due);
      if (status === "already-captured") {
        callbacks.logActivity("info", `Already captured in Inbox, skipped duplicate: ${text}`);
      } else if (status === "already-done") {
        callbacks.logActivity("info", `Already checked off in Inbox, skipped: ${text}`);
      } else {
        added.push(text);
        callbacks.logActivity("info", `Added to Inbox: ${text}${due ? ` (due ${due})` : ""}`);
      }
    } catch (err) {
      const message = failureMessage(err);
      callbacks.logActivity("error", `Couldn't add task — ${message}`);
      callbacks.addChatNote(`Couldn't add "${text}" — ${message}`);
    }
  }
  if (added.length > 0) emitTaskEvent({ kind: "added", surface: "chat", text: added.join(" · ") });
}

function taskEventId(call: ToolCall): { taskId?: string } {
  const taskId = optionalText(call, "taskId");
  return taskId ? { taskId } : {};
}

async function reopenTasks(calls: readonly ToolCall[], request: AfterTurnRequest): Promise<void> {
  const { settings, callbacks } = request;
  for (const call of calls) {
    const taskText = inputText(call, "taskText");
    if (taskText === "") continue;
    try {
      await reopenTaskAnywhere(notebookRoots(settings), taskText, optionalText(call, "taskId"));
      emitTaskEvent({ kind: "reopened", surface: "chat", text: taskText, ...taskEventId(call) });
    } catch (err) {
      const message = failureMessage(err);
      callbacks.logActivity("error", `Couldn't reopen — ${message}`);
      callbacks.addChatNote(`Couldn't reopen that — ${message}`);
    }
  }
}

async function markTasksDone(calls: readonly ToolCall[], request: AfterTurnRequest): Promise<void> {
  const { settings, callbacks } = request;
  for (const call of calls) {
    const taskText = inputText(call, "taskText");
    if (taskText === "") continue;
    try {
      await markTaskDoneWithFallback(settings, optionalText(call, "relativePath"), taskText, optionalText(call, "taskId"));
      emitTaskEvent({ kind: "done", surface: "chat", text: taskText, ...taskEventId(call) });
      turnServices().notifyTaskCompleted(taskText);
    } catch (err) {
      const message = failureMessage(err);
      if (message.includes(alreadyCheckedOffError)) {
        callbacks.logActivity("info", `mark_task_done no-op — already checked off: ${taskText}`);
        callbacks.addChatNote(
          `"${taskText}" is already checked off — nothing to change. If it's back on your plate, tell me and I'll re-add it.`,
        );
      } else {
        callbacks.logActivity("error", `Couldn't mark done — ${message}`);
        callbacks.addChatNote(`Couldn't mark that done — ${message}`);
      }
    }
  }
}

async function checkFollowups(calls: readonly ToolCall[], request: AfterTurnRequest): Promise<void> {
  const { settings, callbacks } = request;
  for (const call of calls) {
    const relativePath = inputText(call, "relativePath");
    if (relativePath.trim() === "") continue;
    try {
      await checkInFollowup(notebookRoots(settings), relativePath);
      callbacks.onFollowupCheckedIn(relativePath);
      callbacks.onNotebookWrite();
      callbacks.addChip("followup", fileLabel(relativePath));
      callbacks.logActivity("info", `Checked in: ${relativePath}`);
    } catch (err) {
      const message = failureMessage(err);
      callbacks.logActivity("error", `Couldn't record the check-in — ${message}`);
      callbacks.addChatNote(`Couldn't record that check-in — ${message}`);
    }
  }
}

async function writeMemory(calls: readonly ToolCall[], request: AfterTurnRequest): Promise<void> {
  const { settings, callbacks } = request;
  for (const call of calls) {
    const relativePath = inputText(call, "relativePath");
    const content = inputText(call, "content");
    if (relativePath === "" || content === "") continue;
    try {
      if (call.name === "create_note") await writeNote(settings.orbelHome, relativePath, content);
      else await appendToNote(settings.orbelHome, relativePath, content);
      callbacks.onNotebookWrite();
      callbacks.addChip("memory", relativePath);
      callbacks.logActivity("info", `Wrote ${relativePath}`);
    } catch (err) {
      const message = failureMessage(err);
      callbacks.logActivity("error", `Couldn't write ${relativePath} — ${message}`);
      callbacks.addChatNote(`Couldn't save ${relativePath} — ${message}`);
    }
  }
}

/**
 * Settles a finished turn's held-back calls, in this order: add_task, reopen_task,
 * mark_task_done, check_followup, the memory writes, then the proposals (notebook
 * proposals, then calendar and reminder proposals, then GitHub proposals). Each write is
 * awaited before the next; a failure never stops the others.
 */
export async function runAfterTurn(request: AfterTurnRequest): Promise<void> {
  const { deferredCalls, calendarCalls, issueCalls, callbacks } = request;
  const services = turnServices();
  if (deferredCalls.length > 0) {
    const byName = (name: string) => deferredCalls.filter((call) => call.name === name);
    const special = new Set(["add_task", "mark_task_done", "reopen_task", "check_followup"]);
    const rest = deferredCalls.filter((call) => !special.has(call.name));
    // Only notes and appends under the memory folders are written without asking; any
    // other tool is proposed, wherever its path points.
    const memory = rest.filter(
      (call) => (call.name === "create_note" || call.name === "append_to_note") && isMemoryPath(inputText(call, "relativePath")),
    );
    const proposed = rest.filter((call) => !memory.includes(call));

    await addTasks(byName("add_task"), request);
    await reopenTasks(byName("reopen_task"), request);
    await markTasksDone(byName("mark_task_done"), request);
    await checkFollowups(byName("check_followup"), request);
    await writeMemory(memory, request);

    if (proposed.length > 0) {
      callbacks.setProposals(() => proposed.map(pendingProposal));
      services.trackEvent("feature_used", { feature: "approval_card_shown" });
    }
  }
  for (const calls of [calendarCalls, issueCalls]) {
    if (calls.length === 0) continue;
    callbacks.setProposals((list) => [...list.filter((p) => p.status === "pending"), ...calls.map(pendingProposal)]);
    services.trackEvent("feature_used", { feature: "approval_card_shown" });
  }
}
