// The fixed left column of the main screen. It keeps no state: everything comes from its
// properties and every action goes back to the root, except folding the companion list,
// which it also stores in the settings itself.
import type { ComponentType } from "react";
import {
  BookOpen,
  Brain,
  CalendarDays,
  ChartColumn,
  ChevronDown,
  ChevronRight,
  FolderOpen,
  LayoutGrid,
  Search,
  Sparkles,
  Sunrise,
  X,
} from "lucide-react";
import { companionSwitcherList, isBuiltinCompanion } from "../companion/registry";
import { CompanionAvatar } from "../companion/look";
import { updateSettings, type AppSettings } from "../settings/settings";
import { companionShortcutLabel, searchKeyHint, searchShortcutLabel, todayShortcutLabel } from "../ui/shortcuts";
import type { NavView } from "../screens/screenProps";
import type { StagedUpdate } from "./accountAdapter";
import { dragRegionAttribute } from "../ui/dragRegion";

export interface NavItem {
  label: string;
  view: NavView;
  Icon: ComponentType<{ size?: number; className?: string }>;
}

export const navItems: readonly NavItem[] = [
  { label: "Today", view: "today", Icon: CalendarDays },
  { label: "Week", view: "week", Icon: LayoutGrid },
  { label: "Projects", view: "projects", Icon: FolderOpen },
  { label: "Journal", view: "journal", Icon: BookOpen },
  { label: "Mind", view: "mind", Icon: Brain },
  { label: "Insights", view: "insights", Icon: ChartColumn },
];

export interface AppSidebarProps {
  settings: AppSettings;
  companion: string;
  onSelectCompanion: (id: string) => void;
  onOpenSettings: () => void;
  activeNav: NavView;
  surfaceOpen: boolean;
  onNavChange: (view: NavView) => void;
  onSetupDay: () => void;
  onOpenSearch: () => void;
  habitGoal: string;
  habitStreak?: number;
  updateNotice?: StagedUpdate | null;
  onDismissUpdate: () => void;
  onSettingsPatch?: (patch: Partial<AppSettings>) => void;
}

const drag = { [dragRegionAttribute]: "" };

export function AppSidebar(props: AppSidebarProps) {
  const { settings, companion, activeNav, surfaceOpen, habitGoal, habitStreak, updateNotice } = props;
  const folded = settings.companionListCollapsed === true;
  const entries = companionSwitcherList(settings.customCompanions, companion);

  const toggleFolded = () => {
    const patch: Partial<AppSettings> = { companionListCollapsed: !folded };
    updateSettings(patch);
    props.onSettingsPatch?.(patch);
  };

  return (
    <aside className="sidebar" {...drag}>
      <div className="titlebar-spacer sidebar-title" {...drag}>
        <span className="sidebar-wordmark text-white-30">Orbelin</span>
      </div>

      <div className="sidebar-actions">
        <button type="button" className="sidebar-setup" onClick={props.onSetupDay}>
          <Sunrise size={15} className="sidebar-setup-icon" />
          <span className="text-white-90">Set up my day</span>
        </button>
        <button
          type="button"
          className="sidebar-search border-white-10 text-white-40 hover-border-white-20 hover-text-white-75"
          aria-label="Search your notebook"
          title={`Search your notebook (${searchShortcutLabel})`}
          onClick={props.onOpenSearch}
        >
          <Search size={14} className="sidebar-search-icon" />
          <span className="sidebar-search-text">Search</span>
          <kbd className="sidebar-kbd border-white-10 text-white-25">{searchKeyHint}</kbd>
        </button>
      </div>

      <nav className="sidebar-nav" {...drag}>
        {navItems.map(({ label, view, Icon }) => {
          const active = surfaceOpen && activeNav === view;
          return (
            <button
              key={view}
              type="button"
              className={
                active
                  ? "sidebar-nav-item is-active bg-white-10 text-white"
                  : "sidebar-nav-item text-white-50 hover-text-white-80 hover-bg-white-5"
              }
              aria-current={active ? "page" : undefined}
              title={view === "today" ? `Today (${todayShortcutLabel})` : undefined}
              onClick={() => props.onNavChange(view)}
            >
              <Icon size={15} className="sidebar-nav-icon" />
              <span>{label}</span>
            </button>
          );
        })}
      </nav>

      <div className="sidebar-middle">
        <button
          type="button"
          className="sidebar-heading-button text-white-20 hover-text-white-40"
          aria-label="Toggle companion list"
          aria-expanded={!folded}
          onClick={toggleFolded}
        >
          <span>Companion</span>
          {folded ? <ChevronRight size={11} /> : <ChevronDown size={11} />}
        </button>
        <div className="sidebar-companions">
          {entries.map((entry, index) => {
            const current = entry.type === companion;
            const shortcut = companionShortcutLabel(index + 1);
            const custom = isBuiltinCompanion(entry.type) ? undefined : settings.customCompanions?.[entry.type] ?? undefined;
            const button = (
              <button
                type="button"
                className={
                  current
                    ? "sidebar-companion is-current text-white"
                    : "sidebar-companion text-white-40 hover-text-white-70 hover-bg-white-5"
                }
                title={shortcut ? `${entry.name} (${shortcut})` : entry.name}
                onClick={() => props.onSelectCompanion(entry.type)}
              >
                <CompanionAvatar type={entry.type} state="idle" size={26} custom={custom} />
                <span className="sidebar-companion-name">{entry.name}</span>
                {current && <span className="sidebar-companion-dot" aria-hidden="true" />}
              </button>
            );
            if (current) return <div key={entry.type}>{button}</div>;
            return (
              <div
                key={entry.type}
                className={folded ? "sidebar-fold is-folded" : "sidebar-fold"}
                inert={folded}
                aria-hidden={folded ? true : undefined}
              >
                <div className="sidebar-fold-inner">{button}</div>
              </div>
            );
          })}
        </div>

        {settings.longTermGoal !== "" && settings.longTermGoal != null && (
          <section className="sidebar-goal">
            <h3 className="sidebar-heading text-white-20">North star</h3>
            <div className="sidebar-box is-companion">
              <p className="sidebar-goal-text text-white-55">{settings.longTermGoal}</p>
            </div>
          </section>
        )}

        {habitGoal !== "" && habitGoal != null && (
          <section className="sidebar-goal">
            <h3 className="sidebar-heading text-white-20">Working toward</h3>
            <div className="sidebar-box bg-white-4 border-white-5">
              <p className="sidebar-goal-text text-white-45">{habitGoal}</p>
              {habitStreak !== undefined && habitStreak > 0 && (
                <p className="sidebar-streak">
                  <span className="sidebar-streak-number">{habitStreak}</span>{" "}
                  <span className="text-white-25">day streak</span>
                </p>
              )}
            </div>
          </section>
        )}
      </div>

      {updateNotice && (
        <div className="sidebar-update">
          <p className="text-white-55">
            Update {updateNotice.version} ready — restart to apply
          </p>
          <button
            type="button"
            className="sidebar-update-restart"
            onClick={() => {
              void Promise.resolve()
                .then(() => updateNotice.apply())
                .catch(() => undefined);
            }}
          >
            Restart now
          </button>
          <button
            type="button"
            className="sidebar-update-dismiss text-white-25 hover-text-white-60"
            aria-label="Dismiss update notice"
            onClick={props.onDismissUpdate}
          >
            <X size={12} />
          </button>
        </div>
      )}

      <div className="sidebar-footer border-white-5">
        <button
          type="button"
          className="sidebar-footer-button text-white-30 hover-text-white-60 hover-bg-white-5"
          onClick={props.onOpenSettings}
        >
          <Sparkles size={15} className="sidebar-footer-icon" />
          <span>Companions</span>
        </button>
      </div>
    </aside>
  );
}
