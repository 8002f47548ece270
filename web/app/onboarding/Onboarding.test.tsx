import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";

const fake = vi.hoisted(() => ({
  updates: [] as Record<string, unknown>[],
  writes: [] as { root: string; path: string; text: string }[],
  failPaths: new Set<string>(),
  tunings: [] as unknown[],
  events: [] as { name: string; props?: Record<string, unknown>; options?: { timestamp?: string } }[],
  folder: null as string | null,
}));
vi.mock("../hostAdapter", () => ({
  inDesktopShell: true,
  listen: vi.fn(),
  invoke: vi.fn(async () => ({ appleSources: false, dictation: false, speech: true, sync: true, os: "other" })),
}));
vi.mock("../../settings/settings", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../settings/settings")>();
  return { ...real, updateSettings: (patch: Record<string, unknown>) => fake.updates.push(patch) };
});
vi.mock("./services", async (importOriginal) => {
  const real = await importOriginal<typeof import("./services")>();
  return {
    ...real,
    localServerDefaults: [
      { label: "Ollama", baseUrl: "http://127.0.0.1:9" },
      { label: "oMLX", baseUrl: "http://127.0.0.1:10" },
    ],
    toDateKey: () => "2026-03-04",
    writeNote: vi.fn(async (root: string, path: string, text: string) => {
      if (fake.failPaths.has(path)) throw new Error("disk full");
      fake.writes.push({ root, path, text });
    }),
    saveSupportTunings: vi.fn(async (_root: string, tunings: unknown[]) => {
      fake.tunings.push(...tunings);
    }),
    pickNotebookFolder: vi.fn(async () => fake.folder),
    trackEvent: (name: string, props?: Record<string, unknown>, options?: { timestamp?: string }) =>
      fake.events.push({ name, props, options }),
  };
});

import { defaultSettings, type AppSettings } from "../../settings/settings";
import { resetServiceEndpoints, setServiceEndpoints } from "../../services/endpoints";
import { Onboarding } from "./Onboarding";

beforeEach(() => {
  setServiceEndpoints({ cloudApiBase: "https://cloud.test" });
  fake.updates = [];
  fake.writes = [];
  fake.failPaths.clear();
  fake.tunings = [];
  fake.events = [];
  fake.folder = null;
});
afterEach(() => {
  cleanup();
  resetServiceEndpoints();
});

const base: AppSettings = { ...defaultSettings, orbelHome: "/home/ann/Documents/Orbel" };

function start(settings: AppSettings = base) {
  const onComplete = vi.fn();
  render(<Onboarding settings={settings} onComplete={onComplete} />);
  return onComplete;
}

const click = (text: string | RegExp) => fireEvent.click(screen.getByText(text));
const type = (value: string) => fireEvent.change(screen.getByRole("textbox"), { target: { value } });
const pick = (name: string) => fireEvent.click(screen.getByAltText(name));
const step = () => document.querySelector("[data-slot=onboarding]")?.getAttribute("data-step");

/** From the pick to the tuning step, skipping everything skippable. */
function toTuning(name = "Orbel") {
  pick(name);
  click("Continue →");
  click("Skip");
  click("Planner");
  click("Next →");
  click("Skip");
  click("Skip");
  click("Skip");
  expect(step()).toBe("tuning");
}

/** From the pick to the closing screen. */
function straightThrough(name = "Orbel") {
  toTuning(name);
  click("Skip for now");
  expect(step()).toBe("done");
}

const aboutWithNothingShared = [
  "---",
  "type: reference",
  "status: active",
  "updated: 2026-03-04",
  "project: personal",
  "---",
  "",
  "# About Me",
  "",
  "*Written during setup. Updated through conversations over time.*",
  "",
  "## What's on my mind",
  "",
  "Not shared yet.",
  "",
  "## How I work",
  "",
  "Planner",
  "",
  "## Keep in mind",
  "",
  "Nothing noted.",
  "",
  "## Goals and habits",
  "",
  "Not shared yet.",
].join("\n");

describe("Onboarding", () => {
  it("a run with no answers stores one update, the profile note only, and no usage events", async () => {
    const onComplete = start({ ...base, writableDirs: ["Old"] });
    straightThrough();
    click("Let's go →");
    click("Let's go →");
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
    await new Promise((r) => setTimeout(r, 10));
    expect(onComplete).toHaveBeenCalledTimes(1);

    const patch = {
      apiKey: "",
      openaiApiKey: "",
      mode: "orbelin",
      localEndpoint: "http://127.0.0.1:11435",
      externalNotebookPath: "",
      writableDirs: [],
      model: "claude-haiku-4-5",
      onboardingComplete: true,
      habitGoal: "",
      longTermGoal: "",
      telemetryEnabled: false,
    };
    expect(fake.updates).toEqual([patch]);
    expect(fake.writes).toEqual([{ root: base.orbelHome, path: "Profile/about.md", text: aboutWithNothingShared }]);
    expect(fake.tunings).toEqual([]);
    expect(fake.events).toEqual([]);
    expect(onComplete).toHaveBeenCalledWith({ ...base, ...patch }, "journal");
  });

  it("stores the answers, the goal note, the tunings and the logged path when the user opts in", async () => {
    fake.folder = "/home/ann/Vault";
    const onComplete = start({ ...base, apiKey: "sk-old" });
    pick("Nyxa");
    click("▸ Have your own AI?");
    click("Claude API");
    fireEvent.change(screen.getByLabelText("Anthropic API key"), { target: { value: " sk-ant-123 " } });
    click("Browse…");
    await screen.findByText("~/Vault");
    click("Continue →");
    click("← Back");
    expect(step()).toBe("setup");
    click("Continue →");
    type("  moving house\nand work  ");
    click("Next →");
    click("Bit of both");
    click("Next →");
    type("my ex");
    click("Next →");
    type(" run daily ");
    click("Next →");
    type("   write a book   ");
    click("Next →");
    click(/Direct & firm/);
    fireEvent.change(screen.getByLabelText("Direct & firm wording"), { target: { value: "  Be blunt.  " } });
    click(/Calm & unhurried/);
    click("Next →");
    expect(screen.getByText("Filed, all of it. Come find me when you wake up with something you can't account for.")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox"));
    click("Let's go →");
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));

    expect(fake.updates).toHaveLength(1);
    expect(fake.updates[0]).toMatchObject({
      apiKey: " sk-ant-123 ",
      mode: "claude",
      model: "claude-haiku-4-5",
      externalNotebookPath: "/home/ann/Vault",
      writableDirs: ["Journal"],
      habitGoal: "run daily",
      longTermGoal: "write a book",
      telemetryEnabled: true,
    });
    expect(onComplete.mock.calls[0][1]).toBe("nyxa");

    expect(fake.writes.map((w) => w.path)).toEqual(["Profile/about.md", "Profile/goals.md"]);
    const about = fake.writes[0].text.split("\n");
    expect([about[13], about[14], about[18], about[22], about[26]]).toEqual(["moving house", "and work", "Bit of both", "my ex", "run daily"]);
    const goals = fake.writes[1].text;
    expect(goals.split("\n").slice(0, 11)).toEqual([
      "---",
      "type: plan",
      "status: active",
      "updated: 2026-03-04",
      "project: personal",
      "tags: [goal, north-star]",
      "---",
      "",
      "# North Star",
      "",
      "write a book",
    ]);
    expect(goals.endsWith("\n\n## Progress log\n")).toBe(true);
    expect(goals).toContain("*Set during setup on 2026-03-04. Orbel helps break this down and chip away at it.*");

    expect(fake.tunings).toEqual([
      { style: "direct", body: "Be blunt.", author: "self", editable_by: "self", created: "2026-03-04" },
      {
        style: "calm",
        body: "Keep things one at a time. Protect me from overwhelm — fewer priorities, more breathing room.",
        author: "self",
        editable_by: "self",
        created: "2026-03-04",
      },
    ]);

    const steps = fake.events.filter((e) => e.name === "onboarding_step");
    expect(steps.map((e) => e.props?.step)).toEqual(["pick", "setup", "q1", "setup", "q1", "q2", "q3", "q4", "q5", "tuning", "done"]);
    for (const e of steps) expect(e.options?.timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(fake.events.at(-1)).toMatchObject({ name: "mode_selected", props: { mode: "claude", source: "onboarding" } });
    expect(fake.events).toHaveLength(steps.length + 1);
  });

  it("allows two support styles at most and brings back edited wording", () => {
    start();
    toTuning();
    expect(screen.queryByText("Next →")).toBeNull();
    click(/Direct & firm/);
    fireEvent.change(screen.getByLabelText("Direct & firm wording"), { target: { value: "Mine." } });
    click(/Focus guardian/);
    const third = screen.getByText(/Calm & unhurried/).closest("button") as HTMLButtonElement;
    expect(third.disabled).toBe(true);
    fireEvent.click(third);
    expect(screen.queryByLabelText("Calm & unhurried wording")).toBeNull();
    click(/Direct & firm/);
    expect(screen.queryByLabelText("Direct & firm wording")).toBeNull();
    click(/Direct & firm/);
    expect((screen.getByLabelText("Direct & firm wording") as HTMLTextAreaElement).value).toBe("Mine.");
  });

  it("keeps typed answers across a new pick and shows the new companion's questions", () => {
    start();
    pick("Mirel");
    click("Continue →");
    expect(screen.getByText("What's been taking up the most room in your head lately?")).toBeTruthy();
    type("the move");
    click("← Back");
    click("← Back");
    pick("Nyxa");
    click("Continue →");
    expect(screen.getByText("What's been taking up the most room in your head lately? It has a way of turning up in your nights, too.")).toBeTruthy();
    expect(screen.getByPlaceholderText("Whatever's been loudest")).toBeTruthy();
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("the move");
  });

  it("completes when note writes fail or no notebook folder is set", async () => {
    fake.failPaths.add("Profile/about.md");
    let onComplete = start();
    toTuning();
    click("← Back");
    type("learn piano");
    click("Next →");
    click(/Direct & firm/);
    click("Next →");
    click("Let's go →");
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
    expect(fake.writes.map((w) => w.path)).toEqual(["Profile/goals.md"]);
    expect(fake.tunings).toHaveLength(1);
    cleanup();

    fake.writes = [];
    fake.tunings = [];
    onComplete = start({ ...base, orbelHome: "" });
    straightThrough();
    click("Let's go →");
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));
    expect(fake.writes).toEqual([]);
    expect(fake.updates).toHaveLength(2);
  });

  it("cancelling the folder picker keeps the existing notebook", async () => {
    start({ ...base, externalNotebookPath: "/srv/notes" });
    pick("Orbel");
    click("Browse…");
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByText("/srv/notes")).toBeTruthy();
  });
});
