// The approval cards between the conversation and the composer: one card per tool among
// the pending proposals, a single proposal as an ApprovalCard, two or more of one tool as
// an ApprovalGroupCard with its veto list.
import { useMemo, useState, type KeyboardEvent } from "react";
import { BellPlus, CalendarPlus, Check, ChevronDown, ChevronRight, CircleDot, FilePlus, FileText, Repeat, SquareCheck, X } from "lucide-react";
import {
  cardKindFor,
  countNoun,
  groupProposals,
  proposalPreview,
  type ApprovalIcon,
  type Proposal,
  type ProposalGroup,
} from "./approvals";
import "./toolCards.css";

const icons = {
  "file-plus": FilePlus,
  "file-text": FileText,
  "square-check": SquareCheck,
  repeat: Repeat,
  "calendar-plus": CalendarPlus,
  "bell-plus": BellPlus,
  "circle-dot": CircleDot,
} as const;

function KindIcon({ icon }: { icon: ApprovalIcon }) {
  const Icon = icons[icon];
  return <Icon size={13} aria-hidden="true" />;
}

export interface ApprovalCardProps {
  proposal: Proposal;
  onApprove: (id: string) => void;
  onCancel: (id: string) => void;
}

export function ApprovalCard({ proposal, onApprove, onCancel }: ApprovalCardProps) {
  const kind = cardKindFor(proposal.call.name);
  const { target, preview, scrollable } = proposalPreview(proposal.call);
  return (
    <div className="approval-card" data-proposal={proposal.id}>
      <div className="approval-card-header">
        <KindIcon icon={kind.icon} />
        <span className="approval-card-label">{kind.label}</span>
        <span className="approval-card-target" title={target}>
          {target}
        </span>
      </div>
      {preview !== "" && <pre className={`approval-card-preview${scrollable ? " is-scrollable" : ""}`}>{preview}</pre>}
      <div className="approval-card-buttons">
        <button type="button" onClick={() => onCancel(proposal.id)}>
          <X size={13} aria-hidden="true" />
          Cancel
        </button>
        <button type="button" className="approval-approve" onClick={() => onApprove(proposal.id)}>
          <Check size={13} aria-hidden="true" />
          Approve
        </button>
      </div>
    </div>
  );
}

export interface ApprovalGroupCardProps {
  group: ProposalGroup;
  vetoed: Readonly<Record<string, boolean>>;
  onToggleVeto: (id: string) => void;
  onApproveGroup: (includedIds: string[], vetoedIds: string[]) => void;
  onCancelGroup: (ids: string[]) => void;
}

export function ApprovalGroupCard({ group, vetoed, onToggleVeto, onApproveGroup, onCancelGroup }: ApprovalGroupCardProps) {
  const [expanded, setExpanded] = useState(false);
  const kind = cardKindFor(group.kind);
  const included = group.proposals.filter((p) => !vetoed[p.id]).map((p) => p.id);
  const excluded = group.proposals.filter((p) => vetoed[p.id]).map((p) => p.id);
  const m = included.length;
  const rest = group.proposals.length - 3;

  const onRowKey = (event: KeyboardEvent, id: string) => {
    if (event.key === " " || event.key === "Enter") {
      event.preventDefault();
      onToggleVeto(id);
    }
  };

  return (
    <div className="approval-card approval-group-card" data-group={group.id}>
      <button type="button" className="approval-card-toggle" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
        <KindIcon icon={kind.icon} />
        <span className="approval-card-label">{kind.label}</span>
        <span className="approval-card-count">{countNoun(group.kind, group.proposals.length)}</span>
        <span className="approval-card-chevron">
          {expanded ? <ChevronDown size={13} aria-hidden="true" /> : <ChevronRight size={13} aria-hidden="true" />}
        </span>
      </button>
      {expanded ? (
        <div className="approval-group-list">
          {group.proposals.map((p) => {
            const { target, preview } = proposalPreview(p.call);
            const off = !!vetoed[p.id];
            const firstLine = preview.split("\n")[0];
            return (
              <div
                key={p.id}
                role="checkbox"
                aria-checked={!off}
                tabIndex={0}
                className="approval-group-row"
                onClick={() => onToggleVeto(p.id)}
                onKeyDown={(event) => onRowKey(event, p.id)}
              >
                <span className="approval-group-box">{!off && <Check size={11} aria-hidden="true" />}</span>
                <span className="approval-group-row-text">
                  <span className={`approval-card-target${off ? " is-vetoed" : ""}`}>{target}</span>
                  {preview !== "" && <span className="approval-group-row-preview">{firstLine}</span>}
                </span>
              </div>
            );
          })}
        </div>
      ) : (
        <div className="approval-group-targets">
          {group.proposals.slice(0, 3).map((p) => (
            <span key={p.id} className={`approval-card-target${vetoed[p.id] ? " is-vetoed" : ""}`}>
              {proposalPreview(p.call).target}
            </span>
          ))}
          {rest > 0 && <span className="approval-group-more">{`+${rest} more`}</span>}
        </div>
      )}
      <div className="approval-card-buttons">
        <button type="button" onClick={() => onCancelGroup(group.proposals.map((p) => p.id))}>
          <X size={13} aria-hidden="true" />
          Dismiss all
        </button>
        <button type="button" className="approval-approve" disabled={m === 0} onClick={() => onApproveGroup(included, excluded)}>
          <Check size={13} aria-hidden="true" />
          {`Approve ${m}`}
        </button>
      </div>
    </div>
  );
}

export interface ApprovalCardsProps {
  proposals: readonly Proposal[];
  onApprove: (id: string) => void;
  onCancel: (id: string) => void;
  onApproveGroup: (includedIds: string[], vetoedIds: string[]) => void;
  onCancelGroup: (ids: string[]) => void;
}

/** The pending proposals as cards, one per tool in order of first appearance. */
export function ApprovalCards({ proposals, onApprove, onCancel, onApproveGroup, onCancelGroup }: ApprovalCardsProps) {
  const [vetoed, setVetoed] = useState<Record<string, boolean>>({});
  const groups = useMemo(() => groupProposals(proposals), [proposals]);
  if (groups.length === 0) return null;
  const onToggleVeto = (id: string) => setVetoed((v) => ({ ...v, [id]: !v[id] }));
  return (
    <div className="approval-cards">
      {groups.map((group) =>
        group.proposals.length === 1 ? (
          <ApprovalCard key={group.id} proposal={group.proposals[0]} onApprove={onApprove} onCancel={onCancel} />
        ) : (
          <ApprovalGroupCard
            key={group.id}
            group={group}
            vetoed={vetoed}
            onToggleVeto={onToggleVeto}
            onApproveGroup={onApproveGroup}
            onCancelGroup={onCancelGroup}
          />
        ),
      )}
    </div>
  );
}
