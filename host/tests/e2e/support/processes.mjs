// Bookkeeping of what the end-to-end tools start: child processes and async cleanups,
// all ended by stopAll() and, however the test process exits, at its exit.
import os from "node:os";
import { Host } from "../../integration/harness.mjs";

// ---- process bookkeeping -------------------------------------------------------------

const children = new Set(); // raw child processes (service, xev, …)
export const closers = new Set(); // async cleanups (browsers, servers, hosts)

export function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

// Last words at exit, however it comes: synchronous only.
const atExit = new Set();
/** Runs fn (synchronous) when the process exits, after the children are killed. */
export function onExit(fn) {
  atExit.add(fn);
}

process.once("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  for (const h of Host.started) h.child.kill("SIGKILL");
  for (const fn of atExit) fn();
});
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.once(sig, () => process.exit(128 + os.constants.signals[sig]));
}

/** Ends everything started through these modules: units, hosts, windows, services, servers. */
export async function stopAll() {
  for (const h of [...Host.started]) await h.stop().catch(() => {});
  for (const close of [...closers].reverse()) {
    closers.delete(close);
    await close().catch(() => {});
  }
  for (const c of [...children]) c.kill("SIGKILL");
  for (const fn of atExit) fn();
}


/** Ends a child process: `signal`, then SIGKILL after 5 s. */
export function stopChild(child, signal = "SIGTERM") {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => {
      clearTimeout(kill);
      resolve();
    });
    child.kill(signal);
  });
}
