// The voice path end to end: two radios in Chromium, two accounts, one
// reference service on loopback. Unit A's microphone plays a speech file; A
// takes the floor on PH1 COMM and talks; unit B must show RX with A's call
// sign, and what B's player decodes and schedules must be A's speech, on
// time, with nothing concealed.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import { serveStatic, type StaticSite } from "./support/serve";
import { correlation, energyEnvelopeDb } from "./support/signal";
import { readWav, writeSpeechWav } from "./support/speech";
import { startDispatch, type DispatchService } from "../support/dispatch";

interface VoiceTap {
  /** `tx_begin` messages received, with the talker's call sign. */
  begins: { callsign: string }[];
  /** Audio frames received: transmission index (begins so far - 1) and sequence number. */
  rx: { tx: number; seq: number }[];
  /** Buffers the player scheduled: transmission index, context start time and samples. */
  scheduled: { tx: number; when: number; samples: number[] }[];
}

/**
 * Runs in every page before the radio's own scripts: records what arrives on
 * the radio socket and every buffer scheduled for playback.
 */
function installVoiceTap(): void {
  const tap: VoiceTap = { begins: [], rx: [], scheduled: [] };
  (window as unknown as { __voiceTap: VoiceTap }).__voiceTap = tap;
  const NativeSocket = window.WebSocket;
  class TappedSocket extends NativeSocket {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener("message", (event: MessageEvent) => {
        if (typeof event.data === "string") {
          try {
            const msg = JSON.parse(event.data) as { type?: string; data?: { callsign?: string } };
            if (msg.type === "tx_begin") tap.begins.push({ callsign: String(msg.data?.callsign) });
          } catch {
            // Not ours to judge; the radio reports malformed messages itself.
          }
        } else if (event.data instanceof ArrayBuffer && event.data.byteLength >= 5) {
          const view = new DataView(event.data);
          if (view.getUint8(0) === 1)
            tap.rx.push({ tx: tap.begins.length - 1, seq: view.getUint32(1) });
        }
      });
    }
  }
  window.WebSocket = TappedSocket;
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (
    this: AudioBufferSourceNode,
    when?: number,
    ...rest: number[]
  ) {
    const data = this.buffer?.getChannelData(0);
    if (data)
      tap.scheduled.push({
        tx: tap.begins.length - 1,
        when: when ?? 0,
        samples: Array.from(data, (v) => Math.round(v * 32768)),
      });
    return start.call(this, when, ...rest);
  };
}

type Lcd = { tag: string | null; main: string | null; sub: string | null };

let tmp: string;
let speech: Int16Array;
let service: DispatchService;
let site: StaticSite;
let browser: Browser;
let pageOrigin: string;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  tmp = mkdtempSync(join(tmpdir(), "orvane-voice-"));
  const wav = writeSpeechWav(tmp, "speech.wav", { padSeconds: 0.3 });
  speech = readWav(wav).samples;
  service = await startDispatch();
  await service.addAccount("alice", "correct horse", "ADAM-12");
  await service.addAccount("bob", "battery staple", "LINCOLN-4");
  site = await serveStatic({ serviceOrigin: service.origin });
  // Under a name that is not loopback the radio talks to the service origin it
  // was built with (substituted by the static server), as it does in the host.
  pageOrigin = `http://radio.test:${site.port}`;
  browser = await launchChromium({
    fakeMicWav: wav,
    args: [
      "--host-resolver-rules=MAP radio.test 127.0.0.1",
      `--unsafely-treat-insecure-origin-as-secure=${pageOrigin}`,
    ],
  });
});

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await site?.close();
  await service?.dispose();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

function lcd(page: Page): Promise<Lcd> {
  return page.evaluate(() => {
    const text = (sel: string) => document.querySelector(sel)?.textContent?.trim() ?? null;
    return {
      tag: text(".rad-lcd-tag"),
      main: text(".rad-lcd-main"),
      sub: text(".rad-lcd-sub"),
    };
  });
}

async function waitForLcd(page: Page, what: string, want: (s: Lcd) => boolean, ms = 30_000) {
  const until = Date.now() + ms;
  let last = await lcd(page);
  while (Date.now() < until) {
    last = await lcd(page);
    if (want(last)) return last;
    await page.waitForTimeout(50);
  }
  throw new Error(`${what}: LCD never got there; last ${JSON.stringify(last)}\n${service.log()}`);
}

/** A radio in its own browser context (its own storage), paired to `username` and tuned to PH1 COMM. */
async function pairedRadio(username: string): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 240, height: 620 } });
  contexts.push(context);
  await context.addInitScript(installVoiceTap);
  const page = await context.newPage();
  // The approval page the radio opens is not needed: the operator approves the code.
  page.on("popup", (p) => void p.close().catch(() => {}));
  await page.goto(`${pageOrigin}/index.html`);
  const pairing = await waitForLcd(page, `${username} pairing code`, (s) =>
    /^[A-Z]{4}-[A-Z]{4}$/.test(s.main ?? ""),
  );
  await service.approve(pairing.main!, username);
  const idle = await waitForLcd(page, `${username} tuned`, (s) => s.main === "460.500");
  expect(idle.tag).toBe("PH1 COMM");
  return page;
}

const tapOf = (page: Page) =>
  page.evaluate(() => (window as unknown as { __voiceTap: VoiceTap }).__voiceTap);

describe("voice between two radios through the reference service", () => {
  it("B shows RX with A's call sign and plays A's speech, back to back, nothing concealed", async () => {
    const [a, b] = await Promise.all([pairedRadio("alice"), pairedRadio("bob")]);

    const ptt = a.getByRole("button", { name: "Transmit (toggle)" });
    await ptt.click();
    await waitForLcd(a, "A granted the floor", (s) => s.main === "TX");
    const rx = await waitForLcd(b, "B receiving", (s) => s.main === "RX");
    expect(rx.sub).toBe("ADAM-12");

    // Talk until B has scheduled four seconds of A's voice.
    await expect
      .poll(
        () =>
          b.evaluate(
            () =>
              (window as unknown as { __voiceTap: VoiceTap }).__voiceTap.scheduled.filter(
                (s) => s.tx === 0,
              ).length,
          ),
        { timeout: 30_000, interval: 100 },
      )
      .toBeGreaterThanOrEqual(200);
    await ptt.click();
    await waitForLcd(a, "A back to idle", (s) => s.main === "460.500");
    await waitForLcd(b, "B back to idle", (s) => s.main === "460.500");

    const tap = await tapOf(b);
    expect(tap.begins.map((x) => x.callsign)).toEqual(["ADAM-12"]);

    // On loopback every frame arrives, numbered 0, 1, 2, … in order.
    const seqs = tap.rx.filter((f) => f.tx === 0).map((f) => f.seq);
    expect(seqs.length).toBeGreaterThanOrEqual(200);
    expect(seqs).toEqual(seqs.map((_, i) => i));

    // Nothing concealed: with every frame in order there is no gap to fill, so
    // the player schedules at most the frames it received. Those still
    // buffered when the transmission ends are let go; on a busy machine a
    // stalled sender leaves a few more of them.
    const played = tap.scheduled.filter((s) => s.tx === 0);
    expect(played.every((s) => s.samples.length === 960)).toBe(true);
    expect(played.length).toBeLessThanOrEqual(seqs.length);
    expect(played.length).toBeGreaterThanOrEqual(seqs.length * 0.85);

    // Back to back on the context clock, apart from restarts after a stall.
    const starts = played.map((s) => s.when);
    const gaps = starts.slice(1).map((t, i) => t - starts[i]!);
    const exact = gaps.filter((g) => Math.abs(g - 0.02) < 1e-6).length;
    expect(exact / gaps.length).toBeGreaterThan(0.9);
    expect(gaps.every((g) => g > 0.02 - 1e-6)).toBe(true);

    // What B plays is A's speech: the fake microphone loops the file, so find
    // where in the loop the transmission began and compare energy envelopes.
    const loop = energyEnvelopeDb(speech);
    const heard = energyEnvelopeDb(played.flatMap((s) => s.samples)).slice(5);
    const span = heard.slice(0, Math.min(heard.length, loop.length));
    let best = -1;
    for (let lag = 0; lag < loop.length; lag++) {
      const ref = [...loop.slice(lag), ...loop.slice(0, lag)];
      best = Math.max(best, correlation(ref, span));
    }
    expect(best).toBeGreaterThan(0.8);

    // A hears nothing of its own transmission.
    const own = await tapOf(a);
    expect(own.begins).toEqual([]);
    expect(own.scheduled).toEqual([]);
  });
});
