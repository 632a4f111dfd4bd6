// The whole system for end-to-end tests under a virtual display (scripts/with-display):
//
//   startService({ args, accounts })   the reference service on the built UI's service origin (the port the
//                                      UI is built for) with a private database; add accounts,
//                                      approve codes, revoke, stop, kill -9, restart; one
//                                      test process at a time holds the port (a lock folder)
//   approveInBrowser(code, account)    what a user does on the approval page: sign in, submit
//                                      the approve form with its CSRF token (HTTP, cookie jar)
//   startHost({ fakeMicWav, ... })     the real host with a fresh home (harness.mjs's Host),
//                                      plus readLcd / waitForLcd / clickElement / lastOpened
//   startUnit({ service, username })   a second radio: the built UI in Debian's Chromium at a
//                                      non-local host name, paired through the operator CLI,
//                                      with a tap on its socket and its decoded playback
//   focusWindow(name)                  a plain X window (xev) that holds the keyboard focus
//   speechWav(dir)                     speech made with espeak-ng and sox, for fake microphones
//   stopAll()                          ends everything this module started (call it in after())
//
// Everything started here is also ended when the test process exits, however it exits.
import { execFile, execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, waitFor, freePort } from "../integration/harness.mjs";
import { CHROMIUM, CHROMIUM_ARGS, builtServiceOrigin, serveFolder } from "../../../ui/tests/e2e/support/site.mjs";

export { Host, waitFor, freePort };

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
const require = createRequire(path.join(root, "ui", "package.json"));

// The service must listen where the built UI (and the host that embeds it) looks for it.
export const SERVICE_ORIGIN = builtServiceOrigin();
export const SERVICE_PORT = Number(new URL(SERVICE_ORIGIN).port);
export const DISPATCH_BIN = process.env.ORVANE_DISPATCH_BIN ?? path.join(root, "build", "dispatch", "orvane-dispatch");
export const UI_DIST = process.env.ORVANE_UI_DIST ?? path.join(root, "ui", "dist");

// Numeric keycodes of a standard US layout (xdotool's key names can press extra keys).
export const KEYCODE = { T: 28 };

export const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });

// ---- process bookkeeping -------------------------------------------------------------

const children = new Set(); // raw child processes (service, xev, …)
const closers = new Set(); // async cleanups (browsers, servers, hosts)

function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

process.once("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  for (const h of Host.started) h.child.kill("SIGKILL");
  releasePortLock();
});
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.once(sig, () => process.exit(128 + os.constants.signals[sig]));
}

/** Ends everything started through this module: units, hosts, windows, services, servers. */
export async function stopAll() {
  for (const h of [...Host.started]) await h.stop().catch(() => {});
  for (const close of [...closers].reverse()) {
    closers.delete(close);
    await close().catch(() => {});
  }
  for (const c of [...children]) c.kill("SIGKILL");
  releasePortLock();
}

// ---- the service port, one test run at a time ------------------------------------------------
// ctest's resource lock keeps its own tests apart, but runs started by hand (or a second
// ctest) would take the port from each other, even in the middle of a service restart.
// A lock folder beside the port's number, holding the owner's pid, keeps them in turn.

const PORT_LOCK = path.join(os.tmpdir(), `orvane-e2e-port-${SERVICE_PORT}.lock`);
const PORT_LOCK_PID = path.join(PORT_LOCK, "pid");
let portLockHeld = false;

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
}

async function acquirePortLock(timeoutMs = 300000) {
  if (portLockHeld) return;
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      fs.mkdirSync(PORT_LOCK);
      fs.writeFileSync(PORT_LOCK_PID, String(process.pid));
      portLockHeld = true;
      return;
    } catch (e) {
      if (e.code !== "EEXIST") throw e;
    }
    let owner = 0;
    try {
      owner = Number(fs.readFileSync(PORT_LOCK_PID, "utf8"));
    } catch {}
    let age = 0;
    try {
      age = Date.now() - fs.statSync(PORT_LOCK).mtimeMs;
    } catch {}
    // A dead owner, or one that died between making the folder and writing its pid.
    if (owner > 0 ? !alive(owner) : age > 10000) {
      fs.rmSync(PORT_LOCK, { recursive: true, force: true });
      continue;
    }
    if (Date.now() > end) throw new Error(`another end-to-end run (pid ${owner}) holds port ${SERVICE_PORT}: ${PORT_LOCK}`);
    await sleep(250);
  }
}

function releasePortLock() {
  if (!portLockHeld) return;
  portLockHeld = false;
  try {
    if (Number(fs.readFileSync(PORT_LOCK_PID, "utf8")) === process.pid) fs.rmSync(PORT_LOCK, { recursive: true, force: true });
  } catch {}
}

// ---- the reference service --------------------------------------------------------------

const READY_LINE = /orvane-dispatch listening on http:\/\/127\.0\.0\.1:(\d+)/;

// `input` goes to standard input (the service reads passwords only from there).
function runCli(bin, args, input = "") {
  return new Promise((resolve, reject) => {
    const child = execFile(bin, args, { timeout: 15000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`orvane-dispatch ${args[0]} failed: ${error.message}\n${stderr}`));
      else resolve({ stdout, stderr });
    });
    child.stdin.end(input);
  });
}

function stopChild(child, signal = "SIGTERM") {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => {
      clearTimeout(kill);
      resolve();
    });
    child.kill(signal);
  });
}

export class Service {
  constructor(dir, bin, args) {
    this.dir = dir;
    this.bin = bin;
    this.db = path.join(dir, "dispatch.sqlite");
    this.args = args;
    this.origin = SERVICE_ORIGIN;
    this.stderr = "";
    this.child = null;
  }

  /** Everything the service wrote to standard error, across restarts. */
  log() {
    return this.stderr;
  }

  async launch() {
    // The port may still be held for a moment after a previous service ended.
    for (let tries = 1; ; tries++) {
      try {
        return await this.launchOnce();
      } catch (e) {
        if (tries >= 25) {
          if (/in use/.test(e.message)) e.message = `port ${SERVICE_PORT} stays taken (make run, or another service?): ${e.message}`;
          throw e;
        }
        await sleep(200);
      }
    }
  }

  launchOnce() {
    const args = ["serve", "--port", String(SERVICE_PORT), "--db", this.db, ...this.args];
    const child = track(spawn(this.bin, args, { stdio: ["ignore", "pipe", "pipe"] }));
    this.child = child;
    return new Promise((resolve, reject) => {
      let out = "";
      let err = "";
      const timer = setTimeout(() => {
        child.kill("SIGKILL");
        reject(new Error(`orvane-dispatch did not report listening\n${err}`));
      }, 15000);
      child.stdout.setEncoding("utf8");
      child.stdout.on("data", (d) => {
        out += d;
        if (READY_LINE.test(out)) {
          clearTimeout(timer);
          resolve();
        }
      });
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (d) => {
        err += d;
        this.stderr += d;
      });
      child.once("exit", (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`orvane-dispatch exited (${signal ?? code}) before listening\n${err}`));
      });
    });
  }

  addAccount(username, password, callsign) {
    return runCli(this.bin, ["add-account", "--db", this.db, "--username", username, "--callsign", callsign], `${password}\n`);
  }

  approve(code, username) {
    return runCli(this.bin, ["approve", "--db", this.db, "--code", code, "--username", username]);
  }

  revoke(username) {
    return runCli(this.bin, ["revoke", "--db", this.db, "--username", username]);
  }

  async devices() {
    return (await runCli(this.bin, ["devices", "--db", this.db])).stdout;
  }

  /** Stops the service the polite way (SIGTERM: it closes radio sockets with 1001). */
  stop() {
    return this.child ? stopChild(this.child) : Promise.resolve();
  }

  /** Ends the service at once (SIGKILL: sockets drop without a close frame). */
  kill() {
    return this.child ? stopChild(this.child, "SIGKILL") : Promise.resolve();
  }

  /** Stops it (unless already stopped) and starts it again on the same port and database. */
  async restart() {
    await this.stop();
    await this.launch();
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

/**
 * Starts the reference service on the built UI's service port with a fresh database.
 * `accounts`: [{ username, password, callsign }] added before it starts.
 * `args`: further `serve` arguments (--cors-origin, --bot, --demo, …).
 */
export async function startService({ args = [], accounts = [] } = {}) {
  await acquirePortLock();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-e2e-service-"));
  // A private copy: the CLI calls and restarts keep the same program while a build replaces it.
  const bin = path.join(dir, "orvane-dispatch");
  fs.copyFileSync(DISPATCH_BIN, bin);
  fs.chmodSync(bin, 0o755);
  const service = new Service(dir, bin, args);
  closers.add(() => service.dispose());
  for (const a of accounts) await service.addAccount(a.username, a.password, a.callsign);
  await service.launch();
  return service;
}

// ---- the approval page, as a user's browser would use it ------------------------------------

function hidden(html, name) {
  const m = new RegExp(`name="${name}" value="([^"]*)"`).exec(html);
  return m ? m[1].replace(/&amp;/g, "&").replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">") : null;
}

/**
 * Opens `url` (an approval URL the radio opened, or a bare code), signs in as
 * `account` and presses Approve. Returns the final page's text; throws when a
 * step answers with something other than the expected page.
 */
export async function approveInBrowser(urlOrCode, { username, password }, { decision = "approve" } = {}) {
  const url = urlOrCode.includes("://") ? urlOrCode : `${SERVICE_ORIGIN}/radio/pair?code=${encodeURIComponent(urlOrCode)}`;
  const origin = new URL(url).origin;
  const jar = new Map();
  const cookieHeader = () => [...jar].map(([k, v]) => `${k}=${v}`).join("; ");
  const request = async (target, init = {}) => {
    const res = await fetch(new URL(target, origin), {
      ...init,
      redirect: "manual",
      headers: { ...(init.headers ?? {}), ...(jar.size ? { cookie: cookieHeader() } : {}) },
    });
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(";");
      const eq = pair.indexOf("=");
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    return { status: res.status, location: res.headers.get("location"), text: await res.text() };
  };
  const form = (fields) => ({
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields).toString(),
  });

  const signIn = await request(url);
  const code = hidden(signIn.text, "code");
  if (signIn.status !== 200 || code === null) throw new Error(`approval page ${signIn.status}: ${signIn.text}`);
  const login = await request("/radio/pair/login", form({ code, username, password }));
  if (login.status !== 303 || !login.location) throw new Error(`sign-in ${login.status}: ${login.text}`);
  const approvePage = await request(login.location);
  const csrf = hidden(approvePage.text, "csrf");
  if (approvePage.status !== 200 || csrf === null) throw new Error(`approve page ${approvePage.status}: ${approvePage.text}`);
  const done = await request("/radio/pair/decide", form({ code: hidden(approvePage.text, "code"), csrf, decision }));
  if (done.status !== 200) throw new Error(`decision ${done.status}: ${done.text}`);
  return done.text.replace(/<head>[^]*<\/head>/, "").replace(/<[^>]*>/g, " ").replace(/\s+/g, " ").trim();
}

// ---- the radio's LCD, wherever the page runs ---------------------------------------------------

// Evaluated in the page: what the LCD shows, as text (capitals are the display's own style).
export const LCD_EXPRESSION = `(() => {
  const text = (sel) => document.querySelector(sel)?.textContent?.trim() ?? null;
  return {
    tag: text(".rad-lcd-tag"),
    flag: text(".rad-lcd-flags") || null,
    main: text(".rad-lcd-main"),
    sub: text(".rad-lcd-sub"),
    foot: text(".rad-lcd-foot"),
    panel: document.querySelector(".rad-screen")?.className ?? null,
  };
})()`;

async function pollLcd(read, what, want, timeoutMs, context) {
  const end = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < end) {
    try {
      last = await read();
      if (want(last)) return last;
    } catch (e) {
      last = { error: e.message };
    }
    await sleep(50);
  }
  throw new Error(`${what}: the LCD never got there; last ${JSON.stringify(last)}${context ? `\n${context()}` : ""}`);
}

// ---- the real host ----------------------------------------------------------------------------

/**
 * Starts the real host with a fresh home (no token, no saved position) and
 * returns harness.mjs's Host with these additions:
 *   lcd()                          what the LCD shows
 *   waitForLcd(what, want, ms)     polls until want(lcd) holds; throws with the last LCD
 *   clickElement(selector)         a real pointer click (xdotool) at the element's centre
 *   lastOpened()                   the last URL handed to the system browser, or null
 * `fakeMicWav`: a WAV file the microphone plays (looped). `service` (optional) adds
 * its log to failure messages.
 */
export async function startHost({ fakeMicWav, env = {}, chromiumFlags = [], home, service } = {}) {
  const host = await Host.start({
    home,
    fakeMicWav,
    chromiumFlags,
    // No session bus: the token goes to a file under the fresh home, never to a shared store.
    env: { ...env },
  });
  host.lcd = () => host.eval(LCD_EXPRESSION);
  host.waitForLcd = (what, want, timeoutMs = 30000) =>
    pollLcd(host.lcd, `host: ${what}`, want, timeoutMs, () => `host stderr:\n${host.stderr}${service ? `\nservice:\n${service.log()}` : ""}`);
  host.lastOpened = () => host.opened().at(-1)?.[0] ?? null;
  host.clickElement = async (selector) => {
    await hoverElement(host, selector);
    xdotool("click", 1);
  };
  return host;
}

// ---- a window that holds the focus -------------------------------------------------------------

/**
 * A plain X window (xev) with the keyboard focus: `focus()` gives it the focus again,
 * `hasFocus()`, `keyPresses(keycode)` counts the presses of that key it received, `close()`.
 */
export async function focusWindow(name = "e2e-focus") {
  let out = "";
  const child = track(spawn("xev", ["-event", "keyboard", "-name", name], { stdio: ["ignore", "pipe", "ignore"] }));
  child.stdout.on("data", (d) => (out += d));
  const close = () => stopChild(child, "SIGKILL");
  closers.add(close);
  const id = await waitFor("the focus window", () => {
    try {
      return execFileSync("xdotool", ["search", "--name", `^${name}$`], { encoding: "utf8" }).trim().split("\n")[0];
    } catch {
      return false;
    }
  });
  const focus = async () => {
    xdotool("windowactivate", "--sync", id);
    await waitFor("the focus window to have the focus", () => xdotool("getwindowfocus").trim() === id, 5000);
  };
  await focus();
  return {
    id,
    focus,
    hasFocus: () => xdotool("getwindowfocus").trim() === id,
    // xev prints one block per event, blocks separated by a blank line.
    keyPresses: (keycode) =>
      out.split(/\n\s*\n/).filter((e) => e.trimStart().startsWith("KeyPress event") && e.includes(`keycode ${keycode} `)).length,
    close,
  };
}

/** Presses and releases T with the keyboard, wherever the focus is. */
export function pressT() {
  xdotool("keydown", KEYCODE.T);
  xdotool("keyup", KEYCODE.T);
}

// ---- evidence when something fails -------------------------------------------------------------

export const SCREENSHOT_DIR = process.env.ORVANE_SCREENSHOT_DIR ?? path.join(root, "build");

/**
 * Saves the whole virtual screen (and each given unit's page) as PNGs named after `label`
 * in SCREENSHOT_DIR; returns the paths written. Never throws: it runs on the failure path.
 */
export async function saveScreens(label, units = []) {
  const safe = label.replace(/[^A-Za-z0-9_-]+/g, "-").slice(0, 80);
  const written = [];
  try {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const shot = path.join(SCREENSHOT_DIR, `${safe}-screen.png`);
    execFileSync("import", ["-window", "root", shot], { timeout: 10000 });
    written.push(shot);
  } catch {}
  for (const [i, u] of units.entries()) {
    try {
      const shot = path.join(SCREENSHOT_DIR, `${safe}-unit${i + 2}.png`);
      await u.page.screenshot({ path: shot, timeout: 10000 });
      written.push(shot);
    } catch {}
  }
  return written;
}

// ---- test audio --------------------------------------------------------------------------------

export const DEFAULT_SPEECH =
  "Adam twelve to dispatch. Requesting backup at the north gate, two suspects on foot, heading east.";

/** Writes dir/name: speech at 48 kHz, 16-bit mono, peaking 3 dB under full scale. Returns its path. */
export function speechWav(dir, { name = "speech.wav", text = DEFAULT_SPEECH, padSeconds = 0.3 } = {}) {
  const raw = path.join(dir, `${name}.espeak.wav`);
  const out = path.join(dir, name);
  execFileSync("espeak-ng", ["-v", "en-us", "-s", "160", "-w", raw, text]);
  execFileSync("sox", ["-R", raw, "-r", "48000", "-c", "1", "-b", "16", out, "gain", "-n", "-3", "pad", String(padSeconds), String(padSeconds)]);
  fs.rmSync(raw);
  return out;
}

/** Samples of a 16-bit PCM WAV file (mono, as speechWav writes it). */
export function readWavSamples(file) {
  const buf = fs.readFileSync(file);
  let pos = 12;
  while (pos + 8 <= buf.length) {
    const id = buf.toString("ascii", pos, pos + 4);
    const size = buf.readUInt32LE(pos + 4);
    if (id === "data") {
      const samples = new Int16Array(size >> 1);
      for (let i = 0; i < samples.length; i++) samples[i] = buf.readInt16LE(pos + 8 + i * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  throw new Error(`${file} has no data chunk`);
}

/** Level of each 960-sample (20 ms) block in dB of full scale, floored at -60. */
export function envelopeDb(samples, frame = 960) {
  const out = [];
  for (let start = 0; start + frame <= samples.length; start += frame) {
    let sum = 0;
    for (let i = start; i < start + frame; i++) sum += (samples[i] / 32768) ** 2;
    out.push(Math.max(-60, 10 * Math.log10(sum / frame + 1e-12)));
  }
  return out;
}

/** Pearson correlation of the common prefix of two series. */
export function correlation(a, b) {
  const n = Math.min(a.length, b.length);
  let ma = 0;
  let mb = 0;
  for (let i = 0; i < n; i++) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  let sab = 0;
  let saa = 0;
  let sbb = 0;
  for (let i = 0; i < n; i++) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) ** 2;
    sbb += (b[i] - mb) ** 2;
  }
  return sab / Math.sqrt(saa * sbb);
}

/**
 * The best correlation of `heard` (an envelope) against `loop` (the envelope of a file a fake
 * microphone plays over and over), over every point in the loop where the talk may have begun.
 */
export function bestLoopCorrelation(loop, heard) {
  const span = heard.slice(0, Math.min(heard.length, loop.length));
  let best = -1;
  for (let lag = 0; lag < loop.length; lag++) {
    const ref = [...loop.slice(lag), ...loop.slice(0, lag)];
    best = Math.max(best, correlation(ref, span));
  }
  return best;
}

// ---- a second unit: the built UI in Chromium ------------------------------------------------------

/**
 * Serves the built UI on a free loopback port. `origin` is the page origin under the
 * non-local name `unit2.test` (Chromium maps it to 127.0.0.1), so the page talks to the
 * service origin it was built with, as it does inside the host.
 */
export async function serveUi({ dist = UI_DIST, hostName = "unit2.test" } = {}) {
  const { port, close } = await serveFolder(dist);
  closers.add(close);
  return { port, hostName, origin: `http://${hostName}:${port}`, close };
}

// Runs in the unit's page before the radio's scripts: records the talkers' tx_begin call
// signs, the audio frames received and the level of every buffer the player schedules.
function installVoiceTap() {
  const tap = { begins: [], ends: 0, frames: [], played: [] };
  window.__voiceTap = tap;
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(url, protocols) {
      super(url, protocols);
      this.addEventListener("message", (event) => {
        if (typeof event.data === "string") {
          try {
            const msg = JSON.parse(event.data);
            if (msg.type === "tx_begin") tap.begins.push(String(msg.data?.callsign));
            if (msg.type === "tx_end") tap.ends++;
          } catch {}
        } else if (event.data instanceof ArrayBuffer && event.data.byteLength >= 5) {
          const view = new DataView(event.data);
          if (view.getUint8(0) === 1) tap.frames.push({ tx: tap.begins.length - 1, seq: view.getUint32(1) });
        }
      });
    }
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    const data = this.buffer?.getChannelData(0);
    // Voice buffers are one 960-sample frame each; sound cues are other lengths.
    if (data && data.length === 960) {
      let sum = 0;
      for (let i = 0; i < data.length; i++) sum += data[i] * data[i];
      tap.played.push({ tx: tap.begins.length - 1, db: Math.max(-60, 10 * Math.log10(sum / data.length + 1e-12)) });
    }
    return start.call(this, when, ...rest);
  };
}

let browserPromise = null;

async function browser({ site, fakeMicWav }) {
  const { chromium } = require("playwright-core");
  const args = [
    ...CHROMIUM_ARGS,
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--autoplay-policy=no-user-gesture-required",
    `--host-resolver-rules=MAP ${site.hostName} 127.0.0.1`,
    `--unsafely-treat-insecure-origin-as-secure=${site.origin}`,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  if (fakeMicWav) args.push(`--use-file-for-fake-audio-capture=${fakeMicWav}`);
  const b = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  closers.add(() => {
    browserPromise = null;
    return b.close();
  });
  return b;
}

/**
 * A second radio unit in Chromium, paired to `username` through the operator CLI and
 * tuned to the first preset. Needs `service` and `site` (serveUi; start the service
 * with `--cors-origin site.origin` so its identity request may carry cookies). Units
 * share one browser, each in its own context (own storage); the browser's fake microphone
 * plays the `fakeMicWav` of the first unit started (a beep when none). Returns
 *   page, lcd(), waitForLcd(what, want, ms), tap() (see installVoiceTap), pressPtt(), close()
 */
export async function startUnit({ service, site, username, fakeMicWav, tunedMain = "460.500" }) {
  browserPromise ??= browser({ site, fakeMicWav }).catch((e) => {
    browserPromise = null;
    throw e;
  });
  const b = await browserPromise;
  const context = await b.newContext({ viewport: { width: 240, height: 620 } });
  const close = () => context.close();
  closers.add(close);
  await context.addInitScript(installVoiceTap);
  const page = await context.newPage();
  // Outside the host the radio opens approval pages in a new window; the operator approves instead.
  page.on("popup", (p) => void p.close().catch(() => {}));
  const unit = {
    page,
    lcd: () => page.evaluate(LCD_EXPRESSION),
    tap: () => page.evaluate(() => window.__voiceTap),
    pressPtt: () => page.getByRole("button", { name: "Transmit (toggle)" }).click(),
    close,
  };
  unit.waitForLcd = (what, want, timeoutMs = 30000) =>
    pollLcd(unit.lcd, `unit ${username}: ${what}`, want, timeoutMs, () => `service:\n${service.log()}`);
  await page.goto(`${site.origin}/index.html`);
  const pairing = await unit.waitForLcd("a pairing code", (s) => /^[A-Z]{4}-[A-Z]{4}$/.test(s.main ?? ""));
  await service.approve(pairing.main, username);
  await unit.waitForLcd("tuned", (s) => s.main === tunedMain);
  return unit;
}

// ---- a window under the overlay -----------------------------------------------------------------

export const WINDOW_RECORDER =
  process.env.ORVANE_WINDOW_RECORDER ?? path.join(root, "build", "host", "window_recorder");

/**
 * A plain X window covering the screen at the bottom of the stack, standing in for the game
 * under the overlay: `presses` lists every button press it received as [x, y] (root
 * coordinates), `close()`. Ended by stopAll() too.
 */
export async function windowUnderneath({ width = 1920, height = 1080 } = {}) {
  const child = track(spawn(WINDOW_RECORDER, ["0", "0", String(width), String(height)], { stdio: ["ignore", "pipe", "ignore"] }));
  const close = () => stopChild(child, "SIGKILL");
  closers.add(close);
  const presses = [];
  let buf = "";
  let ready = false;
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (line === "ready") ready = true;
      const m = /^press (-?\d+) (-?\d+)$/.exec(line);
      if (m) presses.push([Number(m[1]), Number(m[2])]);
    }
  });
  await waitFor(`${WINDOW_RECORDER} to map its window`, () => {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error("it exited");
    return ready;
  }, 10000, 50);
  return { presses, close };
}

/** Where an element of the host's page is on the screen: its centre, in root coordinates. */
export async function screenPointOf(host, selector) {
  const box = await host.eval(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)})?.getBoundingClientRect();
    return r ? { x: r.x + r.width / 2, y: r.y + r.height / 2, dpr: devicePixelRatio } : null;
  })()`);
  if (!box) throw new Error(`no ${selector} on the host's page`);
  const g = /Position: (-?\d+),(-?\d+)/.exec(xdotool("getwindowgeometry", host.windowId()));
  return { x: Number(g[1]) + Math.round(box.x * box.dpr), y: Number(g[2]) + Math.round(box.y * box.dpr) };
}

/**
 * Puts the pointer on an element of the host's page and waits until the page feels it (the
 * window lets the pointer through until its cursor poll sees it arrive), as a hand would
 * before pressing. Returns the point, in root coordinates.
 */
export async function hoverElement(host, selector) {
  const at = await screenPointOf(host, selector);
  const seen = () => host.eval("window.__e2ePointerMoves ?? 0");
  await host.eval(`window.__e2ePointerMoves ??= (document.addEventListener("pointermove", () => window.__e2ePointerMoves++, true), 0)`);
  const before = await seen();
  let wiggle = 0;
  await waitFor(`the radio to take the pointer at ${selector}`, async () => {
    xdotool("mousemove", at.x + (wiggle ^= 1), at.y);
    return (await seen()) > before;
  }, 10000, 50);
  xdotool("mousemove", at.x, at.y);
  return at;
}
