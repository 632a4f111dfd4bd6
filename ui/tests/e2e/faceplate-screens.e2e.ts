// Pictures of the radio in its main screens, for people to look at: written to
// build/screenshots/, and the README's pictures (the idle radio, scanning, the recent calls, the
// menu's pages of push-to-talk and sound, keys, size and opacity, radio B) to docs/ when
// ORVANE_README_PICTURE is set (scripts/screenshots does that).
import { mkdirSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildFaceplateHarness, type BuiltHarness } from "./faceplate-harness/build";
import { FAKE_SHELL_SCRIPT } from "./faceplate-harness/fakeShell";
import { launchChromium } from "./support/browser";
import { serveStatic, type StaticSite } from "./support/serve";

const REPO = fileURLToPath(new URL("../../../", import.meta.url));
const OUT = `${REPO}build/screenshots`;
const README_PICTURES: Record<string, string> = {
  idle: `${REPO}docs/radio-idle.png`,
  "scan-rx": `${REPO}docs/radio-scan.png`,
  "scan-menu": `${REPO}docs/radio-scan-menu.png`,
  recent: `${REPO}docs/radio-recent-calls.png`,
  "talk-menu": `${REPO}docs/radio-talk-menu.png`,
  "keys-menu": `${REPO}docs/radio-keys-menu.png`,
  "size-menu": `${REPO}docs/radio-size-menu.png`,
  "dual-menu": `${REPO}docs/radio-dual-menu.png`,
};

// Something darker than a desktop and lighter than the chassis, so the drop
// shadow and the emergency glow show.
const BACKDROP =
  "html { background: linear-gradient(160deg, #5b6b78 0%, #37424c 100%) !important; }";

const SHOTS: Array<{ name: string; query: string }> = [
  { name: "pairing", query: "?screen=pairing&mic=0" },
  { name: "idle", query: "?screen=idle" },
  { name: "tx", query: "?screen=tx&ptt=1" },
  { name: "rx-emergency", query: "?screen=rx-emergency&emergency=1" },
  { name: "menu", query: "?screen=menu" },
  { name: "offline", query: "?screen=offline" },
  { name: "scan-rx", query: "?screen=scan-rx" },
  { name: "scan-menu", query: "?screen=scan-menu" },
  { name: "recent", query: "?screen=recent&emergency=0" },
  { name: "talk-menu", query: "?screen=talk-menu&hold=1" },
  { name: "keys-menu", query: "?screen=keys-menu" },
  // Drawn at the opacity its row shows.
  { name: "size-menu", query: "?screen=size-menu&opacity=80" },
  { name: "idle-faded", query: "?screen=idle&opacity=40" },
  { name: "dual-menu", query: "?screen=dual-menu" },
];

let harness: BuiltHarness;
let site: StaticSite;
let browser: Browser;

beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  harness = await buildFaceplateHarness();
  site = await serveStatic({ root: harness.dir });
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await site?.close();
  harness?.remove();
});

describe("screenshots", () => {
  it.each(SHOTS)("pictures the radio on the $name screen", async ({ name, query }) => {
    const page = await browser.newPage({
      viewport: { width: 240, height: 620 },
      deviceScaleFactor: 2,
    });
    await page.addInitScript(FAKE_SHELL_SCRIPT);
    await page.goto(`${site.url}/index.html${query}`);
    await page.waitForSelector(".rad-radio");
    const path = `${OUT}/${name}.png`;
    await page.addStyleTag({ content: BACKDROP });
    // Infinite blinking is stopped in its first (visible) phase.
    await page.screenshot({ path, animations: "disabled" });
    expect(statSync(path).size).toBeGreaterThan(10_000);
    const readme = README_PICTURES[name];
    if (readme && process.env.ORVANE_README_PICTURE) {
      mkdirSync(`${REPO}docs`, { recursive: true });
      await page.addStyleTag({ content: "html { background: transparent !important; }" });
      await page.screenshot({ path: readme, animations: "disabled", omitBackground: true });
    }
    await page.close();
  });
});
