// The capture at rest in Chromium: MicCapture (real worklet, real encoder) on a fake microphone
// that clicks once a second. Between transmissions its context must be suspended; in each
// transmission the clicks must come as early as in a context that never stopped, which the page
// runs beside it on the same stream. A source left over from before the rest would hand over the
// 100 ms it held first and put every click of the transmission that much late.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium } from "./support/browser";
import { bundleModules, exposeModules } from "./support/bundle";
import { BLANK_PAGE, serveStatic, UI_DIST, type StaticSite } from "./support/serve";
import type * as CaptureModule from "../../src/audio/capture";

// Onset of a click: a sample over a quarter of full scale after 40 ms below it. Shared by both
// worklets below (each is a self-contained script).
const DETECT = `
  const LOUD = 8192, QUIET_SAMPLES = 1920;
  let quiet = 0;
  const onsetIn = (samples, scale) => {
    let at = -1;
    for (let i = 0; i < samples.length; i++) {
      const a = Math.abs(samples[i] * scale);
      if (a > LOUD && quiet >= QUIET_SAMPLES && at < 0) at = i;
      quiet = a < LOUD ? quiet + 1 : 0;
    }
    return at;
  };
`;

// Ahead of the product's processor: notes, on the wall clock, where a posted frame holds a click.
const TAP = `{
  ${DETECT}
  const register = globalThis.registerProcessor;
  globalThis.registerProcessor = (name, Processor) => {
    register(name, class extends Processor {
      constructor(options) {
        super(options);
        const post = this.port.postMessage.bind(this.port);
        this.port.postMessage = (message, transfer) => {
          const now = Date.now();
          const at = message instanceof Int16Array ? onsetIn(message, 1) : -1;
          post(message, transfer);
          if (at >= 0) post({ click: now - (message.length - at) / 48 });
        };
      }
    });
  };
}
`;

// The reference: the same stream in a context that runs throughout.
const REFERENCE = `${DETECT}
registerProcessor("click-reference", class extends AudioWorkletProcessor {
  process(inputs) {
    const ch = inputs[0] && inputs[0][0];
    if (ch) {
      const at = onsetIn(ch, 32768);
      if (at >= 0) this.port.postMessage(Date.now() - (ch.length - at) / 48);
    }
    return true;
  }
});
`;

interface RestResult {
  support: { supported: boolean };
  atRest: string[];
  running: string[];
  frames: number[][];
  clicks: number[][];
  reference: number[];
}

/** Runs in the page: `transmissions` openings of the gate, each after a rest. */
const runRests = async (transmissions: number): Promise<RestResult> => {
  const w = window as unknown as { __capture: typeof CaptureModule };
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
  let stream: MediaStream | null = null;
  let ctx: AudioContext | null = null;
  const frames: number[][] = [];
  const clicks: number[][] = [];
  const capture = new w.__capture.MicCapture({
    onFrame: (seq) => frames.at(-1)?.push(seq),
    mediaDevices: () =>
      ({
        getUserMedia: async (c: MediaStreamConstraints) =>
          (stream = await navigator.mediaDevices.getUserMedia(c)),
        enumerateDevices: () => navigator.mediaDevices.enumerateDevices(),
      }) as MediaDevices,
    createContext: () => (ctx = new AudioContext({ sampleRate: 48000 })),
    createNode: (c) => {
      const node = new AudioWorkletNode(c, "pcm-capture", {
        numberOfInputs: 1,
        numberOfOutputs: 0,
        channelCount: 1,
        channelCountMode: "explicit",
      });
      node.port.addEventListener("message", (e: MessageEvent) => {
        const d = e.data as { click?: number };
        if (typeof d?.click === "number") clicks.at(-1)?.push(d.click);
      });
      return node;
    },
    workletUrl: "/__test__/pcm-tap.js",
  });
  const support = await capture.start();
  const reference: number[] = [];
  const refCtx = new AudioContext({ sampleRate: 48000 });
  await refCtx.audioWorklet.addModule("/__test__/click-reference.js");
  const refNode = new AudioWorkletNode(refCtx, "click-reference", {
    numberOfOutputs: 0,
    channelCount: 1,
    channelCountMode: "explicit",
  });
  refNode.port.onmessage = (e: MessageEvent) => reference.push(e.data as number);
  refCtx.createMediaStreamSource(stream!).connect(refNode);
  await refCtx.resume();

  const atRest: string[] = [];
  const running: string[] = [];
  for (let k = 0; k < transmissions; k++) {
    await sleep(1500);
    atRest.push(ctx!.state);
    frames.push([]);
    clicks.push([]);
    capture.setTransmitting(true);
    await sleep(2500);
    running.push(ctx!.state);
    capture.setTransmitting(false);
  }
  await sleep(300);
  atRest.push(ctx!.state);
  capture.stop();
  await refCtx.close();
  return { support, atRest, running, frames, clicks, reference };
};

describe("the capture at rest in Chromium", () => {
  let tmp: string;
  let site: StaticSite;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    tmp = mkdtempSync(join(tmpdir(), "orvane-capture-rest-"));
    // 10 ms of a 1 kHz tone at the start of every second, 20 s (the fake microphone loops it).
    const wav = join(tmp, "clicks.wav");
    const burst = join(tmp, "burst.wav");
    execFileSync("sox", [
      "-n",
      "-r",
      "48000",
      "-c",
      "1",
      "-b",
      "16",
      burst,
      "synth",
      "0.01",
      "sine",
      "1000",
      "gain",
      "-3",
    ]);
    execFileSync("sox", [burst, wav, "pad", "0", "0.99", "repeat", "19"]);
    const bundle = join(tmp, "bundle");
    await bundleModules({ capture: "src/audio/capture.ts" }, bundle);
    const worklet = readFileSync(join(UI_DIST, "pcm-capture-worklet.js"), "utf8");
    site = await serveStatic({
      mounts: { "/__test__/": bundle },
      extra: {
        "/blank.html": BLANK_PAGE,
        "/__test__/pcm-tap.js": TAP + worklet,
        "/__test__/click-reference.js": REFERENCE,
      },
    });
    browser = await launchChromium({ fakeMicWav: wav });
    page = await browser.newPage();
    await page.goto(`${site.url}/blank.html`);
    await page.addScriptTag({ type: "module", content: exposeModules(["capture"]) });
    await page.waitForFunction(() => "__capture" in window);
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
    rmSync(tmp, { recursive: true, force: true });
  });

  it("rests between transmissions and hears each click as early as a context that never stopped", async () => {
    const r = await page.evaluate(runRests, 3);
    expect(r.support).toMatchObject({ supported: true });
    expect(r.atRest).toEqual(["suspended", "suspended", "suspended", "suspended"]);
    expect(r.running).toEqual(["running", "running", "running"]);
    for (const [k, seqs] of r.frames.entries()) {
      // About 50 frames a second from the moment the context runs again, numbered from 0.
      expect(seqs.length, `transmission ${k}`).toBeGreaterThan(100);
      expect(seqs.slice(0, 5)).toEqual([0, 1, 2, 3, 4]);
      // Each transmission of 2.5 s holds two or three clicks; each was seen by the reference.
      const clicks = r.clicks[k]!;
      expect(clicks.length, `transmission ${k}`).toBeGreaterThanOrEqual(2);
      for (const click of clicks) {
        const nearest = Math.min(...r.reference.map((t) => Math.abs(t - click)));
        // The two contexts render in their own 10 ms callbacks; 100 ms of old audio is far outside.
        expect(nearest, `transmission ${k}: click ${click} against the reference`).toBeLessThan(40);
      }
    }
  });
});
