// The update check of the built radio in Chromium, with the host's internals
// object faked and the reference service publishing packages (and pairing the
// radio by itself, --demo). On a Mac user agent the radio reads the service's
// /version/latest and, once it is idle, tells the user to reinstall, never
// asking the host's updater; on any other it asks the updater and, once the
// radio is idle, installs the offer and relaunches, never reading the version
// manifest.
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import { serveStatic, type StaticSite } from "./support/serve";
import { startDispatch, type DispatchService } from "../support/dispatch";

const MAC_UA =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
const WINDOWS_UA =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";

// Records every call; the updater answers with what the test put in
// window.__updaterOffer (null: no update).
const FAKE_SHELL = `
(() => {
  const calls = [];
  window.__shellCalls = calls;
  const record = (name, args) => calls.push({ name, args });
  window.__ORVANE_SHELL__ = {
    invoke: async (command, args) => { record("invoke:" + command, args); throw "Command " + command + " not found"; },
    listen: async () => () => {},
    openUrl: async (url) => { record("openUrl", url); },
    appVersion: async () => { record("appVersion"); return "0.2.0"; },
    checkUpdate: async () => { record("checkUpdate"); return window.__updaterOffer ?? null; },
    downloadAndInstall: async (id) => { record("downloadAndInstall", id); },
    relaunch: async () => { record("relaunch"); },
    startDragging: () => {},
    tokenStorage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
  };
})();
`;

interface Call {
  name: string;
  args?: unknown;
}

let service: DispatchService;
let site: StaticSite;
let browser: Browser;
let pageOrigin: string;
let updates: string;

async function publish(target: string, arch: string, version: string) {
  const dir = join(updates, target, arch, version);
  await mkdir(dir, { recursive: true });
  const name = `orvane-radio_${version}_${arch}.pkg`;
  await writeFile(join(dir, name), `package ${version}`);
  // The service lists a version only with its signature beside it; the manual
  // check reads the version alone, so any signature text will do here.
  await writeFile(join(dir, `${name}.minisig`), "untrusted comment: test\n");
}

beforeAll(async () => {
  updates = await mkdtemp(join(tmpdir(), "orvane-updates-"));
  await publish("macos", "aarch64", "0.3.1");
  await publish("macos", "x86_64", "0.2.9");
  await publish("windows", "x86_64", "0.4.0");
  service = await startDispatch(["--updates", updates, "--demo"]);
  site = await serveStatic({ serviceOrigin: service.origin });
  pageOrigin = `http://radio.test:${site.port}`;
  browser = await launchChromium({
    args: [
      "--host-resolver-rules=MAP radio.test 127.0.0.1",
      `--unsafely-treat-insecure-origin-as-secure=${pageOrigin}`,
    ],
  });
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  await service?.dispose();
  if (updates) await rm(updates, { recursive: true, force: true });
});

async function openRadio(userAgent: string, offer: { id: string; version: string } | null) {
  const context = await browser.newContext({ viewport: { width: 240, height: 620 }, userAgent });
  await context.addInitScript(`window.__updaterOffer = ${JSON.stringify(offer)};`);
  await context.addInitScript(FAKE_SHELL);
  const manifestFetches: string[] = [];
  context.on("request", (r) => {
    if (r.url().includes("/version/latest")) manifestFetches.push(r.url());
  });
  const page = await context.newPage();
  await page.goto(`${pageOrigin}/index.html`);
  return { context, page, manifestFetches };
}

async function lcd(page: Page) {
  return page.evaluate(() => {
    const text = (sel: string) => document.querySelector(sel)?.textContent?.trim() ?? null;
    return { tag: text(".rad-lcd-tag"), main: text(".rad-lcd-main"), foot: text(".rad-lcd-foot") };
  });
}

// Pairing, linking and the 5 s the radio must be idle come before any notice.
const NOTICE_TIMEOUT_MS = 30_000;

async function waitForLcd(page: Page, want: (s: Awaited<ReturnType<typeof lcd>>) => boolean) {
  const until = Date.now() + NOTICE_TIMEOUT_MS;
  let last = await lcd(page);
  while (Date.now() < until) {
    last = await lcd(page);
    if (want(last)) return last;
    await page.waitForTimeout(50);
  }
  throw new Error(`LCD never showed the expected screen; last: ${JSON.stringify(last)}`);
}

const calls = (page: Page) =>
  page.evaluate(() => (window as never as { __shellCalls: Call[] }).__shellCalls);

describe("the update check of the built radio", () => {
  it("on a Mac reads the service's newest macOS version and asks for a reinstall", async () => {
    // The service itself says what the radio should find.
    const latest = await (await fetch(`${service.origin}/version/latest`)).json();
    expect(latest.macos).toEqual({ version: "0.3.1" });

    const { context, page, manifestFetches } = await openRadio(MAC_UA, {
      id: "u1",
      version: "9.9.9",
    });
    const shown = await waitForLcd(page, (s) => s.main === "UPDATE");
    expect(shown).toEqual({ tag: "SYS", main: "UPDATE", foot: "V0.3.1 - REINSTALL" });
    expect(manifestFetches).toEqual([`${service.origin}/version/latest`]);
    const names = (await calls(page)).map((c) => c.name);
    expect(names).toContain("appVersion");
    for (const never of ["checkUpdate", "downloadAndInstall", "relaunch"])
      expect(names).not.toContain(never);
    await context.close();
  });

  it("elsewhere installs the updater's offer once the radio is idle, shows it, and relaunches", async () => {
    const { context, page, manifestFetches } = await openRadio(WINDOWS_UA, {
      id: "update-1",
      version: "0.3.0",
    });
    const shown = await waitForLcd(page, (s) => s.main === "UPDATING");
    expect(shown).toEqual({ tag: "SYS", main: "UPDATING", foot: "INSTALLING 0.3.0" });
    await expect
      .poll(
        async () =>
          (await calls(page)).filter((c) => /checkUpdate|downloadAndInstall|relaunch/.test(c.name)),
        { timeout: NOTICE_TIMEOUT_MS },
      )
      .toEqual([
        { name: "checkUpdate" },
        { name: "downloadAndInstall", args: "update-1" },
        { name: "relaunch" },
      ]);
    expect(manifestFetches).toEqual([]);
    await context.close();
  });
});
