// What the approval cards show of a proposed change and what happens when the user
// approves it: the card kinds and nouns, previews, the carrying-out of one proposal per
// tool, the batch summaries of a group approval, and the four handlers the chat screen
// hands to `ApprovalCards`.
import type { AppSettings } from "../settings/settings";
import type { ToolCall } from "../companion/stream";
import { groupProposals, type Proposal, type ProposalGroup, type ProposalStatus } from "../companion/toolResults";
import { appendToNote, writeNote } from "../notebook/files";
import { markTaskDoneWithFallback } from "./afterTurn";
import { inputText, inputValue } from "./callInput";
import { turnServices } from "./turnServices";

export { groupProposals };
export type { Proposal, ProposalGroup, ProposalStatus };

export type RefreshKind = "apple" | "notebook";

/** Icon names of the cards (lucide icon names). */
export type ApprovalIcon = "file-plus" | "file-text" | "square-check" | "repeat" | "calendar-plus" | "bell-plus" | "circle-dot";

export interface CardKind {
  label: string;
  icon: ApprovalIcon;
}

export const approvalCardKinds: Readonly<Record<string, CardKind>> = {
  create_note: { label: "Create file", icon: "file-plus" },
  append_to_note: { label: "Append to file", icon: "file-text" },
  mark_task_done: { label: "Mark done", icon: "square-check" },
  reopen_task: { label: "Reopen task", icon: "square-check" },
  add_task: { label: "Add task", icon: "square-check" },
  create_followup: { label: "Add check-in", icon: "repeat" },
  check_followup: { label: "Check-in done", icon: "repeat" },
  create_calendar_event: { label: "Add to Calendar", icon: "calendar-plus" },
  create_reminder: { label: "Add Reminder", icon: "bell-plus" },
  create_github_issue: { label: "File GitHub issue", icon: "circle-dot" },
};

export function cardKindFor(tool: string): CardKind {
  return Object.hasOwn(approvalCardKinds, tool) ? approvalCardKinds[tool] : { label: tool, icon: "file-text" };
}

interface Nouns {
  one: string;
  many: string;
  verb: string;
}

export const approvalNouns: Readonly<Record<string, Nouns>> = {
  create_note: { one: "file", many: "files", verb: "created" },
  append_to_note: { one: "file", many: "files", verb: "updated" },
  mark_task_done: { one: "task", many: "tasks", verb: "marked done" },
  add_task: { one: "task", many: "tasks", verb: "added" },
  create_calendar_event: { one: "event", many: "events", verb: "added to Calendar" },
  create_reminder: { one: "reminder", many: "reminders", verb: "added" },
  create_github_issue: { one: "GitHub issue", many: "GitHub issues", verb: "filed" },
};

const otherNouns: Nouns = { one: "item", many: "items", verb: "done" };

function nounsFor(tool: string): Nouns {
  return Object.hasOwn(approvalNouns, tool) ? approvalNouns[tool] : otherNouns;
}

/** "1 file", "3 files", "2 items". */
export function countNoun(tool: string, n: number): string {
  const nouns = nounsFor(tool);
  return `${n} ${n === 1 ? nouns.one : nouns.many}`;
}

/** The model's date-time text with its first "T" shown as a blank. */
export function formatProposalTime(text: string): string {
  return text.replace("T", " ");
}

function has(call: ToolCall, key: string): boolean {
  return inputText(call, key) !== "";
}

function labelsOf(call: ToolCall): string[] {
  const value = inputValue(call, "labels");
  return Array.isArray(value) ? value.map((label) => String(label)) : [];
}

export interface ProposalPreview {
  target: string;
  preview: string;
  scrollable: boolean;
}

export function proposalPreview(call: ToolCall): ProposalPreview {
  switch (call.name) {
    case "create_calendar_event": {
      const lines: string[] = [];
      if (has(call, "start") && has(call, "end")) {
        lines.push(`${formatProposalTime(inputText(call, "start"))} → ${formatProposalTime(inputText(call, "end"))}`);
      }
      if (has(call, "calendar")) lines.push(`calendar: ${inputText(call, "calendar")}`);
      return { target: inputText(call, "title"), preview: lines.join("\n"), scrollable: false };
    }
    case "create_reminder":
      return {
        target: inputText(call, "title"),
        preview: has(call, "due") ? `due ${formatProposalTime(inputText(call, "due"))}` : "",
        scrollable: false,
      };
    case "create_github_issue": {
      const lines = [inputText(call, "title")];
      const labels = labelsOf(call);
      if (labels.length > 0) lines.push(`labels: ${labels.join(", ")}`);
      const body = inputText(call, "body").trim();
      if (body !== "") lines.push("", body);
      return { target: inputText(call, "repo") || "GitHub", preview: lines.join("\n"), scrollable: true };
    }
    default: {
      const target = inputText(call, "relativePath") || "Journal/inbox.md";
      let preview = "";
      if (has(call, "content")) preview = inputText(call, "content").trim().split("\n").slice(0, 4).join("\n");
      else if (has(call, "taskText")) preview = inputText(call, "taskText");
      else if (has(call, "text")) preview = inputText(call, "text");
      return { target, preview, scrollable: false };
    }
  }
}

/** The name of a proposal in a batch's failure lines. */
export function proposalSubject(call: ToolCall): string {
  if (call.name === "create_calendar_event" || call.name === "create_reminder" || call.name === "create_github_issue") {
    return inputText(call, "title");
  }
  return inputText(call, "relativePath") || inputText(call, "taskText") || inputText(call, "text") || "item";
}

export function batchResultSummary(tool: string, ok: number, failed: number): string {
  const verb = nounsFor(tool).verb;
  if (failed === 0) return `${countNoun(tool, ok)} ${verb}`;
  return `${ok} of ${countNoun(tool, ok + failed)} ${verb}`;
}

export interface BatchEntry {
  proposal: Proposal;
  /** The failure text (`approvalFailureText`) when applying failed. */
  error?: string;
}

export function batchResultMessage(tool: string, entries: readonly BatchEntry[]): string {
  const failed = entries.filter((entry) => entry.error !== undefined);
  const summary = batchResultSummary(tool, entries.length - failed.length, failed.length);
  if (failed.length === 0) return summary;
  return [summary, ...failed.map((entry) => `- ${proposalSubject(entry.proposal.call)}: ${entry.error}`)].join("\n");
}

/** A failure raised by the approval itself rather than by a command or writer. */
export class ApprovalError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "Error";
  }
}

/**
 * The display text of a failed approval: a command's or writer's error text unchanged;
 * a failure raised by the approval itself as "Error: " and its message.
 */
export function approvalErrorText(err: unknown): string {
  if (err instanceof ApprovalError) return `Error: ${err.message}`;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function approvalFailureText(proposal: Proposal, err: unknown): string {
  const shown = approvalErrorText(err);
  return proposal.call.name === "create_github_issue" ? `Couldn't create the issue — ${shown}` : `Couldn't write: ${shown}`;
}

export interface ApplyResult {
  message: string;
  refresh: RefreshKind;
}

export const notebookUpdatedText = "Done — your notebook has been updated.";

/** Carries out one approved proposal. */
export async function applyProposal(
  proposal: Proposal,
  settings: Pick<AppSettings, "orbelHome" | "externalNotebookPath" | "githubRepo">,
): Promise<ApplyResult> {
  const call = proposal.call;
  const services = turnServices();
  switch (call.name) {
    case "create_calendar_event": {
      if (!has(call, "start") || !has(call, "end")) throw new ApprovalError("event needs a start and end time");
      const answer = await services.createCalendarEvent(
        inputText(call, "title"),
        inputText(call, "start"),
        inputText(call, "end"),
        has(call, "calendar") ? inputText(call, "calendar") : null,
      );
      return { message: `📅 ${answer}`, refresh: "apple" };
    }
    case "create_reminder": {
      const answer = await services.createReminder(inputText(call, "title"), has(call, "due") ? inputText(call, "due") : null);
      return { message: `⏰ ${answer}`, refresh: "apple" };
    }
    case "create_github_issue": {
      const repo = inputText(call, "repo") || settings.githubRepo || "";
      if (repo === "") throw new ApprovalError("no GitHub repo connected — set one in Settings first");
      const url = await services.createGithubIssue(repo, inputText(call, "title"), inputText(call, "body"), labelsOf(call));
      return { message: `🐙 Issue filed in ${repo}: ${url}`, refresh: "apple" };
    }
    default:
      break;
  }
  const relativePath = inputText(call, "relativePath");
  const content = inputText(call, "content");
  switch (call.name) {
    case "create_note":
    case "create_followup":
      if (relativePath === "" || content === "") throw new ApprovalError("nothing to write — the proposal has no path or content");
      await writeNote(settings.orbelHome, relativePath, content);
      break;
    case "append_to_note":
      if (relativePath === "" || content === "") throw new ApprovalError("nothing to write — the proposal has no path or content");
      await appendToNote(settings.orbelHome, relativePath, content);
      break;
    case "mark_task_done": {
      const taskText = inputText(call, "taskText");
      if (taskText === "") throw new ApprovalError("nothing to mark done — the proposal has no task text");
      await markTaskDoneWithFallback(settings, relativePath || undefined, taskText, inputText(call, "taskId") || undefined);
      break;
    }
    default:
      throw new ApprovalError(`nothing was changed — ${call.name} can't be carried out from a card`);
  }
  return { message: notebookUpdatedText, refresh: "notebook" };
}

export interface ApprovalDeps {
  getSettings: () => AppSettings;
  /** The screen's current proposal list. */
  getProposals: () => readonly Proposal[];
  setProposals: (update: (proposals: Proposal[]) => Proposal[]) => void;
  /**
   * Called when the user clicks: returns the poster of chat notes for the tab shown at that
   * moment, so that a note lands there even when the user switches tabs before it is ready.
   */
  chatNoteTarget: () => (text: string) => void;
  addChip: (kind: string, label: string) => void;
  logActivity: (level: "info" | "error", message: string) => void;
  onNotebookWrite: () => void;
}

export interface ApprovalHandlers {
  approveProposal: (id: string) => Promise<void>;
  cancelProposal: (id: string) => void;
  approveProposalGroup: (includedIds: readonly string[], vetoedIds: readonly string[]) => Promise<void>;
  cancelProposals: (ids: readonly string[]) => void;
  refreshAfterApproval: (kinds: readonly RefreshKind[]) => void;
}

export function createApprovalHandlers(deps: ApprovalDeps): ApprovalHandlers {
  // Ids already taken on by an approval or a cancel: the screen's list may not show the new
  // status yet when a second click arrives.
  const claimed = new Set<string>();

  const setStatus = (ids: readonly string[], status: ProposalStatus, error?: string) => {
    const wanted = new Set(ids);
    deps.setProposals((list) =>
      list.map((p) => {
        if (!wanted.has(p.id)) return p;
        const next: Proposal = { ...p, status };
        if (error !== undefined) next.error = error;
        return next;
      }),
    );
  };

  const pendingIn = (ids: readonly string[]): Proposal[] => {
    const list = deps.getProposals();
    const found: Proposal[] = [];
    for (const id of ids) {
      const proposal = list.find((p) => p.id === id);
      if (proposal && proposal.status === "pending" && !claimed.has(id) && !found.includes(proposal)) found.push(proposal);
    }
    return found;
  };

  const refreshAfterApproval = (kinds: readonly RefreshKind[]) => {
    for (const kind of new Set(kinds)) {
      if (kind === "notebook") {
        deps.onNotebookWrite();
      } else {
        turnServices()
          .refreshSources(deps.getSettings())
          .then(
            () => deps.onNotebookWrite(),
            () => {},
          );
      }
    }
  };

  const approveProposal = async (id: string) => {
    const [proposal] = pendingIn([id]);
    if (!proposal) return;
    const postNote = deps.chatNoteTarget();
    claimed.add(id);
    setStatus([id], "approved");
    turnServices().trackEvent("feature_used", { feature: "approval_card_approved" });
    try {
      const result = await applyProposal(proposal, deps.getSettings());
      setStatus([id], "done");
      postNote(result.message);
      refreshAfterApproval([result.refresh]);
      deps.logActivity("info", `Approved: ${proposal.call.name}`);
    } catch (err) {
      const shown = approvalErrorText(err);
      deps.logActivity("error", `Write failed: ${shown}`);
      setStatus([id], "error", shown);
      postNote(approvalFailureText(proposal, err));
    }
  };

  const approveProposalGroup = async (includedIds: readonly string[], vetoedIds: readonly string[]) => {
    const postNote = deps.chatNoteTarget();
    if (vetoedIds.length > 0) {
      const vetoed = pendingIn(vetoedIds);
      for (const p of vetoed) claimed.add(p.id);
      setStatus(
        vetoed.map((p) => p.id),
        "cancelled",
      );
    }
    const collected = pendingIn(includedIds);
    if (collected.length === 0) return;
    for (const p of collected) claimed.add(p.id);
    setStatus(
      collected.map((p) => p.id),
      "approved",
    );
    turnServices().trackEvent("feature_used", { feature: "approval_card_group_approved" });
    const kinds: RefreshKind[] = [];
    const entries: BatchEntry[] = [];
    for (const proposal of collected) {
      try {
        const result = await applyProposal(proposal, deps.getSettings());
        kinds.push(result.refresh);
        setStatus([proposal.id], "done");
        deps.logActivity("info", `Approved: ${proposal.call.name}`);
        entries.push({ proposal });
      } catch (err) {
        const shown = approvalErrorText(err);
        deps.logActivity("error", `Write failed: ${shown}`);
        setStatus([proposal.id], "error", shown);
        entries.push({ proposal, error: approvalFailureText(proposal, err) });
      }
    }
    refreshAfterApproval(kinds);
    const failed = entries.filter((entry) => entry.error !== undefined).length;
    const tool = collected[0].call.name;
    deps.addChip("batch", batchResultSummary(tool, collected.length - failed, failed));
    postNote(batchResultMessage(tool, entries));
  };

  const cancelProposals = (ids: readonly string[]) => {
    const pending = pendingIn(ids);
    for (const p of pending) claimed.add(p.id);
    if (pending.length > 0) {
      setStatus(
        pending.map((p) => p.id),
        "cancelled",
      );
    }
  };

  const cancelProposal = (id: string) => cancelProposals([id]);

  return { approveProposal, cancelProposal, approveProposalGroup, cancelProposals, refreshAfterApproval };
}
