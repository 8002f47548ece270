import { afterEach, describe, expect, it } from "vitest";
import { watchPlan } from "./planWatch.mjs";

declare global {
  interface Window {
    __benchTodayPlanAt?: number | null;
  }
}

/**
 * The page as a launch shows it: the sidebar's Today button opens and closes the panel (it
 * is marked current while the panel is open), and the panel draws nothing until its code has
 * come in, which it fetches the first time it is shown.
 */
function launchedPage({ sidebarDrawn }: { sidebarDrawn: boolean }) {
  document.body.innerHTML = '<div class="app-row"><main class="app-main"></main></div>';
  const row = document.querySelector(".app-row")!;
  let open = false;
  let codeIn = false;
  let clicks = 0;
  const button = document.createElement("button");
  button.innerHTML = "<svg></svg><span>Today</span>";
  const draw = () => {
    if (open) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
    const panel = document.querySelector('[data-slot="today-panel"]');
    if (open && codeIn && !panel) {
      const aside = document.createElement("aside");
      aside.dataset.slot = "today-panel";
      aside.innerHTML = '<section class="todays-focus"><div data-testid="task-row">Water the ferns</div></section>';
      row.append(aside);
    } else if (!open) panel?.remove();
  };
  button.addEventListener("click", () => {
    clicks++;
    open = !open;
    draw();
  });
  const drawSidebar = () => {
    const sidebar = document.createElement("aside");
    sidebar.className = "sidebar";
    const nav = document.createElement("nav");
    nav.append(button);
    sidebar.append(nav);
    row.prepend(sidebar);
  };
  if (sidebarDrawn) drawSidebar();
  return {
    drawSidebar,
    /** Something else on the page changes (the chat screen, a notice). */
    change: () => document.querySelector("main")!.append(document.createElement("p")),
    codeArrives: () => {
      codeIn = true;
      draw();
    },
    get clicks() {
      return clicks;
    },
  };
}

// The observer's callbacks run as microtasks: a timer turn lets them all run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  document.body.innerHTML = "";
});

describe("the launch watch opening the Today panel", () => {
  it.each([
    ["its button drawn before the watch", true],
    ["its button drawn after the watch", false],
  ])("opens it with one click and sees the plan once its code is in (%s), however the page changes meanwhile", async (_what, sidebarDrawn) => {
    const page = launchedPage({ sidebarDrawn });
    watchPlan(true);
    await settle();
    if (!sidebarDrawn) {
      page.change();
      await settle();
      page.drawSidebar();
      await settle();
    }
    // The page goes on changing while the panel's code comes in.
    for (let i = 0; i < 3; i++) {
      page.change();
      await settle();
    }
    page.codeArrives();
    await settle();
    expect(page.clicks).toBe(1);
    expect(document.querySelector('[data-slot="today-panel"]')).not.toBeNull();
    expect(window.__benchTodayPlanAt).not.toBeNull();
  });
});
