// The daily setup overlay "Setting up your day": one run gathers the day, files completed
// inbox tasks, builds the plan, writes the plan day's note and walks through the six
// pipeline steps; then the plan view with the coach message and the hand-offs to the chat.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import type { AppSettings } from "../../settings/settings";
import { isAiConnected, notebookRoots } from "../../settings/settings";
import type { Task as SlotTask } from "../../chat/chatScreenProps";
import { CompanionAvatar } from "../../companion/look";
import {
  buildDailyPlan,
  chooseDailySetupInputs,
  classifyFocusTasks,
  dailySetupSteps,
  loadDismissedTasks,
  saveDismissedTasks,
  taskDismissKey,
  undismissedTasks,
  type DailyPlan,
  type DailySetupInputs,
  type DailySetupStepId,
  type SetupProvenance,
} from "../../notebook/dailySetup";
import { dailyPlanPath } from "../../notebook/dailyPlan";
import { planDayKey } from "../../notebook/dates";
import { NoteWriteError } from "../../notebook/files";
import { errorText } from "../../notebook/fs";
import type { Task } from "../../notebook/grammar";
import { signalActionLabel, signalChatOpener, signalRitual, signalTaskLabel, type HealthSignal } from "../../notebook/health";
import { isWeeklyWindow } from "../../notebook/rituals";
import { signalDismissKey, useSignalDismissals } from "../../notebook/signalDismissals";
import { guessCategoryAssignments } from "../../notebook/taskCategories";
import { displayPathFor } from "../../notebook/ranked";
import { inboxPath, isTaskNotFound } from "../../notebook/taskEdits";
import { createStreamGuard, dailyCoachPrompt } from "./coach";
import { FocusItemRow, SetupSection, SetupStepRow, type StepStatus } from "./parts";
import { setupServices as svc, type SetupCapabilities } from "./services";
import {
  calendarNoAnswer,
  calendarNotice,
  companionNameFor,
  customCompanionFor,
  headerDateLabel,
  maxClassifiedTasks,
  planDelayMs,
  plural,
  reconcileSummary,
  reminderTail,
  setupStepSummaries,
  stepMinimumMs,
  stepPauseMs,
  waitTextPeriodMs,
  waitTexts,
} from "./summaries";
import "./dailySetup.css";

export interface DailySetupComponentProps {
  settings: AppSettings;
  companion: string;
  onClose: () => void;
  onStartChat?: (task: SlotTask) => void;
  onReply?: (opening: string, reply: string, ritual?: "weekly") => void;
  onNotebookWrite?: () => void;
  /** Forces the sample day; the frame never sets it. */
  demo?: boolean;
}

type StepMap<T> = Record<DailySetupStepId, T>;

function initialStatuses(): StepMap<StepStatus> {
  const out = {} as StepMap<StepStatus>;
  for (const step of dailySetupSteps) out[step.id] = "pending";
  return out;
}

const emptyNotebookOpening =
  "Your notebook's empty, so there's nothing for me to lay out yet. Tell me what's actually on your plate and I'll write it down for you.";
const emptyNotebookReply = "Help me get started — my notebook's empty.";

const reconcileFailedSummary = "Couldn't file the completed tasks";

/** "<what> <the note's path>: <the service's text>", naming the note the failed write was for. */
function writeFailureText(what: string, fallbackPath: string, err: unknown): string {
  const path = err instanceof NoteWriteError ? err.notePath : fallbackPath;
  return `${what} ${path}: ${errorText(err).replace(/\.$/, "")}.`;
}

export function DailySetup(props: DailySetupComponentProps) {
  const { settings, companion, onClose, onReply } = props;
  const [waitText, setWaitText] = useState("");
  const [stepStatus, setStepStatus] = useState<StepMap<StepStatus>>(initialStatuses);
  const [stepResults, setStepResults] = useState<Partial<StepMap<string>>>({});
  const [setupResult, setSetupResult] = useState<{ plan: DailyPlan; provenance: SetupProvenance } | null>(null);
  const [planShown, setPlanShown] = useState(false);
  const [dismissedTasks, setDismissedTasks] = useState<Set<string>>(() => loadDismissedTasks());
  const [coachText, setCoachText] = useState("");
  const [coachStreaming, setCoachStreaming] = useState(false);
  const [replyDraft, setReplyDraft] = useState("");
  const [signalsOpen, setSignalsOpen] = useState(false);
  const [addedSignals, setAddedSignals] = useState<Set<string>>(() => new Set());
  const [capabilities, setCapabilities] = useState<SetupCapabilities | null>(() => svc.cachedCapabilities());
  const [writeFailures, setWriteFailures] = useState<string[]>([]);

  const runCounter = useRef(0);
  const streamGuard = useRef(createStreamGuard());
  const coachAbort = useRef<AbortController | null>(null);
  const dismissedRef = useRef(dismissedTasks);
  const propsRef = useRef(props);
  propsRef.current = props;

  const demoMode = props.demo === true || !svc.inDesktopShell();
  const name = companionNameFor(settings, companion);
  const custom = customCompanionFor(settings, companion);
  const signals = useSignalDismissals();

  /** A note write of the setup that failed: shown in the overlay (steps and plan alike) and logged. */
  const reportWriteFailure = useCallback((text: string) => {
    svc.writeAppLog("error", text);
    setWriteFailures((shown) => (shown.includes(text) ? shown : [...shown, text]));
  }, []);

  // ---- the coach message -------------------------------------------------------------------

  const startCoachMessage = useCallback(async (plan: DailyPlan, run: number) => {
    const isCurrent = () => runCounter.current === run;
    if (!isCurrent()) return;
    coachAbort.current?.abort();
    const controller = new AbortController();
    coachAbort.current = controller;
    const generation = streamGuard.current.begin();
    setCoachStreaming(true);
    setCoachText("");
    const { settings: current, companion: id } = propsRef.current;
    const live = () => !controller.signal.aborted && isCurrent();
    try {
      await svc.streamGreeting(
        current,
        dailyCoachPrompt(plan),
        companionNameFor(current, id),
        (event) => {
          if (!live()) return;
          if (event.type === "delta") {
            const text = streamGuard.current.append(generation, event.text);
            if (text !== null) setCoachText(text);
          } else if (event.type === "done" || event.type === "error") {
            setCoachStreaming(false);
          }
        },
        id,
        null,
        controller.signal,
      );
      // A stream that ended without its closing event still ends the streaming state.
      if (live() && streamGuard.current.isCurrent(generation)) setCoachStreaming(false);
    } catch {
      if (isCurrent()) setCoachStreaming(false);
    }
  }, []);

  // ---- the background categorising ----------------------------------------------------------

  const categorise = useCallback(async (current: AppSettings) => {
    try {
      const home = current.orbelHome;
      const categories = await svc.loadTaskCategories(home);
      if (!home) return;
      const { tasks } = await svc.loadTasks(home);
      const { assignments, unguessed } = guessCategoryAssignments(tasks, categories);
      if (isAiConnected(current) && unguessed.length > 0) {
        try {
          const batch = unguessed.slice(0, maxClassifiedTasks).map((t) => ({ id: t.id as string, text: t.text }));
          const answer = await svc.classifyTasks(current, batch, categories);
          for (const [id, category] of Object.entries(answer)) assignments.push({ id, category });
        } catch {
          // The model's guesses are optional; the keyword guesses still go in.
        }
      }
      if (assignments.length === 0) return;
      const tagged = await svc.applyTaskCategories(home, assignments);
      if (tagged > 0) svc.writeAppLog("info", `Classified ${plural(tagged, "task")} (#cat tags)`);
    } catch {
      // Categorising is background work; a failure leaves the tasks untagged.
    }
  }, []);

  // ---- the run --------------------------------------------------------------------------------

  const runDailySetup = useCallback(
    async (run: number) => {
      const isCurrent = () => runCounter.current === run;
      const current = propsRef.current.settings;
      const standalone = propsRef.current.demo === true || !svc.inDesktopShell();
      const home = current.orbelHome;
      const setStatus = (id: DailySetupStepId, status: StepStatus) => setStepStatus((s) => ({ ...s, [id]: status }));

      setStatus("calendar", "running");
      const startedAt = Date.now();
      let waitIndex = 0;
      const rotation = setInterval(() => {
        if (!isCurrent()) return;
        setWaitText(waitTexts[waitIndex % waitTexts.length]);
        waitIndex += 1;
      }, waitTextPeriodMs);

      let fetched: DailySetupInputs | null = null;
      if (!standalone) {
        try {
          fetched = await svc.gatherDailySetupInputs(current);
        } catch {
          fetched = null;
        }
      }
      const { provenance, inputs } = chooseDailySetupInputs({ standalone, fetched });
      clearInterval(rotation);
      if (!isCurrent()) return;
      setWaitText("");

      const notebook = provenance === "notebook";
      let moved = 0;
      let filingFailed = false;
      if (notebook && home) {
        try {
          moved = (await svc.reconcileInbox(home, planDayKey(svc.now()))).moved;
        } catch (err) {
          moved = 0;
          filingFailed = true;
          if (isCurrent()) reportWriteFailure(writeFailureText("Couldn't file completed tasks into", inboxPath, err));
        }
        if (moved > 0) svc.writeAppLog("info", `Reconcile: filed ${plural(moved, "completed task")} into daily notes`);
      }
      if (!isCurrent()) return;

      const plan = buildDailyPlan(inputs);
      const results = setupStepSummaries(plan);
      results.reconcile = filingFailed ? reconcileFailedSummary : reconcileSummary(moved);
      if (notebook && current.appleCalendarEnabled && !inputs.apple) results.calendar = calendarNoAnswer;
      const caps = await svc.loadCapabilities();
      if (!isCurrent()) return;
      setCapabilities(caps);
      if (!caps.appleSources) results.calendar = calendarNotice;

      if (notebook && home) {
        const day = planDayKey(inputs.now);
        svc.writeDailyPlanNote(home, plan, day).then(
          () => propsRef.current.onNotebookWrite?.(),
          (err: unknown) => reportWriteFailure(writeFailureText("Couldn't save today's plan to", dailyPlanPath(day), err)),
        );
      }

      for (const step of dailySetupSteps) {
        if (!isCurrent()) return;
        if (step.id === "calendar") {
          const left = stepMinimumMs - (Date.now() - startedAt);
          if (left > 0) await svc.sleep(left);
        } else {
          setStatus(step.id, "running");
          await svc.sleep(stepMinimumMs);
        }
        if (!isCurrent()) return;
        setStepResults((r) => ({ ...r, [step.id]: results[step.id] }));
        setStatus(step.id, "done");
        await svc.sleep(stepPauseMs);
      }

      if (!isCurrent()) return;
      setSetupResult({ plan, provenance });
      await svc.sleep(planDelayMs);
      if (!isCurrent()) return;
      setPlanShown(true);
      if (notebook && isAiConnected(propsRef.current.settings)) void startCoachMessage(plan, run);
      if (notebook) void categorise(propsRef.current.settings);
    },
    [startCoachMessage, categorise, reportWriteFailure],
  );

  // ---- mount ------------------------------------------------------------------------------------

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") propsRef.current.onClose();
    };
    window.addEventListener("keydown", onKey);

    const current = propsRef.current.settings;
    const standalone = propsRef.current.demo === true || !svc.inDesktopShell();
    if (!standalone && current.orbelHome) {
      svc.backfillTaskIds(current.orbelHome, 200).then(
        (stamped) => {
          if (stamped > 0) svc.writeAppLog("info", `Stamped block ids onto ${stamped} task lines`);
        },
        () => {},
      );
    }

    runCounter.current += 1;
    void runDailySetup(runCounter.current);

    return () => {
      window.removeEventListener("keydown", onKey);
      runCounter.current += 1;
      coachAbort.current?.abort();
      coachAbort.current = null;
    };
  }, [runDailySetup]);

  // ---- plan view actions ------------------------------------------------------------------------

  const provenance = setupResult?.provenance ?? null;
  const plan = setupResult?.plan ?? null;

  const hideTask = useCallback((task: Task) => {
    const next = new Set(dismissedRef.current);
    next.add(taskDismissKey(task));
    dismissedRef.current = next;
    saveDismissedTasks(next);
    setDismissedTasks(next);
  }, []);

  const resolveFocusItem = useCallback(
    async (task: Task, done: boolean) => {
      const base = { surface: "daily-setup" as const, text: task.text, ...(task.id ? { taskId: task.id } : {}) };
      if (!done || provenance !== "notebook" || !task.path) {
        if (done) svc.notifyTaskCompleted(task.text);
        hideTask(task);
        svc.emitTaskEvent({ ...base, kind: "dismissed" });
        return;
      }
      try {
        await svc.markTaskDoneAtPath(task.path, task.text, task.id);
      } catch (err) {
        svc.emitTaskEvent({ ...base, kind: "failed", detail: errorText(err) });
        // A note that refused the edit is named with the file service's reason.
        if (!isTaskNotFound(err)) {
          const shown = displayPathFor(task.path, notebookRoots(propsRef.current.settings));
          reportWriteFailure(writeFailureText(`Couldn't mark "${task.text}" done in`, shown, err));
        }
        return;
      }
      svc.notifyTaskCompleted(task.text);
      hideTask(task);
      svc.emitTaskEvent({ ...base, kind: "done" });
    },
    [provenance, hideTask, reportWriteFailure],
  );

  const addSignalTask = useCallback(
    (signal: HealthSignal) => {
      const key = signalDismissKey(signal, svc.now());
      setAddedSignals((prev) => new Set(prev).add(key));
      const home = propsRef.current.settings.orbelHome;
      if (provenance === "notebook" && home) {
        const label = signalTaskLabel(signal);
        svc.captureInboxTask(home, label).catch((err: unknown) => {
          // Not added after all: the button comes back beside the failure.
          setAddedSignals((prev) => {
            const next = new Set(prev);
            next.delete(key);
            return next;
          });
          reportWriteFailure(writeFailureText(`Couldn't add "${label}" to`, inboxPath, err));
        });
      }
    },
    [provenance, reportWriteFailure],
  );

  const now = svc.now();
  const focusItems = plan ? classifyFocusTasks(undismissedTasks(plan.prioritize.ranked, dismissedTasks), now).items : [];
  const liveSignals = plan ? plan.doctor.signals.filter((s) => !signals.isDismissed(s)) : [];
  const weeklySignal = isWeeklyWindow(now)
    ? (liveSignals.find((s) => s.kind === "no-weekly" || s.kind === "stale-weekly") ?? null)
    : null;
  const listedSignals = liveSignals.filter((s) => s !== weeklySignal);

  const handOffSignal = (signal: HealthSignal) =>
    onReply?.(signal.message, signalChatOpener(signal, now), signalRitual(signal) === "weekly" ? "weekly" : undefined);

  const submitReply = (event: FormEvent) => {
    event.preventDefault();
    const reply = replyDraft.trim();
    if (reply === "" || !onReply) return;
    onReply(coachText, reply);
  };

  const startChat = props.onStartChat ? (task: Task) => props.onStartChat?.(task as unknown as SlotTask) : undefined;

  // ---- rendering --------------------------------------------------------------------------------

  const showPlan = planShown && plan !== null;

  return (
    <div data-slot="daily-setup" className="ds-overlay" role="dialog" aria-modal="true" aria-label="Setting up your day">
      <button type="button" className="ds-skip" title="Skip for now" aria-label="Skip for now" onClick={onClose}>
        ✕
      </button>
      <div className="ds-column">
        <header className="ds-header ds-pop">
          <div className="ds-header-text">
            <div className="ds-date">{headerDateLabel(now)}</div>
            <h2 className="ds-title">Setting up your day</h2>
            {!showPlan ? <p className="ds-subtitle">{name} is pulling the threads together…</p> : null}
          </div>
          {!showPlan ? <CompanionAvatar type={companion} state="thinking" size={52} custom={custom} /> : null}
        </header>

        {writeFailures.length > 0 ? (
          <div className="ds-write-failures" role="alert">
            {writeFailures.map((text) => (
              <p key={text}>{text}</p>
            ))}
          </div>
        ) : null}

        {!showPlan ? (
          <ol className="ds-steps" aria-label="Setup steps">
            {dailySetupSteps.map((step) => (
              <SetupStepRow
                key={step.id}
                working={step.working}
                status={stepStatus[step.id]}
                result={stepResults[step.id]}
                detail={stepStatus[step.id] === "running" ? waitText : undefined}
              />
            ))}
          </ol>
        ) : (
          <div className="ds-plan ds-rise">
            {coachText !== "" || coachStreaming ? (
              <div className="ds-coach" data-testid="coach">
                <CompanionAvatar type={companion} state={coachStreaming ? "speaking" : "idle"} size={44} custom={custom} />
                <div className="ds-coach-card">
                  <div className="ds-coach-name">{name}</div>
                  <p className="ds-coach-text">
                    {coachText === "" ? "…" : coachText}
                    {coachStreaming ? <span className="ds-caret" data-testid="caret" /> : null}
                  </p>
                  {!coachStreaming && coachText !== "" && onReply ? (
                    <form className="ds-reply" onSubmit={submitReply}>
                      <input
                        type="text"
                        value={replyDraft}
                        placeholder={`Answer ${name}…`}
                        onChange={(e) => setReplyDraft(e.target.value)}
                      />
                      <button type="submit" disabled={replyDraft.trim() === ""}>
                        Reply
                      </button>
                    </form>
                  ) : null}
                </div>
              </div>
            ) : null}

            {provenance === "empty-notebook" ? (
              <SetupSection title="Nothing in your notebook yet">
                <p>No tasks, no events, no goals — so there's no day for {name} to lay out.</p>
                <p className="ds-small">
                  Say what's on your plate and {name} writes the first entries for you. Tomorrow's setup has something to work with.
                </p>
                {onReply ? (
                  <button type="button" className="ds-primary" onClick={() => onReply(emptyNotebookOpening, emptyNotebookReply)}>
                    Tell {name} what's on today
                  </button>
                ) : null}
              </SetupSection>
            ) : (
              <>
                {weeklySignal ? (
                  <SetupSection title="Set up your week">
                    <p>{weeklySignal.message}</p>
                    <p className="ds-small">
                      {now.getDay() === 0
                        ? "A new week starts tomorrow — a few minutes now sets it up, and anything unfinished this week rolls forward."
                        : "A few minutes now sets the week up, and anything unfinished last week rolls forward."}
                    </p>
                    <div className="ds-actions">
                      {onReply ? (
                        <button type="button" className="ds-primary" onClick={() => handOffSignal(weeklySignal)}>
                          Set up my week
                        </button>
                      ) : null}
                      <button type="button" className="ds-quiet" onClick={() => signals.dismiss(weeklySignal)}>
                        Not this week
                      </button>
                    </div>
                  </SetupSection>
                ) : null}

                <SetupSection title="On the calendar">
                  {capabilities === null ? null : capabilities.appleSources ? (
                    <>
                      {plan.calendar.todayLines.length > 0 ? (
                        <ul className="ds-lines">
                          {plan.calendar.todayLines.map((line, i) => (
                            <li key={i}>{line}</li>
                          ))}
                        </ul>
                      ) : (
                        <p>Nothing scheduled — the day is open.</p>
                      )}
                      {plan.calendar.firstEventTime ? (
                        <p className="ds-small">
                          First up at <strong>{plan.calendar.firstEventTime}</strong>
                          {reminderTail(plan.calendar.reminderCount)}
                        </p>
                      ) : null}
                    </>
                  ) : (
                    <p>{calendarNotice}</p>
                  )}
                </SetupSection>

                <SetupSection title="Your focus today">
                  {focusItems.length > 0 ? (
                    <ul className="ds-focus">
                      {focusItems.map((item) => (
                        <FocusItemRow
                          key={taskDismissKey(item.task)}
                          item={item}
                          onStartChat={startChat}
                          onComplete={() => void resolveFocusItem(item.task, true)}
                          onDismiss={() => void resolveFocusItem(item.task, false)}
                        />
                      ))}
                    </ul>
                  ) : (
                    <p>All clear — nothing left on today's focus list.</p>
                  )}
                </SetupSection>

                {plan.notebook.goal ? (
                  <SetupSection title="North star">
                    <p className="ds-goal">{plan.notebook.goal.headline}</p>
                    {plan.notebook.goal.nextSteps[0] ? <p className="ds-small">Next step: {plan.notebook.goal.nextSteps[0]}</p> : null}
                    {plan.notebook.goal.loggedProgress > 0 ? (
                      <p className="ds-small">{plural(plan.notebook.goal.loggedProgress, "step")} logged so far</p>
                    ) : null}
                  </SetupSection>
                ) : null}

                <SetupSection title="On your plate">
                  <p>{plan.onYourPlate}</p>
                  {listedSignals.length > 0 ? (
                    <>
                      <button type="button" className="ds-toggle" onClick={() => setSignalsOpen((o) => !o)}>
                        {signalsOpen ? "Hide" : `${plural(listedSignals.length, "thing")} to look at`}
                      </button>
                      {signalsOpen ? (
                        <ul className="ds-signals">
                          {listedSignals.map((signal) => {
                            const key = signalDismissKey(signal, now);
                            return (
                              <li key={key} className="ds-signal">
                                <div>• {signal.message}</div>
                                <div className="ds-actions">
                                  {onReply ? (
                                    <button type="button" className="ds-quiet" onClick={() => handOffSignal(signal)}>
                                      {signalActionLabel(signal)}
                                    </button>
                                  ) : null}
                                  {addedSignals.has(key) ? (
                                    <span className="ds-added">Added to Inbox ✓</span>
                                  ) : (
                                    <button type="button" className="ds-quiet" onClick={() => addSignalTask(signal)}>
                                      Add to tasks
                                    </button>
                                  )}
                                  <button type="button" className="ds-quiet" onClick={() => signals.dismiss(signal)}>
                                    Dismiss
                                  </button>
                                </div>
                              </li>
                            );
                          })}
                        </ul>
                      ) : null}
                    </>
                  ) : null}
                </SetupSection>
              </>
            )}

            <div className="ds-footer">
              <button type="button" className="ds-primary" onClick={onClose}>
                Start the day
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
