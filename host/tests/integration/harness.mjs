// Starts the real host under the current display and drives its page through
// the web engine's remote debugging port with the Chrome DevTools Protocol.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
const require = createRequire(path.join(root, "ui", "package.json"));
const WebSocket = require("ws");

export const HOST_BIN = process.env.ORVANE_HOST_BIN ?? path.join(root, "build", "host", "orvane-radio");

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, fn, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// Stand-ins for programs the host may start: the system browser (xdg-open)
// and D-Bus's session starter (dbus-launch, which libdbus runs to start a bus
// when there is none). Each records its calls' arguments, one per line as JSON,
// so tests see exactly what the host handed over, and whether it ran at all.
function makeOpenerStub(dir) {
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin, { recursive: true });
  const record = (name, log, status) =>
    fs.writeFileSync(
      path.join(bin, name),
      `#!/usr/bin/env node\nrequire("fs").appendFileSync(${JSON.stringify(log)}, JSON.stringify(process.argv.slice(2)) + "\\n");\nprocess.exit(${status});\n`,
      { mode: 0o755 },
    );
  const log = path.join(dir, "opened.log");
  const busLaunchLog = path.join(dir, "dbus-launch.log");
  record("xdg-open", log, 0);
  record("dbus-launch", busLaunchLog, 1); // as when it is not installed
  return { bin, log, busLaunchLog };
}

// The overlay window of the host process `pid`: the window named after the
// product that is 240x620 logical pixels at 75 % to 150 % of the radio's size
// (more physical ones on a scaled monitor; Qt also owns small helper windows,
// and the tray icon shares the name).
export function overlayWindowOf(pid) {
  const out = execFileSync("xdotool", ["search", "--all", "--pid", String(pid), "--name", "^Orvane Radio$"], {
    encoding: "utf8",
  });
  const ids = out.trim().split("\n").filter(Boolean);
  return ids.find((id) => {
    const g = execFileSync("xdotool", ["getwindowgeometry", id], { encoding: "utf8" });
    const m = /Geometry: (\d+)x(\d+)/.exec(g);
    return m && Number(m[1]) >= 180 && Math.abs(Number(m[1]) * 620 - Number(m[2]) * 240) <= 620;
  });
}

export function isViewable(windowId) {
  if (!windowId) return false;
  const out = execFileSync("xwininfo", ["-id", windowId], { encoding: "utf8" });
  return /Map State: IsViewable/.test(out);
}

// A stand-in for a game (x11_test_tool game): an ordinary window in one colour that
// asks the window manager for full screen and has the focus. `id` once it covers the
// screen; `presses` ([x, y] in root coordinates), `keys` (keycodes) and `focus` ("in",
// "out") as it received them; `hasFocus()`: it has the keyboard and is the active window.
export async function startFullScreenGame(tool, hex) {
  const child = spawn(tool, ["game", hex], { stdio: ["ignore", "pipe", "inherit"] });
  const game = {
    child,
    id: null,
    mapped: false,
    size: null,
    presses: [],
    keys: [],
    focus: [],
    hasFocus() {
      const focused = Number(execFileSync("xdotool", ["getwindowfocus"], { encoding: "utf8" }).trim());
      const active = /window id # (0x[0-9a-f]+)/.exec(execFileSync("xprop", ["-root", "_NET_ACTIVE_WINDOW"], { encoding: "utf8" }));
      return focused === game.id && Number(active?.[1]) === game.id;
    },
    close: () => child.kill("SIGKILL"),
  };
  let buf = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      let m;
      if ((m = /^ready (0x[0-9a-f]+)$/.exec(line))) game.id = Number.parseInt(m[1], 16);
      else if (line === "mapped") game.mapped = true;
      else if ((m = /^size (\d+) (\d+)$/.exec(line))) game.size = `${m[1]} x ${m[2]}`;
      else if ((m = /^press (-?\d+) (-?\d+)$/.exec(line))) game.presses.push([Number(m[1]), Number(m[2])]);
      else if ((m = /^key (\d+)$/.exec(line))) game.keys.push(Number(m[1]));
      else if ((m = /^focus (in|out)$/.exec(line))) game.focus.push(m[1]);
    }
  });
  try {
    await waitFor("the game full screen", () => {
      if (child.exitCode !== null) throw new Error("the game exited");
      return game.id !== null;
    }, 10000, 50).catch((e) => {
      if (game.id !== null || child.exitCode !== null) throw e;
      // Said if it never comes: what the game saw, and whether a window manager runs.
      let wm = "none";
      try {
        if (/window id/.test(execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { encoding: "utf8" }))) wm = "running";
      } catch {}
      throw new Error(`${e.message}: ${game.mapped ? "mapped" : "not mapped"}, last size ${game.size ?? "none"}, window manager ${wm}`);
    });
    await waitFor("the game to have the focus", () => game.hasFocus(), 5000, 50);
  } catch (e) {
    game.close();
    throw e;
  }
  return game;
}

export class Host {
  // Every host started and not yet stopped, so a test run can end them all.
  static started = new Set();

  // Options: `home` (reuse a home folder), `env` (extra variables), `chromiumFlags`
  // (added to the web engine's), `fakeMicWav` (a WAV file the fake microphone plays).
  static async start({ home, env: extraEnv = {}, chromiumFlags = [], fakeMicWav } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-host-"));
    home ??= path.join(dir, "home");
    fs.mkdirSync(home, { recursive: true });
    const port = await freePort();
    const opener = makeOpenerStub(dir);
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_DATA_HOME: path.join(home, ".local", "share"),
      PATH: `${opener.bin}:${process.env.PATH}`,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      // A microphone for a machine without one.
      QTWEBENGINE_CHROMIUM_FLAGS: [
        "--use-fake-device-for-media-stream",
        ...(fakeMicWav ? [`--use-file-for-fake-audio-capture=${fakeMicWav}`] : []),
        ...chromiumFlags,
      ].join(" "),
      ...extraEnv,
    };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const child = spawn(HOST_BIN, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    const host = new Host(child, port, dir, home, opener);
    Host.started.add(host);
    try {
      await host.connect();
    } catch (e) {
      await host.stop();
      throw e;
    }
    return host;
  }

  constructor(child, port, dir, home, opener) {
    this.child = child;
    this.port = port;
    this.dir = dir;
    this.home = home;
    this.opener = opener;
    this.stderr = "";
    this.exit = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    child.stderr.on("data", (d) => (this.stderr += d));
    child.stdout.on("data", () => {});
    this.nextId = 1;
    this.pending = new Map();
  }

  async targets() {
    const res = await fetch(`http://127.0.0.1:${this.port}/json/list`);
    return res.json();
  }

  async connect() {
    const page = await waitFor("the host's page", async () => {
      if (this.child.exitCode !== null) throw new Error(`host exited: ${this.stderr}`);
      const list = await this.targets();
      return list.find((t) => t.type === "page" && t.url.startsWith("orvane://app/"));
    });
    this.ws = new WebSocket(page.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      this.ws.once("open", resolve);
      this.ws.once("error", reject);
    });
    this.ws.on("close", () => {
      for (const p of this.pending.values()) p.reject(new Error("the page's debugging connection closed"));
      this.pending.clear();
    });
    this.ws.on("message", (data) => {
      const msg = JSON.parse(String(data));
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(msg.error.message));
      else p.resolve(msg.result);
    });
    // The target exists before the entry page replaces its first blank document.
    await waitFor("the page to load", () =>
      this.eval("location.origin === 'orvane://app' && document.readyState === 'complete'"),
    );
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates an expression in the page (promises awaited); throws with the
  // page's exception text.
  async eval(expression) {
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const ex = r.exceptionDetails.exception;
      throw new Error(ex?.value ?? ex?.description ?? r.exceptionDetails.text);
    }
    return r.result.value;
  }

  // The outcome of invoke() as {ok, value} or {ok:false, error}.
  async invoke(command, args) {
    return this.eval(
      `window.__ORVANE_SHELL__.invoke(${JSON.stringify(command)}${args === undefined ? "" : `, ${JSON.stringify(args)}`})` +
        `.then(v => ({ ok: true, value: v }), e => ({ ok: false, error: e }))`,
    );
  }

  opened() {
    if (!fs.existsSync(this.opener.log)) return [];
    return fs.readFileSync(this.opener.log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
  }

  windowId() {
    this.overlayId ??= overlayWindowOf(this.child.pid);
    return this.overlayId;
  }

  // Whether the overlay window (not the tray icon, which shares its name) is mapped.
  visibleWindow() {
    return isViewable(this.windowId());
  }

  windowStates() {
    const out = execFileSync("xprop", ["-id", this.windowId(), "_NET_WM_STATE"], { encoding: "utf8" });
    return out.split("=")[1]?.split(",").map((s) => s.trim()) ?? [];
  }

  async stop() {
    Host.started.delete(this);
    try {
      this.ws?.close();
    } catch {}
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
      const t = setTimeout(() => this.child.kill("SIGKILL"), 5000);
      await this.exit;
      clearTimeout(t);
    }
  }
}
