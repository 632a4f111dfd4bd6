// The radio over a full-screen game, under a real window manager and compositor
// (scripts/with-display; ORVANE_WM picks the window manager). A plain X client stands in
// for the game: an ordinary window that asks for full screen and has the focus, as games
// do. The radio must stay on the screen above it, take the clicks that land on it however
// soon after the pointer arrives, leave every other click and the keyboard to the game,
// and still answer push-to-talk, Right Shift and the accelerator.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, startFullScreenGame, waitFor } from "./harness.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
const X11_TOOL = process.env.ORVANE_X11_TOOL ?? path.join(root, "build", "host", "x11_test_tool");
const shotDir = process.env.ORVANE_SCREENSHOT_DIR ?? path.join(root, "build");
const WM = process.env.ORVANE_WM ?? "openbox";
const GAME = { hex: "ff00ff", rgb: [255, 0, 255] };
// Numeric keycodes of a US layout (xdotool's Shift_R also presses Shift_L).
const KC = { T: 28, SHIFT_R: 62 };
const T = { kind: "key", code: 84 };

let host;
let game;
let baseline; // the screen with the radio over the bare desktop

const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });

const focusedWindow = () => Number(xdotool("getwindowfocus").trim());
const gameHasFocus = () => game.hasFocus();

// Where the radio's and the game's top-level windows stand among the root's children.
function stacking() {
  const [radio, g] = execFileSync(X11_TOOL, ["stacking", host.windowId(), game.id], { encoding: "utf8" })
    .trim()
    .split(" ")
    .map(Number);
  return { radio, game: g };
}
const radioAboveGame = () => {
  const s = stacking();
  return s.radio >= 0 && s.game >= 0 && s.radio > s.game;
};

function windowPosition() {
  const m = /Position: (-?\d+),(-?\d+)/.exec(xdotool("getwindowgeometry", host.windowId()));
  return { x: Number(m[1]), y: Number(m[2]) };
}

// A box of the page in root coordinates (the test display is not scaled).
async function screenBox(selector) {
  const r = await host.eval(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  })()`);
  const w = windowPosition();
  return { x: w.x + r.x, y: w.y + r.y, width: r.width, height: r.height };
}

// Points on the radio's body, away from its screen and lights.
async function bodyPoints() {
  const c = await screenBox(".rad-chassis");
  return [
    [0.06, 0.45],
    [0.94, 0.45],
    [0.5, 0.985],
    [0.06, 0.9],
  ].map(([fx, fy]) => [Math.round(c.x + fx * c.width), Math.round(c.y + fy * c.height)]);
}

function screenshot(name) {
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, `${name}.png`);
  execFileSync("import", ["-window", "root", file]);
  return file;
}

function pixels(file, points) {
  const fx = points.map(([x, y]) => `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`).join(";");
  return execFileSync("convert", [file, "-format", fx, "info:"], { encoding: "utf8" })
    .trim()
    .split(";")
    .map((p) => p.split(",").map(Number));
}
const near = (a, b, tol = 6) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// The radio drawn where it stands: its body's pixels as over the bare desktop, not the game's.
async function assertRadioOnScreen(name) {
  const points = await bodyPoints();
  const shot = screenshot(name);
  const seen = pixels(shot, points);
  const before = pixels(baseline, points);
  points.forEach((p, i) => {
    assert.ok(!near(seen[i], GAME.rgb, 20), `${name}: the game's colour at ${p}: ${seen[i]}`);
    assert.ok(near(seen[i], before[i]), `${name}: at ${p} ${seen[i]}, the radio's own ${before[i]}`);
  });
  // The game does cover the rest of the screen.
  assert.ok(near(pixels(shot, [[200, 200]])[0], GAME.rgb), `${name}: no game at 200,200`);
}

async function radioStaysAbove(what) {
  await waitFor(`the radio above the game (${what})`, radioAboveGame, 5000, 50);
  await sleep(300); // anything that would cover it again has done so by now
  assert.ok(radioAboveGame(), `${what}: ${JSON.stringify(stacking())}`);
  await assertRadioOnScreen(`fullscreen-${WM}-${what}`);
}

// Every pointer press the page sees, in CSS pixels; and the host events it receives.
async function recordPage() {
  await host.eval(`(async () => {
    window.__presses = [];
    document.addEventListener("pointerdown", (e) => window.__presses.push([e.clientX, e.clientY]), true);
    window.__events = [];
    for (const name of ["ptt://press", "ptt://release", "overlay://toggle"]) {
      await window.__ORVANE_SHELL__.listen(name, (p) => window.__events.push([name, p]));
    }
    return true;
  })()`);
}
const pagePresses = () => host.eval("window.__presses.length");
const events = () => host.eval("window.__events.splice(0)");
async function eventsSettled(count) {
  await waitFor(`${count} host events`, async () => (await host.eval("window.__events.length")) >= count, 5000);
  await sleep(300);
  return events();
}

before(async () => {
  host = await Host.start();
  await waitFor("the overlay to be mapped", () => host.windowId() && host.visibleWindow(), 20000);
  await host.eval("document.fonts.ready.then(() => true)");
  await sleep(800); // drawn
  baseline = screenshot(`fullscreen-${WM}-desktop`);
  await recordPage();
  game = await startFullScreenGame(X11_TOOL, GAME.hex);
});

after(async () => {
  game?.close();
  await host?.stop();
});

test("a full-screen game with the focus does not cover the radio, also when raised or focused again", async () => {
  await radioStaysAbove("focused");
  xdotool("windowraise", game.id);
  await radioStaysAbove("raised");
  xdotool("windowactivate", "--sync", game.id);
  await radioStaysAbove("activated");
  xdotool("windowminimize", "--sync", game.id);
  xdotool("windowactivate", "--sync", game.id);
  await waitFor("the game back with the focus", gameHasFocus, 5000);
  await radioStaysAbove("restored");
});

test("a click on the radio is the radio's the instant the pointer arrives, and the game keeps the keyboard", async () => {
  assert.ok(gameHasFocus());
  const g = await screenBox(".rad-grille"); // a piece of the body that does nothing when pressed
  const on = [Math.round(g.x + g.width / 2), Math.round(g.y + g.height / 2)];
  const off = [300, 300];
  const presses = await pagePresses();
  const gamePresses = game.presses.length;
  const focusChanges = game.focus.length;
  for (let i = 0; i < 5; i++) {
    xdotool("mousemove", ...off);
    await sleep(120);
    // Arrive and click in one go: nothing gets a moment to notice the pointer first.
    xdotool("mousemove", ...on, "click", 1);
    await waitFor(`click ${i + 1} on the radio`, async () => (await pagePresses()) === presses + i + 1 || game.presses.length > gamePresses, 3000);
    assert.deepEqual(game.presses.slice(gamePresses), [], `click ${i + 1} went to the game`);
  }
  await sleep(300);
  assert.ok(gameHasFocus(), `focus: ${focusedWindow()}, game: ${game.id}`);
  assert.deepEqual(game.focus.slice(focusChanges), []);
  // The game still gets its keys.
  xdotool("key", 38); // a
  await waitFor("the key in the game", () => game.keys.includes(38), 3000);
});

test("clicks beside the radio, in its window or far from it, are the game's at once", async () => {
  // The window's corners outside everything the radio reports as its own.
  const hit = await host.eval(`(() => {
    const boxes = [...document.querySelectorAll(".rad-chassis, .rad-antenna-whip, .rad-antenna-tip, .rad-antenna-collar")]
      .map((e) => e.getBoundingClientRect());
    return { left: Math.min(...boxes.map((b) => b.left)), top: Math.min(...boxes.map((b) => b.top)),
             right: Math.max(...boxes.map((b) => b.right)), bottom: Math.max(...boxes.map((b) => b.bottom)) };
  })()`);
  const w = windowPosition();
  const inside = ([x, y]) => x >= hit.left && x < hit.right && y >= hit.top && y < hit.bottom;
  const beside = [
    [3, 3],
    [236, 3],
    [3, 616],
    [236, 616],
  ].filter((p) => !inside(p));
  assert.ok(beside.length > 0, `the radio fills its window: ${JSON.stringify(hit)}`);
  const targets = [...beside.map(([x, y]) => [w.x + x, w.y + y]), [400, 500]];
  const presses = await pagePresses();
  const gamePresses = game.presses.length;
  for (const [i, at] of targets.entries()) {
    xdotool("mousemove", 900, 900);
    await sleep(50);
    xdotool("mousemove", ...at, "click", 1);
    await waitFor(`the click at ${at} in the game`, () => game.presses.length === gamePresses + i + 1, 3000);
    assert.deepEqual(game.presses.at(-1), at);
  }
  assert.equal(await pagePresses(), presses);
  assert.ok(gameHasFocus());
});

test("push-to-talk, Right Shift and the accelerator work while the full-screen game has the focus", async () => {
  await events();
  xdotool("keydown", KC.T);
  await sleep(200);
  xdotool("keyup", KC.T);
  assert.deepEqual(await eventsSettled(2), [
    ["ptt://press", T],
    ["ptt://release", T],
  ]);
  await waitFor("the T in the game too", () => game.keys.includes(KC.T), 3000);

  const slid = () => host.eval("document.querySelector('.rad-radio').classList.contains('is-hidden')");
  xdotool("key", KC.SHIFT_R);
  assert.deepEqual(await eventsSettled(1), [["overlay://toggle", null]]);
  await waitFor("the radio to slide out", slid, 5000);
  xdotool("key", KC.SHIFT_R);
  assert.deepEqual(await eventsSettled(1), [["overlay://toggle", null]]);
  await waitFor("the radio to slide back", async () => !(await slid()), 5000);

  xdotool("key", "ctrl+shift+r");
  await waitFor("the window hidden", () => !host.visibleWindow(), 5000);
  xdotool("key", "ctrl+shift+r");
  await waitFor("the window shown", () => host.visibleWindow(), 5000);
  assert.ok(gameHasFocus());
  await sleep(500); // the slide back is drawn
  await radioStaysAbove("shown-again");
});

// A game keeps the machine busy: the page may take the press a while after it happened, when
// the pointer has moved on. The radio must still keep the point that was grabbed under it.
for (const [label, lateMs] of [["", 0], [", also when the page takes the press 250 ms late", 250]]) {
  test(`dragging the radio by its body moves it, with no window manager's help, and leaves the game the focus${label}`, async () => {
    // A point where the body itself (not a control or a decoration on it) takes the press.
    const grip = await host.eval(`(() => {
      const chassis = document.querySelector(".rad-chassis");
      const r = chassis.getBoundingClientRect();
      for (let y = r.top + 4; y < r.bottom; y += 4)
        for (let x = r.left + 4; x < r.right; x += 4)
          if (document.elementFromPoint(x, y) === chassis) return [Math.round(x), Math.round(y)];
      return null;
    })()`);
    assert.ok(grip, "no bare piece of the body");
    // Ahead of the radio's own handler, once: the page's thread busy with the press.
    await host.eval(`(() => {
      window.addEventListener("pointerdown", () => { const end = performance.now() + ${lateMs}; while (performance.now() < end); }, { capture: true, once: true });
      return true;
    })()`);
    const from = windowPosition();
    const gamePresses = game.presses.length;
    const at = [from.x + grip[0], from.y + grip[1]];
    xdotool("mousemove", ...at);
    await sleep(100);
    xdotool("mousedown", 1);
    for (let i = 1; i <= 10; i++) {
      xdotool("mousemove", at[0] - 30 * i, at[1] - 20 * i);
      await sleep(30);
    }
    await waitFor("the radio to follow the pointer", () => {
      const p = windowPosition();
      return p.x === from.x - 300 && p.y === from.y - 200;
    }, 3000);
    xdotool("mouseup", 1);
    await sleep(200);
    xdotool("mousemove", 100, 100);
    await sleep(300);
    assert.deepEqual(windowPosition(), { x: from.x - 300, y: from.y - 200 }, "the radio followed the pointer after the release");
    assert.equal(game.presses.length, gamePresses);
    assert.ok(gameHasFocus());
    assert.ok(radioAboveGame());
    const ours = host.stderr.split("\n").filter((l) => /^\[window\]/.test(l));
    assert.deepEqual(ours, []);
  });
}
