// The page's side of a launch's watch for the day's plan: when the daily setup's plan and the
// Today panel's plan first show, as the page's own times (a look at each change of the page,
// not at the bench's next poll), the Today panel opened as soon as its button is there.
// `watchPlan` runs in the page (its source goes through WebDriver's execute), so it uses
// nothing from outside itself.

/**
 * Installs the watch; with `openToday`, opens the Today panel as a user does: a click on its
 * button once the button is drawn, and none while the button shows the panel open. The panel
 * draws nothing until its code has come in (fetched the first time it is shown), and a click
 * meanwhile would close it again, to be opened only at some later change of the page.
 * Notes, in page times, each click, the panel's first drawing and the plan's first row
 * (`__benchPanelMarks`).
 */
export function watchPlan(openToday) {
  const w = window;
  w.__benchPlanAt = null;
  w.__benchTodayPlanAt = null;
  const marks = { clicks: [], panelAt: null, planAt: null };
  w.__benchPanelMarks = marks;
  const look = () => {
    const panel = document.querySelector('[data-slot="today-panel"]');
    if (openToday && !panel) {
      const today = [...document.querySelectorAll("aside.sidebar nav button")].find((b) => (b.textContent ?? "").trim() === "Today");
      if (today && today.getAttribute("aria-current") !== "page") {
        marks.clicks.push(Math.round(performance.now()));
        today.click();
      }
    }
    if (panel && marks.panelAt === null) marks.panelAt = Math.round(performance.now());
    if (w.__benchPlanAt === null && document.querySelector('[data-slot="daily-setup"] .ds-plan')) w.__benchPlanAt = performance.now();
    if (w.__benchTodayPlanAt === null && document.querySelector('[data-slot="today-panel"] .todays-focus [data-testid="task-row"]')) {
      w.__benchTodayPlanAt = performance.now();
      marks.planAt = Math.round(w.__benchTodayPlanAt);
    }
    if (w.__benchPlanAt !== null && (!openToday || w.__benchTodayPlanAt !== null)) observer.disconnect();
  };
  const observer = new MutationObserver(look);
  observer.observe(document.body, { childList: true, subtree: true });
  look();
  return true;
}

/** The body of a WebDriver script that installs the watch, `openToday` its argument. */
export const watchPlanScript = `return (${watchPlan.toString()})(arguments[0]);`;
