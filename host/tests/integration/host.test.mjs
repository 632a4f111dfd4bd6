// The real host under a virtual display (run through scripts/with-display).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, waitFor } from "./harness.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
const uiDist = process.env.ORVANE_UI_DIST ?? path.join(root, "ui", "dist");
const shotDir = process.env.ORVANE_SCREENSHOT_DIR ?? path.join(root, "build");
const DESKTOP = { hex: "2e8b57", rgb: [0x2e, 0x8b, 0x57] };
// The version configuring checked against the top-level CMakeLists.txt.
const PACKAGE_VERSION = JSON.parse(fs.readFileSync(path.join(root, "ui", "package.json"), "utf8")).version;
const X11_TOOL = process.env.ORVANE_X11_TOOL ?? path.join(root, "build", "host", "x11_test_tool");

let host;

before(async () => {
  execFileSync(X11_TOOL, ["desktop", DESKTOP.hex]);
  host = await Host.start();
});

after(async () => {
  await host?.stop();
});

test("the entry page comes from the embedded bundle under the security policy", async () => {
  assert.equal(await host.eval("location.href"), "orvane://app/index.html");
  assert.equal(await host.eval("window.isSecureContext"), true);
  // Not focused when created: the game keeps the keyboard.
  const active = execFileSync("xprop", ["-root", "_NET_ACTIVE_WINDOW"], { encoding: "utf8" });
  const activeId = /window id # (0x[0-9a-f]+)/.exec(active)?.[1];
  assert.notEqual(activeId && Number(activeId), Number(host.windowId()), "the overlay took the focus");
  // On top and out of the taskbar.
  await waitFor("the window's states", () => {
    const states = host.windowStates();
    return ["_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"].every((s) => states.includes(s));
  }, 3000);

  const served = await host.eval(`new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open("GET", "./index.html");
    x.onload = () => resolve(x.responseText);
    x.send();
  })`);
  const policy = /<head[^>]*><meta http-equiv="Content-Security-Policy" content="([^"]+)">/.exec(served);
  assert.ok(policy, "the policy is the first element of <head>");
  assert.match(policy[1], /^default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; /);
  // The policy is in force: an inline script of the page does not run.
  const inline = await host.eval(`new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.head.appendChild(s);
    setTimeout(() => resolve(window.__inlineRan ? "ran" : "no report"), 2000);
  })`);
  assert.match(inline, /^script-src/);

  // Every file of the bundle is served byte for byte.
  const files = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else files.push(path.relative(uiDist, p));
    }
  };
  walk(uiDist);
  for (const rel of files.filter((f) => f !== "index.html")) {
    const size = await host.eval(`new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open("GET", ${JSON.stringify("./" + rel)});
      x.responseType = "arraybuffer";
      x.onload = () => resolve(x.status === 200 ? x.response.byteLength : -x.status);
      x.onerror = () => resolve(-1);
      x.send();
    })`);
    assert.equal(size, fs.statSync(path.join(uiDist, rel)).size, rel);
  }
  // Nothing outside the app's origin is served by the scheme.
  const other = await host.eval(`new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open("GET", "orvane://elsewhere/index.html");
    x.onload = () => resolve("loaded");
    x.onerror = () => resolve("refused");
    x.send();
  })`);
  assert.equal(other, "refused");
});

test("commands from the page round-trip through the channel", async () => {
  assert.equal(await host.eval("typeof window.__ORVANE_SHELL__.invoke"), "function");
  const binding = await host.invoke("get_ptt_binding");
  assert.deepEqual(binding, { ok: true, value: { kind: "key", code: 84 } });
  assert.equal(
    await host.eval(`window.__ORVANE_SHELL__.invoke("get_ptt_binding").then(JSON.stringify)`),
    '{"kind":"key","code":84}',
  );
  const cases = [
    ["launch_missiles", {}, { ok: false, error: "Command launch_missiles not found" }],
    ["Get_Ptt_Binding", undefined, { ok: false, error: "Command Get_Ptt_Binding not found" }],
    ["get_toggle_key_label", undefined, { ok: true, value: "RSHIFT" }],
    [
      "set_hit_rect",
      { x: 0, y: 2, width: 220, height: 0 },
      { ok: false, error: "hit rect 220x0 at (0, 2) is not a usable rectangle; falling back to the full window" },
    ],
    ["set_hit_rect", { x: 0, y: 2, width: 220, height: 596 }, { ok: true, value: null }],
    ["set_ptt_binding", { binding: ["mouse", 2] }, { ok: true, value: { kind: "mouse", code: 2 } }],
    ["set_ptt_binding", { binding: { kind: "key", code: 84 } }, { ok: true, value: { kind: "key", code: 84 } }],
    ["open_external", { url: "mailto:unit@example.com" }, { ok: false, error: "refusing to open a non-http(s) url" }],
    ["get_toggle_shortcut", undefined, { ok: true, value: "CommandOrControl+Shift+R" }],
  ];
  for (const [name, args, expected] of cases) assert.deepEqual(await host.invoke(name, args), expected, name);
  const missing = await host.invoke("set_ptt_enabled", {});
  assert.equal(missing.ok, false);
  for (const part of ["set_ptt_enabled", "`enabled`", "missing"]) assert.ok(missing.error.includes(part), missing.error);

  // The one version of the build, which configuring checked ui/package.json against.
  assert.equal(await host.eval("window.__ORVANE_SHELL__.appVersion()"), PACKAGE_VERSION);
  // The build's update service does not answer here: the check settles as "no update" or a failure text.
  const update = await host.eval(
    "window.__ORVANE_SHELL__.checkUpdate().then((value) => ({ value }), (error) => ({ error: String(error) }))",
  );
  assert.ok(update.value === null || /^the update (check failed|service answered)/.test(update.error), JSON.stringify(update));
  // A handle the updater never gave out installs nothing.
  assert.equal(
    await host.eval("window.__ORVANE_SHELL__.downloadAndInstall('update-999').then(() => 'installed', (e) => String(e))"),
    'no update is known as "update-999"',
  );
  assert.equal(
    await host.eval("window.__ORVANE_SHELL__.listen('ptt://press', () => {}).then((off) => typeof off)"),
    "function",
  );
  // The internals object cannot be replaced by the page.
  assert.equal(
    await host.eval(`(() => { try { window.__ORVANE_SHELL__ = {}; } catch (e) {} return typeof window.__ORVANE_SHELL__.invoke; })()`),
    "function",
  );
});

test("the page gets the microphone without asking and plays sound without a gesture", async () => {
  const mic = await host.eval(`navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true } })
    .then((s) => { const n = s.getAudioTracks().length; s.getTracks().forEach((t) => t.stop()); return "granted:" + n; },
          (e) => e.name)`);
  assert.equal(mic, "granted:1");
  // Only the microphone: the camera stays refused.
  const camera = await host.eval(`navigator.mediaDevices.getUserMedia({ video: true }).then(() => "granted", (e) => e.name)`);
  assert.equal(camera, "NotAllowedError");
  const audio = await host.eval(`(async () => {
    const ctx = new AudioContext();
    await Promise.race([ctx.resume(), new Promise((r) => setTimeout(r, 3000))]);
    const state = ctx.state;
    await ctx.close();
    return state;
  })()`);
  assert.equal(audio, "running");
  // A media element starts without a gesture as well.
  const element = await host.eval(`(async () => {
    const n = 4800, buf = new ArrayBuffer(44 + n * 2), v = new DataView(buf);
    const text = (o, s) => [...s].forEach((c, i) => v.setUint8(o + i, c.charCodeAt(0)));
    text(0, "RIFF"); v.setUint32(4, 36 + n * 2, true); text(8, "WAVEfmt "); v.setUint32(16, 16, true);
    v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 48000, true); v.setUint32(28, 96000, true);
    v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, "data"); v.setUint32(40, n * 2, true);
    const a = new Audio(URL.createObjectURL(new Blob([buf], { type: "audio/wav" })));
    try { await a.play(); return "playing"; } catch (e) { return e.name; } finally { a.pause(); }
  })()`);
  assert.equal(element, "playing");
});

test("open_external hands the URL to the system browser as one argument, parsed and re-encoded", async () => {
  const url = `https://Example.com/a?b=1&c=^2&d="q"&e=$(touch /tmp/x)|y;z`;
  assert.deepEqual(await host.invoke("open_external", { url }), { ok: true, value: null });
  await waitFor("the browser stand-in", () => host.opened().length === 1);
  assert.deepEqual(host.opened(), [["https://example.com/a?b=1&c=%5E2&d=%22q%22&e=$(touch%20/tmp/x)%7Cy;z"]]);
});

test("the view never leaves the app's origin", async () => {
  await host.eval("window.__stay = 42");
  await host.eval(`location.href = "https://example.com/"`);
  await sleep(1000);
  assert.equal(await host.eval("location.href"), "orvane://app/index.html");
  assert.equal(await host.eval("window.__stay"), 42, "the same document is still loaded");

  assert.equal(await host.eval(`window.open("https://example.com/popup")`), null);

  // A link the user clicks opens in the system browser instead.
  const box = await host.eval(`(() => {
    const a = document.createElement("a");
    a.href = "https://example.org/clicked";
    a.textContent = "link";
    a.style = "position:fixed;left:10px;top:300px;width:80px;height:30px;display:block;background:#fff";
    document.body.appendChild(a);
    const r = a.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  })()`);
  const before = host.opened().length;
  for (const type of ["mousePressed", "mouseReleased"]) {
    await host.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
  }
  await waitFor("the clicked link to reach the browser", () => host.opened().length > before);
  assert.deepEqual(host.opened().at(-1), ["https://example.org/clicked"]);
  await sleep(300);
  assert.equal(await host.eval("location.href"), "orvane://app/index.html");
  assert.equal(await host.eval("window.__stay"), 42);
  const pages = (await host.targets()).filter((t) => t.type === "page");
  assert.equal(pages.length, 1, "no second view");
  await host.eval("document.querySelector('a[href=\"https://example.org/clicked\"]').remove()");
});

test("the token storage keeps the device token in a file only the user can read", async () => {
  const key = "ynzcyq.ifotx.rbfjsy_ddrvp";
  const token = "tok-" + Math.random().toString(36).slice(2);
  assert.equal(await host.eval(`window.__ORVANE_SHELL__.tokenStorage.getItem(${JSON.stringify(key)})`), null);
  await host.eval(`window.__ORVANE_SHELL__.tokenStorage.setItem(${JSON.stringify(key)}, ${JSON.stringify(token)})`);
  const file = path.join(host.home, ".local", "share", "net.orvane.radio", "device-token.json");
  await waitFor("the token file", () => fs.existsSync(file) && fs.readFileSync(file, "utf8").includes(token));
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  // A new document sees the stored value at once.
  await host.send("Page.reload", {});
  await sleep(300);
  await waitFor("the reloaded page", () => host.eval("document.readyState === 'complete' && !window.__stay"));
  assert.equal(await host.eval(`window.__ORVANE_SHELL__.tokenStorage.getItem(${JSON.stringify(key)})`), token);
  const notices = host.stderr.split("\n").filter((l) => l.includes("no credential store available"));
  assert.equal(notices.length, 1, host.stderr);
  assert.match(notices[0], /^\[setup\] no credential store available \(.+\); keeping the device token in .+, readable only by this user$/);
  assert.ok(!host.stderr.includes(token), "the token never reaches standard error");
});

test("without a session bus the host starts none (no fork of itself to run dbus-launch)", () => {
  // The page has loaded and drawn: whatever asks for the session bus at start-up has asked.
  assert.equal(fs.existsSync(host.opener.busLaunchLog), false, "dbus-launch ran");
});

test("transparent parts of the window show the desktop behind it", async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  const id = host.windowId();
  const geo = execFileSync("xdotool", ["getwindowgeometry", id], { encoding: "utf8" });
  const [wx, wy] = /Position: (-?\d+),(-?\d+)/.exec(geo).slice(1).map(Number);
  // For the eye: the overlay as it stands over the desktop.
  await sleep(500);
  execFileSync("import", ["-window", "root", path.join(shotDir, "host-overlay-screenshot.png")]);

  // For the check: whatever the UI draws is hidden, one known box is shown.
  await host.eval(`(() => {
    const style = document.createElement("style");
    style.id = "probe-style";
    style.textContent = "body > :not(#probe) { visibility: hidden !important; }";
    document.head.appendChild(style);
    const d = document.createElement("div");
    d.id = "probe";
    d.style = "position:fixed;left:20px;top:40px;width:100px;height:100px;background:rgb(255,0,0)";
    document.body.appendChild(d);
  })()`);
  await sleep(800);
  const shot = path.join(shotDir, "host-transparency-probe.png");
  execFileSync("import", ["-window", "root", shot]);
  const pixel = (x, y) =>
    execFileSync("convert", [shot, "-format", `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, "info:"], {
      encoding: "utf8",
    })
      .trim()
      .split(",")
      .map(Number);
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 3);
  assert.ok(near(pixel(wx + 70, wy + 90), [255, 0, 0]), `drawn pixel: ${pixel(wx + 70, wy + 90)}`);
  for (const [dx, dy] of [[180, 500], [10, 610], [230, 5], [120, 300]]) {
    assert.ok(near(pixel(wx + dx, wy + dy), DESKTOP.rgb), `empty pixel at ${dx},${dy}: ${pixel(wx + dx, wy + dy)}`);
  }
  await host.eval("document.getElementById('probe').remove(); document.getElementById('probe-style').remove()");
});

test("a close request hides the window and the process keeps running", async () => {
  const id = host.windowId();
  assert.ok(host.visibleWindow());
  execFileSync(X11_TOOL, ["close", id]);
  await waitFor("the window to hide", () => !host.visibleWindow(), 5000);
  await sleep(500);
  assert.equal(host.child.exitCode, null, "still running");
  assert.deepEqual(await host.invoke("get_ptt_binding"), { ok: true, value: { kind: "key", code: 84 } });
  assert.deepEqual(await host.invoke("set_overlay_visible", { visible: true }), { ok: true, value: null });
  await waitFor("the window to show again", () => host.visibleWindow(), 5000);
  assert.deepEqual(await host.invoke("toggle_overlay_visible"), { ok: true, value: null });
  await waitFor("the toggle to hide it", () => !host.visibleWindow(), 5000);
  assert.deepEqual(await host.invoke("toggle_overlay_visible"), { ok: true, value: null });
  await waitFor("the toggle to show it", () => host.visibleWindow(), 5000);
  // Shown again: still on top and still out of the taskbar.
  await waitFor("the window's states", () => {
    const states = host.windowStates();
    return ["_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"].every((s) => states.includes(s));
  }, 3000);
});

test("quit_app saves the position and ends with status 0", async () => {
  const reply = host.invoke("quit_app").catch(() => null);
  const { code, signal } = await host.exit;
  await reply;
  assert.equal(signal, null, host.stderr);
  assert.equal(code, 0, host.stderr);
  const saved = fs.readFileSync(path.join(host.home, ".config", "net.orvane.radio", "window-position.json"), "utf8");
  assert.match(saved, /^\{"x":-?\d+,"y":-?\d+\}$/);
  // Nothing but known lines on standard error.
  const ours = host.stderr.split("\n").filter((l) => /^\[(setup|window|tray|ptt)\]/.test(l));
  for (const line of ours) assert.match(line, /^\[setup\] (running as root|no credential store available)/, line);
});
