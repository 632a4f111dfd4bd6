// The radio's size in the real host under a virtual display with a window
// manager (scripts/with-display): the window takes the scaled size at its
// bottom-right placement, the page keeps its 240 x 620 layout through the zoom
// (and through a reload), clicks follow the scaled hit rectangle, and a
// position saved at a scale on a scaled monitor is where the next start puts it.
// Screenshots of the real UI at 75 % and 150 % go to ORVANE_SCREENSHOT_DIR/shots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, waitFor } from "./harness.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
const RECORDER = process.env.ORVANE_WINDOW_RECORDER ?? path.join(root, "build", "host", "window_recorder");
const shotDir = path.join(process.env.ORVANE_SCREENSHOT_DIR ?? path.join(root, "build"), "shots");
const APP_ID = "net.orvane.radio";
const MARGIN = 12;

let host;
let recorder;
let presses = [];

const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });

function geometry(id) {
  const out = xdotool("getwindowgeometry", id);
  const p = /Position: (-?\d+),(-?\d+)/.exec(out);
  const g = /Geometry: (\d+)x(\d+)/.exec(out);
  return { x: Number(p[1]), y: Number(p[2]), width: Number(g[1]), height: Number(g[2]) };
}

function workArea() {
  const out = execFileSync("xprop", ["-root", "_NET_WORKAREA"], { encoding: "utf8" });
  const [x, y, width, height] = out.split("=")[1].split(",").slice(0, 4).map((s) => Number(s.trim()));
  return { x, y, width, height };
}

// The window at `scale` on a monitor of `dpr`, placed at the bottom-right
// corner of the work area: physical pixels, as X reports them.
function cornerWindow(scale, dpr = 1) {
  const work = workArea();
  const width = Math.round(Math.round(240 * scale) * dpr);
  const height = Math.round(Math.round(620 * scale) * dpr);
  const margin = Math.round(MARGIN * dpr);
  return { x: work.x + work.width - width - margin, y: work.y + work.height - height - margin, width, height };
}

const near = (a, b, slack) => ["x", "y", "width", "height"].every((k) => Math.abs(a[k] - b[k]) <= slack);

const positionFile = (home) => path.join(home, ".config", APP_ID, "window-position.json");

function startRecorder() {
  const child = spawn(RECORDER, ["0", "0", "4000", "4000"], { stdio: ["ignore", "pipe", "inherit"] });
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

async function clickAt(x, y) {
  xdotool("mousemove", x, y);
  await sleep(150);
  xdotool("click", 1);
}

before(async () => {
  recorder = startRecorder();
  await recorder.ready;
  host = await Host.start();
  await waitFor("the overlay to be mapped", () => host.windowId() && host.visibleWindow(), 20000);
  await host.eval(`(() => {
    window.__clicks = [];
    document.addEventListener("pointerdown", (e) => window.__clicks.push([e.clientX, e.clientY]), true);
    return true;
  })()`);
});

after(async () => {
  await host?.stop();
  recorder?.child.kill("SIGKILL");
});

// In the page's CSS pixels, whatever the scale.
const RECT = { x: 20, y: 40, width: 100, height: 200 };

for (const { scale, name, inside, outside } of [
  // At 75 % the rectangle covers 15..90 x 30..180 of the window: (100, 100)
  // is in the unscaled rectangle, and would have been the radio's.
  { scale: 0.75, name: "size-75", inside: [[16, 31], [88, 178]], outside: [[100, 100], [50, 190]] },
  // At 150 %, 30..180 x 60..360: (170, 340) lies beyond the unscaled rectangle.
  { scale: 1.5, name: "size-150", inside: [[31, 61], [170, 340], [178, 358]], outside: [[183, 200], [100, 364]] },
]) {
  test(`at ${scale * 100} % the window, the page and the clicks follow the size`, async () => {
    assert.deepEqual(await host.invoke("set_window_scale", { scale }), { ok: true, value: null });
    const want = cornerWindow(scale);
    await waitFor(`the window at ${JSON.stringify(want)}`, () => near(geometry(host.windowId()), want, 0), 5000);
    // The page's layout is unchanged: only its zoom (and so its sharpness) is.
    await waitFor("the page zoomed", async () => (await host.eval("window.devicePixelRatio")) === scale, 5000);
    assert.deepEqual(await host.eval("[window.innerWidth, window.innerHeight]"), [240, 620]);
    // The move to the corner was saved as a move.
    await waitFor("the position file", () => fs.readFileSync(positionFile(host.home), "utf8") === `{"x":${want.x},"y":${want.y}}`, 5000);

    await sleep(500); // the page's own reports settle
    fs.mkdirSync(shotDir, { recursive: true });
    execFileSync("import", ["-window", "root", "-crop", `${want.width}x${want.height}+${want.x}+${want.y}`, "+repage",
      path.join(shotDir, `${name}.png`)]);

    assert.deepEqual(await host.invoke("set_hit_rect", RECT), { ok: true, value: null });
    await host.eval("window.__clicks = []");
    presses = [];
    for (const [dx, dy] of inside) await clickAt(want.x + dx, want.y + dy);
    await waitFor("the clicks on the radio", async () => (await host.eval("window.__clicks")).length === inside.length, 3000);
    const got = await host.eval("window.__clicks");
    inside.forEach(([dx, dy], i) => {
      assert.ok(Math.abs(got[i][0] - dx / scale) <= 1 && Math.abs(got[i][1] - dy / scale) <= 1, JSON.stringify(got));
    });
    assert.deepEqual(presses, []);
    for (const [dx, dy] of outside) await clickAt(want.x + dx, want.y + dy);
    await waitFor("the clicks underneath", () => presses.length === outside.length, 3000);
    assert.deepEqual(presses, outside.map(([dx, dy]) => [want.x + dx, want.y + dy]));
    assert.equal((await host.eval("window.__clicks")).length, inside.length);
  });
}

test("a reload keeps the zoom, and a refused scale changes nothing", async () => {
  const was = geometry(host.windowId());
  await host.eval("location.reload(), true").catch(() => null);
  await sleep(300);
  await waitFor("the page to load again", () => host.eval("document.readyState === 'complete'"), 20000);
  await waitFor("the zoom after the load", async () => (await host.eval("window.devicePixelRatio")) === 1.5, 5000);
  assert.deepEqual(await host.eval("[window.innerWidth, window.innerHeight]"), [240, 620]);

  for (const scale of [0.7, 1.55, -1]) {
    assert.deepEqual(await host.invoke("set_window_scale", { scale }), {
      ok: false,
      error: "scale must be a number from 0.75 to 1.5",
    });
  }
  assert.deepEqual(geometry(host.windowId()), was);
  assert.equal(await host.eval("window.devicePixelRatio"), 1.5);
  assert.doesNotMatch(host.stderr, /^\[window\]/m);
});

// The start: the window appears at its defined size at the saved position
// and the page then sets its scale (here the test does, as the page would).
test("on a scaled monitor a position saved at a scale is where the next start puts it", async () => {
  const dpr = 1.5;
  const env = { QT_SCALE_FACTOR: String(dpr) };
  for (const scale of [1.5, 0.75]) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-size-home-"));
    const want = cornerWindow(scale, dpr);
    let h = await Host.start({ home, env });
    try {
      await waitFor("the overlay", () => h.windowId() && h.visibleWindow(), 20000);
      assert.deepEqual(await h.invoke("set_window_scale", { scale }), { ok: true, value: null });
      await waitFor(`the corner at ${scale}`, () => near(geometry(h.windowId()), want, 1), 5000);
      await h.invoke("quit_app").catch(() => null);
      assert.equal((await h.exit).code, 0);
    } finally {
      await h.stop();
    }
    const saved = JSON.parse(fs.readFileSync(positionFile(home), "utf8"));
    assert.ok(Math.abs(saved.x - want.x) <= 1 && Math.abs(saved.y - want.y) <= 1, JSON.stringify({ saved, want }));

    h = await Host.start({ home, env });
    try {
      await waitFor("the overlay again", () => h.windowId() && h.visibleWindow(), 20000);
      const defined = geometry(h.windowId());
      assert.ok(Math.abs(defined.x - saved.x) <= 1 && Math.abs(defined.y - saved.y) <= 1, JSON.stringify(defined));
      assert.deepEqual(await h.invoke("set_window_scale", { scale }), { ok: true, value: null });
      await waitFor(`the corner at ${scale} again`, () => near(geometry(h.windowId()), want, 1), 5000);
      await sleep(700);
      assert.ok(near(geometry(h.windowId()), want, 1), JSON.stringify(geometry(h.windowId())));
      assert.deepEqual(JSON.parse(fs.readFileSync(positionFile(home), "utf8")), saved);
    } finally {
      await h.stop();
    }
  }
});
