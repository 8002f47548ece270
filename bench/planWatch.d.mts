/** Installs the page's watch for the day's plan; with `openToday`, opens the Today panel as a user does. */
export function watchPlan(openToday: boolean): true;
/** The body of a WebDriver script that installs the watch, `openToday` its argument. */
export const watchPlanScript: string;
