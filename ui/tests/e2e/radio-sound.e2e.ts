// The radio sound's nodes in Chromium's own Web Audio, rendered offline: the radio voice's
// frequency response measured on a sweep against its band, its saturation, the delay it adds,
// and the squelch tail and key clicks as they sound.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import { bundleModules, exposeModules } from "./support/bundle";
import { BLANK_PAGE, serveStatic, type StaticSite } from "./support/serve";

describe("radio sound in Chromium", () => {
  let tmp: string;
  let site: StaticSite;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    tmp = mkdtempSync(join(tmpdir(), "orvane-radio-sound-"));
    await bundleModules({ radioSound: "src/audio/radioSound.ts" }, tmp);
    site = await serveStatic({
      root: tmp,
      mounts: { "/__test__/": tmp },
      extra: { "/blank.html": BLANK_PAGE },
    });
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto(`${site.url}/blank.html`);
    await page.addScriptTag({ type: "module", content: exposeModules(["radioSound"]) });
    await page.waitForFunction(() => "__radioSound" in window);
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
    rmSync(tmp, { recursive: true, force: true });
  });

  it("passes 300 to 3,400 Hz and cuts what lies outside, measured on a rendered sweep", async () => {
    const probes = [100, 150, 300, 500, 1000, 2000, 3000, 3400, 6800, 10000];
    const gains = await page.evaluate(async (probeHz) => {
      // eslint-disable-next-line @typescript-eslint/no-explicit-any
      const rs = (window as any).__radioSound;
      const rate = 48000;
      const seconds = 6;
      const [f0, f1] = [40, 16000];
      const k = Math.log(f1 / f0);
      const n = rate * seconds;
      const ctx = new OfflineAudioContext(1, n, rate);
      const input = ctx.createBuffer(1, n, rate);
      const x = input.getChannelData(0);
      // An exponential sweep, quiet enough that the saturation stays out of the way.
      for (let i = 0; i < n; i++) {
        const t = i / rate;
        x[i] =
          0.05 * Math.sin(((2 * Math.PI * f0 * seconds) / k) * (Math.exp((t * k) / seconds) - 1));
      }
      const src = ctx.createBufferSource();
      src.buffer = input;
      const chain = rs.radioVoiceChain(ctx);
      src.connect(chain.input);
      chain.output.connect(ctx.destination);
      src.start(0);
      const y = (await ctx.startRendering()).getChannelData(0);
      const rms = (a: Float32Array, from: number, to: number) => {
        let sum = 0;
        for (let i = from; i < to; i++) sum += (a[i] as number) ** 2;
        return Math.sqrt(sum / (to - from));
      };
      // Where the sweep passes each frequency, over about 1/24 octave.
      return probeHz.map((f: number) => {
        const at = Math.round(((seconds * Math.log(f / f0)) / k) * rate);
        const half = Math.round(((seconds / k) * Math.log(2) * rate) / 48);
        return 20 * Math.log10(rms(y, at - half, at + half) / rms(x, at - half, at + half));
      });
    }, probes);
    const db = Object.fromEntries(probes.map((f, i) => [f, gains[i] as number]));
    for (const f of [500, 1000, 2000]) expect(Math.abs(db[f]!), `${f} Hz`).toBeLessThan(1);
    // The band's edges are its filters' -3 dB points (fourth order each side).
    for (const f of [300, 3400]) {
      expect(db[f], `${f} Hz`).toBeGreaterThan(-4.5);
      expect(db[f], `${f} Hz`).toBeLessThan(-1.5);
    }
    expect(db[3000]).toBeGreaterThan(-2.5);
    expect(db[150]).toBeLessThan(-20);
    expect(db[100]).toBeLessThan(-30);
    expect(db[6800]).toBeLessThan(-20);
    expect(db[10000]).toBeLessThan(-30);
  });

  it("saturates lightly: quiet speech passes at unity, full scale is rounded off", async () => {
    const [quiet, loud, peakDelay] = await page.evaluate(async () => {
      // eslint-disable-next-line @typescript-eslint/no-explicit-any
      const rs = (window as any).__radioSound;
      const rate = 48000;
      const render = async (fill: (x: Float32Array) => void) => {
        const n = rate / 4;
        const ctx = new OfflineAudioContext(1, n, rate);
        const input = ctx.createBuffer(1, n, rate);
        fill(input.getChannelData(0));
        const src = ctx.createBufferSource();
        src.buffer = input;
        const chain = rs.radioVoiceChain(ctx);
        src.connect(chain.input);
        chain.output.connect(ctx.destination);
        src.start(0);
        return (await ctx.startRendering()).getChannelData(0);
      };
      const peakOfTone = async (amp: number) => {
        const y = await render((x) => {
          for (let i = 0; i < x.length; i++) x[i] = amp * Math.sin((2 * Math.PI * 1000 * i) / rate);
        });
        let peak = 0;
        for (let i = rate / 10; i < y.length; i++) peak = Math.max(peak, Math.abs(y[i] as number));
        return peak / amp;
      };
      // The impulse response's peak: how late the nodes make the voice.
      const h = await render((x) => (x[0] = 1));
      let at = 0;
      for (let i = 0; i < h.length; i++) if (Math.abs(h[i]!) > Math.abs(h[at]!)) at = i;
      return [await peakOfTone(0.05), await peakOfTone(0.9), (at / rate) * 1000];
    });
    expect(quiet).toBeGreaterThan(0.9);
    expect(quiet).toBeLessThan(1.1);
    const squeeze = 20 * Math.log10(loud / quiet);
    expect(squeeze).toBeLessThan(-2);
    expect(squeeze).toBeGreaterThan(-6);
    expect(peakDelay).toBeLessThan(1);
  });

  it("sounds the squelch tail as a short hiss at its time, and the clicks as two short ticks", async () => {
    const r = await page.evaluate(async () => {
      // eslint-disable-next-line @typescript-eslint/no-explicit-any
      const rs = (window as any).__radioSound;
      const rate = 48000;
      const render = async (play: (ctx: OfflineAudioContext) => void) => {
        const ctx = new OfflineAudioContext(1, rate / 2, rate);
        play(ctx);
        return Array.from((await ctx.startRendering()).getChannelData(0));
      };
      const energy = (y: number[], fromMs: number, toMs: number) =>
        y.slice((fromMs * rate) / 1000, (toMs * rate) / 1000).reduce((a, v) => a + v * v, 0);
      const crossings = (y: number[]) =>
        y.slice(0, (12 * rate) / 1000).filter((v, i, a) => i > 0 && (a[i - 1] as number) * v < 0)
          .length;
      const squelch = await render((ctx) => rs.playSquelchTail(ctx, 0.1, ctx.destination));
      const up = await render((ctx) => rs.playKeyClick(ctx, 0, ctx.destination, "up"));
      const down = await render((ctx) => rs.playKeyClick(ctx, 0, ctx.destination, "down"));
      return {
        squelch: {
          before: energy(squelch, 0, 100),
          during: energy(squelch, 100, 250),
          after: energy(squelch, 270, 500),
          first: energy(squelch, 100, 150),
          last: energy(squelch, 200, 250),
        },
        up: { during: energy(up, 0, 12), after: energy(up, 20, 500), crossings: crossings(up) },
        down: { during: energy(down, 0, 12), crossings: crossings(down) },
      };
    });
    expect(r.squelch.before).toBe(0);
    expect(r.squelch.during).toBeGreaterThan(1);
    // It dies away, and is gone soon after its 150 ms.
    expect(r.squelch.last).toBeLessThan(r.squelch.first / 4);
    expect(r.squelch.after).toBeLessThan(r.squelch.during / 1000);
    expect(r.up.during).toBeGreaterThan(0.05);
    expect(r.down.during).toBeGreaterThan(0.05);
    expect(r.up.after).toBe(0);
    // Keying up clicks higher than keying down.
    expect(r.up.crossings).toBeGreaterThan(r.down.crossings);
  });
});
