// One radio per user, and quit signals at any moment, with the real host under
// a virtual display (run through scripts/with-display): a second start shows
// the first and ends; a relaunch starts one new radio that never takes the
// old one for a running radio; two quit signals before the event loop runs end
// the program at once.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, HOST_BIN, isViewable, overlayWindowOf, waitFor } from "./harness.mjs";

after(async () => {
  for (const h of Host.started) await h.stop();
});

// The environment the harness gives a host with this home, for a start of our own.
function envFor(home) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  return env;
}

function startPlain(env) {
  const child = spawn(HOST_BIN, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exit = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, exit, stderr: () => stderr };
}

// The radios of this home now running: the host's processes whose HOME is `home`.
function radiosOf(home) {
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== fs.realpathSync(HOST_BIN)) continue;
      const env = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (env.includes(`HOME=${home}`)) found.push(Number(pid));
    } catch {}
  }
  return found;
}

function sigtermPending(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const pending = ["SigPnd", "ShdPnd"].map((k) => BigInt("0x" + new RegExp(`^${k}:\\s*([0-9a-f]+)`, "m").exec(status)[1]));
    return pending.some((mask) => (mask & (1n << 14n)) !== 0n);
  } catch {
    return false;
  }
}

function catchesSigterm(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const mask = BigInt("0x" + /^SigCgt:\s*([0-9a-f]+)/m.exec(status)[1]);
    return (mask & (1n << 14n)) !== 0n;
  } catch {
    return false;
  }
}

test("a second start shows the running radio and ends; the first runs on", async () => {
  const first = await Host.start();
  assert.deepEqual(await first.invoke("set_overlay_visible", { visible: false }), { ok: true, value: null });
  await waitFor("the first radio's window to hide", () => !first.visibleWindow(), 5000);

  const second = startPlain(envFor(first.home));
  const { code, signal } = await second.exit;
  assert.equal(signal, null, second.stderr());
  assert.equal(code, 0, second.stderr());
  assert.match(second.stderr(), /^\[setup\] Orvane Radio is already running; it was asked to show itself$/m);
  await waitFor("the first radio's window to show", () => first.visibleWindow(), 10000);
  assert.equal(first.child.exitCode, null, "the first radio still runs");
  assert.deepEqual(radiosOf(first.home), [first.child.pid]);
  await first.stop();
});

test("a relaunch starts one new radio, which waits for the old one to go", async () => {
  const old = await Host.start();
  const oldPid = old.child.pid;
  // The shell's relaunch: the new program starts at once; the old one quits
  // (its page may never answer this call).
  await Promise.race([old.eval("window.__ORVANE_SHELL__.relaunch().catch(() => null), true"), sleep(5000)]).catch(
    () => null,
  );
  const { code, signal } = await Promise.race([old.exit, sleep(30000).then(() => ({ code: "still running" }))]);
  assert.equal(signal, null, old.stderr);
  assert.equal(code, 0, old.stderr);
  // The new radio (the old one's child, its standard error the same pipe).
  const [newPid] = await waitFor("the new radio", () => {
    const pids = radiosOf(old.home);
    return pids.length ? pids : null;
  });
  assert.notEqual(newPid, oldPid);
  try {
    await waitFor("the new radio's window", () => isViewable(overlayWindowOf(newPid)), 30000);
    // It never took the old one for a running radio to show: it found it on its
    // way out and waited ("waited for…"), or found it gone. (Which of the two
    // depends on how fast each side is; SingleInstance.AStartWhileTheRadioIsLeavingWaitsForItToGo
    // holds the wait itself.)
    assert.doesNotMatch(old.stderr, /already running/);
    assert.deepEqual(radiosOf(old.home), [newPid], "one radio");
  } finally {
    process.kill(newPid, "SIGTERM");
    await waitFor("the new radio to end", () => radiosOf(old.home).length === 0, 10000).catch(() =>
      process.kill(newPid, "SIGKILL"),
    );
  }
});

test("two quit signals before the event loop runs end the program at once", async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-signals-"));
  try {
    const radio = startPlain(envFor(home));
    await waitFor("the signal handlers", () => catchesSigterm(radio.child.pid) || radio.child.exitCode !== null, 20000, 2);
    const sent = Date.now();
    radio.child.kill("SIGTERM");
    // Two signals of one kind sent before the first is taken are one to the
    // system: the second goes once the first has been handled.
    await waitFor("the first signal to be taken", () => !sigtermPending(radio.child.pid), 5000, 1);
    radio.child.kill("SIGTERM");
    const { code, signal } = await radio.exit;
    const took = Date.now() - sent;
    assert.equal(signal, "SIGTERM", `ended with status ${code}: ${radio.stderr()}`);
    assert.ok(took < 3000, `ended ${took} ms after the signals`);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
