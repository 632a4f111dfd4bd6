// Driving the real host under the virtual display: start it, read its LCD, click and
// hover with the real pointer, a window that holds the focus, one under the overlay,
// screenshots when something fails.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Host, waitFor } from "../../integration/harness.mjs";
import { LCD_EXPRESSION, pollLcd } from "./lcd.mjs";
import { closers, stopChild, track } from "./processes.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../../..");

// Numeric keycodes of a standard US layout (xdotool's key names can press extra keys).
export const KEYCODE = { T: 28 };

export const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });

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
