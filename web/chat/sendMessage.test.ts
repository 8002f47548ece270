import { afterEach, describe, expect, it, vi } from "vitest";

// Each scoring of a note goes through the note score: counted, it tells how many passes ran over the notes.
const { scoring, countedGrammar } = await vi.hoisted(() => import("../notebook/testing/countedScoring"));
vi.mock("../notebook/grammar", countedGrammar);

import { defaultSettings } from "../settings/settings";
import { toDateKey } from "../notebook/dates";
import type { Task } from "../notebook/grammar";
import { setNotebookFs } from "../notebook/fs";
import { MemoryFs } from "../notebook/memoryFs";
import { loadRankedNotes, loadTasks } from "../notebook/ranked";
import { freshSnapshot, resetNotebookSnapshot } from "../notebook/snapshot";
import { starterSkills } from "../notebook/starterSkills";
import { newChatSession, type ChatMessage, type ChatSession } from "../companion/chatSession";
import type { NotebookIndex } from "../notebook/notebookIndex";
import type { Skill } from "../notebook/skills";
import type { Hat } from "../notebook/hats";
import { screenServices, type ScreenServices } from "./screenServices";
import { sendMessage, type SendMemory, type SendScreen } from "./sendMessage";
import type { TurnRequest } from "./toolLoop";

const skill: Skill = { name: "brain-dump", relativePath: "Skills/brain-dump.md", triggers: ["brain dump"], aliases: [], mode: "turn", instruction: "Dump." };
const hat: Hat = {
  name: "editor",
  relativePath: "Hats/editor.md",
  displayName: "Editor",
  triggers: ["edit this"],
  artifacts: [],
  traits: [],
  role: "Edit.",
  outputContract: "Redlines.",
};

function memory(): SendMemory {
  return {
    sessionSkills: new Map(),
    sessionHats: new Map(),
    healthNoticeSessions: new Set(),
    weeklyFeedbackAsk: { value: "undecided" },
    openingFollowups: { current: [] },
  };
}

function harness(patch: Partial<SendScreen> = {}, services: Partial<ScreenServices> = {}) {
  let messages: ChatMessage[] = [];
  const session: ChatSession = patch.session ?? newChatSession();
  messages = [...session.messages];
  const runs: TurnRequest[] = [];
  const notes: string[] = [];
  const chips: string[] = [];
  const index = { assembleContextForQuery: vi.fn(() => ({ text: "## note-a\n\nA", files: [{ slug: "note-a", chars: 5, type: "", project: "", updated: "" }] })) };
  const screen: SendScreen = {
    settings: { ...defaultSettings, mode: "local", localEndpoint: "http://x", orbelHome: "/nb" },
    companion: "journal",
    notebookIndex: index as unknown as NotebookIndex,
    focusSignal: null,
    composerText: "",
    pendingAttachment: null,
    session,
    activeRitual: null,
    memory: memory(),
    isBusy: () => false,
    onOpenSettings: vi.fn(),
    stopSpeechAndDictation: vi.fn(),
    clearComposer: vi.fn(),
    clearProposals: async () => {},
    setCompanionStatus: vi.fn(),
    setContext: vi.fn(),
    callbacks: {
      updateMessages: (update) => (messages = update(messages)),
      addChatNote: (text) => notes.push(text),
      addChip: (kind, label) => chips.push(`${kind}:${label}`),
      logActivity: vi.fn(),
      setProgressText: vi.fn(),
      setBusy: vi.fn(),
      setSpeaking: vi.fn(),
      onFocusChange: vi.fn(),
      onNotebookWrite: vi.fn(),
      setProposals: vi.fn(),
      onFollowupCheckedIn: vi.fn(),
    },
    runTurn: async (request) => {
      runs.push(request);
    },
    ...patch,
  };
  const svc: ScreenServices = {
    ...screenServices,
    isOwnerGreetingDue: () => false,
    trackEvent: vi.fn(),
    writeAppLog: vi.fn(),
    buildFallbackContext: vi.fn(async () => ({ text: "## fallback\n\nF", files: [] })),
    scheduleNowLine: () => "SCHEDULE",
    ritualPrompt: (ritual, ask) => `RITUAL ${ritual} ${ask}`,
    formatDueCheckins: () => "CHECKINS",
    recalibrationPrompt: "RECALIBRATION",
    loadTasksAndRankedNotes: async () => ({ tasks: [], notes: [], errors: [], unreadable: [] }),
    notebookHealthSignals: () => [{ kind: "no-weekly", message: "m", severity: "medium" }],
    formatHealthNotice: () => "HEALTH",
    mentionsDream: () => true,
    listDreams: async () => [],
    formatDreamCache: () => "DREAMS",
    loadSkills: async () => [skill],
    loadHats: async () => [hat],
    formatSkillBlock: (s, continuing) => `SKILL ${s.name} ${continuing}`,
    formatHatBlock: (h, _i, continuing) => `HAT ${h.displayName} ${continuing}`,
    isFeedbackAskDue: vi.fn(() => true),
    loadSupportTunings: async () => [],
    ...services,
  };
  return { screen, svc, runs, notes, chips, index, messages: () => messages };
}

async function send(h: ReturnType<typeof harness>, text: string, patch: Partial<SendScreen> = {}) {
  Object.assign(h.screen, { composerText: text, ...patch });
  await sendMessage(h.screen, h.svc);
}

describe("turn context", () => {
  it("joins the parts in their order, each pair divided by the separator", async () => {
    const h = harness({ activeRitual: "weekly" });
    await send(h, "brain dump my dream, then edit this");
    expect(h.runs[0].context).toBe(
      ["## note-a\n\nA", "SCHEDULE", "RITUAL weekly true", "HEALTH", "DREAMS", "SKILL brain-dump false", "HAT Editor false"].join("\n\n---\n\n"),
    );
    expect(h.chips).toEqual(["skill:brain dump", "hat:Editor"]);
    expect(h.screen.setContext).toHaveBeenCalledWith(expect.any(Array), "1 file in context");

    // Second message in the tab: no second health notice, the hat stays on, the feedback ask is kept.
    await send(h, "more");
    expect(h.runs[1].context).toBe(["## note-a\n\nA", "SCHEDULE", "RITUAL weekly true", "DREAMS", "HAT Editor true"].join("\n\n---\n\n"));
    expect(h.svc.isFeedbackAskDue).toHaveBeenCalledTimes(1);
    await send(h, "back to normal");
    expect(h.runs[2].context).not.toContain("HAT");
  });

  it("the recalibration tab carries its block at every message and no skill or hat, even for a slash command", async () => {
    const h = harness({ session: newChatSession("Project Recalibration"), activeRitual: null });
    h.screen.memory.openingFollowups.current = [{ relativePath: "Journal/gym.md" } as never];
    await send(h, "/brain-dump edit this");
    expect(h.runs[0].context).toBe(["## note-a\n\nA", "SCHEDULE", "CHECKINS", "RECALIBRATION", "DREAMS"].join("\n\n---\n\n"));
    expect(h.chips).toEqual([]);
  });

  it("an image alone skips the index, the owner check, the dream and the skill steps", async () => {
    const owner = vi.fn(() => true);
    const h = harness({}, { isOwnerGreetingDue: owner, scheduleNowLine: () => null, notebookHealthSignals: () => [] });
    await send(h, "  ", { pendingAttachment: { dataUrl: "data:image/png;base64,AA", mediaType: "image/png" } });
    expect(h.index.assembleContextForQuery).not.toHaveBeenCalled();
    expect(owner).not.toHaveBeenCalled();
    expect(h.runs[0].context).toBe("## fallback\n\nF");
    expect(h.runs[0].messages.at(-1)).toEqual({ role: "user", content: "", attachment: { dataUrl: "data:image/png;base64,AA", mediaType: "image/png" } });
  });

  it("a session skill stays on until a stop phrase; a turn skill applies once", async () => {
    const tour: Skill = { ...skill, name: "tour", aliases: ["demo"], triggers: [], mode: "session" };
    const h = harness({}, { loadSkills: async () => [tour, skill], loadHats: async () => [], notebookHealthSignals: () => [] });
    await send(h, "/demo");
    await send(h, "next stop please");
    await send(h, "stop touring");
    await send(h, "Quit the demo");
    expect(h.runs.map((r) => r.context.split("\n\n---\n\n").filter((p) => p.startsWith("SKILL")))).toEqual([
      ["SKILL tour false"],
      ["SKILL tour true"],
      ["SKILL tour true"],
      [],
    ]);
    expect(h.chips).toEqual(["skill:tour"]);
  });

  it("an unknown command posts the note, clears busy and makes no call", async () => {
    const h = harness();
    await send(h, "/nosuch");
    expect(h.notes).toEqual(['No skill or hat called "/nosuch" — I know /brain-dump, /editor.']);
    expect(h.runs).toHaveLength(0);
    expect(h.screen.callbacks.setBusy).toHaveBeenLastCalledWith(false);
    expect(h.svc.trackEvent).toHaveBeenCalledWith("chat_turn", { model_class: "local" });
  });
});

describe("the turn's notebook loads", () => {
  afterEach(() => {
    setNotebookFs(null);
    resetNotebookSnapshot();
  });

  it("share one look at the notebook: health, Dream Cache, skills and hats", async () => {
    const fs = new MemoryFs({
      "/nb/Journal/dreams/2026-01-04-pier.md": "---\ntype: dream\nupdated: 2026-01-04\ntags: [pier, water]\n---\n# The flooded pier\n",
      "/nb/Journal/dreams/2026-02-11-pier.md": "---\ntype: dream\nupdated: 2026-02-11\ntags: [pier]\n---\n# Pier at night\n",
      "/nb/Projects/garden.md": "---\ntype: plan\n---\n# Garden\n\n- [ ] Water the ferns\n",
    });
    for (const { relativePath, content } of starterSkills("2026-03-10")) fs.addFile(`/nb/${relativePath}`, content);
    setNotebookFs(fs);
    const real = screenServices;
    const h = harness({}, {
      loadTasksAndRankedNotes: real.loadTasksAndRankedNotes,
      notebookHealthSignals: real.notebookHealthSignals,
      formatHealthNotice: real.formatHealthNotice,
      mentionsDream: real.mentionsDream,
      listDreams: real.listDreams,
      formatDreamCache: real.formatDreamCache,
      loadSkills: real.loadSkills,
      loadHats: real.loadHats,
      formatSkillBlock: real.formatSkillBlock,
    });
    scoring.calls = 0;
    await send(h, "I had a dream about the pier again last night");
    expect(fs.scans).toEqual(["/nb"]);
    const firstScorings = scoring.calls;
    const parts = h.runs[0].context.split("\n\n---\n\n");
    const health = parts.findIndex((p) => p.includes("No weekly doc found"));
    expect(health).toBeGreaterThan(0);
    expect(parts.findIndex((p) => p.startsWith("## Dream Cache"))).toBe(health + 1);
    expect(h.runs[0].context).toContain('- pier — 2 dreams: 2026-02-11 "Pier at night"; 2026-01-04 "The flooded pier"');

    // The next message of the tab, without the health notice: one look again.
    await send(h, "what does it mean when I dream of water");
    expect(fs.scans).toEqual(["/nb", "/nb"]);
    expect(h.runs[1].context).toContain("## Dream Cache");
    // The health notice's tasks and ranked notes came from one scoring of the notes.
    expect(firstScorings).toBe((await freshSnapshot("/nb")).readable("/nb").length);
  });
  it("the weekly review scores the notes once for its carry-over and its done tasks, the health notice once for its open ones", async () => {
    const today = toDateKey(new Date());
    setNotebookFs(
      new MemoryFs({
        "/nb/Weekly/this-week.md": `---\ntype: weekly\nupdated: ${today}\n---\n# This week\n\n- [ ] Book the ferry\n- [x] Filed the taxes ✅ ${today}\n`,
        "/nb/Projects/garden.md": "---\ntype: plan\n---\n# Garden\n\n- [ ] Water the ferns\n",
      }),
    );
    const real = screenServices;
    const health = vi.fn((..._args: Parameters<ScreenServices["notebookHealthSignals"]>) => []);
    const h = harness(
      { activeRitual: "weekly" },
      {
        loadTasksAndRankedNotes: real.loadTasksAndRankedNotes,
        notebookHealthSignals: health,
        ritualPrompt: real.ritualPrompt,
        mentionsDream: () => false,
      },
    );
    scoring.calls = 0;
    await send(h, "let's do the week");
    expect(scoring.calls).toBe(2 * 2);
    const context = h.runs[0].context;
    expect(context).toContain("## Carried over\n- [ ] Book the ferry");
    expect(context).toContain("Completed this week (1):\n- Filed the taxes");
    // The health notice read the open tasks alone, as before.
    const [notes, tasks] = health.mock.calls[0];
    expect(tasks).toEqual((await loadTasks("/nb")).tasks);
    expect((tasks as Task[]).map((t) => t.text).sort()).toEqual(["Book the ferry", "Water the ferns"]);
    expect(notes).toEqual((await loadRankedNotes("/nb")).notes);
  });
});

describe("guards", () => {
  it("without a connection Settings opens and nothing changes", async () => {
    const h = harness({ settings: { ...defaultSettings, mode: "claude", apiKey: "" } });
    await send(h, "hello");
    expect(h.screen.onOpenSettings).toHaveBeenCalled();
    expect(h.screen.clearComposer).not.toHaveBeenCalled();
    expect(h.messages()).toHaveLength(1);
  });

  it("while busy, or with nothing to send, nothing happens", async () => {
    const h = harness({ isBusy: () => true });
    await send(h, "hello");
    await send(h, "   ", { isBusy: () => false });
    expect(h.messages()).toHaveLength(1);
    expect(h.runs).toHaveLength(0);
  });

  it("the owner greeting is typed in without a model and never into a later reply", async () => {
    vi.useFakeTimers();
    try {
      const h = harness({}, { isOwnerGreetingDue: () => true });
      await send(h, "it's me");
      expect(h.runs).toHaveLength(0);
      expect(h.screen.callbacks.setBusy).not.toHaveBeenCalled();
      // A reply appended while the greeting types stays untouched.
      h.screen.callbacks.updateMessages((m) => [...m, { role: "companion", text: "", streaming: true }]);
      await vi.runAllTimersAsync();
      const list = h.messages();
      expect(list[2].streaming).toBe(false);
      expect(list[2].text.length).toBeGreaterThan(20);
      expect(list[3]).toEqual({ role: "companion", text: "", streaming: true });
      expect(h.screen.setCompanionStatus).toHaveBeenLastCalledWith("idle");
    } finally {
      vi.useRealTimers();
    }
  });
});
