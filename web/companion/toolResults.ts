// The fixed result sections the tool loop sends back to the model, the removal of tool
// markup a model sometimes writes into its reply, and the grouping of pending proposals
// for the approval cards.
import type { ToolCall } from "./stream";

export function formatFetchedPage(address: string, text: string): string {
  return `## Fetched Page\n\nURL: ${address}\n\n${text}`;
}

export function formatLocalFile(path: string, text: string): string {
  return `## Local File\n\nPath: ${path}\n\n${text}`;
}

export function formatNotebookNote(displayPath: string, text: string): string {
  return `## Notebook Note\n\nPath: ${displayPath}\n\n${text}`;
}

export function feedbackSentResult(): string {
  return (
    "## Feedback Sent\n\n" +
    "Feedback delivered to the creators ✓ — the send_feedback call succeeded and the message is on its way to the people who make Orbelin. " +
    "Confirm this warmly to the user in one short sentence (they took the time to share it), then continue the conversation. " +
    "Don't re-send the same feedback again this turn."
  );
}

const retryAdvice =
  "If the error suggests a fixable mistake (like a wrong path), you may try the tool once more with a corrected input. Otherwise, don't retry.";
const noRetryAdvice = "That tool is unavailable for the rest of this turn — do not call it again.";
const toolErrorClosing =
  "Briefly tell the user it didn't work in plain language (no error codes), then continue helping with everything else in their message.";

export function formatToolError(tool: string, subject: string, error: string, mayRetry = false): string {
  return (
    `## Tool Error\n\nYour ${tool} call for "${subject}" just failed with: ${error}\n\n` +
    `${mayRetry ? retryAdvice : noRetryAdvice} ${toolErrorClosing}`
  );
}

/** Removes <function_calls> and <invoke> runs (also one left open to the end of the text). */
export function stripToolMarkup(text: string): string {
  if (!text.includes("<function_calls>") && !text.includes("<invoke")) return text;
  return text
    .replace(/<function_calls>[\s\S]*?(?:<\/function_calls>|$)/g, "")
    .replace(/<invoke(?![A-Za-z0-9_])[\s\S]*?(?:<\/invoke>|$)/g, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

export type ProposalStatus = "pending" | "approved" | "done" | "error" | "cancelled";

export interface Proposal {
  id: string;
  call: ToolCall;
  status: ProposalStatus;
  error?: string;
}

export interface ProposalGroup {
  /** The tool name shared by the group's proposals. */
  kind: string;
  /** The id of the group's first proposal. */
  id: string;
  proposals: Proposal[];
}

/** The pending proposals grouped by tool name, in order of first appearance. */
export function groupProposals(proposals: readonly Proposal[]): ProposalGroup[] {
  const groups: ProposalGroup[] = [];
  const byKind = new Map<string, ProposalGroup>();
  for (const proposal of proposals) {
    if (proposal.status !== "pending") continue;
    const kind = proposal.call.name;
    let group = byKind.get(kind);
    if (!group) {
      group = { kind, id: proposal.id, proposals: [] };
      byKind.set(kind, group);
      groups.push(group);
    }
    group.proposals.push(proposal);
  }
  return groups;
}
