// The second radio in Chromium against the real reference service, with the host's internals
// object stood in for (it records commands and raises push-to-talk events as the host does). The
// talkers and a listener on B's channel are plain sockets from here, speaking tones encoded by
// the real libopus module. What the radio plays is measured where it leaves each audio context:
// the left and right energy of every context's output.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import WebSocket from "ws";
import { createOpusLoader, OpusEncoder, type OpusModule } from "../../src/audio/opus";
import { readBuiltAsset } from "../audio/support/publicFiles";
import { launchChromium } from "./support/browser";
import { installVoiceTap, isPairingCode, waitForLcd, type VoiceTap } from "./support/radioPage";
import { serveStatic, type StaticSite } from "./support/serve";
import { startDispatch, type DispatchService } from "../support/dispatch";

const OUT = fileURLToPath(new URL("../../../build/screenshots", import.meta.url));
// The README's picture of the two radios, written when ORVANE_README_PICTURE is set.
const README_PICTURE = fileURLToPath(
  new URL("../../../docs/radio-two-radios.png", import.meta.url),
);

// The host's internals, stood in for: commands are recorded, listeners kept, and
// `__hostEmit` raises an event as the host would.
const SHELL_SCRIPT = `
(() => {
  const calls = [];
  const listeners = new Map();
  window.__shellCalls = calls;
  window.__hostEmit = (event, payload) => (listeners.get(event) || []).forEach((h) => h(payload));
  window.__ORVANE_SHELL__ = {
    invoke: async (command, args) => { calls.push({ command, args }); return null; },
    listen: async (event, handler) => {
      const list = listeners.get(event) || [];
      list.push(handler);
      listeners.set(event, list);
      return () => listeners.set(event, (listeners.get(event) || []).filter((h) => h !== handler));
    },
    openUrl: async () => {},
    appVersion: async () => "0.2.0",
    checkUpdate: async () => null,
    downloadAndInstall: async () => {},
    relaunch: async () => {},
    startDragging: () => {},
    tokenStorage: {
      getItem: (k) => localStorage.getItem("shell:" + k),
      setItem: (k, v) => localStorage.setItem("shell:" + k, v),
      removeItem: (k) => localStorage.removeItem("shell:" + k),
    },
  };
})();
`;

interface Energy {
  left: number;
  right: number;
}

// Every node connected to a context's destination is also connected to a processor that adds up
// the squares of what reaches the speakers, left and right, per context in the order they were
// made. The radio's voice players each have a context of their own.
function installOutputTap(): void {
  const energy: Energy[] = [];
  const taps = new Map<BaseAudioContext, ScriptProcessorNode>();
  (window as unknown as { __energy: Energy[] }).__energy = energy;
  const connect = AudioNode.prototype.connect as (...args: unknown[]) => unknown;
  AudioNode.prototype.connect = function (this: AudioNode, ...args: unknown[]) {
    const dest = args[0];
    if (dest instanceof AudioDestinationNode && !(this instanceof ScriptProcessorNode)) {
      const ctx = this.context;
      let tap = taps.get(ctx);
      if (!tap) {
        const slot = { left: 0, right: 0 };
        energy.push(slot);
        tap = ctx.createScriptProcessor(2048, 2, 2);
        tap.onaudioprocess = (e) => {
          const sum = (ch: Float32Array) => ch.reduce((s, v) => s + v * v, 0);
          slot.left += sum(e.inputBuffer.getChannelData(0));
          slot.right += sum(e.inputBuffer.getChannelData(1));
        };
        connect.call(tap, ctx.destination);
        taps.set(ctx, tap);
      }
      connect.call(this, tap);
    }
    return connect.apply(this, args);
  } as typeof AudioNode.prototype.connect;
}

let service: DispatchService;
let site: StaticSite;
let browser: Browser;
let pageOrigin: string;
let lib: OpusModule;
const contexts: BrowserContext[] = [];
const sockets: WebSocket[] = [];

beforeAll(async () => {
  service = await startDispatch();
  site = await serveStatic({ serviceOrigin: service.origin });
  pageOrigin = `http://radio.test:${site.port}`;
  browser = await launchChromium({
    args: [
      "--host-resolver-rules=MAP radio.test 127.0.0.1",
      `--unsafely-treat-insecure-origin-as-secure=${pageOrigin}`,
    ],
  });
  lib = await createOpusLoader({ fetchAsset: readBuiltAsset, useSimd: () => true }).loadOpus();
});

afterAll(async () => {
  for (const w of sockets) w.terminate();
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await site?.close();
  await service?.dispose();
});

/** Twenty milliseconds of a tone at -12 dBFS, frame `n` of it. */
function toneFrame(n: number, hz: number): Int16Array {
  const out = new Int16Array(960);
  for (let i = 0; i < 960; i++)
    out[i] = Math.round(8000 * Math.sin((2 * Math.PI * hz * (n * 960 + i)) / 48_000));
  return out;
}

/** A unit on a plain socket, paired by the operator, tuned to `freq`, recording what it gets. */
async function unit(username: string, callsign: string, freq: string) {
  await service.addAccount(username, "correct horse", callsign);
  const start = (await (
    await fetch(`${service.origin}/api/radio/pair/start`, { method: "POST" })
  ).json()) as { code: string };
  await service.approve(start.code, username);
  const poll = (await (
    await fetch(`${service.origin}/api/radio/pair/poll?code=${start.code}`)
  ).json()) as { token: string };
  const ws = new WebSocket(`${service.origin.replace(/^http/, "ws")}/radio/ws?token=${poll.token}`);
  sockets.push(ws);
  const texts: Record<string, unknown>[] = [];
  let frames = 0;
  ws.on("message", (data, binary) => {
    if (binary) frames++;
    else texts.push(JSON.parse(String(data)) as Record<string, unknown>);
  });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const send = (m: unknown) => ws.send(JSON.stringify(m));
  const of = (type: string) => texts.filter((t) => t.type === type);
  send({ type: "tune", data: { freq } });
  await expect.poll(() => of("tuned").length).toBe(1);
  return {
    of,
    frames: () => frames,
    /** Takes the floor and speaks a tone for `count` frames of 20 ms, in real time. */
    async talk(count: number, hz = 440) {
      send({ type: "tx_start", data: { emergency: false } });
      await expect.poll(() => of("tx_granted").length).toBeGreaterThan(0);
      const encoder = new OpusEncoder(lib, 24_000);
      for (let seq = 0; seq < count; seq++) {
        const packet = encoder.encode(toneFrame(seq, hz));
        const frame = Buffer.alloc(5 + packet.length);
        frame.writeUInt8(1, 0);
        frame.writeUInt32BE(seq, 1);
        frame.set(packet, 5);
        ws.send(frame);
        await new Promise((r) => setTimeout(r, 20));
      }
      encoder.destroy();
    },
    stop: () => send({ type: "tx_stop" }),
  };
}

// Both radios quiet, A's knobs selected: each radio's channel, then its frequency.
const BOTH_IDLE = ">A PH1 COMM|  460.500| B ODNR TAC|  460.125";

const B_ON = JSON.stringify({
  radioB: {
    on: true,
    freqKhz: 460125,
    ptt: { kind: "key", code: 66 },
    pan: "right",
    levelPct: 100,
  },
});

/** The LCD's rows as a person reads them (">A PH1 COMM", " B ODNR TAC RX BRAVO-2"). */
const rows = (page: Page) =>
  page.$$eval(".rad-lcd-row", (list) =>
    list.map((r) => {
      const text = (part: string) => r.querySelector(`.rad-lcd-row__${part}`)?.textContent ?? "";
      return `${text("mark")}${text("key")} ${text("val")}`;
    }),
  );

async function untilRows(page: Page, what: string, want: (rows: string[]) => boolean) {
  const until = Date.now() + 15_000;
  let last: string[] = [];
  while (Date.now() < until) {
    last = await rows(page);
    if (want(last)) return last;
    await page.waitForTimeout(50);
  }
  throw new Error(`${what}: rows never got there; last ${JSON.stringify(last)}\n${service.log()}`);
}

const energyOf = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as { __energy: Energy[] }).__energy.map((e) => ({ ...e })),
  );
const tapOf = (page: Page) =>
  page.evaluate(() => (window as unknown as { __voiceTap: VoiceTap }).__voiceTap);
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) =>
      (window as unknown as { __hostEmit: (e: string, p: unknown) => void }).__hostEmit(e, p),
    [event, payload] as const,
  );

/** A radio in the stand-in host with radio B on, paired to `username`, both radios tuned. */
async function twoRadios(username: string, callsign: string): Promise<Page> {
  await service.addAccount(username, "battery staple", callsign);
  const context = await browser.newContext({ viewport: { width: 240, height: 620 } });
  contexts.push(context);
  await context.addInitScript(SHELL_SCRIPT);
  await context.addInitScript(installVoiceTap);
  await context.addInitScript(installOutputTap);
  await context.addInitScript((text: string) => {
    if (localStorage.getItem("orvane.settings") === null)
      localStorage.setItem("orvane.settings", text);
  }, B_ON);
  const page = await context.newPage();
  await page.goto(`${pageOrigin}/index.html`);
  const pairing = await waitForLcd(page, "pairing code", isPairingCode, { service });
  await service.approve(pairing.main!, username);
  await untilRows(page, "both radios tuned", (r) => r.join("|") === BOTH_IDLE);
  return page;
}

describe("two radios against the reference service", () => {
  it("hears A and B at once, A on the left and B on the right, the LCD showing both", async () => {
    const page = await twoRadios("lena", "LENA-1");
    const alpha = await unit("alpha", "ALPHA-1", "460500");
    const bravo = await unit("bravo", "BRAVO-2", "460125");
    const before = await energyOf(page);

    const talking = [alpha.talk(75, 440), bravo.talk(75, 660)];
    const both = await untilRows(
      page,
      "both heard",
      (r) => r.join("|") === ">A PH1 COMM|  RX ALPHA-1| B ODNR TAC|  RX BRAVO-2",
    );
    mkdirSync(OUT, { recursive: true });
    const radio = page.locator(".rad-radio");
    await radio.screenshot({ path: `${OUT}/two-radios.png` });
    if (process.env.ORVANE_README_PICTURE) await radio.screenshot({ path: README_PICTURE });
    await Promise.all(talking);
    alpha.stop();
    bravo.stop();
    await untilRows(page, "both idle", (r) => r.join("|") === BOTH_IDLE);
    expect(both).toHaveLength(4);

    // Each voice player's context: what it played in this case, left and right.
    const after = await energyOf(page);
    const played = after.map((e, i) => ({
      left: e.left - (before[i]?.left ?? 0),
      right: e.right - (before[i]?.right ?? 0),
    }));
    const loud = played.filter((e) => e.left + e.right > 1);
    expect(loud).toHaveLength(2);
    const [a, b] = loud as [Energy, Energy];
    // A's context is made first. Its voice sits left, B's right: the far side at least 20 dB down.
    expect(a.left / a.right).toBeGreaterThan(100);
    expect(b.right / b.left).toBeGreaterThan(100);
  });

  it("talks on B with B's key while A keeps receiving, and comes back with both channels after a restart", async () => {
    const page = await twoRadios("mia", "MIA-3");
    const alpha = await unit("charlie", "CHARLIE-4", "460500");
    const onB = await unit("delta", "DELTA-5", "460125");

    const talking = alpha.talk(150);
    await untilRows(page, "A hears", (r) => r[1] === "  RX CHARLIE-4");
    const heardBefore = (await tapOf(page)).rx.length;
    await emit(page, "ptt://press", { kind: "key", code: 66, radio: "b" });
    await emit(page, "ptt://release", { kind: "key", code: 66, radio: "b" });
    const keyed = await untilRows(page, "B transmits", (r) => r[3] === "  TX");
    expect(keyed.slice(0, 3)).toEqual([">A PH1 COMM", "  RX CHARLIE-4", " B ODNR TAC"]);
    // The unit on B's channel hears this radio, and A's channel still reaches it meanwhile.
    await expect
      .poll(() => onB.of("tx_begin").map((m) => (m.data as { callsign: string }).callsign))
      .toEqual(["MIA-3"]);
    await expect.poll(() => onB.frames(), { timeout: 5000 }).toBeGreaterThan(10);
    await expect
      .poll(async () => (await tapOf(page)).rx.length, { timeout: 2000 })
      .toBeGreaterThan(heardBefore + 25);
    expect((await rows(page)).slice(1)).toEqual(["  RX CHARLIE-4", " B ODNR TAC", "  TX"]);
    // A's key while B transmits does nothing.
    await emit(page, "ptt://press", { kind: "key", code: 84 });
    await emit(page, "ptt://release", { kind: "key", code: 84 });
    await page.waitForTimeout(300);
    expect((await rows(page))[3]).toBe("  TX");
    await emit(page, "ptt://press", { kind: "key", code: 66, radio: "b" });
    await untilRows(page, "B ends", (r) => r[3] === "  460.125");
    await talking;
    alpha.stop();
    expect((await tapOf(page)).sentTypes.filter((t) => t === "tx_start")).toHaveLength(1);

    await service.restart();
    // A second socket's hello, and its welcome brings B back on its channel.
    await expect
      .poll(async () => (await tapOf(page)).sentTypes.filter((t) => t === "hello").length, {
        timeout: 15_000,
      })
      .toBe(2);
    await untilRows(page, "both channels again", (r) => r.join("|") === BOTH_IDLE);
    const sent = (await tapOf(page)).sentTypes;
    expect(sent.slice(sent.lastIndexOf("hello"))).toContain("tune");
  });
});
