import { defineConfig } from "vite";
import preact from "@preact/preset-vite";
import { buildDefines, buildOrigins } from "./buildSettings";

// The origins are fixed at build time: `CAD_ORIGIN=http://127.0.0.1:47180 npm run build`
// (and ORVANE_UPDATE_ORIGIN; both default to deployment.json).
const origins = buildOrigins();

// What the build was made for, for the tools that serve it (tests, benchmarks): one source
// instead of each restating the origin.
const buildInfo = {
  name: "orvane-build-info",
  generateBundle(this: { emitFile(file: object): void }) {
    this.emitFile({
      type: "asset",
      fileName: "build.json",
      source:
        JSON.stringify({ serviceOrigin: origins.cadOrigin, updateOrigin: origins.updateOrigin }) +
        "\n",
    });
  },
};

export default defineConfig({
  plugins: [preact(), buildInfo],
  base: "./",
  define: buildDefines(origins),
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The codec modules must stay files: the host serves them from its own scheme.
    assetsInlineLimit: 0,
    target: "es2022",
  },
});
