// See ./run. ORVANE_BENCH_HOST_ONLY=1 skips the reference (for trying flags);
// ORVANE_BENCH_NO_MIC=1 leaves the microphone closed; ORVANE_BENCH_VERBOSE=1
// prints the CPU of each process. Both candidates are measured in this same run, one after the other.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { benchRow } from "../lib/summary.mjs";
import { CHROMIUM, CHROMIUM_ARGS, serveFolder } from "../../ui/tests/e2e/support/site.mjs";
// The host's test tools: its program, free ports, ending a child.
import { HOST_BIN, freePort } from "../../host/tests/integration/harness.mjs";
import { stopChild } from "../../host/tests/e2e/support/processes.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const require = createRequire(path.join(root, "ui", "package.json"));
const WebSocket = require("ws");

const UI_DIST = process.env.ORVANE_UI_DIST ?? path.join(root, "ui", "dist");
const IDLE_S = Number(process.env.ORVANE_BENCH_IDLE_SECONDS ?? 30);
const LCD = process.env.ORVANE_BENCH_LCD_SELECTOR ?? '[class*="rad-lcd"]';
const TICKS = 100; // USER_HZ on Linux

// A missing program is a missing prerequisite (exit 77), not a failed measurement.
for (const [what, file] of [
  ["the host", HOST_BIN],
  ["the built UI", path.join(UI_DIST, "index.html")],
  ["Chromium", CHROMIUM],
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
  return { evaluate, close: () => ws.close() };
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

// Opens the microphone and keeps it flowing into a silent graph.
const OPEN_MIC = `(async () => {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
  const ctx = new AudioContext({ sampleRate: 48000 });
  const src = ctx.createMediaStreamSource(stream);
  const gain = ctx.createGain();
  gain.gain.value = 0;
  src.connect(gain).connect(ctx.destination);
  await ctx.resume();
  window.__benchMic = { stream, ctx };
  return ctx.state + ":" + stream.getAudioTracks().length;
})()`;

async function measure(name, start) {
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
  const mic = process.env.ORVANE_BENCH_NO_MIC ? "off" : await c.evaluate(OPEN_MIC);
  await sleep(3000); // let start-up work settle
  const pids = tree(pid);
  const before = cpuTicks(pids);
  const tStart = process.hrtime.bigint();
  await sleep(IDLE_S * 1000);
  const after = cpuTicks(tree(pid));
  const elapsed = Number(process.hrtime.bigint() - tStart) / 1e9;
  let ticks = 0;
  for (const [p, v] of after) ticks += v - (before.get(p) ?? 0);
  const cpuPct = (ticks / TICKS / elapsed) * 100;
  if (process.env.ORVANE_BENCH_VERBOSE) {
    for (const [p, v] of after) {
      let cmd = "";
      try {
        cmd = fs.readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0").find((a) => a.startsWith("--type=")) ?? "browser";
      } catch {}
      console.log(`  ${name} pid ${p} ${cmd}: ${(((v - (before.get(p) ?? 0)) / TICKS / elapsed) * 100).toFixed(2)} %`);
    }
  }
  const procs = tree(pid);
  const pssMb = pssKb(procs) / 1024;
  c.close();
  await stop();
  const r = { name, launchMs, pssMb, cpuPct, processes: procs.length, mic };
  console.log(
    `${name.padEnd(9)} launch ${launchMs.toFixed(0)} ms   PSS ${pssMb.toFixed(1)} MB (${procs.length} processes)   ` +
      `idle CPU ${cpuPct.toFixed(2)} % of a core over ${IDLE_S} s   mic ${mic}`,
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

const host = await measure("host", startHost);
const chromium = process.env.ORVANE_BENCH_HOST_ONLY ? null : await measure("chromium", startChromium);

// Summary rows; without the reference run they carry no reference and no ratio.
const micText = process.env.ORVANE_BENCH_NO_MIC ? "microphone closed" : "microphone open";
const reference = chromium ? "headless Chromium, same UI" : "";
benchRow({ figure: "host launch to first LCD paint", value: host.launchMs, unit: "ms", reference, refValue: chromium?.launchMs, refUnit: "ms", goal: "ratio<=1.2", digits: 0 });
benchRow({ figure: `host idle PSS, all processes, ${micText}`, value: host.pssMb, unit: "MB", reference, refValue: chromium?.pssMb, refUnit: "MB", goal: "ratio<=1.0 value<200" });
benchRow({ figure: `host idle CPU over ${IDLE_S} s, ${micText}`, value: host.cpuPct, unit: "% of a core", reference, refValue: chromium?.cpuPct, refUnit: "% of a core", goal: "ratio<=1.0 value<2", digits: 2 });
if (!chromium) process.exit(0);

const ratio = (a, b) => a / b;
const rows = [
  ["launch to first LCD paint", ratio(host.launchMs, chromium.launchMs), 1.2, null],
  ["idle PSS", ratio(host.pssMb, chromium.pssMb), 1.0, host.pssMb < 200 ? "under 200 MB" : "over 200 MB"],
  ["idle CPU with the microphone open", ratio(host.cpuPct, chromium.cpuPct), 1.0, host.cpuPct < 2 ? "under 2 % of a core" : "over 2 % of a core"],
];
console.log("");
for (const [what, r, goal, abs] of rows) {
  console.log(`ratio host/chromium, ${what}: ${r.toFixed(2)} (goal <= ${goal}: ${r <= goal ? "met" : "not met"})${abs ? `; host ${abs}` : ""}`);
}
