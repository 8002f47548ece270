// Base addresses of the outside services the page talks to (the model routes, web search,
// the account and sync service). Each one is a
// build-time value (a Vite environment variable) with a fixed default, and tests point
// them at the fake servers on 127.0.0.1 through `setServiceEndpoints`. The hosted service
// has no default: a build made without its address offers no hosted source.

function fromEnv(name: string, fallback: string): string {
  const env = (import.meta as { env?: Record<string, string | undefined> }).env;
  const value = env?.[name];
  return typeof value === "string" && value.trim() !== "" ? stripSlash(value.trim()) : fallback;
}

function stripSlash(base: string): string {
  return base.replace(/\/+$/, "");
}

/**
 * Base URL of the cloud service (account, sync and the hosted model route), no trailing "/";
 * empty when the build was made without one.
 */
export const cloudApiBase: string = fromEnv("VITE_ORBELIN_CLOUD_API_BASE", "");

export interface ServiceEndpoints {
  /** The cloud service; the hosted model route posts to it + "/ai/v1/messages". */
  cloudApiBase: string;
  /** The Anthropic Messages API; requests go to it + "/v1/messages". */
  anthropicApiBase: string;
  /** The OpenAI Chat Completions API; requests go to it + "/v1/chat/completions". */
  openAiApiBase: string;
  /** The Tavily Search API; searches go to it + "/search". */
  tavilyApiBase: string;
}

const defaults: ServiceEndpoints = {
  cloudApiBase,
  anthropicApiBase: fromEnv("VITE_ORBELIN_ANTHROPIC_API_BASE", "https://api.anthropic.com"),
  openAiApiBase: fromEnv("VITE_ORBELIN_OPENAI_API_BASE", "https://api.openai.com"),
  tavilyApiBase: fromEnv("VITE_ORBELIN_TAVILY_API_BASE", "https://api.tavily.com"),
};

let current: ServiceEndpoints = { ...defaults };

/** The base addresses in effect. */
export function serviceEndpoints(): ServiceEndpoints {
  return current;
}

/** Whether this build can reach the hosted service at all (its address was configured). */
export function hostedServiceConfigured(): boolean {
  return current.cloudApiBase !== "";
}

/**
 * Whether this build has a service to send feedback to: feedback goes to the cloud service's
 * "/feedback", so a build without that address has none.
 */
export function feedbackServiceConfigured(): boolean {
  return current.cloudApiBase !== "";
}

/**
 * Whether this build can check for updates at all: it was given the key that new versions
 * are verified with (without one every check fails closed). Tests may set it.
 */
let updateChecks = fromEnv("VITE_ORBELIN_UPDATE_CHECKS", "") !== "";

export function updateChecksConfigured(): boolean {
  return updateChecks;
}

/** Sets whether update checks are configured (tests); returns the previous value. */
export function setUpdateChecksConfigured(configured: boolean): boolean {
  const previous = updateChecks;
  updateChecks = configured;
  return previous;
}

/** Replaces some base addresses (tests point them at fakes); returns the previous set. */
export function setServiceEndpoints(change: Partial<ServiceEndpoints>): ServiceEndpoints {
  const previous = current;
  const next = { ...current };
  for (const key of Object.keys(change) as (keyof ServiceEndpoints)[]) {
    const value = change[key];
    if (typeof value === "string") next[key] = stripSlash(value);
  }
  current = next;
  return previous;
}

/** Back to the built-in addresses. */
export function resetServiceEndpoints(): void {
  current = { ...defaults };
}
