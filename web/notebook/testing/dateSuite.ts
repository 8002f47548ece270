// Date-dependent cases, run once per time zone by the dates.*.test.ts files.
import { afterEach, describe, expect, it, vi } from "vitest";
import { addDays, planDayKey, toDateKey } from "../dates";
import { dueLabel, emptyNoteMeta, extractTasks, noteFileScore, parseTaskDate, recencyBonus } from "../grammar";

const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

export function dateSuite(zone: string, expectedOffsetMinutes: number): void {
  describe(`date keys in ${zone}`, () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it("runs in the intended zone", () => {
      expect(new Date(2026, 0, 5).getTimezoneOffset()).toBe(expectedOffsetMinutes);
    });

    it("formats the local calendar date", () => {
      expect(toDateKey(local(2026, 1, 5, 23, 59))).toBe("2026-01-05");
      expect(toDateKey(local(2026, 1, 5, 0, 0))).toBe("2026-01-05");
      vi.useFakeTimers();
      vi.setSystemTime(local(2026, 3, 9, 8));
      expect(toDateKey()).toBe("2026-03-09");
    });

    it("rolls the plan day over at 04:00", () => {
      expect(planDayKey(local(2026, 1, 5, 3, 59))).toBe("2026-01-04");
      expect(planDayKey(local(2026, 1, 5, 4, 0))).toBe("2026-01-05");
      expect(planDayKey(local(2026, 3, 1, 0, 30))).toBe("2026-02-28");
      expect(planDayKey(local(2026, 1, 1, 3, 0))).toBe("2025-12-31");
    });

    it("adds days by calendar arithmetic to local midnight", () => {
      const feb1 = addDays(local(2026, 1, 31, 15, 30), 1);
      expect([feb1.getFullYear(), feb1.getMonth(), feb1.getDate(), feb1.getHours(), feb1.getMinutes()]).toEqual([
        2026, 1, 1, 0, 0,
      ]);
      expect(toDateKey(addDays(local(2026, 3, 1), -1))).toBe("2026-02-28");
      expect(toDateKey(addDays(local(2024, 3, 1), -1))).toBe("2024-02-29");
      expect(toDateKey(addDays(local(2026, 12, 31), 1))).toBe("2027-01-01");
    });

    it.each([
      ["Fri 1/9", "2026-01-09"],
      ["Fri 9/20", "2026-09-20"],
      ["Friday 1/9", undefined],
      ["Dec 30", "2025-12-30"],
      ["Feb 30, 2026", undefined],
      ["Feb 30", undefined],
      ["Sept. 3rd", "2025-09-03"],
      ["pay rent by Thursday, March 5th", "2026-03-05"],
      ["Jan 9, 2027", "2027-01-09"],
      ["sat 2/30", "2026-03-02"],
      ["nothing here", undefined],
    ])("reads the due date of %s on 2026-01-05", (text, expected) => {
      expect(parseTaskDate(text, local(2026, 1, 5))).toBe(expected);
    });

    it("moves a weekday date more than 90 days back into next year", () => {
      expect(parseTaskDate("Fri 1/9", local(2026, 12, 20))).toBe("2027-01-09");
      expect(parseTaskDate("Fri 10/1", local(2026, 12, 20))).toBe("2026-10-01");
    });

    it("labels a date key with its weekday", () => {
      expect(dueLabel("2026-01-09")).toBe("Fri 1/9");
      expect(dueLabel("2026-02-30")).toBe("Mon 3/2");
      expect(dueLabel("soon")).toBeUndefined();
    });

    it("scores yesterday's daily note as the plan day's before 04:00", () => {
      const now = local(2026, 1, 6, 3, 30);
      const daily = { ...emptyNoteMeta(), type: "daily" };
      expect(noteFileScore(daily, "2026-01-05.md", now)).toBe(150);
      expect(noteFileScore(daily, "2026-01-06.md", now)).toBe(8);
      expect(noteFileScore(daily, "2026-01-06.md", local(2026, 1, 6, 4, 0))).toBe(150);
    });

    it("counts the recency bonus from midnight UTC, whatever the zone", () => {
      const now = new Date("2026-01-05T12:00:00Z");
      expect(recencyBonus("2026-01-02", 30, now)).toBe(27);
      expect(recencyBonus("2026-01-10", 30, now)).toBe(35);
      expect(recencyBonus("2026-01-05T11:00:00Z", 20, now)).toBe(20);
      expect(recencyBonus("soon", 30, now)).toBe(0);
      expect(recencyBonus("", 30, now)).toBe(0);
    });

    it("scores the worked task example", () => {
      vi.useFakeTimers();
      vi.setSystemTime(new Date("2026-01-05T12:00:00Z"));
      const text = "---\ntype: tracker\nupdated: 2026-01-02\n---\n## This week\n- [~] Draft the proposal\n";
      const meta = { ...emptyNoteMeta(), type: "tracker", updated: "2026-01-02" };
      const [task] = extractTasks(text, meta, "work.md", "/n/work.md");
      expect(task.score).toBe(147);
      const [plain] = extractTasks("- [ ] Water the plants", emptyNoteMeta(), "x.md", "/n/x.md");
      expect(plain.score).toBe(50);
    });
  });
}
