// Placement across monitors, on Xorg's dummy driver with two monitors side by
// side (Xvfb cannot do two): a position saved on the second monitor is
// restored there, and once that monitor is gone the overlay falls back to the
// primary monitor's bottom-right corner. No window manager: the work areas
// are the monitors themselves.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, waitFor } from "./harness.mjs";

const APP_ID = "net.orvane.radio";
let xorg;
let dir;

const xrandr = (...args) => execFileSync("xrandr", args, { encoding: "utf8" });

function geometry(id) {
  const m = /Position: (-?\d+),(-?\d+)/.exec(execFileSync("xdotool", ["getwindowgeometry", id], { encoding: "utf8" }));
  return { x: Number(m[1]), y: Number(m[2]) };
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-monitors-"));
  const conf = path.join(dir, "xorg.conf");
  fs.writeFileSync(
    conf,
    `Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 1080
  EndSubSection
EndSection
`,
  );
  let n = 150;
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  process.env.DISPLAY = `:${n}`;
  xorg = spawn("Xorg", [`:${n}`, "-noreset", "-nolisten", "tcp", "-config", conf, "-logfile", path.join(dir, "xorg.log")], {
    stdio: "ignore",
  });
  await waitFor("Xorg", () => {
    try {
      execFileSync("xdpyinfo", { stdio: "ignore" });
      return true;
    } catch {
      return false;
    }
  }, 20000);
  xrandr("--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary");
  xrandr("--newmode", "orvane-1920x1080", "173.00", "1920", "2048", "2248", "2576", "1080", "1083", "1088", "1120",
    "-hsync", "+vsync");
  xrandr("--addmode", "DUMMY1", "orvane-1920x1080");
  xrandr("--output", "DUMMY1", "--mode", "orvane-1920x1080", "--right-of", "DUMMY0");
  assert.match(xrandr("--listmonitors"), /Monitors: 2/);
});

after(async () => {
  xorg?.kill("SIGTERM");
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function run(home, env = {}) {
  const host = await Host.start({ home, env });
  await waitFor("the overlay to be mapped", () => host.windowId() && host.visibleWindow(), 20000);
  return host;
}

async function quit(host) {
  await host.invoke("quit_app").catch(() => null);
  const { code } = await host.exit;
  assert.equal(code, 0);
}

// Before the other test: it unplugs the second monitor.
test("a position on a scaled second monitor is restored to the same physical pixel", async () => {
  const home = path.join(dir, "home-scaled");
  const file = path.join(home, ".config", APP_ID, "window-position.json");
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `{"x":2500,"y":100}`);
  // The second monitor at 150 %: 1280 logical pixels wide, its corner still at 1920.
  const host = await run(home, { QT_SCREEN_SCALE_FACTORS: "DUMMY0=1;DUMMY1=1.5" });
  try {
    await waitFor("the saved place on the second monitor", () => {
      const g = geometry(host.windowId());
      return Math.abs(g.x - 2500) <= 1 && Math.abs(g.y - 100) <= 1;
    }, 5000);
    assert.doesNotMatch(host.stderr, /^\[window\]/m);
  } finally {
    await quit(host);
  }
  const saved = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.ok(Math.abs(saved.x - 2500) <= 1 && Math.abs(saved.y - 100) <= 1, JSON.stringify(saved));
});

test("a position on the second monitor is restored there, and falls back once it is gone", async () => {
  const home = path.join(dir, "home");
  const file = path.join(home, ".config", APP_ID, "window-position.json");
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `{"x":2500,"y":300}`);

  let host = await run(home);
  try {
    await waitFor("the saved place on the second monitor", () => {
      const g = geometry(host.windowId());
      return g.x === 2500 && g.y === 300;
    }, 5000);
    assert.doesNotMatch(host.stderr, /^\[window\]/m);
  } finally {
    await quit(host);
  }
  assert.equal(fs.readFileSync(file, "utf8"), `{"x":2500,"y":300}`);

  // The second monitor is unplugged.
  xrandr("--output", "DUMMY1", "--off");
  await sleep(300);
  assert.match(xrandr("--listmonitors"), /Monitors: 1/);
  host = await run(home);
  try {
    await waitFor("the primary monitor's corner", () => {
      const g = geometry(host.windowId());
      return g.x === 1920 - 240 - 12 && g.y === 1080 - 620 - 12;
    }, 5000);
    assert.match(
      host.stderr,
      /^\[window\] saved position is off every attached display; falling back to bottom-right$/m,
    );
    // The corner is saved at once as a move.
    await waitFor("the corner in the file", () => fs.readFileSync(file, "utf8") === `{"x":1668,"y":448}`, 5000);
  } finally {
    await quit(host);
  }
});
