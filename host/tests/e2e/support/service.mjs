// The reference service for end-to-end tests and benchmarks: on the built UI's service port
// (one test run at a time holds it, through a lock folder) or, with `port: 0`, on any free
// port beside a running one; a private database; the operator CLI.
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { builtServiceOrigin } from "../../../../ui/tests/e2e/support/site.mjs";
import { closers, onExit, stopChild, track } from "./processes.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../../..");

// The service must listen where the built UI (and the host that embeds it) looks for it.
export const SERVICE_ORIGIN = builtServiceOrigin();
export const SERVICE_PORT = Number(new URL(SERVICE_ORIGIN).port);
export const DISPATCH_BIN = process.env.ORVANE_DISPATCH_BIN ?? path.join(root, "build", "dispatch", "orvane-dispatch");

// ---- the built UI's service port, one test run at a time ------------------------------------------------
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

onExit(releasePortLock);
function releasePortLock() {
  if (!portLockHeld) return;
  portLockHeld = false;
  try {
    if (Number(fs.readFileSync(PORT_LOCK_PID, "utf8")) === process.pid) fs.rmSync(PORT_LOCK, { recursive: true, force: true });
  } catch {}
}

// ---- the reference service --------------------------------------------------------------

const READY_LINE = /orvane-dispatch listening on (http:\/\/127\.0\.0\.1:(\d+))/;

// `input` goes to standard input (the service reads passwords only from there).
function runCli(bin, args, input = "") {
  return new Promise((resolve, reject) => {
    const child = execFile(bin, args, { timeout: 15000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`orvane-dispatch ${args[0]} failed: ${error.message}\n${stderr}`));
      else resolve({ stdout, stderr });
    });
    // A command that reads nothing may be gone before its input is closed; its exit status,
    // not the pipe, says how it went.
    child.stdin.on("error", () => {});
    child.stdin.end(input);
  });
}

export class Service {
  constructor(dir, bin, args, port = SERVICE_PORT) {
    this.dir = dir;
    this.bin = bin;
    this.db = path.join(dir, "dispatch.sqlite");
    this.args = args;
    // 0: any free port, the one it took kept for restarts (the origin follows it).
    this.port = port;
    this.origin = port === SERVICE_PORT ? SERVICE_ORIGIN : null;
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
          if (/in use/.test(e.message)) e.message = `port ${this.port} stays taken (make run, or another service?): ${e.message}`;
          throw e;
        }
        await sleep(200);
      }
    }
  }

  launchOnce() {
    const args = ["serve", "--port", String(this.port), "--db", this.db, ...this.args];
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
        const ready = READY_LINE.exec(out);
        if (ready) {
          clearTimeout(timer);
          if (this.port === 0 || this.origin === null) {
            this.port = Number(ready[2]);
            this.origin = ready[1];
          }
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
 * `port`: 0 for any free port (service.origin says which; no lock is taken): a page
 * built for another origin then needs its origin rewritten (unit.mjs serveUi's transform).
 */
export async function startService({ args = [], accounts = [], port = SERVICE_PORT } = {}) {
  if (port === SERVICE_PORT) await acquirePortLock();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-e2e-service-"));
  // A private copy: the CLI calls and restarts keep the same program while a build replaces it.
  const bin = path.join(dir, "orvane-dispatch");
  fs.copyFileSync(DISPATCH_BIN, bin);
  fs.chmodSync(bin, 0o755);
  const service = new Service(dir, bin, args, port);
  closers.add(() => service.dispose());
  for (const a of accounts) await service.addAccount(a.username, a.password, a.callsign);
  await service.launch();
  return service;
}

