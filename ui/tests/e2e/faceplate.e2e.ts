// The faceplate in Chromium: real layout, transitions and pointer capture,
// with a fake host object recording what the radio reports and asks for.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildFaceplateHarness, type BuiltHarness } from "./faceplate-harness/build";
import { FAKE_SHELL_SCRIPT, type ShellCall } from "./faceplate-harness/fakeShell";
import { launchChromium } from "./support/browser";
import { serveStatic, type StaticSite } from "./support/serve";

const WINDOW = { width: 240, height: 620 };

let harness: BuiltHarness;
let site: StaticSite;
let browser: Browser;

beforeAll(async () => {
  harness = await buildFaceplateHarness();
  site = await serveStatic({ root: harness.dir });
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await site?.close();
  harness?.remove();
});

async function open(
  opts: { host?: boolean; reducedMotion?: boolean; query?: string } = {},
): Promise<Page> {
  const page = await browser.newPage({
    viewport: WINDOW,
    reducedMotion: opts.reducedMotion ? "reduce" : "no-preference",
  });
  if (opts.host !== false) await page.addInitScript(FAKE_SHELL_SCRIPT);
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as Page & { errors: string[] }).errors = errors;
  await page.goto(`${site.url}/index.html${opts.query ?? ""}`);
  await page.waitForSelector(".rad-radio");
  return page;
}

const calls = (page: Page) =>
  page.evaluate(() => (window as never as { __shellCalls: ShellCall[] }).__shellCalls);
const rects = async (page: Page) =>
  (await calls(page)).filter((c) => c.command === "set_hit_rect").map((c) => c.args);
const drags = async (page: Page) =>
  (await calls(page)).filter((c) => c.command === "startDragging").length;
// Changes the faceplate's inputs; yields the page's clock at the change.
const setInputs = (page: Page, values: Record<string, unknown>) =>
  page.evaluate((v) => {
    (window as never as { __faceplate: { set(v: unknown): void } }).__faceplate.set(v);
    return performance.now();
  }, values);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
// Waits until at least n rectangles were sent (a loaded machine may be slow).
const waitForRects = (page: Page, n: number) =>
  page.waitForFunction(
    (count) =>
      (window as never as { __shellCalls: ShellCall[] }).__shellCalls.filter(
        (c) => c.command === "set_hit_rect",
      ).length >= count,
    n,
    { timeout: 5000 },
  );

const SHOWN = { x: 0, y: 2, width: 220, height: 582 };

describe("hit rectangle", () => {
  it("is reported once when shown, and a resize that does not move the radio sends nothing", async () => {
    const page = await open();
    await waitForRects(page, 1);
    await sleep(300);
    expect(await rects(page)).toEqual([SHOWN]);
    await page.setViewportSize({ width: 300, height: 700 });
    await sleep(200);
    await page.setViewportSize(WINDOW);
    await sleep(200);
    expect(await rects(page)).toEqual([SHOWN]);
    await page.close();
  });

  it("goes below the window at once on hiding, follows the slide, and comes back at its end", async () => {
    const page = await open();
    await waitForRects(page, 1);
    const hideAt = await setInputs(page, { hidden: true });
    await waitForRects(page, 3);
    const hiding = (await calls(page)).filter((c) => c.command === "set_hit_rect");
    expect(hiding.map((c) => c.args)).toEqual([SHOWN, { ...SHOWN, y: 620 }, { ...SHOWN, y: 622 }]);
    // 620 before the radio moves; 622 only once the 0.22 s slide is over.
    expect(hiding[1]!.t - hideAt).toBeLessThan(150);
    expect(hiding[2]!.t - hideAt).toBeGreaterThanOrEqual(200);
    expect(
      await page.evaluate(
        () => document.querySelector(".rad-chassis")!.getBoundingClientRect().top,
      ),
    ).toBe(684);

    const showAt = await setInputs(page, { hidden: false });
    await waitForRects(page, 4);
    await sleep(300);
    const all = (await calls(page)).filter((c) => c.command === "set_hit_rect");
    // Nothing is sent when showing starts (the radio is still down): only the end of the slide.
    expect(all.map((c) => c.args)).toEqual([
      SHOWN,
      { ...SHOWN, y: 620 },
      { ...SHOWN, y: 622 },
      SHOWN,
    ]);
    expect(all[3]!.t - showAt).toBeGreaterThanOrEqual(200);
    await page.close();
  });

  it("jumps without a slide under reduced motion", async () => {
    const page = await open({ reducedMotion: true });
    await waitForRects(page, 1);
    const hideAt = await setInputs(page, { hidden: true });
    await waitForRects(page, 2);
    await sleep(400);
    const all = (await calls(page)).filter((c) => c.command === "set_hit_rect");
    expect(all.map((c) => c.args)).toEqual([SHOWN, { ...SHOWN, y: 622 }]);
    expect(all[1]!.t - hideAt).toBeLessThan(150);
    await page.close();
  });

  it("sends nothing and raises nothing outside the host", async () => {
    const page = await open({ host: false });
    await setInputs(page, { hidden: true });
    await sleep(400);
    await page.mouse.click(200, 560);
    expect((page as Page & { errors: string[] }).errors).toEqual([]);
    expect(await page.evaluate(() => "__shellCalls" in window)).toBe(false);
    await page.close();
  });
});

describe("window dragging", () => {
  it.each([
    ["the grille", 110, 150, 0],
    ["the top deck", 60, 68, 0],
    ["a keypad key", 50, 360, 0],
    ["the empty corner right of the antenna", 150, 30, 0],
    ["the bare chassis near its bottom-right corner", 200, 560, 1],
    ["the antenna collar", 20, 50, 1],
  ])("a press on %s at %i, %i starts %i drags", async (_name, x, y, want) => {
    const page = await open();
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await sleep(50);
    expect(await drags(page)).toBe(want);
    await page.close();
  });
});

describe("controls with real pointer capture", () => {
  const fpCalls = (page: Page) =>
    page.evaluate(
      () =>
        (window as never as { __faceplateCalls: Array<{ name: string; args: unknown[] }> })
          .__faceplateCalls,
    );

  it("turns the volume knob with a drag that leaves the knob, clamped at 1", async () => {
    const page = await open({ query: "?volume=0.5" });
    const cap = (await page.locator(".rad-knob--vol .rad-knob__cap").boundingBox())!;
    const cx = cap.x + cap.width / 2;
    const cy = cap.y + cap.height / 2;
    const at = (deg: number, r = 40) =>
      [cx + r * Math.cos((deg * Math.PI) / 180), cy + r * Math.sin((deg * Math.PI) / 180)] as const;
    // Press on the cap, then circle well outside the knob: only a captured
    // pointer keeps feeding the drag there.
    await page.mouse.move(...at(-90, 12));
    await page.mouse.down();
    await page.mouse.move(...at(-90));
    for (let deg = -85; deg <= 90; deg += 5) await page.mouse.move(...at(deg));
    await page.mouse.up();
    const vols = (await fpCalls(page))
      .filter((c) => c.name === "onVolumeChange")
      .map((c) => c.args[0] as number);
    expect(vols.length).toBeGreaterThan(20);
    expect(Math.max(...vols)).toBeCloseTo(1, 6);
    expect(vols.at(-1)).toBeCloseTo(1, 6);
    expect(await page.locator(".rad-knob--vol").getAttribute("aria-valuenow")).toBe("100");
    await page.close();
  });

  it("raises the emergency after a 1500 ms hold without a release", async () => {
    const page = await open();
    const box = (await page.locator(".rad-emer__cap").boundingBox())!;
    await page.mouse.move(box.x + 22, box.y + 22);
    await page.mouse.down();
    await sleep(800);
    expect(await page.locator(".rad-emer").getAttribute("class")).toContain("is-holding");
    expect((await fpCalls(page)).map((c) => c.name)).not.toContain("onEmergencyActivate");
    await sleep(900);
    expect((await fpCalls(page)).map((c) => c.name)).toContain("onEmergencyActivate");
    await page.mouse.up();
    expect((await fpCalls(page)).filter((c) => c.name === "onEmergencyActivate")).toHaveLength(1);
    await page.close();
  });

  it.each([
    ["toggle", "", ["onPttToggle"]],
    ["hold", "?hold=1", ["onPttPress", "onPttRelease"]],
  ])(
    "presses the PTT button in %s mode: held, then let go off the button",
    async (_mode, query, want) => {
      const page = await open({ query });
      const box = (await page.locator(".rad-ptt").boundingBox())!;
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await sleep(300);
      // Let go well away from the button: the captured pointer still ends the hold.
      await page.mouse.move(box.x + 150, box.y + 40);
      await page.mouse.up();
      await sleep(50);
      const names = (await fpCalls(page)).map((c) => c.name).filter((n) => n.startsWith("onPtt"));
      // A release may be reported twice (the pointer up, then the capture let go); it is idempotent.
      expect([...new Set(names)]).toEqual(want);
      expect(names[0]).toBe(want[0]);
      await page.close();
    },
  );
});
