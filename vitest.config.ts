import { defineConfig } from "vitest/config";

export default defineConfig({
  oxc: { jsx: { runtime: "automatic" } },
  test: {
    environment: "jsdom",
    include: ["web/**/*.test.ts", "web/**/*.test.tsx", "tests/fakes/**/*.test.ts", "bench/**/*.test.ts"],
    restoreMocks: true,
    setupFiles: ["tests/vitest.setup.ts"],
    // The limits catch a test that hangs, not a slow one: component tests render whole
    // screens, and on a machine busy with other builds one can take well over 30 s.
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
