// The codec wrapper in Chromium: the built UI's own page, its codec assets as
// the build ships them, and the fake microphone device.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import { serveStatic, type StaticSite } from "./support/serve";

// The product bundle exposes nothing, so the wrapper is bundled on its own for
// the test and imported into the built page.
async function bundleWrapper(outDir: string): Promise<string> {
  await build({
    configFile: false,
    logLevel: "silent",
    root: fileURLToPath(new URL("../..", import.meta.url)),
    base: "./",
    publicDir: false,
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      lib: {
        entry: fileURLToPath(new URL("../../src/audio/opus.ts", import.meta.url)),
        formats: ["es"],
        fileName: () => "opus.js",
      },
    },
  });
  return join(outDir, "opus.js");
}

describe("codec in Chromium", () => {
  let tmp: string;
  let site: StaticSite;
  let browser: Browser;

  beforeAll(async () => {
    tmp = mkdtempSync(join(tmpdir(), "orvane-codec-probe-"));
    const wrapper = await bundleWrapper(tmp);
    site = await serveStatic({ extra: { "/__test__/opus.js": { file: wrapper } } });
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
    rmSync(tmp, { recursive: true, force: true });
  });

  async function probe(refuseFetch: boolean): Promise<unknown> {
    const page = await browser.newPage();
    try {
      await page.goto(`${site.url}/index.html`);
      await page.addScriptTag({
        type: "module",
        content: 'import * as opus from "/__test__/opus.js"; window.__opus = opus;',
      });
      await page.waitForFunction(() => "__opus" in window);
      return await page.evaluate(async (refuse) => {
        if (refuse) {
          // What the desktop host's web view does for its own scheme.
          window.fetch = () =>
            Promise.reject(new TypeError('URL scheme "orvane" is not supported.'));
        }
        // eslint-disable-next-line @typescript-eslint/no-explicit-any
        const opus = (window as any).__opus;
        const support = await opus.probeAudioSupport();
        // The loaded module really codes: one frame of a 440 Hz tone through and back.
        const lib = await opus.loadOpus();
        const enc = new opus.OpusEncoder(lib, 24000);
        const dec = new opus.OpusDecoder(lib);
        let decoded = 0;
        for (let f = 0; f < 5; f++) {
          const pcm = new Int16Array(960).map(
            (_, i) => 8000 * Math.sin((2 * Math.PI * 440 * (f * 960 + i)) / 48000),
          );
          decoded += dec.decode(enc.encode(pcm)).length;
        }
        enc.destroy();
        dec.destroy();
        return { ...support, decoded };
      }, refuseFetch);
    } finally {
      await page.close();
    }
  }

  it.each([
    ["with fetch", false],
    ["through the XMLHttpRequest fallback when fetch refuses the scheme", true],
  ])("reports voice support and loads the SIMD build %s", async (_how, refuseFetch) => {
    const before = site.requests.length;
    expect(await probe(refuseFetch)).toEqual({
      supported: true,
      detail: "opus + AudioWorklet available",
      decoded: 5 * 960,
    });
    const fetched = site.requests.slice(before).filter((p) => p.startsWith("/codec/"));
    expect(fetched).toEqual(["/codec/simd.wasm"]);
  });
});
