import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";

vi.mock("./hostAdapter", () => ({ inDesktopShell: false, appWindow: {}, invoke: vi.fn(), listen: vi.fn() }));
const updateSettings = vi.hoisted(() => vi.fn());
vi.mock("../settings/settings", async (importOriginal) => ({ ...(await importOriginal<object>()), updateSettings }));

import { AppSidebar, type AppSidebarProps } from "./AppSidebar";
import { defaultSettings, type AppSettings } from "../settings/settings";
import type { CustomCompanion } from "../settings/customCompanions";

afterEach(cleanup);

const owl: CustomCompanion = {
  id: "c-owl",
  name: "Owl",
  hook: "",
  tags: "",
  lore: "",
  personality: "",
  voice: "",
  initials: "OW",
  theme: { primary: "#7A5CFF", accent: "#A78BFA", surface: "s", border: "b", glow: "g" },
  createdAt: "2026-01-01T00:00:00.000Z",
};

function renderSidebar(props: Partial<AppSidebarProps> = {}, settings: Partial<AppSettings> = {}) {
  const all: AppSidebarProps = {
    settings: { ...defaultSettings, ...settings },
    companion: "journal",
    onSelectCompanion: vi.fn(),
    onOpenSettings: vi.fn(),
    activeNav: "today",
    surfaceOpen: false,
    onNavChange: vi.fn(),
    onSetupDay: vi.fn(),
    onOpenSearch: vi.fn(),
    habitGoal: "",
    onDismissUpdate: vi.fn(),
    onSettingsPatch: vi.fn(),
    ...props,
  };
  render(<AppSidebar {...all} />);
  return all;
}

describe("AppSidebar", () => {
  it("shows the title, the actions, the six views, the companions and the footer", () => {
    const props = renderSidebar({}, { customCompanions: { "c-owl": owl } });
    expect(screen.getByText("Orbelin")).toBeTruthy();
    const search = screen.getByRole("button", { name: "Search your notebook" });
    expect(search.getAttribute("title")).toBe("Search your notebook (Ctrl+K / Ctrl+F)");
    expect(within(search).getByText("Ctrl+K")).toBeTruthy();
    const nav = screen.getByRole("navigation");
    expect(within(nav).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Today",
      "Week",
      "Projects",
      "Journal",
      "Mind",
      "Insights",
    ]);
    expect(within(nav).getByText("Today").closest("button")!.getAttribute("title")).toBe("Today (Ctrl+J)");
    expect(within(nav).getByText("Week").closest("button")!.hasAttribute("title")).toBe(false);
    expect(["Orbel", "Mirel", "Nyxa", "Owl"].map((n) => screen.getByText(n).closest("button")!.getAttribute("title"))).toEqual([
      "Orbel (Ctrl+1)",
      "Mirel (Ctrl+2)",
      "Nyxa (Ctrl+3)",
      "Owl",
    ]);

    fireEvent.click(screen.getByText("Set up my day"));
    fireEvent.click(search);
    fireEvent.click(screen.getByText("Mirel"));
    fireEvent.click(screen.getByText("Week"));
    fireEvent.click(screen.getByText("Companions"));
    expect(props.onSetupDay).toHaveBeenCalledOnce();
    expect(props.onOpenSearch).toHaveBeenCalledOnce();
    expect(props.onSelectCompanion).toHaveBeenCalledWith("doll");
    expect(props.onNavChange).toHaveBeenCalledWith("week");
    expect(props.onOpenSettings).toHaveBeenCalledOnce();
  });

  it("highlights the active view only while a surface is open", () => {
    renderSidebar({ activeNav: "week", surfaceOpen: false });
    expect(screen.getByText("Week").closest("button")!.getAttribute("aria-current")).toBeNull();
    cleanup();
    renderSidebar({ activeNav: "week", surfaceOpen: true });
    expect(screen.getByText("Week").closest("button")!.getAttribute("aria-current")).toBe("page");
  });

  it("names the companions by their built-in or own names, not the display names set for them", () => {
    const companionConfigs = { journal: { name: "Buddy" }, doll: { name: "Mia" }, "c-owl": { name: "Hoot" } };
    renderSidebar({}, { companionConfigs, customCompanions: { "c-owl": owl } });
    const entries = [...document.querySelectorAll(".sidebar-companion-name")].map((el) => el.textContent);
    expect(entries).toEqual(["Orbel", "Mirel", "Nyxa", "Owl"]);
    expect(document.body.innerHTML).not.toMatch(/Buddy|Mia|Hoot/);
  });

  it("puts the current journal variant in the first slot", () => {
    renderSidebar({ companion: "pexo" });
    expect(screen.getByText("Pexo").closest("button")!.getAttribute("title")).toBe("Pexo (Ctrl+1)");
    expect(screen.queryByText("Orbel")).toBeNull();
  });

  it("folds the list, stores the choice and keeps only the current entry reachable", () => {
    const props = renderSidebar({ companion: "doll" });
    const toggle = screen.getByRole("button", { name: "Toggle companion list" });
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(toggle);
    expect(updateSettings).toHaveBeenCalledWith({ companionListCollapsed: true });
    expect(props.onSettingsPatch).toHaveBeenCalledWith({ companionListCollapsed: true });
    cleanup();

    renderSidebar({ companion: "doll" }, { companionListCollapsed: true });
    expect(screen.getByRole("button", { name: "Toggle companion list" }).getAttribute("aria-expanded")).toBe("false");
    const fold = (name: string) => screen.getByText(name).closest(".sidebar-fold");
    expect(fold("Mirel")).toBeNull();
    for (const name of ["Orbel", "Nyxa"]) {
      expect(fold(name)!.hasAttribute("inert")).toBe(true);
      expect(fold(name)!.getAttribute("aria-hidden")).toBe("true");
    }
  });

  it.each<[string, Partial<AppSidebarProps>, Partial<AppSettings>, string[], string[]]>([
    ["no goals", {}, {}, [], ["North star", "Working toward"]],
    ["a north star", {}, { longTermGoal: "Write a book" }, ["North star", "Write a book"], ["Working toward"]],
    ["a habit with no streak", { habitGoal: "Run", habitStreak: 0 }, {}, ["Working toward", "Run"], ["day streak"]],
    ["a habit with a streak", { habitGoal: "Run", habitStreak: 4 }, {}, ["Working toward", "4", "day streak"], []],
  ])("goal blocks: %s", (_name, props, settings, shown, hidden) => {
    renderSidebar(props, settings);
    for (const text of shown) expect(screen.getByText(text)).toBeTruthy();
    for (const text of hidden) expect(screen.queryByText(text)).toBeNull();
  });

  it("offers a staged update", () => {
    const apply = vi.fn(async () => {});
    const props = renderSidebar({ updateNotice: { version: "0.3.0", apply } });
    expect(screen.getByText("Update 0.3.0 ready — restart to apply")).toBeTruthy();
    fireEvent.click(screen.getByText("Restart now"));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss update notice" }));
    return Promise.resolve().then(() => {
      expect(apply).toHaveBeenCalledOnce();
      expect(props.onDismissUpdate).toHaveBeenCalledOnce();
    });
  });
});
