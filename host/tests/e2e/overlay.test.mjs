// The overlay as a user meets it, end to end: the real host under a virtual display, paired
// with the reference service on its development port (in demo mode, which approves every
// pairing code at once). The emergency button held with the real mouse, acknowledged by the
// service with its alert; Right Shift sliding the radio out so clicks reach the window
// underneath; the accelerator hiding the whole window while push-to-talk goes on; the
// position and the pairing kept across a restart.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  hoverElement,
  pressT,
  saveScreens,
  screenPointOf,
  startHost,
  startFullScreenGame,
  startService,
  stopAll,
  waitFor,
  windowUnderneath,
  xdotool,
} from "./system.mjs";

const APP_ID = "net.orvane.radio";
const X11_TOOL = process.env.ORVANE_X11_TOOL ?? path.join(path.dirname(new URL(import.meta.url).pathname), "../../../build/host/x11_test_tool");
// Numeric keycode of Right Shift on a US layout (the key name also presses the left one).
const SHIFT_R = 62;
const EMERGENCY_HOLD_MS = 1500;

let service;
let host;
let underneath;

const idle = (s) => s.main === "460.500" && s.tag === "PH1 COMM" && s.foot === "PRESS T TO TALK";

function windowPosition(h) {
  const m = /Position: (-?\d+),(-?\d+)/.exec(xdotool("getwindowgeometry", h.windowId()));
  return { x: Number(m[1]), y: Number(m[2]) };
}

async function pairedHost(opts = {}) {
  const h = await startHost({ service, ...opts });
  await waitFor("the overlay to be mapped", () => h.windowId() && h.visibleWindow(), 20000);
  await h.waitForLcd("PH1 COMM tuned", idle);
  return h;
}

// Every pointer press the page sees, in CSS pixels of the page.
async function recordPagePresses(h) {
  await h.eval(`(() => {
    window.__presses = [];
    document.addEventListener("pointerdown", (e) => window.__presses.push([e.clientX, e.clientY]), true);
    return true;
  })()`);
  return () => h.eval("window.__presses.length");
}

before(async () => {
  service = await startService({ args: ["--demo"] });
  underneath = await windowUnderneath();
  host = await pairedHost();
});

afterEach(async (t) => {
  if (!t.passed) {
    const shots = await saveScreens(`e2e-overlay-${t.name}`);
    if (shots.length) console.log(`# screens: ${shots.join(" ")}`);
  }
});

after(async () => {
  await stopAll();
});

test("holding EMER with the mouse raises the emergency, the service acknowledges it with one alert, and a 1.5 s hold cancels it", async () => {
  // Every sound file the page plays audibly (priming on the first gesture plays muted),
  // counted once playback has really started.
  await host.eval(`(() => {
    window.__sounds = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      const started = play.call(this);
      if (!this.muted) {
        const file = new URL(this.currentSrc || this.src).pathname;
        started.then(() => window.__sounds.push(file), (e) => window.__sounds.push(file + " failed: " + e));
      }
      return started;
    };
    return true;
  })()`);
  const alerts = async () => (await host.eval("window.__sounds")).filter((p) => p.endsWith("/panic.mp3")).length;
  const button = () =>
    host.eval(`(() => { const b = document.querySelector(".rad-emer"); return { label: b.getAttribute("aria-label"), pressed: b.getAttribute("aria-pressed") }; })()`);
  assert.deepEqual(await button(), { label: "Emergency", pressed: "false" });

  await hoverElement(host, ".rad-emer");
  const pressedAt = Date.now();
  xdotool("mousedown", 1);
  try {
    // The hold fires by itself once it is complete; the service's acknowledgement
    // puts the emergency on the LCD while the button is still down.
    // (Until the acknowledgement comes the screen shows the emergency as PENDING.)
    const emer = await host.waitForLcd("the acknowledged emergency", (s) => s.main === "EMER" && s.sub !== "PENDING", 10000);
    assert.ok(Date.now() - pressedAt >= EMERGENCY_HOLD_MS - 100, `acknowledged after ${Date.now() - pressedAt} ms`);
    assert.equal(emer.tag, "PH1 COMM");
    assert.equal(emer.sub, "DISPATCH"); // the service notified its dispatch system
    assert.match(emer.flag, /EMER/);
    assert.match(emer.panel, /is-emergency/);
  } finally {
    xdotool("mouseup", 1);
  }
  assert.deepEqual(await button(), { label: "Cancel emergency (hold)", pressed: "true" });
  await waitFor("the alert", async () => (await alerts()) === 1, 5000);
  await waitFor("the service to log the emergency", () => /\[emergency\] raised by /.test(service.log()), 5000);

  // Cancelling takes an unbroken hold; it acts at once, without waiting for the release.
  const heldAt = Date.now();
  xdotool("mousedown", 1);
  try {
    await host.waitForLcd("the emergency cancelled while held", idle, 10000);
    assert.ok(Date.now() - heldAt >= EMERGENCY_HOLD_MS - 100, `cancelled after ${Date.now() - heldAt} ms`);
  } finally {
    xdotool("mouseup", 1);
  }
  assert.deepEqual(await button(), { label: "Emergency", pressed: "false" });
  await waitFor("the service to hear the cancel", () => /\[emergency\] cleared by /.test(service.log()), 5000);
  // One emergency raised, one alert heard, and every sound the page started did play.
  assert.equal(service.log().match(/\[emergency\] raised by /g).length, 1);
  assert.equal(await alerts(), 1);
  assert.deepEqual((await host.eval("window.__sounds")).filter((p) => p.includes(" failed: ")), []);
});

test("Right Shift slides the radio out so clicks at its place reach the window underneath, and brings it back", async () => {
  const pagePresses = await recordPagePresses(host);
  const lcdBox = () =>
    host.eval(`(() => { const r = document.querySelector(".rad-screen").getBoundingClientRect(); return { top: r.top, bottom: r.bottom, inner: innerHeight }; })()`);
  const shown = await lcdBox();
  assert.ok(shown.bottom < shown.inner, JSON.stringify(shown));
  // Where the LCD is while the radio is in view.
  const at = await hoverElement(host, ".rad-screen");

  xdotool("key", SHIFT_R);
  await waitFor("the radio out of view", async () => (await lcdBox()).top >= shown.inner, 5000);
  await waitFor("the host's log", () => /\[radio\] hidden/.test(host.stderr), 5000);
  const before = underneath.presses.length;
  xdotool("click", 1);
  await waitFor("the click underneath", () => underneath.presses.length === before + 1, 5000);
  assert.deepEqual(underneath.presses.at(-1), [at.x, at.y]);
  assert.equal(await pagePresses(), 0);
  // Out of view the radio does not key: the host's push-to-talk is off.
  pressT();
  await sleep(700);
  assert.ok(idle(await host.lcd()), JSON.stringify(await host.lcd()));
  assert.doesNotMatch(service.log(), /\[tx\] start/);

  xdotool("key", SHIFT_R);
  await waitFor("the radio back in view", async () => {
    const box = await lcdBox();
    return box.top === shown.top && box.bottom === shown.bottom;
  }, 5000);
  // The rectangle follows the slide to its end; from then on a click at the same place
  // lands on the radio (one that beats the slide's last frame may still go underneath).
  await waitFor("a click on the radio", async () => {
    if ((await pagePresses()) > 0) return true;
    xdotool("click", 1);
    return false;
  }, 5000, 300);

  // Back in view, T keys the radio again; the press made while it was out never reached the service.
  pressT();
  await host.waitForLcd("transmitting", (s) => s.main === "TX", 10000);
  pressT();
  await host.waitForLcd("idle after the transmission", idle, 10000);
  await waitFor("the service to log the transmission", () => /\[tx\] start /.test(service.log()), 5000);
  assert.equal(service.log().match(/\[tx\] start /g).length, 1);
});

test("the accelerator hides the whole window and shows it again, and push-to-talk keeps working meanwhile", async () => {
  xdotool("key", "ctrl+shift+r");
  await waitFor("the window hidden", () => !host.visibleWindow(), 5000);
  pressT();
  await host.waitForLcd("transmitting from the hidden window", (s) => s.main === "TX", 10000);
  pressT();
  await host.waitForLcd("idle", idle, 10000);

  // Hidden, the overlay lets clicks through wherever the radio was.
  const at = await screenPointOf(host, ".rad-screen");
  const before = underneath.presses.length;
  xdotool("mousemove", at.x, at.y, "click", 1);
  await waitFor("the click through the hidden window", () => underneath.presses.length === before + 1, 5000);

  xdotool("key", "ctrl+shift+r");
  await waitFor("the window shown", () => host.visibleWindow(), 5000);
  await waitFor("always on top", () => host.windowStates().includes("_NET_WM_STATE_ABOVE"), 5000);
  // The page lived on behind the hidden window: same link, same channel.
  assert.ok(idle(await host.lcd()));
});

test("over a full-screen game that keeps the focus, the keypad takes a frequency by clicks and T keys the radio", async () => {
  const game = await startFullScreenGame(X11_TOOL, "ff00ff");
  try {
    for (const key of ["4", "6", "3"]) await host.clickElement(`.rad-keypad button[aria-label="${key}"]`);
    await host.waitForLcd("the typed digits", (s) => s.tag === "ENTER" && s.main === "463.---", 5000);
    await host.clickElement('.rad-keypad button[aria-label="* CLR"]');
    await host.waitForLcd("idle again", idle, 5000);
    assert.deepEqual(game.presses, []);
    assert.ok(game.hasFocus(), "the radio took the focus");
    assert.deepEqual(game.focus, ["in"]);

    pressT();
    await host.waitForLcd("transmitting", (s) => s.main === "TX", 10000);
    pressT();
    await host.waitForLcd("idle after the transmission", idle, 10000);
    await waitFor("the game to get both T presses", () => game.keys.filter((k) => k === 28).length === 2, 5000);
  } finally {
    game.close();
  }
});

test("a moved radio starts again at the same place, still paired and tuned", async () => {
  const home = host.home;
  const file = path.join(home, ".config", APP_ID, "window-position.json");
  xdotool("windowmove", host.windowId(), 400, 150);
  await waitFor("the move", () => {
    const p = windowPosition(host);
    return p.x === 400 && p.y === 150;
  }, 5000);
  // A move after a pause is saved at once, so ending the process the hard way keeps it.
  await waitFor("the saved position", () => fs.existsSync(file) && fs.readFileSync(file, "utf8") === `{"x":400,"y":150}`, 5000);
  const openedBefore = host.opened().length;
  await host.stop();

  host = await pairedHost({ home });
  await waitFor("the saved position", () => {
    const p = windowPosition(host);
    return p.x === 400 && p.y === 150;
  }, 5000);
  // The stored token linked it again: no new pairing code, no approval page.
  await waitFor("the host's log", () => /\[radio\] starting \(paired before\)/.test(host.stderr), 5000);
  assert.equal(host.opened().length, 0, `opened ${JSON.stringify(host.opened())} (before: ${openedBefore})`);
});
