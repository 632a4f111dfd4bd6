// Runs the reference dispatch service for tests: a private database in a temporary folder, an
// ephemeral loopback port, and the operator subcommands (accounts, approvals, revocation).
import { spawn, execFile, type ChildProcess } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { chmod, copyFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const READY_LINE = /^orvane-dispatch listening on (http:\/\/127\.0\.0\.1:(\d+))\s*$/;
const START_TIMEOUT_MS = 15_000;
const STOP_TIMEOUT_MS = 5_000;

/** The service binary: ORVANE_DISPATCH_BIN, else the newest of build/dispatch and the build-dispatch folders. */
export function dispatchBinary(): string {
  const fromEnv = process.env.ORVANE_DISPATCH_BIN;
  if (fromEnv) return fromEnv;
  const candidates = [join(REPO_ROOT, "build/dispatch/orvane-dispatch")];
  for (const entry of readdirSync(REPO_ROOT).sort()) {
    if (entry.startsWith("build-dispatch")) {
      // A top-level CMake build of its own puts the binary under dispatch/.
      candidates.push(join(REPO_ROOT, entry, "orvane-dispatch"));
      candidates.push(join(REPO_ROOT, entry, "dispatch/orvane-dispatch"));
    }
  }
  // The newest build wins, so a helper's fresh build is not shadowed by a stale top-level one.
  const built = candidates
    .filter((path) => existsSync(path))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return built[0] ?? candidates[0]!;
}

export interface CliResult {
  stdout: string;
  stderr: string;
}

export interface DispatchService {
  /** e.g. "http://127.0.0.1:40123" */
  readonly origin: string;
  readonly port: number;
  readonly db: string;
  /** Everything the running service wrote to standard error so far (for failure messages). */
  readonly log: () => string;
  addAccount(username: string, password: string, callsign: string): Promise<CliResult>;
  approve(code: string, username: string): Promise<CliResult>;
  revoke(username: string): Promise<CliResult>;
  /** Stops the service (SIGTERM, then SIGKILL after a grace period). */
  stop(): Promise<void>;
  /** Kills the service outright (SIGKILL), as a crash would. */
  kill(): Promise<void>;
  /** Starts it again on the same port with the same database. */
  restart(): Promise<void>;
  /** Stops it and removes its folder. */
  dispose(): Promise<void>;
}

// `input` goes to standard input (the service reads passwords only from there).
function run(bin: string, args: string[], input = ""): Promise<CliResult> {
  return new Promise((done, fail) => {
    const child = execFile(bin, args, { timeout: 10_000 }, (error, stdout, stderr) => {
      if (error) {
        fail(new Error(`orvane-dispatch ${args[0]} failed: ${error.message}\n${stderr}`));
      } else {
        done({ stdout, stderr });
      }
    });
    // A command that exits before reading its input answers by its status, not by a broken pipe.
    child.stdin?.on("error", () => {});
    child.stdin?.end(input);
  });
}

function launch(
  bin: string,
  args: string[],
  onStderr: (text: string) => void,
): Promise<{ child: ChildProcess; origin: string; port: number }> {
  return new Promise((done, fail) => {
    const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    let settled = false;
    const settle = (error?: Error, ready?: { origin: string; port: number }) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error) {
        child.kill("SIGKILL");
        fail(error);
      } else {
        done({ child, ...ready! });
      }
    };
    const timer = setTimeout(
      () =>
        settle(
          new Error(
            `orvane-dispatch did not report listening within ${START_TIMEOUT_MS} ms\n${stderr}`,
          ),
        ),
      START_TIMEOUT_MS,
    );
    child.stdout!.setEncoding("utf8");
    child.stdout!.on("data", (chunk: string) => {
      stdout += chunk;
      for (const line of stdout.split("\n")) {
        const match = READY_LINE.exec(line);
        if (match) settle(undefined, { origin: match[1]!, port: Number(match[2]) });
      }
    });
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (chunk: string) => {
      stderr += chunk;
      onStderr(chunk);
    });
    child.on("error", (error) =>
      settle(
        new Error(`cannot run ${bin}: ${error.message} (build it, or set ORVANE_DISPATCH_BIN)`),
      ),
    );
    child.on("exit", (code, signal) =>
      settle(
        new Error(
          `orvane-dispatch exited (${signal ?? code}) before listening\n${stdout}${stderr}`,
        ),
      ),
    );
  });
}

function killChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once("exit", () => done());
    child.kill("SIGKILL");
  });
}

function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const kill = setTimeout(() => child.kill("SIGKILL"), STOP_TIMEOUT_MS);
    child.once("exit", () => {
      clearTimeout(kill);
      done();
    });
    child.kill("SIGTERM");
  });
}

/** Starts the service on an ephemeral loopback port with a fresh database. */
export async function startDispatch(extraArgs: string[] = []): Promise<DispatchService> {
  const dir = await mkdtemp(join(tmpdir(), "orvane-dispatch-"));
  // A private copy: the CLI calls and the restart keep using the same program even while the
  // build replaces the original under us.
  const bin = join(dir, "orvane-dispatch");
  try {
    await copyFile(dispatchBinary(), bin);
    await chmod(bin, 0o755);
  } catch (error) {
    await rm(dir, { recursive: true, force: true });
    throw new Error(
      `cannot use ${dispatchBinary()}: ${String(error)} (build it, or set ORVANE_DISPATCH_BIN)`,
    );
  }
  const db = join(dir, "dispatch.sqlite");
  let log = "";
  const onStderr = (text: string) => {
    log += text;
  };
  let current: { child: ChildProcess; origin: string; port: number };
  try {
    current = await launch(bin, ["serve", "--port", "0", "--db", db, ...extraArgs], onStderr);
  } catch (error) {
    await rm(dir, { recursive: true, force: true });
    throw error;
  }
  const { origin, port } = current;

  return {
    origin,
    port,
    db,
    log: () => log,
    addAccount: (username, password, callsign) =>
      run(
        bin,
        ["add-account", "--db", db, "--username", username, "--callsign", callsign],
        `${password}\n`,
      ),
    approve: (code, username) =>
      run(bin, ["approve", "--db", db, "--code", code, "--username", username]),
    revoke: (username) => run(bin, ["revoke", "--db", db, "--username", username]),
    stop: () => stopChild(current.child),
    kill: () => killChild(current.child),
    async restart() {
      await stopChild(current.child);
      const args = ["serve", "--port", String(port), "--db", db, ...extraArgs];
      // The old socket may hold the port for a moment after the process is gone.
      for (let tries = 1; ; tries++) {
        try {
          current = await launch(bin, args, onStderr);
          return;
        } catch (error) {
          if (tries >= 10) throw error;
          await new Promise((r) => setTimeout(r, 200));
        }
      }
    },
    async dispose() {
      await stopChild(current.child);
      await rm(dir, { recursive: true, force: true });
    },
  };
}
