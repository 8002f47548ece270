import { defineConfig } from "vitest/config";

export default defineConfig({
  oxc: { jsx: { runtime: "automatic" } },
  test: {
    environment: "jsdom",
    include: ["web/**/*.test.ts", "web/**/*.test.tsx", "tests/fakes/**/*.test.ts"],
    restoreMocks: true,
    // Component tests render whole screens; a loaded two-core machine needs more than 5 s.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
