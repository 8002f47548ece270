// Date keys ("YYYY-MM-DD" in local time), day arithmetic, the plan day (whose day changes
// at 04:00 rather than at midnight) and the English names of weekdays and months.

export const planDayRolloverHour = 4;

const weekdayNames = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

const monthNames = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

/** Weekday, month name and day in US English, no year: "Tuesday, March 4". */
export function dayLabel(moment: Date = new Date()): string {
  return moment.toLocaleDateString("en-US", { weekday: "long", month: "long", day: "numeric" });
}

/** The English name of a weekday, 0-based as Date.getDay() counts: 0 is "Sunday". */
export function weekdayName(dayIndex: number): string {
  return weekdayNames[dayIndex];
}

/** The English name of a month, 0-based as Date.getMonth() counts: 0 is "January". */
export function monthName(monthIndex: number): string {
  return monthNames[monthIndex];
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, "0");
}

/** The local calendar date of a moment as "YYYY-MM-DD". */
export function toDateKey(moment: Date = new Date()): string {
  return `${pad(moment.getFullYear(), 4)}-${pad(moment.getMonth() + 1, 2)}-${pad(moment.getDate(), 2)}`;
}

/**
 * Local midnight of the given year, month (0-based) and day, by calendar arithmetic
 * (month 12 is January of the next year, day 0 the last day of the month before).
 */
export function localDate(year: number, monthIndex: number, day: number): Date {
  const d = new Date(2000, 0, 1, 0, 0, 0, 0);
  d.setFullYear(year, monthIndex, day);
  d.setHours(0, 0, 0, 0);
  return d;
}

/** Local midnight of the calendar day n days after the given date's day. */
export function addDays(date: Date, n: number): Date {
  return localDate(date.getFullYear(), date.getMonth(), date.getDate() + n);
}

/** The date key of the plan day: before 04:00 local time it is the previous day. */
export function planDayKey(moment: Date = new Date()): string {
  return toDateKey(moment.getHours() < planDayRolloverHour ? addDays(moment, -1) : moment);
}
