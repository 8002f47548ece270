// The texts of the first-run flow that differ by starting companion, the work-style
// answers and the small helpers the step screens share.
import { companionNames, isBuiltinCompanion, isMainCompanion, type MainCompanionId } from "../../companion/registry";

export interface OnboardingCopy {
  hook: string;
  tags: string;
  intro: string;
  q1: string;
  q1Hint: string;
  q2: string;
  q3: string;
  q4: string;
  q4Hint: string;
  q5: string;
  q5Hint: string;
  done: string;
}

export const onboardingCopy: Readonly<Record<MainCompanionId, OnboardingCopy>> = {
  journal: {
    hook: "Been places. Has opinions. Now runs the room.",
    tags: "warm · decisive · a little dry",
    intro:
      "Good. Your space is set up — I'll keep notes here as we talk. First order of business: a few quick questions so I know what I'm working with. Skip anything you want.",
    q1: "What's been taking up the most mental space lately? Work, life, whatever. Just what's loudest right now.",
    q1Hint: "A project, a situation, a feeling — whatever's on your mind",
    q2: "Are you more of a planner, or someone who figures things out as you go?",
    q3: "Next one — skip it if you want. Anything you'd like me to steer clear of unless you bring it up first?",
    q4: "One more, if you're up for it. Is there something you're working toward or trying to keep up with — a goal, a habit, something like that? I'll keep it on the agenda.",
    q4Hint: "Training for something, trying to read more, building a routine… whatever",
    q5: "Last one, and it's the big one. Zoom way out — what's one thing you'd love to make real in the next year or so? We'll break it into small steps and I'll keep us honest about it.",
    q5Hint: "Write the book, change careers, run the marathon, launch the thing…",
    done: "Good. Noted, filed, and on the agenda. The rest I'll learn from working with you.",
  },
  doll: {
    hook: "The listening ear. Everything can wait while you talk.",
    tags: "patient · validating · unhurried",
    intro:
      "Your space is ready. A few small questions before we start — skip anything you want. There's no wrong answer and no hurry.",
    q1: "What's been taking up the most room in your head lately?",
    q1Hint: "Whatever's been circling",
    q2: "When you're working through something — do you prefer to have a plan, or to feel your way through?",
    q3: "Anything you'd rather I didn't bring up unless you raise it first? No pressure at all.",
    q4: "Almost done, and really do skip this if you don't feel like it. Anything you're trying to build into your days — a goal, a habit, something you want to tend to?",
    q4Hint: "A routine, a practice, something you're working toward",
    q5: "And one gentle, bigger question. If a year from now something wonderful had grown — what would it be? We can tend to it together, a little at a time.",
    q5Hint: "Something you'd love to see bloom this year",
    done: "Thank you for telling me. I'll hold onto all of it. The rest I'll learn just from being here with you.",
  },
  nyxa: {
    hook: "The dream advisor. Reads the dream, then hands it back to you.",
    tags: "nocturnal · curious · undogmatic",
    intro:
      "Your space is set up. A few questions before we start — all optional, and none of them about dreams yet. The app keeps whatever you tell it; I mostly turn up after dark.",
    q1: "What's been taking up the most room in your head lately? It has a way of turning up in your nights, too.",
    q1Hint: "Whatever's been loudest",
    q2: "When you're working through something, do you plan it out, or feel your way through?",
    q3: "Anything you'd rather I left alone unless you raise it? Dreams wander, so this one is worth answering.",
    q4: "Two more. Anything you're trying to keep up — a goal, a habit, a practice? The app will hold onto it even when I'm not the one asking.",
    q4Hint: "Something you're trying to keep going",
    q5: "Last one, and it's the wide one. A year from now, what would you like to be true? I won't be the one chasing it, but it's worth writing down.",
    q5Hint: "The thing you'd like to have made real",
    done: "Filed, all of it. Come find me when you wake up with something you can't account for.",
  },
};

/** The copy of the picked companion; any companion outside the main roster gets the journal's. */
export function copyFor(companion: string): OnboardingCopy {
  return isMainCompanion(companion) ? onboardingCopy[companion] : onboardingCopy.journal;
}

/** The name shown in the step headers. */
export function onboardingCompanionName(companion: string): string {
  return isBuiltinCompanion(companion) ? companionNames[companion] : "Companion";
}

export type WorkStyle = "planner" | "both" | "explorer";

export interface WorkStyleChoice {
  value: WorkStyle;
  label: string;
  sub: string;
}

export const workStyleChoices: readonly WorkStyleChoice[] = [
  { value: "planner", label: "Planner", sub: "I like structure and advance prep" },
  { value: "both", label: "Bit of both", sub: "Depends on the situation" },
  { value: "explorer", label: "Explorer", sub: "I figure things out as I go" },
];
