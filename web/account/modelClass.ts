// The coarse model class sent with chat-turn telemetry: the AI source and, where it has
// several, the model family. Pure.

export function modelClassFor(mode: string, model: string | null | undefined): string {
  const name = model ?? "";
  switch (mode) {
    case "local":
      return "local";
    case "orbelin":
      return "orbelin:haiku";
    case "claude": {
      const family = /^claude-(haiku|sonnet|opus)/.exec(name)?.[1];
      return `claude:${family ?? "other"}`;
    }
    case "openai":
      if (name.startsWith("gpt")) return "openai:gpt";
      if (/^o[1-9]/.test(name)) return "openai:o";
      return "openai:other";
    default:
      return "unknown";
  }
}
