// Ending the program at random moments of its start-up and of its shutdown,
// built with AddressSanitizer and UBSan (orvane-radio-asan): a signal that
// quits it (SIGTERM, as a session's end sends), a second one while it quits,
// or SIGKILL. It never crashes or hangs, a quit by signal ends with status 0,
// and the position file is always whole JSON (run through scripts/with-display).
// ORVANE_SHUTDOWN_SEED repeats a run; ORVANE_SHUTDOWN_ROUNDS sets its length.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { HOST_BIN } from "./harness.mjs";

const ASAN_BIN = process.env.ORVANE_ASAN_HOST_BIN ?? path.join(path.dirname(HOST_BIN), "orvane-radio-asan");
const ROUNDS = Number(process.env.ORVANE_SHUTDOWN_ROUNDS ?? 14);
const seed = Number(process.env.ORVANE_SHUTDOWN_SEED ?? Date.now() % 1000000);

// A small seeded generator, so a failing run can be repeated exactly.
let state = seed >>> 0 || 1;
function random() {
  state ^= state << 13;
  state ^= state >>> 17;
  state ^= state << 5;
  return (state >>> 0) / 4294967296;
}
const between = (lo, hi) => Math.round(lo + random() * (hi - lo));

const CRASH = /AddressSanitizer|LeakSanitizer|runtime error:|terminate called|Segmentation fault|Aborted|core dumped/;

function catchesSigterm(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const mask = BigInt("0x" + /^SigCgt:\s*([0-9a-f]+)/m.exec(status)[1]);
    return (mask & (1n << 14n)) !== 0n; // bit n-1 for signal n (SIGTERM is 15)
  } catch {
    return false;
  }
}

// How each round ends the program: signals, each after its delay (ms).
const ENDINGS = [
  { name: "SIGTERM", steps: () => [["SIGTERM", between(0, 5000)]] },
  { name: "SIGINT", steps: () => [["SIGINT", between(0, 5000)]] },
  { name: "SIGTERM twice", steps: () => [["SIGTERM", between(0, 5000)], ["SIGTERM", between(0, 300)]] },
  { name: "SIGTERM, then SIGKILL", steps: () => [["SIGTERM", between(0, 5000)], ["SIGKILL", between(0, 300)]] },
  { name: "SIGKILL", steps: () => [["SIGKILL", between(0, 5000)]] },
];

test(`killed at random moments (seed ${seed}): no crash, no hang, the position file always whole`, async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-shutdown-"));
  const positionFile = path.join(home, ".config", "net.orvane.radio", "window-position.json");
  const failures = [];
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const ending = ENDINGS[round % ENDINGS.length];
      // A position of its own each round: the program restores it and saves
      // it back, so anything else in the file afterwards is a save gone wrong.
      const placed = { x: between(100, 1500), y: between(100, 400) };
      fs.mkdirSync(path.dirname(positionFile), { recursive: true });
      fs.writeFileSync(positionFile, JSON.stringify(placed));
      const steps = ending.steps();
      const what = `round ${round}: ${steps.map(([s, ms]) => `${s} after ${ms} ms`).join(", ")}`;
      const env = {
        ...process.env,
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, ".config"),
        XDG_DATA_HOME: path.join(home, ".local", "share"),
        // Qt and the engine keep memory to the end by design; crashes and
        // undefined behaviour are what this looks for. Debian's Qt WebEngine
        // frees some of Chromium's objects with a sized delete of another
        // size as the page goes (inside the library, not instrumented here).
        ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1:handle_abort=1:new_delete_type_mismatch=0",
        UBSAN_OPTIONS: "print_stacktrace=1:halt_on_error=1",
      };
      delete env.DBUS_SESSION_BUS_ADDRESS;
      const child = spawn(ASAN_BIN, [], { env, stdio: ["ignore", "ignore", "pipe"] });
      let stderr = "";
      child.stderr.on("data", (d) => (stderr += d));
      const exit = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
      // The random moments count from when the program catches SIGTERM (the
      // first thing it does): before that it is not yet running at all.
      const started = Date.now();
      while (!catchesSigterm(child.pid) && child.exitCode === null && Date.now() - started < 20000) await sleep(5);
      for (const [signal, ms] of steps) {
        await sleep(ms);
        if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      }
      const timeout = sleep(30000).then(() => "hang");
      const result = await Promise.race([exit, timeout]);
      if (result === "hang") {
        child.kill("SIGKILL");
        await exit;
        failures.push(`${what}: still running 30 s after the last signal\n${stderr}`);
        continue;
      }
      const { code, signal } = result;
      const sent = steps.map(([s]) => s);
      // A quit by signal is the tray's Quit: status 0. Only the signals this
      // round sent may end it otherwise (a second signal ends it at once).
      const ok =
        (code === 0 && signal === null) ||
        (signal === "SIGKILL" && sent.includes("SIGKILL")) ||
        (signal === "SIGTERM" && sent.filter((s) => s === "SIGTERM").length === 2);
      if (!ok) failures.push(`${what}: ended with status ${code}, signal ${signal}\n${stderr}`);
      if (CRASH.test(stderr)) failures.push(`${what}: crash report\n${stderr}`);
      if (!fs.existsSync(positionFile)) {
        failures.push(`${what}: the position file is gone`);
      } else {
        const text = fs.readFileSync(positionFile, "utf8");
        try {
          const p = JSON.parse(text);
          if (p.x !== placed.x || p.y !== placed.y) throw new Error(`expected ${JSON.stringify(placed)}`);
        } catch (e) {
          failures.push(`${what}: the position file is not whole (${e.message}): ${JSON.stringify(text)}`);
        }
      }
      console.log(`${what}: status ${code}, signal ${signal}; position ${fs.existsSync(positionFile) ? fs.readFileSync(positionFile, "utf8") : "none"}`);
    }
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
  assert.deepEqual(failures, [], `seed ${seed}`);
});
