// How a companion looks: the colour set of each built-in companion, which tints the
// interface, and the avatar (portrait or initials in a glowing ring).
import type { CSSProperties } from "react";
import { initialsOf, type CompanionTheme, type CustomCompanion } from "../settings/customCompanions";
import { companionAvatarUrls, companionNames, isBuiltinCompanion, type BuiltinCompanionId } from "./registry";

// The colour reading of the themes lives with the own-companion record, whose theme it derives.
export { hexToRgb } from "../settings/customCompanions";

export const companionThemes: Readonly<Record<BuiltinCompanionId, CompanionTheme>> = {
  journal: {
    primary: "#B52020",
    accent: "#D84040",
    surface: "rgba(180, 120, 50, 0.12)",
    border: "rgba(180, 120, 50, 0.22)",
    glow: "rgba(216, 64, 64, 0.18)",
  },
  doll: {
    primary: "#C47A30",
    accent: "#E8A850",
    surface: "rgba(196, 122, 48, 0.12)",
    border: "rgba(196, 122, 48, 0.28)",
    glow: "rgba(232, 168, 80, 0.20)",
  },
  sarev: {
    primary: "#4A6B8A",
    accent: "#7FA3C4",
    surface: "rgba(90, 122, 158, 0.10)",
    border: "rgba(90, 122, 158, 0.26)",
    glow: "rgba(127, 163, 196, 0.18)",
  },
  bastel: {
    primary: "#2E6B4F",
    accent: "#4E9C74",
    surface: "rgba(46, 107, 79, 0.12)",
    border: "rgba(46, 107, 79, 0.28)",
    glow: "rgba(78, 156, 116, 0.18)",
  },
  ilvane: {
    primary: "#8F6E2E",
    accent: "#C9A55A",
    surface: "rgba(143, 110, 46, 0.12)",
    border: "rgba(143, 110, 46, 0.28)",
    glow: "rgba(201, 165, 90, 0.18)",
  },
  pexo: {
    primary: "#C86A16",
    accent: "#F5942A",
    surface: "rgba(200, 106, 22, 0.10)",
    border: "rgba(200, 106, 22, 0.26)",
    glow: "rgba(245, 148, 42, 0.18)",
  },
  nyxa: {
    primary: "#5B4B9E",
    accent: "#8E7BE0",
    surface: "rgba(91, 75, 158, 0.12)",
    border: "rgba(91, 75, 158, 0.28)",
    glow: "rgba(142, 123, 224, 0.20)",
  },
};

const avatarRings: Readonly<Record<BuiltinCompanionId, { border: string; glow: string }>> = {
  journal: { border: "rgba(216, 64, 64, 0.50)", glow: "rgba(216, 64, 64, 0.28)" },
  doll: { border: "rgba(232, 168, 80, 0.50)", glow: "rgba(232, 168, 80, 0.28)" },
  sarev: { border: "rgba(127, 163, 196, 0.50)", glow: "rgba(127, 163, 196, 0.28)" },
  bastel: { border: "rgba(78, 156, 116, 0.50)", glow: "rgba(78, 156, 116, 0.28)" },
  ilvane: { border: "rgba(201, 165, 90, 0.50)", glow: "rgba(201, 165, 90, 0.28)" },
  pexo: { border: "rgba(245, 148, 42, 0.55)", glow: "rgba(245, 148, 42, 0.30)" },
  nyxa: { border: "rgba(142, 123, 224, 0.50)", glow: "rgba(142, 123, 224, 0.28)" },
};

export type AvatarState = "idle" | "thinking" | "speaking";

export interface CompanionAvatarProps {
  type: string;
  state: AvatarState;
  size?: number;
  custom?: CustomCompanion | null;
}

export function CompanionAvatar({ type, state, size = 56, custom }: CompanionAvatarProps) {
  let picture: string | undefined;
  let ring: string;
  let glow: string;
  let initials: string;
  let fill: string;
  if (isBuiltinCompanion(type)) {
    picture = companionAvatarUrls[type];
    ring = avatarRings[type].border;
    glow = avatarRings[type].glow;
    initials = initialsOf(companionNames[type]);
    fill = companionThemes[type].primary;
  } else if (custom) {
    picture = custom.image;
    ring = custom.theme?.border ?? "transparent";
    glow = custom.theme?.glow ?? "transparent";
    initials = typeof custom.initials === "string" && custom.initials !== "" ? custom.initials : initialsOf(typeof custom.name === "string" ? custom.name : "");
    fill = custom.theme?.primary ?? "#555";
  } else {
    ring = "color-mix(in oklab, var(--app-ink) 25%, transparent)";
    glow = "color-mix(in oklab, var(--app-ink) 12%, transparent)";
    initials = "?";
    fill = "#555";
  }
  const radius = Math.max(8, Math.round(size / 4)) * (state === "thinking" ? 2 : 1);
  const stateClass = state === "idle" ? "avatar-idle" : state === "thinking" ? "avatar-thinking" : "avatar-speaking";
  const frame: CSSProperties = {
    width: size,
    height: size,
    borderColor: ring,
    boxShadow: `0 0 ${radius}px ${glow}`,
  };
  return (
    // Keyed by companion, so that a switch starts the avatar's few cycles of motion afresh.
    <div key={type} className={`companion-avatar ${stateClass}`} style={frame}>
      {picture ? (
        <img src={picture} alt="" draggable={false} />
      ) : (
        <div
          style={{
            width: "100%",
            height: "100%",
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            background: fill,
            color: "var(--app-on-accent)",
            fontWeight: 600,
            fontSize: Math.max(10, Math.round(size * 0.32)),
          }}
        >
          {initials.slice(0, 2)}
        </div>
      )}
    </div>
  );
}
