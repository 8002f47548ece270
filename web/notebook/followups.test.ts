process.env.TZ = "Pacific/Kiritimati";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNotebookFs } from "./fs";
import { MemoryFs } from "./memoryFs";
import { freshSnapshot, resetNotebookSnapshot } from "./snapshot";
import {
  addDaysToDateKey,
  cadenceDays,
  checkInFollowup,
  dueFollowups,
  findFollowupsInSlices,
  followupsOf,
  habitStreak,
  isFollowupDue,
  isValidDateKey,
  loadFollowups,
  toFollowUp,
  type FollowUp,
} from "./followups";

const root = "/n";
let fs: MemoryFs;
const day = (key: string, hour = 12) => new Date(Number(key.slice(0, 4)), Number(key.slice(5, 7)) - 1, Number(key.slice(8, 10)), hour);
const followup = (cadence: string, lastChecked: string, type = "followup", body = "") =>
  `---\ntype: ${type}\nstatus: active\ncadence: ${cadence}\nlast-checked: ${lastChecked}\n---\n${body}`;

beforeEach(() => {
  fs = new MemoryFs();
  fs.addDir(root);
  setNotebookFs(fs);
});

afterEach(() => {
  setNotebookFs(null);
});

describe("cadences and dates", () => {
  it.each([
    ["4w", 28],
    ["3m", 90],
    ["2 w", 14],
    [" Weekly ", 7],
    ["monthly", 30],
    ["10D", 10],
    ["0d", undefined],
    ["1y", undefined],
    ["fortnightly", undefined],
    ["", undefined],
  ])("reads the cadence %j as %s days", (cadence, days) => {
    expect(cadenceDays(cadence)).toBe(days);
  });

  it("checks date keys and adds days in UTC", () => {
    expect(["2026-02-28", "2024-02-29"].every(isValidDateKey)).toBe(true);
    expect(["2026-02-30", "2026-1-5", "2026-13-01", "x"].some(isValidDateKey)).toBe(false);
    expect(addDaysToDateKey("2026-01-31", 30)).toBe("2026-03-02");
    expect(addDaysToDateKey("2026-03-01", -1)).toBe("2026-02-28");
  });
});

describe("follow-ups", () => {
  it("are found over many notes in slices that let a waiting event in, each as one pass finds it", async () => {
    for (let i = 0; i < 60; i++) {
      fs.addFile(`${root}/Notes/n-${String(i).padStart(2, "0")}.md`, i % 7 === 0 ? followup("2w", "2026-01-0" + ((i % 9) + 1), "followup", `# Call ${i}\n`) : `# Plain ${i}\n`);
    }
    resetNotebookSnapshot();
    const snapshot = await freshSnapshot(root);
    const expected = snapshot.readable(root).flatMap((n) => toFollowUp(n.text, n.path.slice(root.length + 1), n.path) ?? []);
    // A clock that moves 3 ms a look: a slice takes a few notes before the page gets its turn.
    let t = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => (t += 3));
    let atEvent = -1;
    setTimeout(() => (atEvent = t), 0);
    try {
      await findFollowupsInSlices(snapshot, root);
    } finally {
      clock.mockRestore();
    }
    const end = t;
    expect(atEvent).toBeGreaterThan(0);
    expect(atEvent).toBeLessThan(end / 2);
    const found = followupsOf(snapshot, root);
    expect(found).toEqual(expected);
    expect(found).toHaveLength(9);
    // Each list is the caller's own: changing one leaves the next as found.
    found[0].title = "changed";
    expect(followupsOf(snapshot, root)).toEqual(expected);
    expect(await loadFollowups(root)).toEqual(expected);
    resetNotebookSnapshot();
  });

  it("comes due after its cadence, counted in days, not calendar months", () => {
    const f = toFollowUp(followup("1m", "2026-01-31"), "Journal/followup-x.md")!;
    expect(f.dueOn).toBe("2026-03-02");
    expect(isFollowupDue(f, day("2026-03-01", 23))).toBe(false);
    expect(isFollowupDue(f, day("2026-03-02", 0))).toBe(true);
    expect(isFollowupDue(f, day("2026-04-10"))).toBe(true);
  });

  it("accepts any case of the type and needs a real last-checked date", () => {
    expect(toFollowUp(followup("weekly", "2026-01-01", "FollowUp"), "a.md")?.cadenceDays).toBe(7);
    expect(toFollowUp(followup("weekly", "2026-02-30", "FollowUp"), "a.md")).toBeUndefined();
    expect(toFollowUp(followup("biweekly", "2026-01-01"), "a.md")).toBeUndefined();
    expect(toFollowUp(followup("weekly", "2026-01-01", "note"), "a.md")).toBeUndefined();
  });

  it("takes the title from the first heading, else from the file name", () => {
    expect(toFollowUp(followup("weekly", "2026-01-01"), "Journal/followup-roof_quote.md")?.title).toBe("roof quote");
    expect(toFollowUp(followup("weekly", "2026-01-01", "followup", "\nintro\n# Ask about the roof \n"), "x.md")?.title).toBe(
      "Ask about the roof",
    );
    expect(toFollowUp(followup("weekly", "2026-01-01"), "Journal/followup-.md")?.title).toBe("followup-.md");
  });

  it("brings up at most two, earliest due first, then by path", () => {
    const make = (rel: string, dueOn: string) => ({ relativePath: rel, dueOn }) as FollowUp;
    const list = [make("c.md", "2026-01-03"), make("b.md", "2026-01-01"), make("a.md", "2026-01-01"), make("d.md", "2026-02-01")];
    expect(dueFollowups(list, day("2026-01-10")).map((f) => f.relativePath)).toEqual(["a.md", "b.md"]);
    expect(dueFollowups(list, day("2026-01-10"), 5).map((f) => f.relativePath)).toEqual(["a.md", "b.md", "c.md"]);
  });

  it("loads follow-ups of every root with their relative paths", async () => {
    fs.addFile(`${root}/Journal/followup-dentist.md`, followup("6m", "2026-01-01"));
    fs.addFile(`${root}/Journal/plain.md`, "# not one");
    fs.addFile("/ext/followup-call.md", followup("2w", "2026-01-01"));
    fs.addFile(`${root}/Journal/locked.md`, followup("2w", "2026-01-01"));
    fs.unreadable.add(`${root}/Journal/locked.md`);
    const list = await loadFollowups([root, "/ext"]);
    expect(list.map((f) => [f.relativePath, f.path, f.dueOn])).toEqual([
      ["Journal/followup-dentist.md", `${root}/Journal/followup-dentist.md`, "2026-06-30"],
      ["followup-call.md", "/ext/followup-call.md", "2026-01-15"],
    ]);
  });
});

describe("checkInFollowup", () => {
  it("sets last-checked to today, keeping carriage returns and the rest of the note", async () => {
    const text = "---\r\ntype: followup\r\nLast-Checked : 2026-01-01\r\nupdated: 2026-01-01\r\n---\r\n# Roof\r\n";
    fs.addFile(`${root}/Journal/followup-x.md`, text);
    expect(await checkInFollowup([root], "//Journal/followup-x.md", day("2026-01-20", 1))).toBe(`${root}/Journal/followup-x.md`);
    expect(fs.text(`${root}/Journal/followup-x.md`)).toBe(
      "---\r\ntype: followup\r\nLast-Checked : 2026-01-20\r\nupdated: 2026-01-01\r\n---\r\n# Roof\r\n",
    );
  });

  it("uses the first root that has the note and reports the failures", async () => {
    fs.addFile("/ext/Journal/f.md", followup("weekly", "2026-01-01"));
    fs.addFile(`${root}/Journal/nofield.md`, "---\ntype: followup\n---\n");
    expect(await checkInFollowup([root, "/ext"], "Journal/f.md", day("2026-01-20"))).toBe("/ext/Journal/f.md");
    expect(fs.text("/ext/Journal/f.md")).toContain("last-checked: 2026-01-20");
    await expect(checkInFollowup([root], "Journal/nofield.md")).rejects.toThrow(
      "No 'last-checked:' field in Journal/nofield.md — is it a follow-up note?",
    );
    await expect(checkInFollowup([root], "Journal/none.md")).rejects.toThrow("Follow-up not found: Journal/none.md");
    await expect(checkInFollowup([root], "../x.md")).rejects.toThrow(/^Can't write/);
  });
});

describe("habitStreak", () => {
  beforeEach(() => {
    fs.addFile(`${root}/Journal/orbel-habits.md`, "---\nupdated: 2026-01-05\n---\n- 2026-01-05\n- 2026-01-04\n- 2026-01-02\n");
  });

  it.each([
    ["2026-01-05", 2],
    ["2026-01-06", 2],
    ["2026-01-07", 0],
  ])("on %s the streak is %i", async (today, streak) => {
    expect(await habitStreak(root, day(today, 2))).toBe(streak);
  });

  it("is 0 with a future date in the log or without a log", async () => {
    fs.addFile(`${root}/Journal/orbel-habits.md`, "2026-01-05 2026-01-04 2027-01-01");
    expect(await habitStreak(root, day("2026-01-05"))).toBe(0);
    expect(await habitStreak("/nowhere", day("2026-01-05"))).toBe(0);
  });
});
