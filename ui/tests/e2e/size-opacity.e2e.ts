// The radio's size and opacity in Chromium, against the reference service, with the host's
// internals object stood in for: the SIZ row asks the host to scale the window, the OPA row fades
// the whole drawn radio without moving what takes clicks, and both come back after a reload. A
// radio whose stored settings predate them asks for nothing and draws as before.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { FAKE_SHELL_SCRIPT, type ShellCall } from "./faceplate-harness/fakeShell";
import { launchChromium } from "./support/browser";
import { serveStatic, type StaticSite } from "./support/serve";
import { isPairingCode, waitForLcd } from "./support/radioPage";
import { startDispatch, type DispatchService } from "../support/dispatch";

const OUT = fileURLToPath(new URL("../../../build/screenshots", import.meta.url));

// The stand-in keeps the device token in the page's storage, as the host's credential store
// keeps it across a reload.
const KEPT_TOKEN_SCRIPT = `
(() => {
  const key = (k) => "shell-credentials:" + k;
  window.__ORVANE_SHELL__.tokenStorage = {
    getItem: (k) => localStorage.getItem(key(k)),
    setItem: (k, v) => localStorage.setItem(key(k), v),
    removeItem: (k) => localStorage.removeItem(key(k)),
  };
})();
`;

let service: DispatchService;
let site: StaticSite;
let browser: Browser;
let pageOrigin: string;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  service = await startDispatch();
  await service.addAccount("alice", "correct horse", "ADAM-12");
  site = await serveStatic({ serviceOrigin: service.origin });
  pageOrigin = `http://radio.test:${site.port}`;
  browser = await launchChromium({
    args: [
      "--host-resolver-rules=MAP radio.test 127.0.0.1",
      `--unsafely-treat-insecure-origin-as-secure=${pageOrigin}`,
    ],
  });
});

afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  await service?.dispose();
});

/** A radio in the stand-in host, paired and tuned to PH1 COMM, with `settings` stored first. */
async function hostedRadio(settings?: string): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 240, height: 620 } });
  contexts.push(context);
  await context.addInitScript(FAKE_SHELL_SCRIPT);
  await context.addInitScript(KEPT_TOKEN_SCRIPT);
  if (settings !== undefined) {
    await context.addInitScript((text: string) => {
      // Only before the first start: a reload reads what the radio itself kept.
      if (localStorage.getItem("orvane.settings") === null)
        localStorage.setItem("orvane.settings", text);
    }, settings);
  }
  const page = await context.newPage();
  await page.goto(`${pageOrigin}/index.html`);
  const pairing = await waitForLcd(page, "pairing code", isPairingCode, { service });
  await service.approve(pairing.main!, "alice");
  await tuned(page);
  return page;
}

const tuned = (page: Page) =>
  waitForLcd(page, "tuned", (s) => s.main === "460.500" && s.tag === "PH1 COMM", { service });

const calls = (page: Page) =>
  page.evaluate(() => (window as never as { __shellCalls: ShellCall[] }).__shellCalls);
const argsOf = async (page: Page, command: string) =>
  (await calls(page)).filter((c) => c.command === command).map((c) => c.args);

// The menu rows on the LCD as a person reads them (">SIZ 150%", " OPA 40%").
const menuRows = (page: Page) =>
  page.$$eval(".rad-lcd-row", (rows) =>
    rows.map((r) => {
      const text = (part: string) => r.querySelector(`.rad-lcd-row__${part}`)?.textContent ?? "";
      return `${text("mark")}${text("key")} ${text("val")}`;
    }),
  );
const selectedRow = async (page: Page) => (await menuRows(page)).find((r) => r.startsWith(">"));

const press = (page: Page, name: string) => page.getByRole("button", { name, exact: true }).click();

/** Opens the menu and moves the cursor to the row with `key`. */
async function openRow(page: Page, key: string) {
  await press(page, "Left function");
  for (let i = 0; i < 30 && !(await selectedRow(page))?.startsWith(`>${key} `); i++)
    await press(page, "Down");
  expect(await selectedRow(page)).toMatch(new RegExp(`^>${key} `));
}

/** Presses `name` until the selected row reads `want` (at most `max` presses). */
async function stepTo(page: Page, name: "Left" | "Right", want: string, max = 20) {
  for (let i = 0; i < max && (await selectedRow(page)) !== want; i++) await press(page, name);
  expect(await selectedRow(page)).toBe(want);
}

const rootOpacity = (page: Page) =>
  page.$eval(".rad-radio", (el) => ({
    computed: getComputedStyle(el).opacity,
    style: el.getAttribute("style"),
  }));

describe("size and opacity", () => {
  it("scales the window from the SIZ row and fades the radio from the OPA row, both kept across a reload", async () => {
    const page = await hostedRadio();
    expect(await argsOf(page, "set_window_scale")).toEqual([]);

    await openRow(page, "SIZ");
    expect(await menuRows(page)).toEqual([">SIZ 100%", " OPA 100%"]);
    await stepTo(page, "Right", ">SIZ 150%");
    // Once more at the end: the row stays put and nothing more is asked.
    await press(page, "Right");
    expect(await selectedRow(page)).toBe(">SIZ 150%");
    await expect
      .poll(() => argsOf(page, "set_window_scale"))
      .toEqual([1.05, 1.1, 1.15, 1.2, 1.25, 1.3, 1.35, 1.4, 1.45, 1.5].map((scale) => ({ scale })));
    // The page itself is not zoomed: the host does that.
    expect(await page.evaluate(() => [innerWidth, innerHeight])).toEqual([240, 620]);

    const rectsBefore = await argsOf(page, "set_hit_rect");
    expect(rectsBefore.length).toBeGreaterThan(0);
    await press(page, "Down");
    await stepTo(page, "Left", ">OPA 40%");
    expect(await rootOpacity(page)).toMatchObject({ computed: "0.4" });
    // The controls at 40 % still take the presses: one step up and back.
    await press(page, "Right");
    expect(await selectedRow(page)).toBe(">OPA 50%");
    await press(page, "Left");
    expect(await selectedRow(page)).toBe(">OPA 40%");
    // What takes clicks is the same rectangle as before: nothing new was sent.
    await page.waitForTimeout(300);
    expect(await argsOf(page, "set_hit_rect")).toEqual(rectsBefore);
    const rect = rectsBefore.at(-1) as { x: number; y: number; width: number; height: number };
    const hit = await page.evaluate(
      ({ x, y }) => document.elementFromPoint(x, y)?.closest(".rad-radio") !== null,
      { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 },
    );
    expect(hit).toBe(true);
    mkdirSync(OUT, { recursive: true });
    await page.screenshot({ path: `${OUT}/size-opacity-menu.png` });

    // Every screen fades alike: the emergency's too.
    await press(page, "Right function");
    await press(page, "Emergency");
    await waitForLcd(page, "emergency", (s) => s.main === "EMER", { service });
    expect(await rootOpacity(page)).toMatchObject({ computed: "0.4" });
    await page.screenshot({ path: `${OUT}/opacity-40-emergency.png` });

    await page.reload();
    await tuned(page);
    await expect.poll(() => argsOf(page, "set_window_scale")).toEqual([{ scale: 1.5 }]);
    expect(await rootOpacity(page)).toMatchObject({ computed: "0.4" });
    await openRow(page, "SIZ");
    expect(await menuRows(page)).toEqual([">SIZ 150%", " OPA 40%"]);
  });

  it("asks nothing of the host and draws as before for a record stored before these settings", async () => {
    const before = JSON.stringify({
      pttMode: "hold",
      tailMs: 300,
      sound: { voice: false, squelch: false, clicks: false },
    });
    const page = await hostedRadio(before);
    // Long enough for the settings' start-up effects to have run and been recorded.
    await page.waitForTimeout(500);
    expect(await argsOf(page, "set_window_scale")).toEqual([]);
    expect(await rootOpacity(page)).toEqual({ computed: "1", style: null });
    await openRow(page, "SIZ");
    expect(await menuRows(page)).toEqual([">SIZ 100%", " OPA 100%"]);
  });
});
