import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import { buildDefines, buildOrigins } from "./buildSettings";

export default defineConfig({
  plugins: [preact()],
  // As a build that names no origins: our deployment's.
  define: buildDefines(buildOrigins({})),
  test: {
    include: ["tests/**/*.test.{ts,tsx}"],
    exclude: ["tests/e2e/**", "node_modules/**"],
    environment: "node",
  },
});
