// The own-companion sheet while it is edited, the conversions between it and the stored
// record, and the cards of the built-in companions shown in the Companions window.
import {
  defaultCustomAccent,
  defaultCustomPrimary,
  validHexColor,
  type CompanionDraft,
  type CustomCompanion,
} from "../../settings/customCompanions";
import { companionAvatarUrls, companionNames, type BuiltinCompanionId } from "../../companion/registry";

export const emptyCompanionDraft: Readonly<CompanionDraft> = {
  name: "",
  hook: "",
  tags: "",
  lore: "",
  personality: "",
  voice: "",
  primary: defaultCustomPrimary,
  accent: defaultCustomAccent,
};

export function companionToDraft(companion: CustomCompanion): CompanionDraft {
  const draft: CompanionDraft = {
    name: companion.name ?? "",
    hook: companion.hook ?? "",
    tags: companion.tags ?? "",
    lore: companion.lore ?? "",
    personality: companion.personality ?? "",
    voice: companion.voice ?? "",
    primary: validHexColor(companion.theme?.primary, defaultCustomPrimary),
    accent: validHexColor(companion.theme?.accent, defaultCustomAccent),
  };
  if (companion.image) draft.image = companion.image;
  return draft;
}

/** The card of a companion in the Companions window. */
export interface CompanionProfile {
  defaultName: string;
  image?: string;
  tags: string;
  hook: string;
}

function profile(id: BuiltinCompanionId, tags: string, hook: string): CompanionProfile {
  return { defaultName: companionNames[id], image: companionAvatarUrls[id], tags, hook };
}

export const companionProfiles: Readonly<Record<BuiltinCompanionId, CompanionProfile>> = {
  journal: profile("journal", "warm · decisive · a little dry", "Been places. Has opinions. Now runs the room."),
  doll: profile("doll", "patient · validating · unhurried", "The listening ear. Everything can wait while you talk."),
  sarev: profile("sarev", "composed · precise · unflappable", "Orbel's composed voice. Three crisp bullets, then silence."),
  bastel: profile("bastel", "brisk · warm · loves a checklist", "The operator. Here's the plan, boss — let's move."),
  ilvane: profile("ilvane", "measured · strategic · long-game", "The strategist. Connects today's work to the north star."),
  pexo: profile("pexo", "protective · efficient · clipped", "The gatekeeper. Your time is the asset — Pexo guards it."),
  nyxa: profile("nyxa", "nocturnal · curious · undogmatic", "The dream advisor. Reads the dream, then hands it back to you."),
};
