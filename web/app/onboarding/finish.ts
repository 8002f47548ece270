// What the last step of the first-run flow stores: the settings patch, the profile and
// goal notes, the support tunings and (only when the user opted in) the usage events.
import { defaultModelFor, modelFitsMode, type AiMode, type AppSettings } from "../../settings/settings";
import { workStyleChoices } from "./copy";
import { profileNoteHead } from "../../notebook/profileNote";
import {
  normalizeEndpoint,
  saveSupportTunings,
  supportStyles,
  toDateKey,
  trackEvent,
  writeNote,
  type SupportTuning,
} from "./services";

export type OnboardingStep = "pick" | "setup" | "q1" | "q2" | "q3" | "q4" | "q5" | "tuning" | "done";

export interface OnboardingStepEntry {
  step: OnboardingStep;
  at: string;
}

/** Everything the flow collected, as Finish reads it. */
export interface OnboardingAnswers {
  companion: string;
  stepLog: readonly OnboardingStepEntry[];
  telemetryOk: boolean;
  apiKey: string;
  openaiApiKey: string;
  mode: AiMode;
  localEndpoint: string;
  model: string;
  externalNotebookPath: string;
  answer1: string;
  workStyle: string;
  answer3: string;
  answer4: string;
  answer5: string;
  selectedStyles: readonly string[];
  styleBodies: Readonly<Record<string, string>>;
}

function workStyleLabel(value: string): string {
  if (value === "") return "Not shared yet.";
  return workStyleChoices.find((choice) => choice.value === value)?.label ?? value;
}

export function buildAboutNote(answers: OnboardingAnswers, date: string): string {
  const or = (text: string, fallback: string) => text.trim() || fallback;
  return [
    ...profileNoteHead(date),
    "*Written during setup. Updated through conversations over time.*",
    "",
    "## What's on my mind",
    "",
    or(answers.answer1, "Not shared yet."),
    "",
    "## How I work",
    "",
    workStyleLabel(answers.workStyle),
    "",
    "## Keep in mind",
    "",
    or(answers.answer3, "Nothing noted."),
    "",
    "## Goals and habits",
    "",
    or(answers.answer4, "Not shared yet."),
  ].join("\n");
}

/** The goal note, or null when no long-term goal was given. */
export function buildGoalsNote(answers: OnboardingAnswers, date: string): string | null {
  const goal = answers.answer5.trim();
  if (goal === "") return null;
  return [
    "---",
    "type: plan",
    "status: active",
    `updated: ${date}`,
    "project: personal",
    "tags: [goal, north-star]",
    "---",
    "",
    "# North Star",
    "",
    goal,
    "",
    `*Set during setup on ${date}. Orbel helps break this down and chip away at it.*`,
    "",
    "## Next small steps",
    "",
    "*None yet — Orbel will propose the first one in conversation.*",
    "",
    "## Progress log",
    "",
  ].join("\n");
}

/** The one settings update of Finish. */
export function finishPatch(answers: OnboardingAnswers): Partial<AppSettings> {
  const { mode, model } = answers;
  return {
    apiKey: answers.apiKey,
    openaiApiKey: answers.openaiApiKey,
    mode,
    localEndpoint: normalizeEndpoint(answers.localEndpoint),
    externalNotebookPath: answers.externalNotebookPath,
    writableDirs: answers.externalNotebookPath ? ["Journal"] : [],
    model: model !== "" && modelFitsMode(model, mode) ? model : defaultModelFor(mode),
    onboardingComplete: true,
    habitGoal: answers.answer4.trim(),
    longTermGoal: answers.answer5.trim(),
    telemetryEnabled: answers.telemetryOk,
  };
}

export function tuningsOf(answers: OnboardingAnswers, date: string): SupportTuning[] {
  return answers.selectedStyles.map((style) => ({
    style,
    body: (answers.styleBodies[style] ?? supportStyles.find((s) => s.id === style)?.template ?? "").trim(),
    author: "self",
    editable_by: "self",
    created: date,
  }));
}

/**
 * Stores everything in order and returns the new settings for the root. Note and tuning
 * failures are ignored; they never keep the flow from completing.
 */
export async function finishOnboarding(
  settings: AppSettings,
  answers: OnboardingAnswers,
  update: (patch: Partial<AppSettings>) => void,
): Promise<AppSettings> {
  const date = toDateKey();
  const about = buildAboutNote(answers, date);
  const goals = buildGoalsNote(answers, date);
  const patch = finishPatch(answers);
  update(patch);
  const next: AppSettings = { ...settings, ...patch };

  if (answers.telemetryOk) {
    for (const entry of answers.stepLog) {
      trackEvent("onboarding_step", { step: entry.step }, { timestamp: entry.at });
    }
    trackEvent("mode_selected", { mode: answers.mode, source: "onboarding" }, { timestamp: new Date().toISOString() });
  }

  const root = settings.orbelHome;
  if (root) {
    await writeNote(root, "Profile/about.md", about).catch(() => undefined);
    if (goals !== null) await writeNote(root, "Profile/goals.md", goals).catch(() => undefined);
    if (answers.selectedStyles.length > 0) {
      await saveSupportTunings(root, tuningsOf(answers, date)).catch(() => undefined);
    }
  }
  return next;
}
