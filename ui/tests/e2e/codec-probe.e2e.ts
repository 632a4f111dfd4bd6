// The codec wrapper in Chromium: the codec assets as the UI build ships them,
// loaded from a page at the root of the built UI, and the fake microphone device.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import { bundleModules, exposeModules } from "./support/bundle";
import { BLANK_PAGE, serveStatic, type StaticSite } from "./support/serve";

describe("codec in Chromium", () => {
  let tmp: string;
  let site: StaticSite;
  let browser: Browser;

  beforeAll(async () => {
    tmp = mkdtempSync(join(tmpdir(), "orvane-codec-probe-"));
    // The product bundle exposes nothing: bundle the wrapper on its own and import it into the built page.
    await bundleModules({ opus: "src/audio/opus.ts" }, tmp);
    site = await serveStatic({
      mounts: { "/__test__/": tmp },
      extra: { "/blank.html": BLANK_PAGE },
    });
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
      await page.goto(`${site.url}/blank.html`);
      await page.addScriptTag({
        type: "module",
        content: exposeModules(["opus"]),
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
