// The overlay window manager in the real host under a virtual display (run
// through scripts/with-display): placement and the position file, the toggle
// accelerator pressed on the keyboard, click-through to a window underneath.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, waitFor } from "./harness.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
const RECORDER = process.env.ORVANE_WINDOW_RECORDER ?? path.join(root, "build", "host", "window_recorder");
const APP_ID = "net.orvane.radio";

let host;
let recorder;
let presses = [];

const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });

function geometry(id) {
  const out = xdotool("getwindowgeometry", id);
  const m = /Position: (-?\d+),(-?\d+)/.exec(out);
  return { x: Number(m[1]), y: Number(m[2]) };
}

// The overlay window of one host among several: search needs --all, or a
// window of another process with the same name matches too.
function overlayOf(h) {
  let ids = [];
  try {
    ids = xdotool("search", "--all", "--pid", h.child.pid, "--name", "^Orvane Radio$").trim().split("\n");
  } catch {
    return null;
  }
  h.overlayId = ids.find((id) => /Geometry: 240x620/.test(xdotool("getwindowgeometry", id)));
  return h.overlayId;
}

function workArea() {
  const out = execFileSync("xprop", ["-root", "_NET_WORKAREA"], { encoding: "utf8" });
  const [x, y, width, height] = out.split("=")[1].split(",").slice(0, 4).map((s) => Number(s.trim()));
  return { x, y, width, height };
}

const positionFile = (home) => path.join(home, ".config", APP_ID, "window-position.json");
const readPosition = (home) => {
  try {
    return fs.readFileSync(positionFile(home), "utf8");
  } catch {
    return null;
  }
};

function startRecorder() {
  const child = spawn(RECORDER, ["0", "0", "1920", "1080"], { stdio: ["ignore", "pipe", "inherit"] });
  let buf = "";
  let ready;
  const readyP = new Promise((r) => (ready = r));
  child.stdout.on("data", (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (line === "ready") ready();
      const m = /^press (-?\d+) (-?\d+)$/.exec(line);
      if (m) presses.push([Number(m[1]), Number(m[2])]);
    }
  });
  return { child, ready: readyP };
}

before(async () => {
  recorder = startRecorder();
  await recorder.ready;
  host = await Host.start();
  await waitFor("the overlay to be mapped", () => overlayOf(host) && host.visibleWindow(), 20000);
});

after(async () => {
  await host?.stop();
  recorder?.child.kill("SIGKILL");
});

test("the first start places the overlay bottom-right and saves that position", async () => {
  const work = workArea();
  const want = { x: work.x + work.width - (240 + 12), y: work.y + work.height - (620 + 12) };
  await waitFor("the corner", () => {
    const g = geometry(host.windowId());
    return g.x === want.x && g.y === want.y;
  }, 5000);
  // The placement counts as a move, so it is saved at once, compactly.
  await waitFor("the position file", () => readPosition(host.home) === `{"x":${want.x},"y":${want.y}}`, 5000);
  // On X11 the input shape decides every click: no thread watches the cursor.
  const threads = fs
    .readdirSync(`/proc/${host.child.pid}/task`)
    .map((t) => fs.readFileSync(`/proc/${host.child.pid}/task/${t}/comm`, "utf8").trim());
  assert.ok(threads.includes("ptt-hook") && !threads.includes("overlay-cursor"), threads.join(", "));
});

test("the accelerator hides the overlay on key-down and shows it on top again", async () => {
  assert.equal(host.visibleWindow(), true);
  xdotool("keydown", "ctrl+shift+r");
  await waitFor("the overlay to hide", () => !host.visibleWindow(), 3000);
  await sleep(300); // held: auto-repeat does not toggle again
  xdotool("keyup", "ctrl+shift+r");
  await sleep(300); // released: nothing happens
  assert.equal(host.visibleWindow(), false);
  xdotool("key", "ctrl+shift+r");
  await waitFor("the overlay to come back", () => host.visibleWindow(), 3000);
  await waitFor("always on top", () => host.windowStates().includes("_NET_WM_STATE_ABOVE"), 3000);
  // The page keeps its state: the toggle is the window's, not the UI's.
  assert.equal(await host.eval("document.readyState"), "complete");
  const shortcut = await host.invoke("get_toggle_shortcut");
  assert.deepEqual(shortcut, { ok: true, value: "CommandOrControl+Shift+R" });
});

test("clicks outside the reported rectangle reach the window underneath", async () => {
  const win = geometry(host.windowId());
  await host.eval(`(() => {
    window.__clicks = [];
    document.addEventListener("pointerdown", (e) => window.__clicks.push([e.clientX, e.clientY]), true);
    return true;
  })()`);
  const rect = { x: 10, y: 10, width: 60, height: 40 };
  assert.deepEqual(await host.invoke("set_hit_rect", rect), { ok: true, value: null });
  const pageClicks = () => host.eval("window.__clicks");

  // Beside the rectangle, inside the window: the recorder gets the click.
  presses = [];
  xdotool("mousemove", win.x + 150, win.y + 300);
  await sleep(150);
  xdotool("click", 1);
  await waitFor("the click underneath", () => presses.length === 1, 3000);
  assert.deepEqual(presses[0], [win.x + 150, win.y + 300]);
  assert.deepEqual(await pageClicks(), []);

  // On the rectangle: the page gets it, the recorder does not.
  presses = [];
  xdotool("mousemove", win.x + 30, win.y + 25);
  await sleep(150);
  xdotool("click", 1);
  await waitFor("the click on the radio", async () => (await pageClicks()).length === 1, 3000);
  assert.deepEqual(await pageClicks(), [[30, 25]]);
  assert.deepEqual(presses, []);

  // A quick move off the rectangle and click, before any poll can run, still
  // goes underneath: while the radio takes input only the rectangle does.
  xdotool("mousemove", win.x + 200, win.y + 25, "click", 1);
  await waitFor("the quick click underneath", () => presses.length === 1, 3000);
  assert.deepEqual(presses[0], [win.x + 200, win.y + 25]);
  assert.equal((await pageClicks()).length, 1);

  // An unusable rectangle: the whole window takes input again.
  const bad = await host.invoke("set_hit_rect", { x: 10, y: 20, width: 0, height: 200 });
  assert.deepEqual(bad, {
    ok: false,
    error: "hit rect 0x200 at (10, 20) is not a usable rectangle; falling back to the full window",
  });
  presses = [];
  xdotool("mousemove", win.x + 150, win.y + 300);
  await sleep(150);
  xdotool("click", 1);
  await waitFor("the click on the whole window", async () => (await pageClicks()).length === 2, 3000);
  assert.deepEqual(presses, []);

  // Hidden, the overlay lets everything through.
  xdotool("key", "ctrl+shift+r");
  await waitFor("hidden", () => !host.visibleWindow(), 3000);
  xdotool("click", 1);
  await waitFor("the click through the hidden overlay", () => presses.length === 1, 3000);
  xdotool("key", "ctrl+shift+r");
  await waitFor("shown", () => host.visibleWindow(), 3000);
  // Shown again over the radio, it takes clicks at once.
  await sleep(150);
  xdotool("click", 1);
  await waitFor("the click after showing", async () => (await pageClicks()).length === 3, 3000);
  assert.equal(presses.length, 1);
});

test("a second copy cannot take the held accelerator and then runs without one", async () => {
  const second = await Host.start();
  try {
    await waitFor("the second overlay", () => overlayOf(second) && second.visibleWindow(), 20000);
    assert.match(
      second.stderr,
      /^\[setup\] default toggle shortcut unavailable: could not register 'CommandOrControl\+Shift\+R': .+$/m,
    );
    assert.deepEqual(await second.invoke("get_toggle_shortcut"), { ok: true, value: null });
    // It takes another accelerator, then fails to take the held one back.
    assert.deepEqual(await second.invoke("set_toggle_shortcut", { accelerator: "Alt+F9" }), {
      ok: true,
      value: "Alt+F9",
    });
    const held = await second.invoke("set_toggle_shortcut", { accelerator: "Shift+CommandOrControl+R" });
    assert.equal(held.ok, false);
    assert.match(held.error, /^could not register 'Shift\+CommandOrControl\+R': /);
    assert.deepEqual(await second.invoke("get_toggle_shortcut"), { ok: true, value: null });
    // Its old accelerator no longer toggles it; the first copy still has its own.
    xdotool("key", "alt+F9");
    await sleep(400);
    assert.equal(second.visibleWindow(), true);
    xdotool("key", "ctrl+shift+r");
    await waitFor("the first overlay to hide", () => !host.visibleWindow(), 3000);
    assert.equal(second.visibleWindow(), true);
    xdotool("key", "ctrl+shift+r");
    await waitFor("the first overlay to come back", () => host.visibleWindow(), 3000);
  } finally {
    await second.stop();
  }
});

test("a moved overlay comes back at the same place after a restart", async () => {
  const home = host.home;
  xdotool("windowmove", host.windowId(), 300, 200);
  await waitFor("the move", () => {
    const g = geometry(host.windowId());
    return g.x === 300 && g.y === 200;
  }, 5000);
  // Quitting saves whatever the throttle held back.
  const reply = await host.invoke("quit_app").catch(() => null);
  assert.ok(reply === null || reply.ok !== false);
  const { code } = await host.exit;
  assert.equal(code, 0);
  assert.equal(readPosition(home), `{"x":300,"y":200}`);
  const ours = host.stderr.split("\n").filter((l) => /^\[window\]/.test(l));
  assert.deepEqual(ours, []);

  host = await Host.start({ home });
  await waitFor("the overlay to be mapped", () => overlayOf(host) && host.visibleWindow(), 20000);
  await waitFor("the saved position", () => {
    const g = geometry(host.windowId());
    return g.x === 300 && g.y === 200;
  }, 5000);
});

test("ending the session (SIGTERM) quits cleanly and keeps a move the throttle held back", async () => {
  const home = host.home;
  // Clear of the save throttle (half a second) after the start's own placement.
  await sleep(700);
  xdotool("windowmove", host.windowId(), 340, 220);
  await waitFor("the first move to be saved", () => readPosition(home) === `{"x":340,"y":220}`, 5000);
  // A second move right after is held back by the save throttle...
  xdotool("windowmove", host.windowId(), 360, 230);
  await waitFor("the second move", () => {
    const g = geometry(host.windowId());
    return g.x === 360 && g.y === 230;
  }, 5000);
  // ...and the signal a logout sends still saves it.
  host.child.kill("SIGTERM");
  const { code, signal } = await host.exit;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.equal(readPosition(home), `{"x":360,"y":230}`);

  host = await Host.start({ home });
  await waitFor("the overlay to be mapped", () => overlayOf(host) && host.visibleWindow(), 20000);
});
