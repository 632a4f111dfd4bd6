// Builds the faceplate harness page with the product's own build tool, into a
// temporary folder that a test serves with `serveStatic`.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import preact from "@preact/preset-vite";
import { build } from "vite";
import { buildDefines, buildOrigins } from "../../../buildSettings";

export interface BuiltHarness {
  dir: string;
  remove(): void;
}

export async function buildFaceplateHarness(): Promise<BuiltHarness> {
  const dir = mkdtempSync(join(tmpdir(), "orvane-faceplate-"));
  await build({
    configFile: false,
    logLevel: "silent",
    root: fileURLToPath(new URL(".", import.meta.url)),
    base: "./",
    publicDir: false,
    plugins: [preact()],
    define: buildDefines(buildOrigins({})),
    build: { outDir: dir, emptyOutDir: true, minify: false, target: "es2022" },
  });
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
