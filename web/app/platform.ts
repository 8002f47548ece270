// The platform mark on the document element, set once at start-up.
import { inDesktopShell } from "./hostAdapter";

export type PagePlatform = "windows" | "macos" | "linux";

export function detectPlatform(inShell: boolean, userAgent: string): PagePlatform {
  if (!inShell) return "macos";
  if (/windows/i.test(userAgent)) return "windows";
  if (/mac/i.test(userAgent)) return "macos";
  return "linux";
}

export function applyPlatformAttribute(): PagePlatform {
  const userAgent = typeof navigator === "undefined" ? "" : navigator.userAgent || "";
  const platform = detectPlatform(inDesktopShell, userAgent);
  document.documentElement.setAttribute("data-platform", platform);
  return platform;
}
