// The chat screen's send operation up to the turn's first model call: the guards, the
// user's message, the owner greeting, images the services cannot take, the model
// messages, the turn's notebook context in its fixed order of parts, the slash commands
// with sticky skills and hats, and the hand-over to the turn runner (toolLoop.ts).
import { isAiConnected, notebookRoots, type AppSettings } from "../settings/settings";
import type { FocusRequest } from "./chatScreenProps";
import { isBuiltinCompanion } from "../companion/registry";
import { droppedImageNotice, type ImageAttachment } from "../companion/images";
import { ownerGreetings, type ChatMessage, type ChatSession } from "../companion/chatSession";
import type { ModelMessage } from "../companion/stream";
import type { FollowUp } from "../notebook/followups";
import type { Hat } from "../notebook/hats";
import type { NotebookContext, NotebookIndex } from "../notebook/notebookIndex";
import type { Skill } from "../notebook/skills";
import type { Ritual, ScreenServices } from "./screenServices";
import { contextLabelFor, recalibrationTitle } from "./sessions";
import type { TurnRequest } from "./toolLoop";
import type { TurnCallbacks } from "./turnCallbacks";

export const partSeparator = "\n\n---\n\n";
export const greetingTypingStep = 3;
export const greetingTypingMs = 18;
export const speakingSettleMs = 600;

/** "/name" at the start, the name made of letters, digits and hyphens and followed by white space or the end. */
export function slashCommandName(text: string): string | undefined {
  return /^\/([A-Za-z0-9-]+)(?=\s|$)/.exec(text.trim())?.[1];
}

const stopPhrasePattern = /\b(?:stop|end|exit|quit)\s+(?:the\s+)?(?:tour|demo|skill)\b/i;

/** "stop the tour", "quit demo", "end skill" … as whole words, any case. */
export function isSkillStopRequest(text: string): boolean {
  return stopPhrasePattern.test(text);
}

/** Joins the present parts with the part separator; empty parts add nothing. */
export function joinContextParts(parts: readonly (string | null | undefined)[]): string {
  return parts.filter((part): part is string => !!part).join(partSeparator);
}

export function unknownCommandNote(name: string, skills: readonly Skill[], hats: readonly Hat[]): string {
  const names = [...skills.map((s) => `/${s.name}`), ...hats.map((h) => `/${h.name}`)];
  return names.length > 0
    ? `No skill or hat called "/${name}" — I know ${names.join(", ")}.`
    : "No skills or hats found yet — they live in Skills/ and Hats/ in my home folder.";
}

/** The screen memory that outlives single turns (never displayed). */
export interface SendMemory {
  sessionSkills: Map<string, string>;
  sessionHats: Map<string, string>;
  healthNoticeSessions: Set<string>;
  weeklyFeedbackAsk: { value: "undecided" | "yes" | "no" };
  openingFollowups: { current: FollowUp[] };
}

/** What the send reads of the screen at its start and the operations it uses. */
export interface SendScreen {
  settings: AppSettings;
  companion: string;
  notebookIndex: NotebookIndex | null;
  focusSignal: FocusRequest | null;
  composerText: string;
  pendingAttachment: ImageAttachment | null;
  /** The shown session as it is before this send. */
  session: ChatSession;
  activeRitual: Ritual | null;
  memory: SendMemory;
  isBusy(): boolean;
  onOpenSettings(): void;
  /** Stops read-aloud and a running dictation (their failures ignored). */
  stopSpeechAndDictation(): void;
  /** Takes the sent text and image out of the composer (what was typed since stays) and drops the paste offer. */
  clearComposer(): void;
  /** Empties the proposal list (after the previous turn's after-turn stage has settled). */
  clearProposals(): Promise<void>;
  setCompanionStatus(status: "idle" | "thinking" | "speaking"): void;
  setContext(files: NotebookContext["files"], label: string): void;
  /** The turn's callbacks, every message operation bound to `session`. */
  callbacks: TurnCallbacks;
  runTurn(request: TurnRequest): Promise<unknown>;
}

function toModelMessage(message: ChatMessage): ModelMessage {
  const out: ModelMessage = { role: message.role === "user" ? "user" : "assistant", content: message.text };
  if (message.attachment) out.attachment = message.attachment;
  return out;
}

async function quietly<T>(work: () => Promise<T> | T, fallback: T): Promise<T> {
  try {
    return await work();
  } catch {
    return fallback;
  }
}

function typeOwnerGreeting(screen: SendScreen, greeting: string, index: number): void {
  const { callbacks } = screen;
  let shown = 0;
  const step = () => {
    shown = Math.min(greeting.length, shown + greetingTypingStep);
    const done = shown >= greeting.length;
    const text = greeting.slice(0, shown);
    // Writes only into the greeting's own message, so a reply sent meanwhile stays clean.
    callbacks.updateMessages((messages) =>
      messages.map((m, i) => (i === index && m.streaming ? { ...m, text, streaming: !done } : m)),
    );
    if (!done) {
      setTimeout(step, greetingTypingMs);
      return;
    }
    screen.setCompanionStatus("speaking");
    setTimeout(() => screen.setCompanionStatus("idle"), speakingSettleMs);
  };
  setTimeout(step, greetingTypingMs);
}

export async function sendMessage(screen: SendScreen, services: ScreenServices): Promise<void> {
  const { settings, callbacks, memory, session } = screen;
  // 1. Guard.
  const text = screen.composerText.trim();
  const attachment = screen.pendingAttachment;
  if ((text === "" && !attachment) || screen.isBusy()) return;
  if (!isAiConnected(settings)) {
    screen.onOpenSettings();
    return;
  }

  // 2. Quiet the screen.
  screen.stopSpeechAndDictation();

  // 3. The user's message.
  const userMessage: ChatMessage = attachment ? { role: "user", text, attachment } : { role: "user", text };
  callbacks.updateMessages((messages) => [...messages, userMessage]);
  screen.clearComposer();
  const proposalsCleared = screen.clearProposals();

  // 4. Owner greeting.
  if (text !== "" && services.isOwnerGreetingDue(text)) {
    await proposalsCleared;
    const greeting = ownerGreetings[isBuiltinCompanion(screen.companion) ? screen.companion : "journal"] ?? "";
    const index = session.messages.length + 1;
    callbacks.updateMessages((messages) => [...messages, { role: "companion", text: "", streaming: true }]);
    screen.setCompanionStatus("thinking");
    typeOwnerGreeting(screen, greeting, index);
    return;
  }

  // 5. The turn begins.
  callbacks.setBusy(true);
  try {
    callbacks.logActivity("info", `→ ${settings.mode} (${settings.model || "default"})`);
    services.trackEvent("chat_turn", { model_class: services.modelClassFor(settings.mode, settings.model) });
    await proposalsCleared;

    // 6. Images of the conversation.
    const conversation = [...session.messages, userMessage];
    const normalized = await services.normalizeHistoryImages(conversation);
    if (normalized.changed) {
      const replacements = new Map<ChatMessage, ChatMessage>();
      conversation.forEach((m, i) => {
        if (normalized.messages[i] !== m) replacements.set(m, normalized.messages[i]);
      });
      callbacks.updateMessages((messages) => messages.map((m) => replacements.get(m) ?? m));
    }
    for (const type of normalized.dropped) {
      callbacks.logActivity("error", `stored ${type} attachment couldn't be converted — removed from the session`);
      callbacks.addChatNote(droppedImageNotice(type));
    }

    // 7. Model messages. A message with neither text nor picture (an opening that ended
    // empty) is left out: the services refuse empty content.
    const modelMessages = normalized.messages
      .filter((m) => m.text !== "" || m.attachment)
      .map(toModelMessage);

    const parts: string[] = [];
    const roots = notebookRoots(settings);
    const home = settings.orbelHome;
    const recalibrating = session.title === recalibrationTitle;

    // The turn's notebook loads start together, so that one look at the notebook serves
    // them all; each is taken up at its own step below.
    const healthDue =
      roots.length > 0 &&
      !recalibrating &&
      !memory.sessionSkills.has(session.id) &&
      !memory.healthNoticeSessions.has(session.id);
    const healthLoad = healthDue
      ? quietly(() => services.loadTasksAndRankedNotes(roots), { tasks: [], notes: [], errors: [], unreadable: [] })
      : null;
    const dreamLoad = text !== "" && !!home && services.mentionsDream(text) ? quietly(() => services.listDreams(home), []) : null;
    const skillLoad =
      text !== "" && !!home && !recalibrating
        ? Promise.all([quietly(() => services.loadSkills(home), [] as Skill[]), quietly(() => services.loadHats(home), [] as Hat[])])
        : null;

    // 8. Notebook context.
    if (roots.length > 0) {
      callbacks.setProgressText("Reading your notebook…");
      let result: NotebookContext = { text: "", files: [] };
      if (screen.notebookIndex && text !== "") {
        result = screen.notebookIndex.assembleContextForQuery(
          text,
          screen.focusSignal as Parameters<NotebookIndex["assembleContextForQuery"]>[1],
        );
      }
      if (!result.text) result = await quietly(() => services.buildFallbackContext(roots), { text: "", files: [] });
      parts.push(result.text);
      if (result.files.length > 0) screen.setContext(result.files, contextLabelFor(result.files.length));
    }

    // 9. Schedule.
    parts.push(services.scheduleNowLine() ?? "");

    // 10. Ritual or check-ins.
    const followups = memory.openingFollowups.current;
    if (screen.activeRitual) {
      const ritual = screen.activeRitual;
      if (ritual === "weekly" && memory.weeklyFeedbackAsk.value === "undecided") {
        memory.weeklyFeedbackAsk.value = services.isFeedbackAskDue() ? "yes" : "no";
        if (memory.weeklyFeedbackAsk.value === "yes") {
          callbacks.logActivity("info", "Weekly review includes creator-feedback ask");
        }
      }
      const askFeedback = ritual === "weekly" && memory.weeklyFeedbackAsk.value === "yes";
      let carryover = "";
      let doneRollup = "";
      if (ritual === "weekly") {
        // The ranked notes do not depend on the option: done tasks count for the rollup only.
        const { notes, tasks } = await quietly(() => services.loadTasksAndRankedNotes(roots, { includeDone: true }), {
          tasks: [],
          notes: [],
          errors: [],
          unreadable: [],
        });
        const weekly = services.latestWeeklyDoc(notes);
        carryover = weekly ? services.carriedOverSection(weekly.content) : "";
        doneRollup = services.weeklyDoneRollup(tasks);
      }
      parts.push(services.ritualPrompt(ritual, askFeedback, { carryover, followups, doneRollup }));
    } else if (followups.length > 0) {
      parts.push(services.formatDueCheckins(followups));
    }

    // 11. Recalibration.
    if (recalibrating) parts.push(services.recalibrationPrompt);

    // 12. Health notice, once per session.
    if (healthLoad) {
      const { notes, tasks } = await healthLoad;
      const signals = services.notebookHealthSignals(notes, tasks);
      if (signals.length > 0) {
        parts.push(services.formatHealthNotice(signals));
        memory.healthNoticeSessions.add(session.id);
        callbacks.logActivity("info", `Health nudge: ${signals[0].kind}`);
      }
    }

    // 13. Dream Cache.
    if (dreamLoad) {
      const block = services.formatDreamCache(await dreamLoad);
      if (block) {
        parts.push(block);
        callbacks.logActivity("info", "Dream Cache attached");
      }
    }

    // 14. Skills and hats.
    if (skillLoad) {
      const [skills, hats] = await skillLoad;
      const command = slashCommandName(text);
      let skill: Skill | undefined;
      let hat: Hat | undefined;
      let skillContinuing = false;
      let hatContinuing = false;
      if (command) {
        skill = services.findSkillByName(skills, command);
        if (!skill) hat = services.findHatByName(hats, command);
      }
      const stickySkill = memory.sessionSkills.get(session.id);
      if (!skill && stickySkill !== undefined) {
        if (isSkillStopRequest(text)) memory.sessionSkills.delete(session.id);
        else {
          skill = skills.find((s) => s.name === stickySkill);
          skillContinuing = true;
        }
      }
      if (!skill) skill = services.matchSkillTrigger(text, skills)?.skill;
      if (!skill) skillContinuing = false;

      const stickyHat = memory.sessionHats.get(session.id);
      if (!hat && stickyHat !== undefined) {
        if (services.isHatOffRequest(text)) memory.sessionHats.delete(session.id);
        else {
          hat = hats.find((h) => h.name === stickyHat);
          hatContinuing = true;
        }
      }
      if (!hat) hat = services.matchHatTrigger(text, hats)?.hat;
      if (!hat) hatContinuing = false;

      if (skill) {
        parts.push(services.formatSkillBlock(skill, skillContinuing));
        if (!skillContinuing) {
          callbacks.addChip("skill", skill.name.replace(/-/g, " "));
          services.trackEvent("feature_used", { feature: "skill" });
        }
        if (skill.mode === "session") memory.sessionSkills.set(session.id, skill.name);
      }
      if (hat) {
        parts.push(services.formatHatBlock(hat, services.hatInstructions(hat, settings.mode), hatContinuing));
        if (!hatContinuing) {
          callbacks.addChip("hat", hat.displayName);
          services.trackEvent("feature_used", { feature: "hat" });
        }
        memory.sessionHats.set(session.id, hat.name);
      }
      if (command && !skill && !hat) {
        callbacks.addChatNote(unknownCommandNote(command, skills, hats));
        callbacks.setProgressText(null);
        callbacks.setBusy(false);
        return;
      }
    }

    // 15. First model call.
    const turnContext = joinContextParts(parts);
    callbacks.setProgressText("Thinking…");
    callbacks.updateMessages((messages) => [...messages, { role: "companion", text: "", streaming: true }]);
    const supportBlock = home
      ? services.formatSupportBlock(await quietly(() => services.loadSupportTunings(home), []))
      : "";
    await screen.runTurn({
      settings,
      messages: modelMessages,
      context: turnContext,
      supportBlock,
      companionId: screen.companion,
      callbacks,
    });
  } catch {
    // The turn runner reports its own failures; a failure of the preparation ends the turn.
    callbacks.updateMessages((messages) => {
      const last = messages[messages.length - 1];
      if (last?.role === "companion" && last.streaming) {
        return [...messages.slice(0, -1), { role: "companion", text: "Something went wrong. Check your settings." }];
      }
      return messages;
    });
    callbacks.setProgressText(null);
    callbacks.setBusy(false);
  }
}
