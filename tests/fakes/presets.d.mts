import type { Route } from "./fake-http.mjs";

export function modelServerRoutes(): Route[];
export function localModelRoutes(options?: { model?: string; capabilities?: string[] }): Route[];
export function tavilyRoutes(): Route[];
export function pageRoutes(): Route[];
export const presets: Record<"model" | "tavily" | "page" | "none", () => Route[]>;
