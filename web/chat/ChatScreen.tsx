// The conversation pane beside the sidebar: the chat sessions as tabs, the opening of the
// first tab, the On deck strip, the message list, the approval cards and the composer.
// Sessions live in memory only. Work that finishes later writes to the session it names,
// or to the session that was shown when it began — never to whichever tab is shown then.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { CompanionAvatar, type AvatarState } from "../companion/look";
import { isAiConnected, modeLabels, notebookRoots } from "../settings/settings";
import { matchShortcut, newChatShortcutLabel, settingsShortcutLabel } from "../ui/shortcuts";
import type { ChatScreenProps } from "./chatScreenProps";
import { newChatSession, type ChatMessage, type ChatSession } from "../companion/chatSession";
import type { ImageAttachment } from "../companion/images";
import { companionDisplayName, isBuiltinCompanion } from "../companion/registry";
import type { Proposal } from "../companion/toolResults";
import type { FollowUp } from "../notebook/followups";
import type { Task } from "../notebook/grammar";
import type { ContextFile } from "../notebook/notebookIndex";
import { MessageBubble } from "./MessageBubble";
import { OnDeckStrip } from "./OnDeckStrip";
import { refreshOnDeckList, runOpening } from "./opening";
import { screenServices, type Ritual, type ScreenServices } from "./screenServices";
import type { SendMemory } from "./sendMessage";
import {
  appendLogLine,
  chipLifetimeMs,
  chipText,
  closeSessionIn,
  followupKey,
  dailyReplySession,
  initialSession,
  noNotebookNote,
  quickActionAnswer,
  quickActionLabels,
  recalibrationSession,
  recapMessagesOf,
  summaryFailureText,
  taskChatSession,
  taskEventChip,
  taskEventNote,
  type ActivityChip,
  type DailyReply,
  type LogLine,
  type QuickActionKind,
} from "./sessions";
import type { TurnRequest } from "./toolLoop";
import type { TurnCallbacks } from "./turnCallbacks";
import { ApprovalCards, useApprovalHandlers } from "./approvalsOnDemand";
import { AttachmentPreview, ComposerControls, ContextPopover, PasteOfferBlock } from "./Composer";
import { composerServices, useComposerInputs, type ComposerServices, type PasteOffer } from "./composerInputs";
import "./chat.css";

export const composerMaxHeight = 160;
export const speakingSettleMs = 600;

export interface ChatScreenExtraProps {
  /** Replaces any of the screen's outside calls (tests). */
  services?: Partial<ScreenServices>;
  /** Replaces the turn runner (tests). */
  runTurn?: (request: TurnRequest) => Promise<unknown>;
  /** Replaces any of the composer's outside calls (tests). */
  composerServices?: Partial<ComposerServices>;
}

// The send path, the turn runner and its tools arrive with the first send; nothing before
// that needs them.
const loadToolLoop = () => import("./toolLoop");
const runTurn = async (request: TurnRequest) => (await loadToolLoop()).runTurn(request);
const afterTurnSettled = async () => (await loadToolLoop()).afterTurnSettled();
const runSend = async (...args: Parameters<typeof import("./sendMessage").sendMessage>) =>
  (await import("./sendMessage")).sendMessage(...args);

type MessagesUpdate = ChatMessage[] | ((messages: ChatMessage[]) => ChatMessage[]);

function localTime(): string {
  return new Date().toLocaleTimeString();
}

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function ChatScreen(props: ChatScreenProps & ChatScreenExtraProps) {
  const { settings, companion } = props;
  const services = useMemo<ScreenServices>(() => ({ ...screenServices, ...props.services }), [props.services]);
  const turnRunner = props.runTurn ?? runTurn;

  const [sessions, setSessions] = useState<ChatSession[]>(() => [initialSession()]);
  const [activeSessionId, setActiveSessionId] = useState<string>(() => sessions[0].id);
  const [composerText, setComposerText] = useState("");
  const [onDeckTasks, setOnDeckTasks] = useState<Task[]>([]);
  const [activeRitual, setActiveRitual] = useState<Ritual | null>(null);
  const [busy, setBusyState] = useState(false);
  const [companionStatus, setCompanionStatus] = useState<AvatarState>("idle");
  const [pendingAttachment, setPendingAttachment] = useState<ImageAttachment | null>(null);
  const [pasteOffer, setPasteOffer] = useState<PasteOffer | null>(null);
  const [speaking, setSpeaking] = useState(false);
  const [contextLabel, setContextLabel] = useState("");
  const [contextFiles, setContextFiles] = useState<ContextFile[]>([]);
  const [contextPopoverOpen, setContextPopoverOpen] = useState(false);
  const contextButtonRef = useRef<HTMLButtonElement>(null);
  const [chips, setChips] = useState<ActivityChip[]>([]);
  const [proposals, setProposals] = useState<Proposal[]>([]);
  const [logLines, setLogLines] = useState<LogLine[]>([]);
  const [logOpen, setLogOpen] = useState(false);
  const [progressText, setProgressText] = useState<string | null>(null);
  const [autoSendSessionId, setAutoSendSessionId] = useState<string | null>(null);

  // Current values for work that runs later than the render that started it.
  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;
  const activeIdRef = useRef(activeSessionId);
  activeIdRef.current = activeSessionId;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const servicesRef = useRef(services);
  servicesRef.current = services;
  const busyRef = useRef(false);
  const sendingRef = useRef(false);
  const sendQueuedRef = useRef(false);
  const sendMessageRef = useRef<() => Promise<void>>(async () => {});
  const onNotebookWriteRef = useRef(props.onNotebookWrite);
  onNotebookWriteRef.current = props.onNotebookWrite;
  const onFocusChangeRef = useRef(props.onFocusChange);
  onFocusChangeRef.current = props.onFocusChange;

  // Memory that is never displayed.
  const memory = useRef<SendMemory>({
    sessionSkills: new Map(),
    sessionHats: new Map(),
    healthNoticeSessions: new Set(),
    weeklyFeedbackAsk: { value: "undecided" },
    openingFollowups: { current: [] as FollowUp[] },
  }).current;
  const summarizing = useRef(false);
  const chipTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const endMarker = useRef<HTMLDivElement | null>(null);
  const composerRef = useRef<HTMLTextAreaElement | null>(null);
  const openingSessionId = useRef(sessions[0].id);

  const connected = isAiConnected(settings);
  const shown = sessions.find((s) => s.id === activeSessionId) ?? sessions[0];
  const displayName = companionDisplayName(settings, companion);

  // ---- Screen operations ------------------------------------------------------------

  const updateSessionMessages = useCallback((sessionId: string, update: MessagesUpdate) => {
    setSessions((list) =>
      list.map((s) =>
        s.id === sessionId ? { ...s, messages: typeof update === "function" ? update(s.messages) : update } : s,
      ),
    );
  }, []);

  const shownSessionId = () => {
    const list = sessionsRef.current;
    return (list.find((s) => s.id === activeIdRef.current) ?? list[0]).id;
  };

  const noteInto = useCallback(
    (sessionId: string, text: string) =>
      updateSessionMessages(sessionId, (messages) => [...messages, { role: "companion", text }]),
    [updateSessionMessages],
  );

  const addChip = useCallback((kind: string, label: string) => {
    const id = crypto.randomUUID();
    setChips((list) => [...list, { id, kind, label }]);
    const timer = setTimeout(() => {
      chipTimers.current.delete(timer);
      setChips((list) => list.filter((chip) => chip.id !== id));
    }, chipLifetimeMs);
    chipTimers.current.add(timer);
  }, []);

  const logActivity = useCallback((level: "info" | "error", message: string) => {
    servicesRef.current.writeAppLog(level, message);
    if (!settingsRef.current.devMode) return;
    setLogLines((lines) => appendLogLine(lines, { id: crypto.randomUUID(), time: localTime(), level, message }));
  }, []);

  const setBusy = useCallback((value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  }, []);

  const appendSession = useCallback((session: ChatSession) => {
    setSessions((list) => [...list, session]);
    setActiveSessionId(session.id);
  }, []);

  const openNewChat = useCallback(() => {
    const session = newChatSession();
    appendSession(session);
    return session;
  }, [appendSession]);

  const closeSession = useCallback((id: string) => {
    const next = closeSessionIn(sessionsRef.current, activeIdRef.current, id);
    sessionsRef.current = next.sessions;
    activeIdRef.current = next.activeId;
    setSessions(next.sessions);
    setActiveSessionId(next.activeId);
  }, []);

  const openTaskChat = useCallback((task: Task) => appendSession(taskChatSession(task)), [appendSession]);

  /** The turn callbacks with every message operation bound to one session. */
  const callbacksFor = useCallback(
    (sessionId: string): TurnCallbacks => ({
      updateMessages: (update) => updateSessionMessages(sessionId, update),
      addChatNote: (text) => noteInto(sessionId, text),
      addChip,
      logActivity,
      setProgressText,
      setBusy,
      setSpeaking,
      onFocusChange: (focus) => onFocusChangeRef.current(focus),
      onNotebookWrite: () => onNotebookWriteRef.current(),
      setProposals: (update) => setProposals(update),
      onFollowupCheckedIn: (relativePath) => {
        const key = followupKey(relativePath);
        memory.openingFollowups.current = memory.openingFollowups.current.filter(
          (f) => followupKey(f.relativePath) !== key,
        );
      },
    }),
    [updateSessionMessages, noteInto, addChip, logActivity, setBusy, memory],
  );

  // Pasted and dropped images, the long-paste offer, dictation and the end of a read-out.
  const composerSvc = useMemo<ComposerServices>(
    () => ({ ...composerServices, ...props.composerServices }),
    [props.composerServices],
  );
  const inputs = useComposerInputs({
    services: composerSvc,
    orbelHome: settings.orbelHome,
    onImportPaste: props.onImportPaste,
    composerText,
    setComposerText,
    setPendingAttachment,
    setPasteOffer,
    speaking,
    setSpeaking,
    activeSessionId: shown.id,
    postCompanionMessage: noteInto,
    logActivity,
    composerRef,
  });
  const stopForSend = inputs.stopForSend;

  // The approval cards' handlers: a note goes to the tab shown when the user clicked.
  const approvals = useApprovalHandlers({
    settings,
    proposals,
    setProposals: (update) => setProposals(update),
    chatNoteTarget: () => {
      const sessionId = shownSessionId();
      return (text) => noteInto(sessionId, text);
    },
    addChip,
    logActivity,
    onNotebookWrite: () => onNotebookWriteRef.current(),
  });

  // The values a send reads at its start.
  const live = useRef({ composerText, pendingAttachment, activeRitual, props });
  live.current = { composerText, pendingAttachment, activeRitual, props };

  const sendMessage = useCallback(async () => {
    // The last turn may still end its own work (writes, memory) with the composer open
    // again: a message sent then goes once that work is done, never into nothing.
    if (sendingRef.current) {
      sendQueuedRef.current = true;
      return;
    }
    const current = live.current;
    const sessionId = shownSessionId();
    const session = sessionsRef.current.find((s) => s.id === sessionId)!;
    sendingRef.current = true;
    try {
      await runSend(
        {
          settings: settingsRef.current,
          companion: current.props.companion,
          notebookIndex: current.props.notebookIndex,
          focusSignal: current.props.focusSignal,
          composerText: current.composerText,
          pendingAttachment: current.pendingAttachment,
          session,
          activeRitual: current.activeRitual,
          memory,
          isBusy: () => busyRef.current,
          onOpenSettings: () => current.props.onOpenSettings(),
          stopSpeechAndDictation: stopForSend,
          // The send's code may still be loading when the user types on: only the text and
          // image this send took go, what was typed after them stays.
          clearComposer: () => {
            const sent = current.composerText;
            setComposerText((text) => (text.startsWith(sent) ? text.slice(sent.length) : text));
            setPendingAttachment((attachment) => (attachment === current.pendingAttachment ? null : attachment));
            setPasteOffer(null);
          },
          clearProposals: async () => {
            await afterTurnSettled();
            setProposals([]);
          },
          setCompanionStatus,
          setContext: (files, label) => {
            setContextFiles(files);
            setContextLabel(label);
          },
          callbacks: callbacksFor(sessionId),
          runTurn: turnRunner,
        },
        servicesRef.current,
      );
    } finally {
      sendingRef.current = false;
    }
    if (sendQueuedRef.current) {
      sendQueuedRef.current = false;
      void sendMessageRef.current();
    }
  }, [callbacksFor, memory, turnRunner, stopForSend]);
  sendMessageRef.current = sendMessage;

  const summarizeSession = useCallback(async () => {
    if (summarizing.current) return;
    const source = sessionsRef.current.find((s) => s.id === shownSessionId())!;
    const recap = recapMessagesOf(source.messages);
    if (!recap.some((m) => m.role === "user")) {
      openNewChat();
      return;
    }
    const continued = newChatSession("Continued", "", true);
    appendSession(continued);
    summarizing.current = true;
    logActivity("info", "summarize: compacting session into a fresh chat");
    let text: string;
    try {
      text = await servicesRef.current.summarizeConversation(settingsRef.current, recap);
      servicesRef.current.trackEvent("feature_used", { feature: "summarize_session" });
    } catch (err) {
      const m = errorMessage(err);
      logActivity("error", `summarize failed: ${m}`);
      text = summaryFailureText(m);
    }
    updateSessionMessages(continued.id, (messages) =>
      messages.map((msg, i) => (i === 0 ? { ...msg, text, streaming: false } : msg)),
    );
    summarizing.current = false;
  }, [appendSession, logActivity, openNewChat, updateSessionMessages]);

  const runQuickAction = useCallback(
    async (kind: QuickActionKind) => {
      const sessionId = shownSessionId();
      const roots = notebookRoots(settingsRef.current);
      if (roots.length === 0) {
        noteInto(sessionId, noNotebookNote);
        return;
      }
      updateSessionMessages(sessionId, (messages) => [...messages, { role: "user", text: quickActionLabels[kind] }]);
      const svc = servicesRef.current;
      const { tasks, notes } = await svc.loadTasksAndRankedNotes(roots);
      const today = svc.toDateKey();
      const signals = kind === "health" ? svc.notebookHealthSignals(notes, tasks) : [];
      const name = companionDisplayName(settingsRef.current, live.current.props.companion);
      noteInto(sessionId, quickActionAnswer(kind, tasks, today, name, signals));
    },
    [noteInto, updateSessionMessages],
  );

  const openLink = useCallback((url: string) => servicesRef.current.openUrl(url), []);

  const refreshOnDeck = useCallback(
    () => refreshOnDeckList(settingsRef.current, servicesRef.current, setOnDeckTasks),
    [],
  );

  // ---- Effects ----------------------------------------------------------------------

  // The opening, once per life of the screen.
  useEffect(() => {
    let cancelled = false;
    const sessionId = openingSessionId.current;
    const setFirst = (map: (message: ChatMessage) => ChatMessage) =>
      updateSessionMessages(sessionId, (messages) => messages.map((m, i) => (i === 0 ? map(m) : m)));
    void runOpening(settingsRef.current, live.current.props.companion, servicesRef.current, {
      cancelled: () => cancelled,
      setGreeting: (text) => !cancelled && setFirst((m) => ({ ...m, text, streaming: false })),
      appendGreeting: (text) => !cancelled && setFirst((m) => (m.streaming ? { ...m, text: m.text + text } : m)),
      endGreeting: () => !cancelled && setFirst((m) => ({ ...m, streaming: false })),
      setTitle: (title) =>
        !cancelled && setSessions((list) => list.map((s) => (s.id === sessionId ? { ...s, title } : s))),
      setRitual: (ritual) => !cancelled && setActiveRitual(ritual),
      setOnDeck: (tasks) => !cancelled && setOnDeckTasks(tasks),
      setOpeningFollowups: (followups) => {
        if (!cancelled) memory.openingFollowups.current = followups;
      },
      onNotebookWrite: () => !cancelled && onNotebookWriteRef.current(),
    });
    return () => {
      cancelled = true;
    };
  }, [memory, updateSessionMessages]);

  // On deck, at mount and on every notebook change.
  useEffect(() => {
    void refreshOnDeck();
  }, [props.notebookVersion, refreshOnDeck]);

  // Task events from every surface.
  useEffect(() => {
    const stop = servicesRef.current.onTaskEvent((event) => {
      const chip = taskEventChip(event);
      if (chip) addChip(chip.kind, chip.label);
      const note = taskEventNote(event);
      if (note) noteInto(shownSessionId(), note);
    });
    return stop;
  }, [addChip, noteInto]);

  // Chip timers end with the screen.
  useEffect(() => {
    const timers = chipTimers.current;
    return () => {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  // The screen's own two shortcuts.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const action = matchShortcut(event);
      if (action?.kind === "new-chat") {
        event.preventDefault();
        openNewChat();
      } else if (action?.kind === "summarize") {
        event.preventDefault();
        void summarizeSession();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [sessions, activeSessionId, settings, openNewChat, summarizeSession]);

  // Hand-overs from the application root.
  useEffect(() => {
    const task = props.pendingChatTask;
    if (!task) return;
    openTaskChat(task as unknown as Task);
    props.onPendingChatTaskConsumed();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.pendingChatTask]);

  useEffect(() => {
    if (!props.pendingRecalibration) return;
    appendSession(recalibrationSession());
    setActiveRitual(null);
    props.onRecalibrationConsumed();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.pendingRecalibration]);

  useEffect(() => {
    const reply = props.pendingDailyReply as DailyReply | null;
    if (!reply) return;
    const session = dailyReplySession(reply);
    appendSession(session);
    setActiveRitual(reply.ritual ?? null);
    setComposerText(reply.reply);
    setAutoSendSessionId(session.id);
    props.onDailyReplyConsumed();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.pendingDailyReply]);

  // The automatic send of a daily reply, once its tab is shown with the reply in the composer.
  useEffect(() => {
    if (!autoSendSessionId || autoSendSessionId !== activeSessionId || composerText.trim() === "") return;
    setAutoSendSessionId(null);
    void sendMessage();
  }, [autoSendSessionId, activeSessionId, composerText, sendMessage]);

  // Companion status follows `busy`.
  useEffect(() => {
    if (busy) {
      setCompanionStatus("thinking");
      return;
    }
    setCompanionStatus("speaking");
    const timer = setTimeout(() => setCompanionStatus("idle"), speakingSettleMs);
    return () => clearTimeout(timer);
  }, [busy]);

  // The composer grows with its text, up to its limit.
  useLayoutEffect(() => {
    const area = composerRef.current;
    if (!area) return;
    area.style.height = "auto";
    area.style.height = `${Math.min(area.scrollHeight, composerMaxHeight)}px`;
  }, [composerText]);

  // Keep the end of the conversation in view.
  useEffect(() => {
    endMarker.current?.scrollIntoView?.({ behavior: "smooth" });
  }, [shown.messages, proposals, chips]);

  // ---- Layout -----------------------------------------------------------------------

  const onComposerKeyDown = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void sendMessage();
    }
  };

  const custom = isBuiltinCompanion(companion) ? undefined : settings.customCompanions?.[companion] ?? undefined;
  const canSend = connected && !busy && (composerText.trim() !== "" || pendingAttachment !== null);

  return (
    <div className="chat-screen" data-slot="chat">
      <header className="chat-header" data-drag-region="">
        <div className="chat-header-identity">
          <CompanionAvatar type={companion} state={companionStatus} size={52} custom={custom} />
          <div className="chat-header-text">
            <div className="chat-header-name">{displayName}</div>
            {!connected ? (
              <button type="button" className="chat-status-link" onClick={() => props.onOpenSettings()}>
                Not connected — tap to set up →
              </button>
            ) : contextFiles.length > 0 ? (
              <button
                type="button"
                ref={contextButtonRef}
                className="chat-status-link chat-context-button"
                title="See exactly what was sent as context"
                aria-expanded={contextPopoverOpen}
                onClick={() => setContextPopoverOpen((open) => !open)}
              >
                {`${contextLabel} ▾`}
              </button>
            ) : (
              <div className="chat-status-line">{contextLabel || modeLabels[settings.mode]}</div>
            )}
            {connected && contextPopoverOpen && contextFiles.length > 0 && (
              <ContextPopover
                files={contextFiles}
                companionName={displayName}
                local={settings.mode === "local"}
                anchor={contextButtonRef}
                onClose={() => setContextPopoverOpen(false)}
              />
            )}
          </div>
        </div>
        <div className="chat-header-actions">
          {settings.devMode && (
            <button type="button" className="chat-header-button" title="Activity log" onClick={() => setLogOpen((o) => !o)}>
              {logLines.length > 0 ? `Log (${logLines.length})` : "Log"}
            </button>
          )}
          <button
            type="button"
            className="chat-header-button"
            aria-label="Reload"
            title="Reload — clears a stuck chat, doesn't quit the app"
            onClick={() => window.location.reload()}
          >
            ↻
          </button>
          <button
            type="button"
            className="chat-header-button"
            title={`Settings (${settingsShortcutLabel})`}
            onClick={() => props.onOpenSettings()}
          >
            Settings
          </button>
        </div>
      </header>

      {settings.devMode && logOpen && (
        <div className="chat-log" data-testid="activity-log">
          {logLines.length === 0 ? (
            <div className="chat-log-empty">No activity yet — send a message to see requests, tool calls, and errors here.</div>
          ) : (
            logLines.map((line) => (
              <div key={line.id} className={`chat-log-line ${line.level === "error" ? "is-error" : ""}`}>
                {`${line.time} ${line.message}`}
              </div>
            ))
          )}
        </div>
      )}

      <div className="chat-tabs" role="tablist">
        {sessions.map((session) => (
          <div key={session.id} className={`chat-tab ${session.id === shown.id ? "is-active" : ""}`}>
            <button
              type="button"
              role="tab"
              aria-selected={session.id === shown.id}
              className="chat-tab-title"
              onClick={() => setActiveSessionId(session.id)}
            >
              {session.title}
            </button>
            <button
              type="button"
              className="chat-tab-close"
              aria-label="Close chat"
              title={`Close ${session.title}`}
              onClick={() => closeSession(session.id)}
            >
              ×
            </button>
          </div>
        ))}
        <button type="button" className="chat-tab-new" title={`New chat (${newChatShortcutLabel})`} onClick={() => openNewChat()}>
          +
        </button>
      </div>

      {onDeckTasks.length > 0 && <OnDeckStrip tasks={onDeckTasks} onStartChat={openTaskChat} />}

      <div className="chat-messages">
        <div className="chat-column">
          {shown.messages.map((message, i) => (
            <MessageBubble
              key={i}
              message={message}
              progressText={progressText}
              openUrl={openLink}
            />
          ))}
          {chips.map((chip) => (
            <div key={chip.id} className="chat-chip-row">
              <span className="chat-chip" data-kind={chip.kind}>
                {chipText(chip.kind, chip.label)}
              </span>
            </div>
          ))}
          <div ref={endMarker} className="chat-end" />
        </div>
      </div>

      <div className="chat-column">
        <ApprovalCards
          proposals={proposals}
          onApprove={(id) => void approvals.approveProposal(id)}
          onCancel={approvals.cancelProposal}
          onApproveGroup={(included, vetoed) => void approvals.approveProposalGroup(included, vetoed)}
          onCancelGroup={approvals.cancelProposals}
        />
      </div>

      <div className="chat-composer-area chat-column">
        {props.dailySetupStale && (
          <div className="chat-stale-banner">
            <span>It's a new day — want to set it up?</span>
            <button type="button" className="chat-stale-run" onClick={() => props.onRunDailySetup()}>
              Set up my day
            </button>
            <button
              type="button"
              className="chat-stale-dismiss"
              aria-label="Dismiss"
              title="Not today"
              onClick={() => props.onDismissStale()}
            >
              ×
            </button>
          </div>
        )}
        {!connected && (
          <div className="chat-offline">
            <div className="chat-quick-actions">
              {(Object.keys(quickActionLabels) as QuickActionKind[]).map((kind) => (
                <button
                  key={kind}
                  type="button"
                  className="chat-quick-action"
                  onClick={() => void runQuickAction(kind).catch(() => undefined)}
                >
                  {quickActionLabels[kind]}
                </button>
              ))}
            </div>
            <button type="button" className="chat-connect" onClick={() => props.onOpenSettings()}>
              Connect Claude, ChatGPT, or a local model for full conversations →
            </button>
          </div>
        )}
        {pendingAttachment && (
          <AttachmentPreview attachment={pendingAttachment} onRemove={() => setPendingAttachment(null)} />
        )}
        {pasteOffer && (
          <PasteOfferBlock
            onKeep={() => {
              setComposerText(pasteOffer.restore);
              props.onImportPaste?.(pasteOffer.markdown);
              setPasteOffer(null);
            }}
            onDismiss={() => setPasteOffer(null)}
          />
        )}
        <div className={`chat-composer-row ${inputs.dragOver ? "is-drag-over" : ""}`} onPaste={inputs.handleComposerPaste}>
          <textarea
            ref={composerRef}
            className="chat-composer"
            rows={1}
            value={composerText}
            placeholder={connected ? "Talk to your companion…" : "Connect AI first…"}
            disabled={!connected || busy}
            onChange={(event) => setComposerText(event.target.value)}
            onKeyDown={onComposerKeyDown}
          />
          <ComposerControls inputs={inputs} speaking={speaking} disabled={!connected || busy} />
          <button
            type="button"
            className="chat-send"
            aria-label="Send message"
            title="Send message (Enter)"
            disabled={!canSend}
            onClick={() => void sendMessage()}
          >
            ↵
          </button>
        </div>
      </div>
    </div>
  );
}
