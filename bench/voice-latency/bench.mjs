// See ./run and ./README.md. Two radios in one Chromium, through the reference
// service on loopback: A talks, B listens; per frame, A's capture processor
// posting it -> B scheduling it; B's UI-thread time per playout tick.
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { benchRow } from "../lib/summary.mjs";
import {
  FRAME_MS,
  LEAD_MS,
  firstRelease,
  fmt,
  quantile,
  summarize,
  transmissionFrames,
} from "./breakdown.mjs";
import { CHROMIUM, builtServiceOrigin } from "../../ui/tests/e2e/support/site.mjs";
// The end-to-end tests' tools: the service, the served UI, pairing, speech.
import { speechWav } from "../../host/tests/e2e/support/audio.mjs";
import { LCD_EXPRESSION } from "../../host/tests/e2e/support/lcd.mjs";
import { stopAll } from "../../host/tests/e2e/support/processes.mjs";
import { DISPATCH_BIN, startService } from "../../host/tests/e2e/support/service.mjs";
import { UI_DIST, pairPage, serveUi, unitChromiumArgs } from "../../host/tests/e2e/support/unit.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const require = createRequire(path.join(root, "ui", "package.json"));
const { chromium } = require("playwright-core");

const TRANSMISSIONS = Number(process.env.ORVANE_BENCH_TRANSMISSIONS ?? 12);
const TX_SECONDS = Number(process.env.ORVANE_BENCH_TX_SECONDS ?? 2);
/** Transmissions heard with the radio voice on, between the others. */
const FX_TRANSMISSIONS = Number(process.env.ORVANE_BENCH_FX_TRANSMISSIONS ?? 6);
const VERBOSE = process.env.ORVANE_BENCH_VERBOSE === "1";
/** Writes every transmission's raw timings to this file (JSON), for looking into a figure. */
const DUMP = process.env.ORVANE_BENCH_DUMP;

// The budget follows the code: the jitter buffer's start-up target for a fresh player, from the
// defaults file the buffer itself imports.
function initialTargetMs() {
  const file = path.join(root, "ui", "src", "audio", "jitter-defaults.json");
  return JSON.parse(fs.readFileSync(file, "utf8")).initialTargetMs;
}

for (const [what, file] of [
  ["the reference service", DISPATCH_BIN],
  ["the built UI", path.join(UI_DIST, "index.html")],
  ["the capture processor", path.join(UI_DIST, "pcm-capture-worklet.js")],
]) {
  if (!fs.existsSync(file)) {
    console.error(`bench/voice-latency: ${what} is missing at ${file} (run make build)`);
    process.exit(77); // a missing prerequisite, not a failed measurement
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-voice-latency-"));
const cleanups = [() => fs.rmSync(tmp, { recursive: true, force: true }), stopAll];
async function cleanup() {
  for (const fn of cleanups.reverse()) {
    try {
      await fn();
    } catch {}
  }
}
process.on("SIGINT", () => void cleanup().then(() => process.exit(130)));

// --- fixtures: speech for A's microphone, the service (any free port), the static site --------

// Runs in the capture context's audio thread, ahead of the product's processor:
// wraps the processor it registers so that after each frame it posts, it also
// posts { capturedFrame, tx, at }: the frame's index since the gate opened, the
// gate opening it belongs to, and the wall clock (the worklet has no
// `performance`) just before the frame was posted. The UI thread's MicCapture
// ignores anything that is not a frame of samples.
const WORKLET_TAP = `{
  const register = globalThis.registerProcessor;
  globalThis.registerProcessor = (name, Processor) => {
    class Tapped extends Processor {
      constructor(options) {
        super(options);
        const port = this.port;
        const post = port.postMessage.bind(port);
        const handle = port.onmessage;
        let open = false, tx = -1, k = 0;
        port.onmessage = (event) => {
          const d = event.data;
          if (d && typeof d.transmitting === "boolean") {
            if (d.transmitting && !open) { tx++; k = 0; }
            open = d.transmitting;
          }
          return handle.call(port, event);
        };
        port.postMessage = (message, transfer) => {
          const at = Date.now();
          post(message, transfer);
          if (message instanceof Int16Array) post({ capturedFrame: k++, tx, at });
        };
      }
    }
    register(name, Tapped);
  };
}
`;

// The built UI with the tap ahead of the capture processor, talking to `serviceOrigin`
// instead of the origin it was built for. Its pages are at the non-loopback name
// radio.test, so the radio uses its built-in service origin.
function serveTappedUi(serviceOrigin) {
  const worklet = WORKLET_TAP + fs.readFileSync(path.join(UI_DIST, "pcm-capture-worklet.js"), "utf8");
  return serveUi({
    hostName: "radio.test",
    files: { "/pcm-capture-worklet.js": worklet },
    transform: (ext, body) =>
      ext === ".js" || ext === ".html" ? body.toString().split(builtServiceOrigin(UI_DIST)).join(serviceOrigin) : body,
  });
}

// --- page instrumentation (runs before the radio's own scripts) ---------------

function instrumentPage() {
  const lat = {
    /** A: { capturedFrame, tx, at } from the capture processor (wall clock ms). */
    captured: [],
    /** A: each opening of the capture gate on the UI thread, in the order of `tx` (wall clock ms). */
    opened: [],
    /** A: binary frames sent on the radio socket: { seq, t } (performance ms). */
    sent: [],
    /** B: audio frames received: { seq, t }. */
    received: [],
    /** B: tx_begin messages received. */
    begins: 0,
    /** B: buffers scheduled: { tx, when, ct, call, tick, ts, outputLatency } (s, s, ms, …). */
    sched: [],
    /** B: playout ticks that scheduled a frame: UI-thread time of the tick's callback (ms). */
    tickMs: [],
    /** B: resumes of the context that plays voice: { tx, call, done } (ms). */
    resumes: [],
    /** B: wave shapers made (the radio voice's saturation is one). */
    shapers: 0,
  };
  window.__lat = lat;
  const createWaveShaper = BaseAudioContext.prototype.createWaveShaper;
  BaseAudioContext.prototype.createWaveShaper = function (...args) {
    lat.shapers += 1;
    return createWaveShaper.apply(this, args);
  };
  // Long tasks on the UI thread, for looking into a slow transmission (ORVANE_BENCH_DUMP).
  lat.longTasks = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) lat.longTasks.push({ t: e.startTime, ms: e.duration });
    }).observe({ type: "longtask" });
  } catch {}

  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(url, protocols) {
      super(url, protocols);
      this.addEventListener("message", (event) => {
        const t = performance.now();
        if (typeof event.data === "string") {
          if (event.data.includes('"tx_begin"')) lat.begins++;
        } else if (event.data instanceof ArrayBuffer && event.data.byteLength >= 5) {
          const v = new DataView(event.data);
          if (v.getUint8(0) === 1)
            lat.received.push({ tx: lat.begins - 1, seq: v.getUint32(1), t });
        }
      });
    }
    send(data) {
      const t = performance.now();
      const bytes =
        data instanceof ArrayBuffer
          ? new Uint8Array(data)
          : ArrayBuffer.isView(data)
            ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
            : null;
      if (bytes && bytes.length >= 5 && bytes[0] === 1) {
        const seq = new DataView(bytes.buffer, bytes.byteOffset).getUint32(1);
        lat.sent.push({ seq, t });
      }
      return super.send(data);
    }
  };

  const NativeNode = window.AudioWorkletNode;
  let gateOpen = false;
  window.AudioWorkletNode = class extends NativeNode {
    constructor(ctx, name, options) {
      super(ctx, name, options);
      this.port.addEventListener("message", (event) => {
        const d = event.data;
        if (d && typeof d.capturedFrame === "number") lat.captured.push(d);
      });
      // The moment the UI thread opens the gate (the floor granted), on the worklet's clock.
      const post = this.port.postMessage.bind(this.port);
      this.port.postMessage = (message, transfer) => {
        if (message && typeof message.transmitting === "boolean") {
          if (message.transmitting && !gateOpen) lat.opened.push(performance.timeOrigin + performance.now());
          gateOpen = message.transmitting;
        }
        return post(message, transfer);
      };
    }
  };

  // Every resume, timed to the moment it settles; those of the context that
  // plays voice are kept (the player suspends it while nothing is heard).
  const resumes = [];
  const resume = AudioContext.prototype.resume;
  AudioContext.prototype.resume = function (...args) {
    const entry = {
      ctx: this,
      tx: lat.begins - 1,
      call: performance.now(),
      done: null,
    };
    resumes.push(entry);
    return resume.apply(this, args).then((v) => {
      entry.done = performance.now();
      if (entry.ctx === playbackContext)
        lat.resumes.push({ tx: entry.tx, call: entry.call, done: entry.done });
      return v;
    });
  };
  let playbackContext = null;
  let scheduledInTick = false;
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    const call = performance.now();
    if (playbackContext !== this.context) {
      playbackContext = this.context;
      for (const r of resumes)
        if (r.ctx === playbackContext && r.done !== null)
          lat.resumes.push({ tx: r.tx, call: r.call, done: r.done });
    }
    scheduledInTick = true;
    lat.sched.push({
      tx: lat.begins - 1,
      when,
      ct: this.context.currentTime,
      call,
    });
    return start.call(this, when, ...rest);
  };

  // The player's playout tick is the timer callback that schedules a buffer:
  // time every timer callback, keep those that scheduled one; after it (outside
  // the timing) note where the context clock stood for the frame.
  const timed =
    (fn) =>
    (...args) => {
      scheduledInTick = false;
      const t0 = performance.now();
      fn(...args);
      const dt = performance.now() - t0;
      if (!scheduledInTick || !playbackContext) return;
      scheduledInTick = false;
      lat.tickMs.push(dt);
      const last = lat.sched[lat.sched.length - 1];
      last.ts = playbackContext.getOutputTimestamp();
      last.outputLatency = playbackContext.outputLatency;
      last.tick = t0;
    };
  for (const name of ["setTimeout", "setInterval"]) {
    const native = window[name];
    window[name] = function (fn, ...rest) {
      return native.call(window, typeof fn === "function" ? timed(fn) : fn, ...rest);
    };
  }
}

/** Offset (ms) from this page's performance clock to the wall clock. */
function wallOffset(page) {
  return page.evaluate(() => {
    // Date.now() is whole milliseconds; averaged over 30 ms of samples the
    // truncation averages to 0.5 ms, which is added back.
    const t0 = performance.now();
    let sum = 0;
    let n = 0;
    while (performance.now() - t0 < 30) {
      const p = performance.now();
      sum += Date.now() - p;
      n++;
    }
    return sum / n + 0.5;
  });
}

// --- the radios -------------------------------------------------------------

const lcd = (page) => page.evaluate(LCD_EXPRESSION);

async function waitFor(what, check, ms = 30_000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    last = await check();
    if (last.ok) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: timed out (last ${JSON.stringify(last)})`);
}

const waitLcd = (page, what, want, ms) =>
  waitFor(what, async () => ({ ok: want(await lcd(page)), lcd: await lcd(page) }), ms);

// --- statistics ----------------------------------------------------------------

const sortNum = (xs) => [...xs].sort((a, b) => a - b);

// --- main ----------------------------------------------------------------------

async function main() {
  const targetMs = initialTargetMs();
  const budgetMs = targetMs + LEAD_MS + FRAME_MS;
  const wav = speechWav(tmp, {
    text: "Unit seven to dispatch. Requesting backup at the north gate, two suspects on foot, heading east.",
    padSeconds: 0,
  });
  // Any free port, so the benchmark runs beside make run.
  const service = await startService({
    port: 0,
    accounts: [
      { username: "alice", password: "a-pass-1", callsign: "ADAM-12" },
      { username: "bob", password: "b-pass-2", callsign: "LINCOLN-4" },
    ],
  });
  const site = await serveTappedUi(service.origin);
  const args = unitChromiumArgs({ site, fakeMicWav: wav });
  // Further flags to try (for instance JavaScript engine flags while looking into a figure).
  args.push(...(process.env.ORVANE_BENCH_EXTRA_FLAGS ?? "").split(/\s+/).filter(Boolean));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args,
  });
  cleanups.push(() => browser.close());

  const radio = async (username) => {
    const context = await browser.newContext({
      viewport: { width: 240, height: 620 },
    });
    await context.addInitScript(instrumentPage);
    const page = await context.newPage();
    page.on("popup", (p) => void p.close().catch(() => {}));
    await pairPage(page, { site, service, username, tunedMain: "460.500" });
    return page;
  };
  const a = await radio("alice");
  const b = await radio("bob");
  const ptt = a.getByRole("button", { name: "Transmit (toggle)" });

  const dump = [];
  const txs = [];
  const tickMs = [];
  // Per transmission: the playback context's resume before the first frame,
  // against the moment B's jitter buffer released the first frame (`firstRelease`).
  const resumeMs = [];
  const resumeSpare = [];
  // How far frame 0 came behind the grid the frames received before the release showed.
  const behindGrid = [];
  // From A's gate opening (the floor granted) to its capture processor posting frame 0.
  const permitToFrame = [];
  // The radio voice (the band-limited radio sound) on B: transmissions with it on come between
  // those without, one after every second, so both meet the same load.
  const plan = [];
  for (let i = 0; i < TRANSMISSIONS; i++) {
    plan.push(false);
    if (i % 2 === 1 && plan.filter(Boolean).length < FX_TRANSMISSIONS) plan.push(true);
  }
  const txsFx = [];
  for (let tx = 0; tx < plan.length; tx++) {
    const fx = plan[tx];
    // A fresh player on B for every transmission, so each one starts at the
    // initial jitter target and the budget is the same for all.
    if (tx > 0) {
      await b.evaluate((on) => {
        if (on) localStorage.setItem("orvane.settings", JSON.stringify({ sound: { voice: true } }));
        else localStorage.removeItem("orvane.settings");
      }, fx);
      await b.reload();
      await waitLcd(b, "B: tuned again", (s) => s.main === "460.500");
    }
    // Warm-up: a radio that has just linked is still busy settling in; a
    // listener has normally been idle a while when someone calls. The player
    // ticks only while there is voice, so this is a plain wait.
    await new Promise((r) => setTimeout(r, 1500));
    const offB = await wallOffset(b);
    const offA = await wallOffset(a);
    const sentBefore = await a.evaluate(() => window.__lat.sent.length);
    await ptt.click();
    await waitLcd(a, "A: granted", (s) => s.main === "TX");
    await waitFor("A: talking", async () => {
      const n = await a.evaluate((t) => window.__lat.captured.filter((c) => c.tx === t).length, tx);
      return { ok: n >= (TX_SECONDS * 1000) / FRAME_MS, n };
    });
    await ptt.click();
    await waitLcd(a, "A: idle", (s) => s.main === "460.500");
    await waitLcd(b, "B: idle", (s) => s.main === "460.500");
    // The tail still buffered at tx_end plays out after the screen went idle.
    await new Promise((r) => setTimeout(r, 500));

    const la = await a.evaluate(
      ({ tx, sentBefore }) => ({
        captured: window.__lat.captured.filter((c) => c.tx === tx),
        opened: window.__lat.opened[tx],
        sent: window.__lat.sent.slice(sentBefore),
        longTasks: window.__lat.longTasks,
      }),
      { tx, sentBefore },
    );
    const lb = await b.evaluate(() => window.__lat);
    if (DUMP) dump.push({ tx, fx, targetMs, offA, offB, a: la, b: lb });
    if (!fx) tickMs.push(...lb.tickMs);
    // B was reloaded: this transmission is the first it heard.
    const rec = {
      offA,
      offB,
      a: la,
      b: {
        ...lb,
        received: lb.received.filter((r) => r.tx === 0),
        sched: lb.sched.filter((s) => s.tx === 0),
      },
    };
    const t = { tx, ...transmissionFrames(rec, targetMs) };
    if (t.left) {
      console.error(`transmission ${tx}: frames not in order or concealment (${t.left}); left out`);
      continue;
    }
    if (fx !== lb.shapers > 0)
      throw new Error(`transmission ${tx}: the radio voice is ${lb.shapers > 0 ? "on" : "off"} on B, wanted ${fx ? "on" : "off"}`);
    if (fx) {
      txsFx.push(t);
      continue;
    }
    txs.push(t);
    const frame0 = la.captured.find((c) => c.capturedFrame === 0);
    if (frame0 && la.opened !== undefined) permitToFrame.push(frame0.at - la.opened);
    const release = firstRelease(rec.b.received, targetMs);
    if (rec.b.received[0]?.seq === 0) behindGrid.push(rec.b.received[0].t + targetMs - release);
    const resumed = lb.resumes.filter((r) => r.tx === 0);
    if (resumed.length && rec.b.received.length) {
      const r = resumed[resumed.length - 1];
      resumeMs.push(r.done - r.call);
      resumeSpare.push(release - r.done);
    }
    if (VERBOSE) {
      const st = sortNum(t.frames.map((f) => f.total));
      const first = t.frames[0];
      console.log(
        `  tx ${tx}: frames ${t.frames.length}/${rec.b.received.length} received, first ${fmt(first.total)} ms (tick phase ${fmt(first.parts.tickPhase)}, lead ${fmt(first.parts.lead)}), p50 ${fmt(quantile(st, 0.5))}, max ${fmt(st[st.length - 1])}, restarts ${t.restarts.map((r) => `${r.k}:${r.cause}+${fmt(r.addMs)}`).join(" ") || "none"}`,
      );
    }
  }
  if (DUMP) fs.writeFileSync(DUMP, JSON.stringify(dump));
  const all = txs.flatMap((t) => t.frames.map((f) => f.total));
  const sorted = sortNum(all);
  const p50 = quantile(sorted, 0.5);
  const p95 = quantile(sorted, 0.95);
  const q = (xs, p) => fmt(quantile(sortNum(xs), p));
  const cold = txs.filter((t) => t.tx === 0).flatMap((t) => t.frames.map((f) => f.total));
  const warm = txs.filter((t) => t.tx > 0).flatMap((t) => t.frames.map((f) => f.total));
  const firstFrame = txs.map((t) => t.frames[0].total);
  const ticks = sortNum(tickMs);
  const mean = ticks.reduce((s, x) => s + x, 0) / Math.max(1, ticks.length);
  console.log(
    `voice-latency: ${all.length} frames in ${txs.length} transmissions of ${TX_SECONDS} s (${TRANSMISSIONS - txs.length} left out)`,
  );
  console.log(
    `  budget ${budgetMs} ms = jitter target ${targetMs} + scheduling lead ${LEAD_MS} + framing ${FRAME_MS}`,
  );
  console.log(
    `  capture post (A) -> scheduled start (B): p50 ${fmt(p50)} ms, p95 ${fmt(p95)} ms; ratio to budget p50 ${fmt(p50 / budgetMs, 3)}, p95 ${fmt(p95 / budgetMs, 3)} (goal p95 <= 1.05)`,
  );
  console.log(
    `  first frame of a transmission p50 ${q(firstFrame, 0.5)} ms, max ${q(firstFrame, 1)} ms; first transmission of the browser p50 ${q(cold, 0.5)} ms; the others p50 ${q(warm, 0.5)} ms, p95 ${q(warm, 0.95)} ms`,
  );
  console.log(
    `  B's playback context resumed at the first frame in ${q(resumeMs, 0.5)} ms (p50), ${q(resumeMs, 1)} ms (max); ready ${q(resumeSpare, 0)} ms (least) before the first frame's release`,
  );
  console.log(
    `  frame 0 came behind the grid of the frames received before its release by ${q(behindGrid, 0.5)} ms (p50), ${q(behindGrid, 0.9)} ms (p90), ${q(behindGrid, 1)} ms (max): playout began that much before its receipt + the target`,
  );
  console.log(
    `  A's gate opening to its first frame posted: p50 ${q(permitToFrame, 0.5)} ms, max ${q(permitToFrame, 1)} ms (one frame is ${FRAME_MS} ms of audio)`,
  );
  const breakdown = summarize(txs, budgetMs);
  for (const line of breakdown.lines) console.log(line);
  console.log(
    `  B tick (timer callback that schedules a frame), ${ticks.length} ticks: mean ${fmt(mean, 3)} ms (${fmt(mean / FRAME_MS, 4)} of 20 ms), p50 ${fmt(quantile(ticks, 0.5), 3)} ms, p95 ${fmt(quantile(ticks, 0.95), 3)} ms (${fmt(quantile(ticks, 0.95) / FRAME_MS, 4)} of 20 ms), max ${fmt(ticks[ticks.length - 1], 2)} ms`,
  );

  const budget = `design budget (jitter target ${targetMs} + lead ${LEAD_MS} + framing ${FRAME_MS})`;
  const latency = "capture post (A) to scheduled start (B)";
  benchRow({ figure: `voice latency p50, ${latency}`, value: p50, unit: "ms", reference: budget, refValue: budgetMs, refUnit: "ms" });
  benchRow({ figure: `voice latency p95, ${latency}`, value: p95, unit: "ms", reference: budget, refValue: budgetMs, refUnit: "ms", goal: "ratio<=1.05" });
  // Without the browser's first transmission, whose cold start (media, audio and network
  // services starting up) is most of the p95 tail.
  benchRow({ figure: `voice latency p95, transmissions after the browser's first`, value: quantile(sortNum(warm), 0.95), unit: "ms", reference: budget, refValue: budgetMs, refUnit: "ms" });
  // The radio voice is Web Audio nodes after the scheduling point: the frames' timing must not
  // move with it (within 1 ms).
  const fxAll = sortNum(txsFx.flatMap((t) => t.frames.map((f) => f.total)));
  const fxP50 = quantile(fxAll, 0.5);
  // Where B's playout timer and its context clock stood when a transmission's first frame came
  // is drawn afresh for each transmission (the timer's phase against the release, and up to one
  // 10 ms step of the clock), whatever follows the scheduling point; six transmissions against
  // twelve differ by a few ms from those draws alone. The comparison takes them out of both
  // sides; the rows above keep them.
  const unphased = (ts) =>
    quantile(sortNum(ts.flatMap((t) => t.frames.map((f) => f.total - f.excess.tickPhase - f.excess.clock))), 0.5);
  const fxShift = unphased(txsFx) - unphased(txs);
  console.log(
    `  radio voice on: ${fxAll.length} frames in ${txsFx.length} transmissions, p50 ${fmt(fxP50)} ms, p95 ${fmt(quantile(fxAll, 0.95))} ms (off: p50 ${fmt(p50)} ms); less B's tick and clock phases, on less off ${fmt(fxShift, 2)} ms (as they fell, ${fmt(fxP50 - p50, 2)} ms)`,
  );
  benchRow({ figure: `voice latency p50, ${latency}, radio voice on`, value: fxP50, unit: "ms", reference: "same run, radio voice off", refValue: p50, refUnit: "ms" });
  benchRow({ figure: "voice latency p50 less B's tick and clock phases, radio voice on less off", value: fxShift, unit: "ms", goal: "value<=1 value>=-1", digits: 2 });
  // The capture context rests while the gate is closed; this is what waking it costs the first word.
  benchRow({ figure: "talk permit to the first frame posted (A), p95", value: quantile(sortNum(permitToFrame), 0.95), unit: "ms", reference: "one frame of audio", refValue: FRAME_MS, refUnit: "ms" });
  const tick = "listener's UI-thread time per playout tick (decode + schedule)";
  benchRow({ figure: `${tick}, mean`, value: mean, unit: "ms", reference: "tick period", refValue: FRAME_MS, refUnit: "ms", digits: 3 });
  benchRow({ figure: `${tick}, p95`, value: quantile(ticks, 0.95), unit: "ms", reference: "tick period", refValue: FRAME_MS, refUnit: "ms", digits: 3 });
}

main().then(cleanup, async (error) => {
  console.error(`bench/voice-latency: ${error.stack ?? error}`);
  await cleanup();
  process.exitCode = 1;
});
