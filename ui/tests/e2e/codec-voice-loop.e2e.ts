// The voice engines in Chromium, one page, no network: the fake microphone
// plays a speech file into MicCapture (real worklet, real encoder); its
// packets go straight into a VoicePlayer (real jitter buffer, decoder and
// scheduling). What the player schedules must be the speech, on time.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import { bundleModules, exposeModules } from "./support/bundle";
import { BLANK_PAGE, serveStatic, type StaticSite } from "./support/serve";
import { correlation, energyEnvelopeDb } from "./support/signal";
import { readWav, writeSpeechWav } from "./support/speech";
import type * as CaptureModule from "../../src/audio/capture";
import type * as PlayerModule from "../../src/audio/player";

interface LoopResult {
  support: { supported: boolean; detail: string };
  playerStarted: boolean;
  seqs: number[];
  starts: number[];
  samples: number[];
  stats: { played: number; concealed: number; late: number; dropped: number };
}

/** Runs in the page: capture -> player for `seconds` of transmission. */
const runLoop = async (seconds: number): Promise<LoopResult> => {
  const w = window as unknown as { __capture: typeof CaptureModule; __player: typeof PlayerModule };
  // Tap what the player schedules: every buffer source's samples and start time.
  const scheduled: { when: number; samples: Float32Array }[] = [];
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (this: AudioBufferSourceNode, when?: number) {
    scheduled.push({ when: when ?? 0, samples: this.buffer!.getChannelData(0).slice() });
    return start.call(this, when);
  };
  const player = new w.__player.VoicePlayer();
  const seqs: number[] = [];
  const capture = new w.__capture.MicCapture({
    onFrame: (seq, packet) => {
      seqs.push(seq);
      player.push(seq, packet);
    },
  });
  const support = await capture.start();
  const playerStarted = await player.start();
  player.beginTransmission();
  capture.setTransmitting(true);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  capture.setTransmitting(false);
  // Let the player drain what the buffer still holds.
  for (let waited = 0; player.jitterStats.buffered > 0 && waited < 3000; waited += 20) {
    await new Promise((r) => setTimeout(r, 20));
  }
  player.endTransmission();
  const stats = player.jitterStats;
  capture.stop();
  player.stop();
  const samples: number[] = [];
  for (const s of scheduled) for (const v of s.samples) samples.push(Math.round(v * 32768));
  return { support, playerStarted, seqs, starts: scheduled.map((s) => s.when), samples, stats };
};

describe("voice loop in Chromium", () => {
  let tmp: string;
  let site: StaticSite;
  let browser: Browser;
  let page: Page;
  let speech: Int16Array;

  beforeAll(async () => {
    tmp = mkdtempSync(join(tmpdir(), "orvane-voice-loop-"));
    const wav = writeSpeechWav(tmp, "speech.wav", { padSeconds: 0.3 });
    speech = readWav(wav).samples;
    const bundle = join(tmp, "bundle");
    await bundleModules({ capture: "src/audio/capture.ts", player: "src/audio/player.ts" }, bundle);
    site = await serveStatic({
      mounts: { "/__test__/": bundle },
      extra: { "/blank.html": BLANK_PAGE },
    });
    browser = await launchChromium({ fakeMicWav: wav });
    page = await browser.newPage();
    await page.goto(`${site.url}/blank.html`);
    await page.addScriptTag({ type: "module", content: exposeModules(["capture", "player"]) });
    await page.waitForFunction(() => "__capture" in window && "__player" in window);
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
    rmSync(tmp, { recursive: true, force: true });
  });

  it("plays back what the microphone said, numbered from 0, back to back, nothing concealed", async () => {
    const seconds = 5;
    const r = await page.evaluate(runLoop, seconds);
    expect(r.support).toMatchObject({ supported: true, detail: "capturing" });
    expect(r.playerStarted).toBe(true);

    // About 50 frames a second, numbered 0, 1, 2, … without gaps.
    expect(r.seqs.length).toBeGreaterThan(seconds * 50 * 0.8);
    expect(r.seqs).toEqual(r.seqs.map((_, i) => i));
    expect(r.stats).toMatchObject({ concealed: 0, late: 0, dropped: 0 });
    expect(r.stats.played).toBe(r.seqs.length);

    // Scheduled back to back: 0.02 s apart, apart from rare restarts after a slow tick.
    const gaps = r.starts.slice(1).map((t, i) => t - r.starts[i]!);
    const exact = gaps.filter((g) => Math.abs(g - 0.02) < 1e-9).length;
    expect(exact / gaps.length).toBeGreaterThan(0.9);

    // The fake microphone loops the file; find where in it the capture began and
    // compare energy envelopes (20 ms frames) from there.
    const loop = energyEnvelopeDb(speech);
    const heard = energyEnvelopeDb(r.samples).slice(5); // skip the codec's start-up
    const window = heard.slice(0, Math.min(heard.length, loop.length));
    let best = -1;
    for (let lag = 0; lag < loop.length; lag++) {
      const ref = [...loop.slice(lag), ...loop.slice(0, lag)];
      best = Math.max(best, correlation(ref, window));
    }
    expect(best).toBeGreaterThan(0.8);
  });
});
