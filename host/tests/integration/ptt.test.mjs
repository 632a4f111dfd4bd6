// Global push-to-talk in the real host under a virtual display (run through
// scripts/with-display): XInput2 raw input while another window has the focus.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { Host, waitFor } from "./harness.mjs";

// Numeric keycodes of a standard US layout: xdotool's names can press extra
// keys (Shift_R also presses Shift_L).
const KC = { T: 28, A: 38, B: 56, INSERT: 118, SHIFT_L: 50, SHIFT_R: 62, CTRL_L: 37, BACKSLASH: 51, GRAVE: 49 };
const T = { kind: "key", code: 84 };

let host;
let xev; // the window with the focus, printing the keys it receives
let xevOut = "";

function xdotool(...args) {
  execFileSync("xdotool", args.map(String));
}

// Records every host event the page receives, in order.
async function recordEvents() {
  await host.eval(`(async () => {
    window.__pttLog = [];
    for (const name of ["ptt://press", "ptt://release", "ptt://capture", "overlay://toggle", "control://press", "control://release"]) {
      await window.__ORVANE_SHELL__.listen(name, (p) => window.__pttLog.push([name, p]));
    }
    return true;
  })()`);
}

const events = () => host.eval("window.__pttLog.splice(0)");

async function eventsSettled(count) {
  await waitFor(`${count} host events`, async () => (await host.eval("window.__pttLog.length")) >= count, 5000);
  await sleep(300); // anything extra would arrive by now
  return events();
}

before(async () => {
  host = await Host.start();
  await recordEvents();
  xev = spawn("xev", ["-event", "keyboard", "-name", "ptt-focus"], { stdio: ["ignore", "pipe", "ignore"] });
  xev.stdout.on("data", (d) => (xevOut += d));
  const id = await waitFor("the focus window", () => {
    try {
      return execFileSync("xdotool", ["search", "--name", "^ptt-focus$"], { encoding: "utf8" }).trim().split("\n")[0];
    } catch {
      return false;
    }
  });
  xdotool("windowactivate", "--sync", id);
  await waitFor("the focus window to have the focus", () =>
    execFileSync("xdotool", ["getwindowfocus"], { encoding: "utf8" }).trim() === id,
  );
});

after(async () => {
  xev?.kill();
  await host?.stop();
});

test("T keys the radio while another window has the focus, and the T still reaches that window", async () => {
  const before = (xevOut.match(/keycode 28 /g) ?? []).length;
  xdotool("keydown", KC.T);
  await sleep(400); // held: the server's auto-repeat sends no raw events, the engine posts one press
  xdotool("keyup", KC.T);
  assert.deepEqual(await eventsSettled(2), [
    ["ptt://press", T],
    ["ptt://release", T],
  ]);
  await waitFor("the T in the focused window", () => (xevOut.match(/keycode 28 /g) ?? []).length > before, 5000);
  assert.match(xevOut, /KeyPress event[^]*keycode 28 [^]*\(keysym 0x74, t\)/);

  // Modifiers do not matter; other keys give nothing.
  xdotool("keydown", KC.CTRL_L);
  xdotool("key", KC.T);
  xdotool("keyup", KC.CTRL_L);
  xdotool("key", KC.A, KC.SHIFT_L, KC.INSERT);
  assert.deepEqual(await eventsSettled(2), [
    ["ptt://press", T],
    ["ptt://release", T],
  ]);
});

test("side buttons 8 and 9 key the radio when bound; other buttons never do", async () => {
  for (const [button, code] of [
    [8, 1],
    [9, 2],
  ]) {
    const binding = { kind: "mouse", code };
    assert.deepEqual(await host.invoke("set_ptt_binding", { binding }), { ok: true, value: binding });
    for (const b of [1, 2, 3, 8, 9]) xdotool("click", b);
    assert.deepEqual(await eventsSettled(2), [
      ["ptt://press", binding],
      ["ptt://release", binding],
    ]);
  }
  assert.deepEqual(await host.invoke("set_ptt_binding", { binding: T }), { ok: true, value: T });
});

test("each control's key says its action, held or tapped, beside push-to-talk", async () => {
  const keys = [
    ["channel-up", { kind: "key", code: 45 }, KC.INSERT],
    ["channel-down", { kind: "key", code: 220 }, KC.BACKSLASH],
    ["emergency", { kind: "key", code: 192 }, KC.GRAVE],
  ];
  for (const [action, binding] of keys) {
    assert.deepEqual(await host.invoke("set_control_binding", { action, binding }), { ok: true, value: binding });
  }
  for (const [action, binding, keycode] of keys) {
    xdotool("key", keycode);
    assert.deepEqual(await eventsSettled(2), [
      ["control://press", { action, binding }],
      ["control://release", { action, binding }],
    ]);
  }
  // Held together with T: one press each, released in the order let go.
  const emergency = { action: "emergency", binding: keys[2][1] };
  xdotool("keydown", KC.GRAVE);
  xdotool("keydown", KC.T);
  await sleep(400);
  xdotool("keyup", KC.GRAVE);
  xdotool("keyup", KC.T);
  assert.deepEqual(await eventsSettled(4), [
    ["control://press", emergency],
    ["ptt://press", T],
    ["control://release", emergency],
    ["ptt://release", T],
  ]);
  for (const [action] of keys) {
    assert.deepEqual(await host.invoke("set_control_binding", { action, binding: null }), { ok: true, value: null });
  }
  xdotool("key", KC.INSERT, KC.BACKSLASH, KC.GRAVE);
  await sleep(300);
  assert.deepEqual(await events(), []);
});

test("two bound keys: each says which radio it keys, held together or apart", async () => {
  const B = { kind: "key", code: 66 };
  const radioB = { ...B, radio: "b" };
  assert.deepEqual(await host.invoke("set_control_binding", { action: "ptt-b", binding: B }), { ok: true, value: B });
  xdotool("key", KC.B);
  xdotool("key", KC.T);
  assert.deepEqual(await eventsSettled(4), [
    ["ptt://press", radioB],
    ["ptt://release", radioB],
    ["ptt://press", T],
    ["ptt://release", T],
  ]);
  // Held together: A's press and release stay the bare binding, B's name radio b.
  xdotool("keydown", KC.T);
  xdotool("keydown", KC.B);
  await sleep(300);
  xdotool("keyup", KC.T);
  await sleep(100);
  xdotool("keyup", KC.B);
  assert.deepEqual(await eventsSettled(4), [
    ["ptt://press", T],
    ["ptt://press", radioB],
    ["ptt://release", T],
    ["ptt://release", radioB],
  ]);
  assert.deepEqual(await host.invoke("set_control_binding", { action: "ptt-b", binding: null }), {
    ok: true,
    value: null,
  });
  xdotool("key", KC.B);
  await sleep(300);
  assert.deepEqual(await events(), []);
});

// The hit rectangles the page reports, read off the channel's transport.
async function recordHitRects() {
  await host.eval(`(() => {
    window.__hitRects = [];
    const t = qt.webChannelTransport;
    const send = t.send.bind(t);
    t.send = (m) => {
      const msg = JSON.parse(m);
      if (msg.method === "command" && msg.args?.[0] === "set_hit_rect") window.__hitRects.push(JSON.parse(msg.args[1]));
      return send(m);
    };
    return true;
  })()`);
}

const lastHitRect = () => host.eval("[window.__hitRects.at(-1), innerHeight]");

test("Right Shift slides the radio out and back", async () => {
  const hidden = () => host.eval("document.querySelector('.rad-radio').classList.contains('is-hidden')");
  assert.equal(await hidden(), false);
  await recordHitRects();
  xdotool("key", KC.SHIFT_R);
  assert.deepEqual(await eventsSettled(1), [["overlay://toggle", null]]);
  await waitFor("the radio to slide out", hidden, 5000);
  // Clicks pass through: the reported rectangle lies below the window.
  await waitFor("a hit rectangle below the window", async () => {
    const [rect, height] = await lastHitRect();
    return rect && rect.y >= height;
  }, 5000);
  // Hidden, push-to-talk is off: T posts nothing.
  await waitFor("push-to-talk disabled", async () => {
    xdotool("key", KC.T);
    await sleep(200);
    return (await events()).length === 0;
  });
  xdotool("key", KC.SHIFT_R);
  assert.deepEqual(await eventsSettled(1), [["overlay://toggle", null]]);
  await waitFor("the radio to slide back", async () => !(await hidden()), 5000);
  await waitFor("a hit rectangle inside the window again", async () => {
    const [rect, height] = await lastHitRect();
    return rect && rect.y < height && rect.height > 0;
  }, 5000);
  await sleep(300);
  xdotool("key", KC.T);
  assert.deepEqual(await eventsSettled(2), [
    ["ptt://press", T],
    ["ptt://release", T],
  ]);
});

test("changing the binding the way the radio's menu does rebinds the host at once", async () => {
  // The menu's sequence: capture mode on (a held key is released), the new
  // binding, capture mode off.
  xdotool("keydown", KC.T);
  assert.deepEqual(await eventsSettled(1), [["ptt://press", T]]);
  const insert = { kind: "key", code: 45 };
  assert.deepEqual(await host.invoke("set_ptt_capture_mode", { enabled: true }), { ok: true, value: null });
  assert.deepEqual(await eventsSettled(1), [["ptt://release", T]]);
  xdotool("key", KC.A);
  assert.deepEqual(await eventsSettled(1), [["ptt://capture", { kind: "key", code: 0x41 }]]);
  assert.deepEqual(await host.invoke("set_ptt_binding", { binding: insert }), { ok: true, value: insert });
  assert.deepEqual(await host.invoke("set_ptt_capture_mode", { enabled: false }), { ok: true, value: null });
  xdotool("keyup", KC.T);
  xdotool("key", KC.T, KC.INSERT);
  assert.deepEqual(await eventsSettled(2), [
    ["ptt://press", insert],
    ["ptt://release", insert],
  ]);
  assert.deepEqual(await host.invoke("get_ptt_binding"), { ok: true, value: insert });
  assert.deepEqual(await host.invoke("set_ptt_binding", { binding: T }), { ok: true, value: T });
});

test("quitting with the input thread running ends with status 0 and no push-to-talk errors", async () => {
  const reply = host.invoke("quit_app").catch(() => null); // the page may go before it answers
  const { code, signal } = await host.exit;
  await reply;
  assert.equal(signal, null, host.stderr);
  assert.equal(code, 0, host.stderr);
  assert.doesNotMatch(host.stderr, /\[ptt\]/);
});
