// See ./run and ./README.md. Two radios in one Chromium, through the reference
// service on loopback: A talks, B listens; per frame, A's capture processor
// posting it -> B scheduling it; B's UI-thread time per playout tick.
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { benchRow } from "../lib/summary.mjs";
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
const VERBOSE = process.env.ORVANE_BENCH_VERBOSE === "1";
/** Writes every transmission's raw timings to this file (JSON), for looking into a figure. */
const DUMP = process.env.ORVANE_BENCH_DUMP;
const FRAME_MS = 20;
const LEAD_MS = 20;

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
    /** A: binary frames sent on the radio socket: { seq, t } (performance ms). */
    sent: [],
    /** B: audio frames received: { seq, t }. */
    received: [],
    /** B: tx_begin messages received. */
    begins: 0,
    /** B: buffers scheduled: { tx, when, ct, call, ts, outputLatency } (s, s, ms, …). */
    sched: [],
    /** B: playout ticks that scheduled a frame: UI-thread time of the tick's callback (ms). */
    tickMs: [],
    ticks: 0,
    /** B: start times of the ticks since the first tx_begin (for ORVANE_BENCH_DUMP). */
    tickTimes: [],
  };
  window.__lat = lat;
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
  window.AudioWorkletNode = class extends NativeNode {
    constructor(ctx, name, options) {
      super(ctx, name, options);
      this.port.addEventListener("message", (event) => {
        const d = event.data;
        if (d && typeof d.capturedFrame === "number") lat.captured.push(d);
      });
    }
  };

  // When the tick asked for the playback buffer, that is after decoding (for ORVANE_BENCH_DUMP).
  const createBuffer = BaseAudioContext.prototype.createBuffer;
  BaseAudioContext.prototype.createBuffer = function (...args) {
    lat.lastCreateBuffer = performance.now();
    return createBuffer.apply(this, args);
  };
  let playbackContext = null;
  let scheduledInTick = false;
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    const call = performance.now();
    playbackContext = this.context;
    scheduledInTick = true;
    lat.sched.push({
      tx: lat.begins - 1,
      when,
      ct: this.context.currentTime,
      call,
      decoded: lat.lastCreateBuffer,
    });
    return start.call(this, when, ...rest);
  };

  // The player's 20 ms tick: time its callback; after it (outside the timing)
  // note where the context clock stood for the frame it scheduled.
  const nativeSetInterval = window.setInterval;
  window.setInterval = function (fn, ms, ...args) {
    if (ms !== 20 || typeof fn !== "function")
      return nativeSetInterval.call(window, fn, ms, ...args);
    const timed = () => {
      scheduledInTick = false;
      const t0 = performance.now();
      fn();
      const dt = performance.now() - t0;
      lat.lastTickStart = t0;
      lat.ticks++;
      if (lat.begins > 0 && lat.tickTimes.length < 2000) lat.tickTimes.push(t0);
      if (!scheduledInTick || !playbackContext) return;
      lat.tickMs.push(dt);
      const last = lat.sched[lat.sched.length - 1];
      last.ts = playbackContext.getOutputTimestamp();
      last.outputLatency = playbackContext.outputLatency;
      last.tick = t0;
    };
    return nativeSetInterval.call(window, timed, ms, ...args);
  };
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

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}
const sortNum = (xs) => [...xs].sort((a, b) => a - b);
const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : "n/a");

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
  const latencies = [];
  // The first transmission in a fresh browser runs the codec's code for the first time.
  const coldLat = [];
  const warmLat = [];
  const parts = { encodeSend: [], network: [], wait: [], lead: [] };
  const firstFrame = [];
  const tickMs = [];
  let skipped = 0;
  let restartCount = 0;
  let scheduledCount = 0;
  for (let tx = 0; tx < TRANSMISSIONS; tx++) {
    // A fresh player on B for every transmission, so each one starts at the
    // initial jitter target and the budget is the same for all.
    if (tx > 0) {
      await b.reload();
      await waitLcd(b, "B: tuned again", (s) => s.main === "460.500");
    }
    // Warm-up: a radio that has just linked is still busy settling in; a
    // listener has normally been idle a while when someone calls.
    await waitFor("B: player ticking", async () => {
      const n = await b.evaluate(() => window.__lat.ticks);
      return { ok: n >= 75, n };
    });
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

    const la = await a.evaluate(
      ({ tx, sentBefore }) => ({
        captured: window.__lat.captured.filter((c) => c.tx === tx),
        sent: window.__lat.sent.slice(sentBefore),
        longTasks: window.__lat.longTasks,
      }),
      { tx, sentBefore },
    );
    const lb = await b.evaluate(() => window.__lat);
    if (DUMP) dump.push({ tx, offA, offB, a: la, b: lb });
    const received = lb.received.filter((r) => r.tx === 0);
    const sched = lb.sched.filter((s) => s.tx === 0 && s.ts);
    tickMs.push(...lb.tickMs);

    // Without a gap on the way, B's n-th scheduled buffer is frame n.
    const inOrder = received.every((r, i) => r.seq === i) && la.sent.every((s, i) => s.seq === i);
    if (!inOrder || sched.length > received.length || sched.length === 0) {
      skipped++;
      console.error(
        `transmission ${tx}: frames not in order or concealment (received ${received.length}, scheduled ${sched.length}); left out`,
      );
      continue;
    }
    const txLat = [];
    for (let k = 0; k < sched.length; k++) {
      const c = la.captured[k];
      const s = sched[k];
      if (!c || !la.sent[k] || !received[k]) break;
      const posted = c.at + 0.5; // whole milliseconds, truncated
      // The frame's start on B's context clock, as a wall-clock moment: the
      // output timestamp maps context time to the moment it is heard; the
      // context's output latency is taken back off (it is not ours).
      const startsAt =
        s.ts.performanceTime + (s.when - s.ts.contextTime) * 1000 - s.outputLatency * 1000 + offB;
      const total = startsAt - posted;
      txLat.push(total);
      latencies.push(total);
      parts.encodeSend.push(la.sent[k].t + offA - posted);
      parts.network.push(received[k].t - la.sent[k].t + offB - offA);
      parts.wait.push(s.call - received[k].t);
      parts.lead.push(startsAt - (s.call + offB));
    }
    if (txLat.length) firstFrame.push(txLat[0]);
    (tx === 0 ? coldLat : warmLat).push(...txLat);
    // A frame not placed right after the one before: playout restarted one
    // frame ahead of the clock, and every later frame is that much later.
    const restarts = sched.filter(
      (s, i) => i > 0 && Math.abs(s.when - sched[i - 1].when - FRAME_MS / 1000) > 1e-6,
    ).length;
    restartCount += restarts;
    scheduledCount += sched.length;
    if (VERBOSE) {
      const st = sortNum(txLat);
      console.log(
        `  tx ${tx}: frames ${txLat.length}/${received.length} received, first ${fmt(txLat[0])} ms, p50 ${fmt(quantile(st, 0.5))}, max ${fmt(st[st.length - 1])}, restarts ${restarts}`,
      );
    }
  }

  if (DUMP) fs.writeFileSync(DUMP, JSON.stringify(dump));
  const sorted = sortNum(latencies);
  const p50 = quantile(sorted, 0.5);
  const p95 = quantile(sorted, 0.95);
  const med = (xs) => fmt(quantile(sortNum(xs), 0.5));
  const ticks = sortNum(tickMs);
  const mean = ticks.reduce((s, x) => s + x, 0) / Math.max(1, ticks.length);
  console.log(
    `voice-latency: ${latencies.length} frames in ${TRANSMISSIONS - skipped} transmissions of ${TX_SECONDS} s (${skipped} left out)`,
  );
  console.log(
    `  budget ${budgetMs} ms = jitter target ${targetMs} + scheduling lead ${LEAD_MS} + framing ${FRAME_MS}`,
  );
  console.log(
    `  capture post (A) -> scheduled start (B): p50 ${fmt(p50)} ms, p95 ${fmt(p95)} ms; ratio to budget p50 ${fmt(p50 / budgetMs, 3)}, p95 ${fmt(p95 / budgetMs, 3)} (goal p95 <= 1.05)`,
  );
  console.log(
    `  where it goes (p50): post->sent ${med(parts.encodeSend)} ms, sent->received ${med(parts.network)} ms, received->scheduled ${med(parts.wait)} ms, schedule lead ${med(parts.lead)} ms; first frame of a transmission p50 ${med(firstFrame)} ms`,
  );
  console.log(
    `  first transmission of the browser p50 ${med(coldLat)} ms; the others p50 ${med(warmLat)} ms, p95 ${fmt(quantile(sortNum(warmLat), 0.95))} ms`,
  );
  console.log(
    `  playout restarts one frame ahead (late tick or underrun): ${restartCount} in ${scheduledCount} scheduled frames`,
  );
  console.log(
    `  B tick (decode + schedule), ${ticks.length} ticks: mean ${fmt(mean, 3)} ms (${fmt(mean / FRAME_MS, 4)} of 20 ms), p50 ${fmt(quantile(ticks, 0.5), 3)} ms, p95 ${fmt(quantile(ticks, 0.95), 3)} ms (${fmt(quantile(ticks, 0.95) / FRAME_MS, 4)} of 20 ms), max ${fmt(ticks[ticks.length - 1], 2)} ms`,
  );

  const budget = `design budget (jitter target ${targetMs} + lead ${LEAD_MS} + framing ${FRAME_MS})`;
  const latency = "capture post (A) to scheduled start (B)";
  benchRow({ figure: `voice latency p50, ${latency}`, value: p50, unit: "ms", reference: budget, refValue: budgetMs, refUnit: "ms" });
  benchRow({ figure: `voice latency p95, ${latency}`, value: p95, unit: "ms", reference: budget, refValue: budgetMs, refUnit: "ms", goal: "ratio<=1.05" });
  const tick = "listener's UI-thread time per playout tick (decode + schedule)";
  benchRow({ figure: `${tick}, mean`, value: mean, unit: "ms", reference: "tick period", refValue: FRAME_MS, refUnit: "ms", digits: 3 });
  benchRow({ figure: `${tick}, p95`, value: quantile(ticks, 0.95), unit: "ms", reference: "tick period", refValue: FRAME_MS, refUnit: "ms", digits: 3 });
}

main().then(cleanup, async (error) => {
  console.error(`bench/voice-latency: ${error.stack ?? error}`);
  await cleanup();
  process.exitCode = 1;
});
