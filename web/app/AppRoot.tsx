// The root component: the state that spans screens, the background timers, the tray
// listener, the marks on the document element, and either the onboarding or the main
// screen with its panels and dialogs. Every screen gets the root's copy of the settings.
import { useCallback, useEffect, useRef, useState } from "react";
import { companionSwitcherList, isBuiltinCompanion } from "../companion/registry";
import {
  installErrorTracking,
  onSyncChanges,
  scheduleSyncSoon,
  startSyncScheduler,
  trackEvent,
  trackHeartbeat,
  trackLaunch,
  updateController,
  type StagedUpdate,
  type UpdateCheckReason,
} from "./accountAdapter";
import { AppSidebar } from "./AppSidebar";
import { afterFirstFrame } from "../chat/onDemand";
import { ErrorBoundary } from "./ErrorBoundary";
import { companionThemes } from "../companion/look";
import { inDesktopShell, listen } from "./hostAdapter";
import {
  createStarterNotebook,
  defaultNotebookRoot,
  habitStreak as readHabitStreak,
  newlyEnabledAppleSources,
  notebookSnapshot,
  type NotebookIndex,
  onTaskEvent,
  planDayKey,
  refreshSources,
  sourcesFailureNotice,
} from "./notebookAdapter";
import { getSettings, notebookRoots, updateSettings, type AppSettings } from "../settings/settings";
import { globalHotkeyLabel, matchShortcut } from "../ui/shortcuts";
import {
  ChatScreen,
  CompanionsModal,
  DailySetup,
  NotebookWorkspace,
  Onboarding,
  SearchDialog,
  SettingsModal,
  ShortcutSheet,
  TodayPanel,
  type DailyReply,
  type FocusRequest,
  type NavView,
  type SearchHit,
  type Task,
  type WorkspaceMode,
} from "./slots";
import { applyAppTheme, applyCompanionColours } from "./themes";
import { useFullscreenClass, useMotionPause, useWindowDrag } from "./windowHooks";

/** Local-storage key of the plan day on which the daily setup was last opened. */
export const dailySetupLastKey = "orbel-daily-setup-last";
export const trayDailySetupEvent = "tray://run-daily-setup";

export const updateLaunchDelayMs = 8_000;
export const hourMs = 3_600_000;
export const quarterHourMs = 900_000;

const searchSurfaceNav: Record<SearchHit["doc"]["surface"], NavView> = {
  journal: "journal",
  tasks: "today",
  mind: "mind",
  today: "today",
  week: "week",
};

function readLastDailySetup(): string | null {
  try {
    return localStorage.getItem(dailySetupLastKey);
  } catch {
    return null;
  }
}

function writeLastDailySetup(day: string) {
  try {
    localStorage.setItem(dailySetupLastKey, day);
  } catch {
    // Without local storage the setup may open again at the next start.
  }
}

const emptyFocus: FocusRequest = { project: "", mode: "all", boostTags: [], reason: "" };

export function AppRoot() {
  const [settings, setSettings] = useState<AppSettings>(() => getSettings());
  const [companion, setCompanion] = useState("journal");
  const [notebookVersion, setNotebookVersion] = useState(0);
  const [activeNav, setActiveNav] = useState<NavView>("today");
  const [todayPanelOpen, setTodayPanelOpen] = useState(false);
  const [workspaceMode, setWorkspaceMode] = useState<WorkspaceMode | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [companionsOpen, setCompanionsOpen] = useState(false);
  const [dailySetupOpen, setDailySetupOpen] = useState(false);
  const [shortcutSheetOpen, setShortcutSheetOpen] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [pendingChatTask, setPendingChatTask] = useState<Task | null>(null);
  const [pendingDailyReply, setPendingDailyReply] = useState<DailyReply | null>(null);
  const [pendingRecalibration, setPendingRecalibration] = useState(false);
  const [revealTask, setRevealTask] = useState<Task | null>(null);
  const [habitStreak, setHabitStreak] = useState(0);
  const [notebookIndex, setNotebookIndex] = useState<NotebookIndex | null>(null);
  const [focusSignal, setFocusSignal] = useState<FocusRequest | null>(null);
  const [dailySetupStale, setDailySetupStale] = useState(false);
  const [updateNotice, setUpdateNotice] = useState<StagedUpdate | null>(null);
  const [sourceNotice, setSourceNotice] = useState<string | null>(null);
  const updateNoticeDismissed = useRef(false);
  const staleDismissedDay = useRef<string | null>(null);
  const notebookPrepared = useRef(false);

  const onboardingActive = !settings.onboardingComplete;
  const overlayOpen = dailySetupOpen || companionsOpen || settingsOpen || shortcutSheetOpen || searchOpen;

  useWindowDrag();
  useFullscreenClass();
  useMotionPause();

  const raiseNotebookVersion = useCallback(() => setNotebookVersion((v) => v + 1), []);

  // Set from the moment the daily setup is asked for until the page has drawn it (and its
  // own Escape listens): an Escape meanwhile closes it all the same.
  const dailySetupAsked = useRef(false);
  const openDailySetup = useCallback(() => {
    writeLastDailySetup(planDayKey(new Date()));
    dailySetupAsked.current = true;
    setDailySetupStale(false);
    setDailySetupOpen(true);
    trackEvent("feature_used", { feature: "daily_setup" });
  }, []);
  const openDailySetupRef = useRef(openDailySetup);
  openDailySetupRef.current = openDailySetup;

  // Notebook folder: once per page, during onboarding too.
  useEffect(() => {
    if (notebookPrepared.current) return;
    notebookPrepared.current = true;
    void (async () => {
      await afterFirstFrame();
      let root = getSettings().orbelHome;
      if (!root) {
        root = await defaultNotebookRoot();
        const orbelHome = root;
        updateSettings({ orbelHome });
        setSettings((s) => ({ ...s, orbelHome }));
      }
      await createStarterNotebook(root, globalHotkeyLabel);
    })().catch(() => undefined);
  }, []);

  // Every change of the notebook re-arms the one-shot sync.
  useEffect(() => {
    if (notebookVersion > 0) scheduleSyncSoon();
  }, [notebookVersion]);

  // Sync scheduler, task events and sync changes.
  useEffect(() => {
    const stopSync = startSyncScheduler();
    const stopTasks = onTaskEvent(raiseNotebookVersion);
    const stopChanges = onSyncChanges(raiseNotebookVersion);
    return () => {
      stopSync();
      stopTasks();
      stopChanges();
    };
  }, [raiseNotebookVersion]);

  // Telemetry (sends nothing while it is disabled).
  useEffect(() => {
    trackLaunch();
    const removeTracking = installErrorTracking();
    const heartbeat = setInterval(() => trackHeartbeat(), hourMs);
    return () => {
      removeTracking();
      clearInterval(heartbeat);
    };
  }, []);

  // Update checks: 8 s after launch, then hourly from mount.
  useEffect(() => {
    let mounted = true;
    const check = (reason: UpdateCheckReason) => {
      Promise.resolve()
        .then(() => updateController.check(reason))
        .then((outcome) => {
          if (mounted && outcome.status === "staged" && !updateNoticeDismissed.current) {
            setUpdateNotice(outcome.update);
          }
        })
        .catch(() => undefined);
    };
    const launch = setTimeout(() => check("launch"), updateLaunchDelayMs);
    const hourly = setInterval(() => check("timer"), hourMs);
    return () => {
      mounted = false;
      clearTimeout(launch);
      clearInterval(hourly);
    };
  }, []);

  // Source snapshots every 15 minutes, with the settings of the moment it was armed.
  useEffect(() => {
    if (!settings.orbelHome) return;
    const armed = settings;
    const timer = setInterval(() => {
      Promise.resolve()
        .then(() => refreshSources(armed))
        .then((snapshot) => {
          if (snapshot) raiseNotebookVersion();
        })
        .catch(() => undefined);
    }, quarterHourMs);
    return () => clearInterval(timer);
    // Re-armed only when the folder or a source switch changes, not on other settings.
  }, [settings.orbelHome, settings.appleCalendarEnabled, settings.appleRemindersEnabled, settings.githubRepo]);

  // The "new day" banner, checked every 15 minutes once onboarding is done.
  useEffect(() => {
    if (!settings.onboardingComplete) return;
    const timer = setInterval(() => {
      const today = planDayKey(new Date());
      setDailySetupStale(readLastDailySetup() !== today && staleDismissedDay.current !== today);
    }, quarterHourMs);
    return () => clearInterval(timer);
  }, [settings.onboardingComplete]);

  // The tray menu's "Set up my day".
  useEffect(() => {
    if (!inDesktopShell) return;
    let mounted = true;
    let stop: (() => void) | null = null;
    Promise.resolve()
      .then(() => listen(trayDailySetupEvent, () => openDailySetupRef.current()))
      .then((unlisten) => {
        if (mounted) stop = unlisten;
        else unlisten();
      })
      .catch(() => undefined);
    return () => {
      mounted = false;
      stop?.();
    };
  }, []);

  // Opening rule: once per plan day, at a start or right after onboarding.
  useEffect(() => {
    if (settings.onboardingComplete && readLastDailySetup() !== planDayKey(new Date())) openDailySetup();
  }, [settings.onboardingComplete, openDailySetup]);

  // Theme and companion colours.
  useEffect(() => {
    applyAppTheme(settings.theme);
  }, [settings.theme]);

  useEffect(() => {
    const builtin = isBuiltinCompanion(companion);
    const theme = builtin ? companionThemes[companion] : settings.customCompanions?.[companion]?.theme;
    applyCompanionColours(builtin ? companion : "custom", theme ?? null);
  }, [companion, settings.customCompanions]);

  // Habit streak for the sidebar.
  useEffect(() => {
    if (!settings.orbelHome || !settings.habitGoal) return;
    Promise.resolve()
      .then(() => readHabitStreak(settings.orbelHome))
      .then((streak) => setHabitStreak(streak))
      .catch(() => undefined);
  }, [settings.orbelHome, settings.habitGoal, notebookVersion]);

  // Notebook index for the chat screen, and the manifest's focus.
  const indexAsked = useRef(false);
  useEffect(() => {
    const roots = notebookRoots(settings);
    if (roots.length === 0) return;
    void (async () => {
      await afterFirstFrame();
      // The snapshot re-reads only what changed and updates its index in place; a refresh
      // that a newer one overtook leaves both as the newer one made them.
      const snapshot = notebookSnapshot();
      snapshot.forgetOtherRoots(roots);
      // At the start, the refresh a surface began for the same roots is joined rather than
      // listed and applied a second time; a later run (the notebook changed) refreshes anew.
      const first = !indexAsked.current;
      indexAsked.current = true;
      await (first ? snapshot.current(roots) : snapshot.refresh(roots));
      const index = snapshot.index;
      setNotebookIndex(index);
      if (index.priorityProjects.size > 0 || index.suppressedProjects.size > 0) {
        setFocusSignal((previous) => ({
          ...(previous ?? emptyFocus),
          boostTags: [...index.priorityProjects],
          suppressProjects: [...index.suppressedProjects],
        }));
      }
    })().catch(() => undefined);
  }, [settings.orbelHome, settings.externalNotebookPath, notebookVersion]);

  const changeNav = useCallback(
    (view: NavView) => {
      if (view === "journal") {
        setActiveNav("journal");
        setTodayPanelOpen(false);
        setWorkspaceMode((mode) => (mode ? null : { kind: "browse", note: null }));
        return;
      }
      setWorkspaceMode(null);
      if (view === activeNav && todayPanelOpen) {
        setTodayPanelOpen(false);
      } else {
        setActiveNav(view);
        setTodayPanelOpen(true);
      }
    },
    [activeNav, todayPanelOpen],
  );

  useEffect(() => {
    dailySetupAsked.current = false;
  }, [dailySetupOpen]);

  // Keyboard shortcuts: only after onboarding and while no dialog is open.
  useEffect(() => {
    if (onboardingActive || overlayOpen) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape" && dailySetupAsked.current) {
        event.preventDefault();
        dailySetupAsked.current = false;
        setDailySetupOpen(false);
        return;
      }
      if (event.key === "Escape" && workspaceMode) {
        event.preventDefault();
        setWorkspaceMode(workspaceMode.kind === "compose" ? { kind: "browse", note: null } : null);
        return;
      }
      const action = matchShortcut(event);
      if (!action) return;
      switch (action.kind) {
        case "settings":
          event.preventDefault();
          setSettingsOpen(true);
          break;
        case "today":
          event.preventDefault();
          changeNav("today");
          break;
        case "cheat-sheet":
          event.preventDefault();
          setShortcutSheetOpen(true);
          break;
        case "search":
          event.preventDefault();
          setSearchOpen(true);
          break;
        case "companion": {
          const entry = companionSwitcherList(settings.customCompanions, companion)[action.index];
          if (!entry) break;
          event.preventDefault();
          setCompanion(entry.type);
          break;
        }
        default:
          break;
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [onboardingActive, overlayOpen, workspaceMode, changeNav, settings.customCompanions, companion]);

  const handOffDailyReply = useCallback((opening: string, reply: string, ritual?: "weekly") => {
    setTodayPanelOpen(false);
    setDailySetupOpen(false);
    setPendingDailyReply(ritual ? { opening, reply, ritual } : { opening, reply });
    if (ritual === "weekly") trackEvent("feature_used", { feature: "weekly_review" });
  }, []);

  const applySavedSettings = (record: AppSettings) => {
    const enabled = newlyEnabledAppleSources(settings, record);
    setSettings(record);
    setSettingsOpen(false);
    if (enabled.length === 0) return;
    setSourceNotice(null);
    Promise.resolve()
      .then(() => refreshSources(record))
      .then(
        (snapshot) => {
          if (snapshot) raiseNotebookVersion();
          setSourceNotice(sourcesFailureNotice(enabled, snapshot));
        },
        () => setSourceNotice(sourcesFailureNotice(enabled, null)),
      );
  };

  const completeOnboarding = (record: AppSettings, chosen: string) => {
    setSettings(record);
    setCompanion(chosen);
  };

  const openSearchHit = (hit: SearchHit) => {
    setSearchOpen(false);
    trackEvent("feature_used", { feature: "search" });
    if (hit.doc.surface === "journal") {
      setRevealTask(null);
      setTodayPanelOpen(false);
      setActiveNav("journal");
      setWorkspaceMode({ kind: "browse", note: hit.doc.note ?? null });
      return;
    }
    setWorkspaceMode(null);
    setRevealTask(hit.task ?? null);
    setActiveNav(searchSurfaceNav[hit.doc.surface] ?? "today");
    setTodayPanelOpen(true);
  };

  if (onboardingActive) {
    return <Onboarding settings={settings} onComplete={completeOnboarding} />;
  }

  return (
    <>
      <div className={dailySetupOpen ? "app-row app-row-beneath" : "app-row"}>
        <ErrorBoundary name="AppSidebar">
          <AppSidebar
            settings={settings}
            companion={companion}
            activeNav={activeNav}
            habitStreak={habitStreak}
            updateNotice={updateNotice}
            habitGoal={settings.habitGoal}
            surfaceOpen={todayPanelOpen || workspaceMode !== null}
            onSelectCompanion={setCompanion}
            onOpenSettings={() => setCompanionsOpen(true)}
            onNavChange={changeNav}
            onSetupDay={openDailySetup}
            onOpenSearch={() => setSearchOpen(true)}
            onDismissUpdate={() => {
              updateNoticeDismissed.current = true;
              setUpdateNotice(null);
            }}
            onSettingsPatch={(patch) => setSettings((s) => ({ ...s, ...patch }))}
          />
        </ErrorBoundary>
        <main className="app-main">
          <div className="app-chat-wrap" inert={workspaceMode !== null}>
            <ChatScreen
              settings={settings}
              notebookVersion={notebookVersion}
              companion={companion}
              pendingChatTask={pendingChatTask}
              pendingDailyReply={pendingDailyReply}
              pendingRecalibration={pendingRecalibration}
              notebookIndex={notebookIndex}
              focusSignal={focusSignal}
              dailySetupStale={dailySetupStale}
              onOpenSettings={() => setSettingsOpen(true)}
              onNotebookWrite={raiseNotebookVersion}
              onImportPaste={(markdown) => {
                setActiveNav("journal");
                setTodayPanelOpen(false);
                setWorkspaceMode({ kind: "compose", seed: markdown });
              }}
              onPendingChatTaskConsumed={() => setPendingChatTask(null)}
              onDailyReplyConsumed={() => setPendingDailyReply(null)}
              onRecalibrationConsumed={() => setPendingRecalibration(false)}
              onFocusChange={setFocusSignal}
              onRunDailySetup={openDailySetup}
              onDismissStale={() => {
                staleDismissedDay.current = planDayKey(new Date());
                setDailySetupStale(false);
              }}
            />
          </div>
          {workspaceMode && (
            <NotebookWorkspace
              settings={settings}
              notebookVersion={notebookVersion}
              mode={workspaceMode}
              onModeChange={setWorkspaceMode}
              onLeave={() => setWorkspaceMode(null)}
              onNotebookWrite={raiseNotebookVersion}
            />
          )}
        </main>
        {todayPanelOpen && !workspaceMode && (
          <TodayPanel
            settings={settings}
            notebookVersion={notebookVersion}
            activeNav={activeNav}
            focusSignal={focusSignal}
            revealTask={revealTask}
            onStartChat={(task) => {
              setPendingChatTask(task);
              setTodayPanelOpen(false);
            }}
            onSignalChat={handOffDailyReply}
            onClose={() => setTodayPanelOpen(false)}
            onRevealConsumed={() => setRevealTask(null)}
          />
        )}
      </div>
      {dailySetupOpen && (
        <DailySetup
          settings={settings}
          companion={companion}
          onClose={() => setDailySetupOpen(false)}
          onStartChat={(task) => {
            setDailySetupOpen(false);
            setPendingChatTask(task);
          }}
          onReply={handOffDailyReply}
          onNotebookWrite={raiseNotebookVersion}
        />
      )}
      {companionsOpen && (
        <CompanionsModal
          settings={settings}
          companion={companion}
          onSelectCompanion={setCompanion}
          onSave={setSettings}
          onClose={() => setCompanionsOpen(false)}
          onOpenTechnicalSettings={() => {
            setCompanionsOpen(false);
            setSettingsOpen(true);
          }}
        />
      )}
      {settingsOpen && (
        <SettingsModal
          settings={settings}
          onSave={applySavedSettings}
          onClose={() => setSettingsOpen(false)}
          onRecalibrate={() => {
            setSettingsOpen(false);
            setPendingRecalibration(true);
          }}
          onContentReset={raiseNotebookVersion}
        />
      )}
      {shortcutSheetOpen && <ShortcutSheet onClose={() => setShortcutSheetOpen(false)} />}
      {searchOpen && (
        <SearchDialog
          settings={settings}
          notebookVersion={notebookVersion}
          onClose={() => setSearchOpen(false)}
          onOpenResult={openSearchHit}
        />
      )}
      {sourceNotice !== null && (
        <div className="source-notice" role="status">
          <span className="text-white-80">{sourceNotice}</span>
          <button
            type="button"
            className="source-notice-dismiss text-white-40 hover-text-white-80"
            aria-label="Dismiss source notice"
            onClick={() => setSourceNotice(null)}
          >
            ✕
          </button>
        </div>
      )}
    </>
  );
}
