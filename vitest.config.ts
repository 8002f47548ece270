import { defineConfig } from "vitest/config";

export default defineConfig({
  oxc: { jsx: { runtime: "automatic" } },
  test: {
    environment: "jsdom",
    include: ["web/**/*.test.ts", "web/**/*.test.tsx", "tests/fakes/**/*.test.ts"],
    restoreMocks: true,
  },
});
