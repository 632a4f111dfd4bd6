// See ./run. ORVANE_BENCH_HOST_ONLY=1 measures only the host showing the radio (for trying flags);
// ORVANE_BENCH_VERBOSE=1 prints the CPU of each process. The receive phase (last, also with
// ORVANE_BENCH_HOST_ONLY) runs unless ORVANE_BENCH_RX_SECONDS=0. Every candidate is measured in
// this same run, one after the other: the host showing the radio, the same host showing a blank page (the
// engine's floor), the blank page with only a microphone open, and bare headless Chromium showing
// the same UI. While the radio idles, `perf` (when present) records where its time goes.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { benchRow } from "../lib/summary.mjs";
import { CHROMIUM, CHROMIUM_ARGS, serveFolder } from "../../ui/tests/e2e/support/site.mjs";
// The host's test tools: its program, free ports, ending a child, the reference service.
import { HOST_BIN, freePort } from "../../host/tests/integration/harness.mjs";
import { stopAll, stopChild } from "../../host/tests/e2e/support/processes.mjs";
import { DISPATCH_BIN, startService } from "../../host/tests/e2e/support/service.mjs";
import { LCD_EXPRESSION } from "../../host/tests/e2e/support/lcd.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const require = createRequire(path.join(root, "ui", "package.json"));
const WebSocket = require("ws");

const UI_DIST = process.env.ORVANE_UI_DIST ?? path.join(root, "ui", "dist");
const IDLE_S = Number(process.env.ORVANE_BENCH_IDLE_SECONDS ?? 30);
const LCD = process.env.ORVANE_BENCH_LCD_SELECTOR ?? '[class*="rad-lcd"]';
const TICKS = 100; // USER_HZ on Linux
// The profile goes beside the run's summary (build/bench/results under scripts/bench).
const OUT =
  process.env.ORVANE_BENCH_OUT ??
  (process.env.ORVANE_BENCH_SUMMARY ? path.dirname(process.env.ORVANE_BENCH_SUMMARY) : path.join(root, "build", "bench"));
const PROFILE_S = Number(process.env.ORVANE_BENCH_PROFILE_SECONDS ?? 10);
// The receive phase's window, the same as the idle one unless told; 0 leaves the phase out.
const RX_S = Number(process.env.ORVANE_BENCH_RX_SECONDS ?? IDLE_S);

// A missing program is a missing prerequisite (exit 77), not a failed measurement.
for (const [what, file] of [
  ["the host", HOST_BIN],
  ["the built UI", path.join(UI_DIST, "index.html")],
  ["Chromium", CHROMIUM],
  ...(RX_S > 0 ? [["the reference service", DISPATCH_BIN]] : []),
]) {
  if (!fs.existsSync(file)) {
    console.error(`bench/host: ${what} is missing at ${file} (run make build)`);
    process.exit(77);
  }
}

// --- process accounting -----------------------------------------------------
function children(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`, { withFileTypes: true })) {
    try {
      const kids = fs.readFileSync(`/proc/${pid}/task/${task.name}/children`, "utf8").trim();
      if (kids) out.push(...kids.split(/\s+/).map(Number));
    } catch {}
  }
  return out;
}
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    try {
      all.push(...children(all[i]));
    } catch {}
  }
  return all;
}
function pssKb(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, "utf8"));
      if (m) sum += Number(m[1]);
    } catch {}
  }
  return sum;
}
function cpuTicks(pids) {
  const t = new Map();
  for (const p of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      t.set(p, Number(f[11]) + Number(f[12])); // utime + stime
    } catch {}
  }
  return t;
}

// --- DevTools ------------------------------------------------------------------
async function cdp(wsUrl) {
  const ws = new WebSocket(wsUrl, { perMessageDeflate: false });
  await new Promise((res, rej) => (ws.once("open", res), ws.once("error", rej)));
  let id = 1;
  const pending = new Map();
  ws.on("message", (d) => {
    const m = JSON.parse(String(d));
    const p = pending.get(m.id);
    if (p) pending.delete(m.id), m.error ? p.rej(new Error(m.error.message)) : p.res(m.result);
  });
  const send = (method, params = {}) =>
    new Promise((res, rej) => {
      const i = id++;
      pending.set(i, { res, rej });
      ws.send(JSON.stringify({ id: i, method, params }));
    });
  const evaluate = async (expression) => {
    const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.text);
    return r.result.value;
  };
  return { send, evaluate, close: () => ws.close() };
}

async function waitForPage(port, match, deadline) {
  while (Date.now() < deadline) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      const page = list.find((t) => t.type === "page" && match(t.url));
      if (page) return page;
    } catch {}
    await sleep(20);
  }
  throw new Error("no page appeared");
}

// The epoch time at which the LCD was first painted, measured by the page's clock.
const LCD_PAINT = `new Promise((resolve) => {
  const check = () => {
    if (document.querySelector(${JSON.stringify(LCD)})) {
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now())));
    } else setTimeout(check, 10);
  };
  check();
})`;

// Opens the microphone with the radio's own constraints and keeps it flowing into a silent graph:
// what any page pays to hold a microphone open, without the radio's processing.
const OPEN_MIC = `(async () => {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1, sampleRate: 48000 } });
  const ctx = new AudioContext({ sampleRate: 48000 });
  const src = ctx.createMediaStreamSource(stream);
  const gain = ctx.createGain();
  gain.gain.value = 0;
  src.connect(gain).connect(ctx.destination);
  await ctx.resume();
  window.__benchMic = { stream, ctx };
  return ctx.state + ":" + stream.getAudioTracks().length;
})()`;

// A page of the app's own origin with nothing on it: same scheme, same permissions, no radio.
// (The host refuses to navigate anywhere outside its origin, about:blank included.)
const BLANK_URL = "orvane://app/build.json";
async function showBlankPage(c) {
  await c.send("Page.navigate", { url: BLANK_URL });
  for (let i = 0; ; i++) {
    try {
      if (await c.evaluate(`location.href === ${JSON.stringify(BLANK_URL)} && document.readyState === "complete"`)) break;
    } catch {}
    if (i > 250) throw new Error("the blank page did not load");
    await sleep(20);
  }
  await c.evaluate(`document.documentElement.replaceChildren(); true`);
}

// Whether a process of the tree holds an open capture stream (Chromium names the thread).
function micOpen(pids) {
  for (const p of pids) {
    try {
      for (const t of fs.readdirSync(`/proc/${p}/task`)) {
        if (fs.readFileSync(`/proc/${p}/task/${t}/comm`, "utf8").startsWith("AudioInputDevi")) return true;
      }
    } catch {}
  }
  return false;
}

// Samples every thread of the tree for a while; writes perf's data and a report by thread and
// by library, and returns the top threads. Null when perf is missing or not permitted.
async function profile(pids, name) {
  const data = path.join(OUT, `host-idle-${name}.perf.data`);
  const report = path.join(OUT, `host-idle-${name}-profile.txt`);
  fs.mkdirSync(OUT, { recursive: true });
  const rec = spawn("perf", ["record", "-q", "-F", "997", "-o", data, "-p", pids.join(","), "--", "sleep", String(PROFILE_S)], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  rec.stderr.on("data", (d) => (err += d));
  const code = await new Promise((res) => (rec.once("error", () => res(-1)), rec.once("exit", (c) => res(c))));
  if (code !== 0 || !fs.existsSync(data)) {
    console.log(`profile: perf did not record (${code === -1 ? "perf is not installed" : err.trim().split("\n").pop()})`);
    return null;
  }
  const run = (args) =>
    new Promise((res) => {
      const p = spawn("perf", ["report", "-i", data, "--stdio", "--no-children", ...args], { stdio: ["ignore", "pipe", "ignore"] });
      let out = "";
      p.stdout.on("data", (d) => (out += d));
      p.once("exit", () => res(out));
    });
  const byThread = await run(["--sort", "comm", "-F", "overhead,comm"]);
  const byLibrary = await run(["--sort", "comm,dso", "-F", "overhead,comm,dso"]);
  const bySymbol = await run(["--sort", "comm,sym", "-F", "overhead,comm,sym", "--percent-limit", "1"]);
  fs.writeFileSync(
    report,
    `# perf, ${PROFILE_S} s of the idle ${name}, every thread of the host's processes\n\n## by thread\n${byThread}\n## by thread and library\n${byLibrary}\n## by thread and symbol (over 1 %)\n${bySymbol}`,
  );
  const top = [...byThread.matchAll(/^\s+([\d.]+)%\s+(.+?)\s*$/gm)].map((m) => [m[2], Number(m[1])])
    .sort((a, b) => b[1] - a[1])
    .slice(0, 6);
  console.log(`profile of the idle ${name} (${report}): ` + top.map(([t, p]) => `${t} ${p.toFixed(1)} %`).join(", "));
  return top;
}

// CPU of every process of the tree over `seconds`, percent of one core.
async function cpuOver(pid, seconds, name) {
  const before = cpuTicks(tree(pid));
  const tStart = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = cpuTicks(tree(pid));
  const elapsed = Number(process.hrtime.bigint() - tStart) / 1e9;
  let ticks = 0;
  for (const [p, v] of after) ticks += v - (before.get(p) ?? 0);
  if (process.env.ORVANE_BENCH_VERBOSE) {
    for (const [p, v] of after) {
      let cmd = "";
      try {
        cmd = fs.readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0").find((a) => a.startsWith("--type=")) ?? "browser";
      } catch {}
      console.log(`  ${name} pid ${p} ${cmd}: ${(((v - (before.get(p) ?? 0)) / TICKS / elapsed) * 100).toFixed(2)} %`);
    }
  }
  return (ticks / TICKS / elapsed) * 100;
}

async function measure(name, start, { prepare = async () => {}, profileAs = null } = {}) {
  const t0 = Date.now();
  const { pid, port, match, stop } = await start();
  const page = await waitForPage(port, match, Date.now() + 30000);
  const c = await cdp(page.webSocketDebuggerUrl);
  let painted;
  for (let i = 0; !painted; i++) {
    try {
      painted = await c.evaluate(LCD_PAINT);
    } catch (e) {
      // The first document may still be replaced by the entry page.
      if (i > 50 || !/context|destroyed|navigat/i.test(e.message)) throw e;
      await sleep(20);
    }
  }
  const launchMs = painted - t0;
  await prepare(c);
  await sleep(3000); // let start-up work settle
  const cpuPct = await cpuOver(pid, IDLE_S, name);
  const procs = tree(pid);
  const pssMb = pssKb(procs) / 1024;
  const mic = micOpen(procs) ? "open" : "closed";
  if (profileAs) await profile(procs, profileAs);
  c.close();
  await stop();
  const r = { name, launchMs, pssMb, cpuPct, processes: procs.length, mic };
  console.log(
    `${name.padEnd(14)} launch ${launchMs.toFixed(0)} ms   PSS ${pssMb.toFixed(1)} MB (${procs.length} processes)   ` +
      `idle CPU ${cpuPct.toFixed(2)} % of a core over ${IDLE_S} s   microphone ${mic}`,
  );
  return r;
}

async function startHost() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-bench-host-"));
  const port = await freePort();
  const flags = ["--use-fake-device-for-media-stream", process.env.ORVANE_BENCH_EXTRA_FLAGS ?? ""].join(" ").trim();
  const child = spawn(HOST_BIN, [], {
    stdio: "ignore",
    env: {
      ...process.env,
      HOME: dir,
      XDG_CONFIG_HOME: path.join(dir, ".config"),
      XDG_DATA_HOME: path.join(dir, ".local/share"),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: flags,
    },
  });
  return { pid: child.pid, port, match: (u) => u.startsWith("orvane://app/"), stop: () => stopChild(child) };
}


async function startChromium() {
  const site = await serveFolder(UI_DIST);
  const url = `http://127.0.0.1:${site.port}/index.html`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-bench-chromium-"));
  const port = await freePort();
  const child = spawn(
    CHROMIUM,
    [
      "--headless", "--no-sandbox", ...CHROMIUM_ARGS, `--user-data-dir=${dir}`, `--remote-debugging-port=${port}`,
      "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required",
      url,
    ],
    { stdio: "ignore" },
  );
  return {
    pid: child.pid,
    port,
    match: (u) => u.startsWith(url.replace("index.html", "")),
    stop: async () => {
      await stopChild(child);
      await site.close();
    },
  };
}

// --- receiving ----------------------------------------------------------------------------
// The radio paired and tuned to PH1 COMM, where a bot of the reference service talks almost
// without a pause: a clip of about 40 s (under the service's 45 s cap on a transmission), again
// 1 s after each end. The host's CPU is measured over the idle window with the radio sound off,
// on and off again, each time after writing the settings record and reloading the page.
const FRAME_MS = 20; // one Opus frame of the bot every 20 ms
const SETTINGS_KEY = "orvane.settings";

async function botClip(dir) {
  const one = path.join(dir, "bot-clip-once.raw");
  await new Promise((res) =>
    spawn(path.join(root, "dispatch", "tools", "make-clip.sh"), [one], { stdio: "ignore" }).once("exit", res).once("error", res),
  );
  const speech = fs.existsSync(one) ? fs.readFileSync(one) : Buffer.alloc(0);
  if (speech.length === 0) return null; // the service's own synthesized voice then
  const seconds = speech.length / (48000 * 2);
  const clip = path.join(dir, "bot-clip.raw");
  fs.writeFileSync(clip, Buffer.concat(Array(Math.max(1, Math.floor(40 / seconds))).fill(speech)));
  return clip;
}

// Runs before the page's own scripts: counts the audio frames the radio's socket receives and
// the radio voice's nodes the page builds (its wave shaper; the squelch tail's band-pass), and
// keeps the page's audio contexts, so each window shows what it really measured.
const RX_PROBE = `(() => {
  const probe = (window.__benchRx = { frames: 0, shapers: 0, biquads: [], contexts: [] });
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => { if (typeof e.data !== "string") probe.frames++; });
    }
  };
  const NativeContext = window.AudioContext;
  window.AudioContext = class extends NativeContext {
    constructor(...args) {
      super(...args);
      probe.contexts.push(this);
    }
  };
  const shaper = BaseAudioContext.prototype.createWaveShaper;
  BaseAudioContext.prototype.createWaveShaper = function (...args) {
    probe.shapers++;
    return shaper.apply(this, args);
  };
  const biquad = BaseAudioContext.prototype.createBiquadFilter;
  BaseAudioContext.prototype.createBiquadFilter = function (...args) {
    const node = biquad.apply(this, args);
    probe.biquads.push(node);
    return node;
  };
})()`;
const RX_STATE = `(() => {
  const p = window.__benchRx;
  if (!p || window.__benchOld) return null;
  let stored = null;
  try { stored = JSON.parse(localStorage.getItem(${JSON.stringify(SETTINGS_KEY)}))?.sound ?? null; } catch {}
  return {
    frames: p.frames,
    shapers: p.shapers,
    tails: p.biquads.filter((n) => n.type === "bandpass").length,
    audioTime: p.contexts.map((c) => (c.state === "running" ? c.currentTime : null)),
    stored,
    lcd: ${LCD_EXPRESSION},
  };
})()`;

async function receiving(c, sound) {
  await c.evaluate(`(() => {
    let record = {};
    try { record = JSON.parse(localStorage.getItem(${JSON.stringify(SETTINGS_KEY)})) ?? {}; } catch {}
    if (typeof record !== "object" || Array.isArray(record)) record = {};
    record.sound = ${JSON.stringify(sound)};
    localStorage.setItem(${JSON.stringify(SETTINGS_KEY)}, JSON.stringify(record));
    window.__benchOld = true;
    return true;
  })()`);
  await c.send("Page.reload", {});
  // The new document: linked again with its token, tuned, and hearing the bot.
  const end = Date.now() + 60000;
  let state = null;
  while (Date.now() < end) {
    try {
      state = await c.evaluate(RX_STATE);
      if (state?.frames > 0) return state;
    } catch {}
    await sleep(100);
  }
  const page = await c
    .evaluate(`({ href: location.href, probe: Boolean(window.__benchRx), reloaded: !window.__benchOld })`)
    .catch((e) => e.message);
  throw new Error(`the reloaded radio received no audio within 60 s; last ${JSON.stringify(state)}, page ${JSON.stringify(page)}`);
}

async function measureReceive(name, c, pid, sound) {
  await receiving(c, sound);
  await sleep(3000); // let the reload's work settle
  const before = await c.evaluate(RX_STATE);
  const cpuPct = await cpuOver(pid, RX_S, name);
  const after = await c.evaluate(RX_STATE);
  const received = (after.frames - before.frames) / ((RX_S * 1000) / FRAME_MS);
  // The page's audio ran along with the wall clock (not stalled for want of an output): the
  // furthest any one context running throughout moved.
  const audioS = Math.max(0, ...after.audioTime.map((t, i) => (t !== null && before.audioTime[i] != null ? t - before.audioTime[i] : 0)));
  const r = { name, cpuPct, received, audioS, shapers: after.shapers, tails: after.tails - before.tails, stored: after.stored, lcd: after.lcd };
  console.log(
    `${name.padEnd(20)} receive CPU ${cpuPct.toFixed(2)} % of a core over ${RX_S} s   audio received ${(received * 100).toFixed(0)} % ` +
      `of the window, audio clock ${audioS.toFixed(1)} s   radio voice chains ${r.shapers}, squelch tails ${r.tails}   ` +
      `stored sound ${JSON.stringify(r.stored)}`,
  );
  return r;
}

async function measureReceiveOnOff() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-bench-rx-"));
  const clip = await botClip(dir);
  const service = await startService({
    args: ["--demo", "--bot", "freq=460500,every=1,callsign=BOT-1", ...(clip ? ["--bot-clip", clip] : [])],
  });
  const { pid, port, match, stop } = await startHost();
  try {
    const page = await waitForPage(port, match, Date.now() + 30000);
    const c = await cdp(page.webSocketDebuggerUrl);
    await c.send("Page.enable");
    await c.send("Page.addScriptToEvaluateOnNewDocument", { source: RX_PROBE });
    // The first start pairs (the demo account approves at once) and tunes; reloading then links
    // again with the stored token.
    // Off, on, off again: the off figure is the mean of the windows either side of the on one,
    // so a drift of the shared machine's load weighs on both alike.
    const OFF = { voice: false, squelch: false, clicks: false };
    const offBefore = await measureReceive("host receive, off", c, pid, OFF);
    const on = await measureReceive("host receive, on", c, pid, { voice: true, squelch: true, clicks: false });
    const offAfter = await measureReceive("host receive, off again", c, pid, OFF);
    c.close();
    return { offs: [offBefore, offAfter], on, offCpuPct: (offBefore.cpuPct + offAfter.cpuPct) / 2 };
  } finally {
    await stop();
    await service.dispose();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const hostOnly = Boolean(process.env.ORVANE_BENCH_HOST_ONLY);
// The radio opens its own microphone when it powers on; nothing else is opened for it.
const host = await measure("host", startHost, { profileAs: hostOnly ? null : "radio" });
const blank = hostOnly ? null : await measure("host blank", startHost, { prepare: showBlankPage });
const micOnly = hostOnly
  ? null
  : await measure("host mic only", startHost, {
      profileAs: "microphone-only",
      prepare: async (c) => {
        await showBlankPage(c);
        await c.evaluate(OPEN_MIC);
      },
    });
const chromium = hostOnly ? null : await measure("chromium", startChromium);
for (const [what, r, want] of [["the radio", host, "open"], ["the microphone-only floor", micOnly, "open"], ["the blank floor", blank, "closed"]]) {
  if (r && r.mic !== want) {
    console.error(`bench/host: the microphone is ${r.mic} for ${what}; it should be ${want}`);
    process.exit(1);
  }
}
const rx = RX_S > 0 ? await measureReceiveOnOff() : null;
await stopAll();
// Each window must have measured what it says: the sound as stored, the radio voice's nodes
// built only when it is on, and the radio receiving most of the time with its audio running.
for (const [r, voice] of rx ? [[rx.offs[0], false], [rx.on, true], [rx.offs[1], false]] : []) {
  const problems = [];
  if (r.stored?.voice !== voice || r.stored?.squelch !== voice) problems.push(`the stored sound is ${JSON.stringify(r.stored)}`);
  if ((r.shapers > 0) !== voice) problems.push(`${r.shapers} radio voice chains were built`);
  if (r.received < 0.8) problems.push(`audio arrived for only ${(r.received * 100).toFixed(0)} % of the window`);
  if (r.audioS < RX_S * 0.8) problems.push(`the page's audio clock moved ${r.audioS.toFixed(1)} s`);
  if (problems.length) {
    console.error(`bench/host: ${r.name}: ${problems.join("; ")} (LCD ${JSON.stringify(r.lcd)})`);
    process.exit(1);
  }
}

// Summary rows. The radio is held to the engine's own floor, measured with the same host in this
// run; without the floors (ORVANE_BENCH_HOST_ONLY) its rows carry no reference. The product's
// absolute figures (180 MB, 2 % of a core) are below the floors themselves while the microphone
// lives in the engine (bench/README.md), so they are shown beside the floors as targets, not held.
const ABSOLUTE_PSS_MB = 180;
const ABSOLUTE_CPU_PCT = 2;
const chromiumRef = chromium ? "headless Chromium, same UI" : "";
benchRow({ figure: "host launch to first LCD paint", value: host.launchMs, unit: "ms", reference: chromiumRef, refValue: chromium?.launchMs, refUnit: "ms", goal: "ratio<=1.2", digits: 0 });
benchRow({ figure: "host idle PSS, all processes, radio idle", value: host.pssMb, unit: "MB", reference: blank ? "same host, blank page" : "", refValue: blank?.pssMb, refUnit: "MB", goal: "ratio<=1.15" });
benchRow({ figure: `host idle CPU over ${IDLE_S} s, radio idle, microphone open`, value: host.cpuPct, unit: "% of a core", reference: micOnly ? "same host, blank page, microphone only" : "", refValue: micOnly?.cpuPct, refUnit: "% of a core", goal: "ratio<=1.2", digits: 2 });
// The radio sound's cost while receiving, against the same host receiving without it.
function receiveRows() {
  if (!rx) return;
  const what = `host receive CPU over ${RX_S} s, bot talking on the tuned channel`;
  const ratio = rx.on.cpuPct / rx.offCpuPct;
  benchRow({ figure: `${what}, radio sound off`, value: rx.offCpuPct, unit: "% of a core", digits: 2 });
  benchRow({
    figure: `${what}, radio sound on (voice, squelch)`,
    value: rx.on.cpuPct,
    unit: "% of a core",
    reference: "same host, radio sound off",
    refValue: rx.offCpuPct,
    refUnit: "% of a core",
    goal: `ratio<=${RX_SOUND_GOAL}`,
    digits: 2,
  });
  console.log(
    `\nreceive CPU, radio sound on / off: ${ratio.toFixed(2)} (goal <= ${RX_SOUND_GOAL}: ${ratio <= RX_SOUND_GOAL ? "met" : "not met"}; ` +
      `off ${rx.offs.map((r) => r.cpuPct.toFixed(2)).join(" and ")} % before and after, on ${rx.on.cpuPct.toFixed(2)} %)`,
  );
}
const RX_SOUND_GOAL = 1.1;
if (!blank) {
  receiveRows();
  process.exit(0);
}
const pssTarget = `target:value<=${ABSOLUTE_PSS_MB}`;
const cpuTarget = `target:value<=${ABSOLUTE_CPU_PCT}`;
benchRow({ figure: "engine floor: idle PSS, blank page", value: blank.pssMb, unit: "MB", goal: pssTarget });
benchRow({ figure: `engine floor: idle CPU over ${IDLE_S} s, blank page`, value: blank.cpuPct, unit: "% of a core", goal: cpuTarget, digits: 2 });
benchRow({ figure: "engine floor: idle PSS, blank page, microphone only", value: micOnly.pssMb, unit: "MB", goal: pssTarget });
benchRow({ figure: `engine floor: idle CPU over ${IDLE_S} s, blank page, microphone only`, value: micOnly.cpuPct, unit: "% of a core", goal: cpuTarget, digits: 2 });

const rows = [
  ["launch to first LCD paint, host / headless Chromium", host.launchMs / chromium.launchMs, 1.2],
  ["idle PSS, radio / blank page", host.pssMb / blank.pssMb, 1.15],
  ["idle CPU, radio / microphone only", host.cpuPct / micOnly.cpuPct, 1.2],
];
console.log("");
for (const [what, r, goal] of rows) console.log(`${what}: ${r.toFixed(2)} (goal <= ${goal}: ${r <= goal ? "met" : "not met"})`);
console.log(
  `absolute targets (not held): idle PSS ${ABSOLUTE_PSS_MB} MB (radio ${host.pssMb.toFixed(1)}, blank page ${blank.pssMb.toFixed(1)}, ` +
    `microphone only ${micOnly.pssMb.toFixed(1)}), idle CPU ${ABSOLUTE_CPU_PCT} % (radio ${host.cpuPct.toFixed(2)}, ` +
    `blank page ${blank.cpuPct.toFixed(2)}, microphone only ${micOnly.cpuPct.toFixed(2)})`,
);
console.log(`host / headless Chromium, same UI: idle PSS ${(host.pssMb / chromium.pssMb).toFixed(2)}, idle CPU ${(host.cpuPct / chromium.cpuPct).toFixed(2)}`);
receiveRows();
