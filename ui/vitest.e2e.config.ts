import { defineConfig } from "vitest/config";

// Browser tests: playwright-core drives Debian's Chromium against the built UI
// and, where a test needs it, the reference service on loopback.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
