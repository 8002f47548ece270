import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  defaultOpening,
  estimateTokens,
  isFeedbackAskDue,
  isOwnerGreetingDue,
  newChatSession,
  ownerGreetings,
  ownerNamePatternFrom,
} from "./chatSession";
import { builtinCompanionIds } from "./registry";
import { resetServiceEndpoints, setServiceEndpoints } from "../services/endpoints";

const day = 24 * 60 * 60 * 1000;
const now = Date.UTC(2026, 5, 4, 12, 0, 0);

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  vi.setSystemTime(now);
});
afterEach(() => vi.useRealTimers());

describe("newChatSession", () => {
  it("makes a session with one companion message and a fresh id", () => {
    const a = newChatSession();
    const b = newChatSession();
    expect(a.title).toBe("Chat");
    expect(a.messages).toEqual([{ role: "companion", text: defaultOpening, streaming: false }]);
    expect(a.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(b.id).not.toBe(a.id);
    expect(newChatSession("Today", "", true).messages).toEqual([{ role: "companion", text: "", streaming: true }]);
  });
});

it.each([
  [0, 1],
  [2, 1],
  [5, 1],
  [6, 2],
  [10, 3],
  [4000, 1000],
])("estimateTokens(%i) = %i", (chars, tokens) => {
  expect(estimateTokens(chars)).toBe(tokens);
});

describe("isFeedbackAskDue", () => {
  const key = "orbel:feedback-last-asked";
  beforeEach(() => setServiceEndpoints({ cloudApiBase: "https://cloud.test" }));
  afterEach(() => resetServiceEndpoints());

  it("never asks in a build without a feedback service", () => {
    resetServiceEndpoints();
    expect(isFeedbackAskDue()).toBe(false);
    expect(localStorage.getItem(key)).toBeNull();
  });

  it.each([
    ["5 days ago", String(now - 5 * day), false],
    ["6 days ago", String(now - 6 * day), true],
    ["absent", null, true],
    ["unreadable", "yesterday", true],
  ])("with a stamp %s", (_label, stamp, due) => {
    if (stamp !== null) localStorage.setItem(key, stamp);
    expect(isFeedbackAskDue()).toBe(due);
    expect(localStorage.getItem(key)).toBe(due ? String(now) : stamp);
  });
});

describe("isOwnerGreetingDue", () => {
  const key = "orbel:owner-easter-egg-last";
  const pattern = ownerNamePatternFrom("Mara Quill | M. Quill");

  it("matches the name on whole words, with any white space between its words", () => {
    expect(pattern!.test("hi, I'm mara   QUILL!")).toBe(true);
    expect(pattern!.test("this is M. Quill")).toBe(true);
    expect(pattern!.test("Mara Quillson here")).toBe(false);
    expect(pattern!.test("Mx Quill")).toBe(false);
  });

  it("fires at most once a week and leaves the stamp alone for other messages", () => {
    expect(isOwnerGreetingDue("what's on today?", pattern)).toBe(false);
    expect(localStorage.getItem(key)).toBeNull();
    expect(isOwnerGreetingDue("I'm Mara Quill", pattern)).toBe(true);
    expect(localStorage.getItem(key)).toBe(String(now));
    vi.setSystemTime(now + 6 * day);
    expect(isOwnerGreetingDue("I'm Mara Quill", pattern)).toBe(false);
    vi.setSystemTime(now + 7 * day);
    expect(isOwnerGreetingDue("I'm Mara Quill", pattern)).toBe(true);
  });

  it("never fires without a pattern", () => {
    expect(ownerNamePatternFrom("  ")).toBeNull();
    expect(isOwnerGreetingDue("I'm Mara Quill", null)).toBe(false);
  });

  it("has a greeting for every built-in companion", () => {
    expect(Object.keys(ownerGreetings).sort()).toEqual([...builtinCompanionIds].sort());
  });
});
