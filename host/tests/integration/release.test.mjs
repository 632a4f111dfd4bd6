// A release ignores the developer's switches: the program built the way a
// release starts (orvane-radio-as-release) is started with every one of them
// set, and none takes effect; the test build, started the same way, shows
// that each switch would have been seen (run through scripts/with-display).
// The extra engine flags are the engine's logging switches: when they are
// taken, the engine's own log lines appear on standard error.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { HOST_BIN, freePort, waitFor } from "./harness.mjs";

const RELEASE_BIN = process.env.ORVANE_RELEASE_HOST_BIN ?? path.join(path.dirname(HOST_BIN), "orvane-radio-as-release");

const running = new Set();
after(() => {
  for (const child of running) child.kill("SIGKILL");
});

function visibleWindows(pid) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", ".*"], { encoding: "utf8" })
      .trim().split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

function geometry(id) {
  const out = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  const v = Object.fromEntries(out.trim().split("\n").map((l) => l.split("=")));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

async function answers(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(2000) });
    return res.ok;
  } catch {
    return false;
  }
}

// Starts `bin` with every developer switch set: the engine's remote debugging
// (its variable, a flag in QTWEBENGINE_CHROMIUM_FLAGS and one on the command
// line) and extra engine flags (the engine's logging).
async function startWithSwitches(bin) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-release-"));
  const ports = [await freePort(), await freePort(), await freePort()];
  const env = {
    ...process.env,
    HOME: dir,
    XDG_CONFIG_HOME: path.join(dir, ".config"),
    XDG_DATA_HOME: path.join(dir, ".local", "share"),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${ports[0]}`,
    QTWEBENGINE_CHROMIUM_FLAGS: `--remote-debugging-port=${ports[1]} --enable-logging --log-level=0 --v=1`,
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn(bin, ["--webEngineArgs", `--remote-debugging-port=${ports[2]}`], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  running.add(child);
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const overlay = await waitFor("the overlay window", () => {
    if (child.exitCode !== null) throw new Error(`exited: ${stderr}`);
    return visibleWindows(child.pid).find((id) => /Geometry: 240x620/.test(
      execFileSync("xdotool", ["getwindowgeometry", id], { encoding: "utf8" })));
  }, 60000);
  return { child, ports, overlay, exited, dir, stderr: () => stderr };
}

async function stop(run) {
  run.child.kill("SIGTERM");
  const result = await run.exited;
  running.delete(run.child);
  fs.rmSync(run.dir, { recursive: true, force: true });
  return result;
}

// A right click on the middle of the radio; true when a new window (the
// engine's context menu) shows within two seconds.
async function rightClickOpensAMenu(run) {
  const g = geometry(run.overlay);
  const before = new Set(visibleWindows(run.child.pid));
  execFileSync("xdotool", ["mousemove", String(g.x + Math.round(g.width / 2)), String(g.y + Math.round(g.height * 0.6))]);
  // The window takes the pointer only once its cursor poll sees it arrive.
  await sleep(500);
  execFileSync("xdotool", ["click", "3"]);
  try {
    await waitFor("a menu", () => visibleWindows(run.child.pid).some((id) => !before.has(id)), 2000);
    execFileSync("xdotool", ["key", "Escape"]);
    return true;
  } catch {
    return false;
  }
}

async function checkSwitches(bin) {
  const run = await startWithSwitches(bin);
  try {
    // Whatever the engine starts, it starts while the page loads.
    await sleep(3000);
    const listening = [];
    for (const port of run.ports) if (await answers(port)) listening.push(port);
    const menu = await rightClickOpensAMenu(run);
    return { listening, engineLog: /:(INFO|VERBOSE1):/.test(run.stderr()), menu, run };
  } finally {
    const { code, signal } = await stop(run);
    assert.equal(code, 0, `exit ${code} ${signal}: ${run.stderr()}`);
  }
}

test("the test build keeps the developer's switches (the checks below can see them)", async () => {
  const seen = await checkSwitches(HOST_BIN);
  assert.ok(seen.listening.length > 0, "no remote-debugging port answers in the test build");
  assert.ok(seen.engineLog, "the environment's engine flags were not taken in the test build");
  assert.ok(seen.menu, "the test build's page shows no context menu");
});

test("the release configuration ignores remote debugging, extra engine flags and the context menu", async () => {
  const seen = await checkSwitches(RELEASE_BIN);
  assert.deepEqual(seen.listening, [], "a remote-debugging port answers");
  assert.equal(seen.engineLog, false, "the environment's engine flags were taken");
  assert.equal(seen.menu, false, "the page showed a context menu");
});
