// The voice path end to end: two radios in Chromium, two accounts, one
// reference service on loopback. Unit A's microphone plays a speech file; A
// takes the floor on PH1 COMM and talks; unit B must show RX with A's call
// sign, and what B's player decodes and schedules must be A's speech, on
// time, with nothing concealed.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import {
  pairedRadio as pairedRadioIn,
  tapOf,
  waitForLcd,
  type VoiceTap,
} from "./support/radioPage";
import { serveStatic, type StaticSite } from "./support/serve";
import { correlation, energyEnvelopeDb } from "./support/signal";
import { readWav, writeSpeechWav } from "./support/speech";
import { startDispatch, type DispatchService } from "../support/dispatch";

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

const pairedRadio = (username: string) =>
  pairedRadioIn(browser, `${pageOrigin}/index.html`, service, username, contexts);

describe("voice between two radios through the reference service", () => {
  it("B shows RX with A's call sign and plays A's speech, back to back, nothing concealed", async () => {
    const [a, b] = await Promise.all([pairedRadio("alice"), pairedRadio("bob")]);

    const ptt = a.getByRole("button", { name: "Transmit (toggle)" });
    await ptt.click();
    await waitForLcd(a, "A granted the floor", (s) => s.main === "TX", { service });
    const rx = await waitForLcd(b, "B receiving", (s) => s.main === "RX", { service });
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
    await waitForLcd(a, "A back to idle", (s) => s.main === "460.500", { service });
    await waitForLcd(b, "B back to idle", (s) => s.main === "460.500", { service });
    // The tail still buffered at tx_end plays out after the screen went idle.
    await b.waitForTimeout(1000);

    const tap = await tapOf(b);
    expect(tap.begins.map((x) => x.callsign)).toEqual(["ADAM-12"]);

    // On loopback every frame arrives, numbered 0, 1, 2, … in order.
    const seqs = tap.rx.filter((f) => f.tx === 0).map((f) => f.seq);
    expect(seqs.length).toBeGreaterThanOrEqual(200);
    expect(seqs).toEqual(seqs.map((_, i) => i));

    // Every frame A sent before tx_end reached B, and B's player scheduled every one of them:
    // nothing left in the buffer when the transmission ended, nothing concealed in between.
    expect(seqs.length).toBe((await tapOf(a)).sent);
    expect(tap.ends).toEqual(["stop"]);
    const played = tap.scheduled.filter((s) => s.tx === 0);
    expect(played.every((s) => s.samples.length === 960)).toBe(true);
    expect(played.length).toBe(seqs.length);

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
