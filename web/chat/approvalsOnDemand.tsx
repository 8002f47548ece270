// The approval cards and their handlers for the chat screen. Most conversations never leave
// a proposal, so the cards and the code that carries out an approval are loaded the first
// time a turn leaves one, not with the page.
import { useRef } from "react";
import type { AppSettings } from "../settings/settings";
import type { ApprovalCardsProps } from "./ApprovalCards";
import type { ApprovalDeps, ApprovalHandlers, Proposal } from "./approvals";
import { onDemand } from "./onDemand";

type ApprovalsModule = typeof import("./approvals");

let approvalsModule: ApprovalsModule | null = null;
async function loadApprovals(): Promise<ApprovalsModule> {
  approvalsModule ??= await import("./approvals");
  return approvalsModule;
}

const Cards = onDemand<ApprovalCardsProps>(async () => {
  await loadApprovals();
  return (await import("./ApprovalCards")).ApprovalCards;
});

export function ApprovalCards(props: ApprovalCardsProps) {
  return props.proposals.length === 0 ? null : <Cards {...props} />;
}

export interface UseApprovalHandlersOptions extends Omit<ApprovalDeps, "getSettings" | "getProposals"> {
  settings: AppSettings;
  proposals: readonly Proposal[];
}

/**
 * The chat screen's four approval handlers over its `proposals` state (plus
 * `refreshAfterApproval`). The handlers are stable for the life of the screen and always
 * read the latest settings, proposals and callbacks. A card is drawn only once the
 * approval code is in, so a click finds it loaded and is handled at once.
 */
export function useApprovalHandlers(options: UseApprovalHandlersOptions): ApprovalHandlers {
  const latest = useRef(options);
  latest.current = options;
  const handlers = useRef<ApprovalHandlers | null>(null);
  if (handlers.current === null) {
    let real: ApprovalHandlers | null = null;
    const make = (m: ApprovalsModule) =>
      (real ??= m.createApprovalHandlers({
        getSettings: () => latest.current.settings,
        getProposals: () => latest.current.proposals,
        setProposals: (update) => latest.current.setProposals(update),
        chatNoteTarget: () => latest.current.chatNoteTarget(),
        addChip: (kind, label) => latest.current.addChip(kind, label),
        logActivity: (level, message) => latest.current.logActivity(level, message),
        onNotebookWrite: () => latest.current.onNotebookWrite(),
      }));
    const call = <T,>(use: (h: ApprovalHandlers) => T): T | Promise<T> =>
      approvalsModule ? use(make(approvalsModule)) : loadApprovals().then((m) => use(make(m)));
    handlers.current = {
      approveProposal: async (id) => call((h) => h.approveProposal(id)),
      cancelProposal: (id) => void call((h) => h.cancelProposal(id)),
      approveProposalGroup: async (included, vetoed) => call((h) => h.approveProposalGroup(included, vetoed)),
      cancelProposals: (ids) => void call((h) => h.cancelProposals(ids)),
      refreshAfterApproval: (kinds) => void call((h) => h.refreshAfterApproval(kinds)),
    };
  }
  return handlers.current;
}
