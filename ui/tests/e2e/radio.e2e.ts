// The whole radio in Chromium, outside the host, against the real reference
// service: it pairs, links, tunes PH1 COMM, transmits, and hears a bot unit.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/browser";
import { serveStatic, type StaticSite } from "./support/serve";
import { lcd, waitForLcd, type Lcd } from "./support/radioPage";
import { startDispatch, type DispatchService } from "../support/dispatch";

let service: DispatchService;
let site: StaticSite;
let browser: Browser;
let pageOrigin: string;

beforeAll(async () => {
  // The bot calls on the first preset every few seconds, so the test can both
  // win the floor between its calls and hear it.
  service = await startDispatch(["--bot", "freq=460500,every=5,callsign=BOT-1"]);
  await service.addAccount("alice", "correct horse", "ADAM-12");
  site = await serveStatic({ serviceOrigin: service.origin });
  // A page on a loopback host name talks to its own origin; under another name
  // the radio uses the service origin it was built with, as it does in the host.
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
});

// The LCD as a user reads it; a failure names the last screen and the service's log.
const waitFor = (page: Page, want: (s: Lcd) => boolean, ms = 15_000) =>
  waitForLcd(page, "the radio", want, { ms, service });

describe("the radio against the reference service", () => {
  it("pairs, links, tunes PH1 COMM, transmits with a running timer, and shows a bot's call as RX", async () => {
    const context = await browser.newContext({ viewport: { width: 240, height: 620 } });
    // Every play of a sound element: what it plays, and whether muted (a priming play).
    await context.addInitScript(() => {
      const w = window as unknown as { __media: { el: HTMLMediaElement; plays: boolean[] }[] };
      w.__media = [];
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
        let entry = w.__media.find((m) => m.el === this);
        if (!entry) w.__media.push((entry = { el: this, plays: [] }));
        entry.plays.push(this.muted);
        return play.call(this);
      };
    });
    const soundPlays = () =>
      page.evaluate(() =>
        (
          window as unknown as { __media: { el: HTMLMediaElement; plays: boolean[] }[] }
        ).__media.map((m) => ({
          file: m.el.src.replace(/.*\//, ""),
          plays: m.plays,
          paused: m.el.paused,
        })),
      );
    const page = await context.newPage();
    const popups: string[] = [];
    context.on("page", (p) => popups.push(p.url()));
    await page.goto(`${pageOrigin}/index.html`);

    // Pairing: the LCD shows the code; the approval page opens in the browser.
    const pairing = await waitFor(page, (s) => /^[A-Z]{4}-[A-Z]{4}$/.test(s.main ?? ""));
    expect(pairing.tag).toBe("PAIR");
    const code = pairing.main as string;
    await expect.poll(() => popups.some((u) => u.includes(`/radio/pair?code=${code}`))).toBe(true);
    await service.approve(code, "alice");

    // Linked and tuned to the first preset by itself.
    const idle = await waitFor(page, (s) => s.main === "460.500");
    expect(idle.tag).toBe("PH1 COMM");

    // The sounds were primed at start, before any gesture (their first play would otherwise load
    // the machine as the first transmission starts), and rest again: nothing plays while idle.
    await expect.poll(soundPlays).toEqual(
      [...Array(4).fill("radio_transmission.mp3"), ...Array(4).fill("panic.mp3")].map((file) => ({
        file,
        plays: [true],
        paused: true,
      })),
    );

    // Ask for the floor until the bot is not talking; the timer then runs.
    const ptt = page.getByRole("button", { name: "Transmit (toggle)" });
    let granted = false;
    for (let i = 0; i < 10 && !granted; i++) {
      await waitFor(page, (s) => s.main === "460.500", 20_000);
      await ptt.click();
      const after = await waitFor(page, (s) => s.main === "TX" || s.main === "BUSY");
      granted = after.main === "TX";
      if (!granted) await page.waitForTimeout(1600);
    }
    expect(granted).toBe(true);
    // The press, the first gesture, primes nothing again: the grant's chirp is the only new play.
    const plays = (await soundPlays()).map((m) => m.plays);
    expect(plays.flat().filter((muted) => !muted)).toEqual([false]);
    expect(plays.every((p) => p[0] === true)).toBe(true);
    const first = await lcd(page);
    await page.waitForTimeout(1300);
    const later = await lcd(page);
    expect(first.sub).toMatch(/^0:0\d$/);
    expect(later.sub).not.toBe(first.sub);

    // A second press gives the floor back; the service's tx_end ends the TX screen.
    await ptt.click();
    await waitFor(page, (s) => s.main !== "TX");

    // The bot's next call shows RX with its call sign.
    const rx = await waitFor(page, (s) => s.main === "RX", 20_000);
    expect(rx.sub).toBe("BOT-1");
    expect(rx.foot).toBe("460.500");
    await context.close();
  });
});
