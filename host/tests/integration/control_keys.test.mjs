// Keys for the radio's controls in the real host under a virtual display (run through
// scripts/with-display): bound on the menu's rows, each does its action while another window
// has the focus, the emergency key's hold cancels, and the bindings are kept between runs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { waitFor } from "./harness.mjs";
import { focusWindow, startHost, xdotool } from "../e2e/support/host.mjs";
import { stopAll } from "../e2e/support/processes.mjs";

// Numeric keycodes of a standard US layout, and the host's virtual-key codes for them.
const KC = { INSERT: 118, BACKSLASH: 51, GRAVE: 49 };
const INSERT = { kind: "key", code: 45 };
const BACKSLASH = { kind: "key", code: 220 };
const GRAVE = { kind: "key", code: 192 };
// The UI's key for the device token in the host's token storage.
const TOKEN_KEY = "ynzcyq.ifotx.rbfjsy_ddrvp";
// The second radio's push-to-talk ("ptt-b") stays unbound: its rows are not these.
const BOUND = { "channel-up": INSERT, "channel-down": BACKSLASH, emergency: GRAVE, "ptt-b": null };

let tmp;
let home;
let host;
let focus;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-control-keys-"));
  home = path.join(tmp, "home");
  focus = await focusWindow("control-keys-focus");
  host = await startHost({ home });
});

after(async () => {
  await stopAll();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const nav = async (name, times = 1) => {
  for (let i = 0; i < times; i++) await host.clickElement(`.rad-nav [aria-label="${name}"]`);
};
const channel = () =>
  host.eval(`Number(document.querySelector('[aria-label="Channel"]').getAttribute('aria-valuenow'))`);
const bindings = async () => (await host.invoke("get_control_bindings")).value;
const press = async (keycode) => {
  await focus.focus();
  xdotool("key", keycode);
};

test("none is bound at first; the menu's rows bind each key in the host", async () => {
  assert.deepEqual(await bindings(), { "channel-up": null, "channel-down": null, emergency: null, "ptt-b": null });
  await nav("Left function");
  // Volume is the first row and CH+ the ninth. Each row offers none, then the catalog's inputs
  // that push-to-talk (T) and the other rows do not have.
  await nav("Down", 8);
  await nav("Right", 5); // MOUSE4, MOUSE5, `, CAPS, INSERT
  await nav("Down");
  await nav("Right", 5); // MOUSE4, MOUSE5, `, CAPS, \
  await nav("Down");
  await nav("Right", 3); // MOUSE4, MOUSE5, `
  await waitFor("the host to have the three keys", async () => {
    try {
      assert.deepEqual(await bindings(), BOUND);
      return true;
    } catch {
      return false;
    }
  }, 10000);
  await nav("Left function");
});

test("channel up and down step the presets while another window has the focus, wrapping", async () => {
  const first = await channel();
  assert.equal(first, 1);
  await press(KC.INSERT);
  await waitFor("channel 2", async () => (await channel()) === 2, 5000);
  await press(KC.BACKSLASH);
  await waitFor("channel 1", async () => (await channel()) === 1, 5000);
  await press(KC.BACKSLASH);
  await waitFor("the last channel", async () => (await channel()) === 4, 5000);
  assert.ok(focus.hasFocus());
});

test("unpaired, the emergency key is refused at once, as the button is", async () => {
  await press(KC.GRAVE);
  await host.waitForLcd("the refusal while unpaired", (s) => s.foot === "PAIR FIRST", 5000);
});

test("the keys are kept between runs", async () => {
  // A device token for the next run (no service here: the radio keeps an emergency waiting
  // for its link).
  await host.eval(`window.__ORVANE_SHELL__.tokenStorage.setItem(${JSON.stringify(TOKEN_KEY)}, "t-control-keys")`);
  await host.stop();
  host = await startHost({ home });
  await waitFor("the stored keys bound again", async () => {
    try {
      assert.deepEqual(await bindings(), BOUND);
      return true;
    } catch {
      return false;
    }
  }, 20000);
  await press(KC.INSERT);
  await waitFor("channel 2", async () => (await channel()) === 2, 5000);
  // The menu's page of keys says what each is.
  await nav("Left function");
  await nav("Down", 8);
  const rows = await host.eval(`[...document.querySelectorAll(".rad-lcd-row")].map((r) => r.textContent)`);
  assert.deepEqual(rows.slice(0, 3), [">CH+INSERT", " CH-\\", " EMR` (TILDE)"]);
  await nav("Left function");
});

test("the emergency key raises at once; over an emergency a tap does nothing and a 1.5 s hold cancels", async () => {
  const emergency = (s) => /is-emergency/.test(s.panel ?? "");
  await press(KC.GRAVE);
  await host.waitForLcd("the emergency", emergency, 5000);
  await press(KC.GRAVE);
  await sleep(2000);
  assert.ok(emergency(await host.lcd()), JSON.stringify(await host.lcd()));
  await focus.focus();
  xdotool("keydown", KC.GRAVE);
  await sleep(2000);
  xdotool("keyup", KC.GRAVE);
  await host.waitForLcd("the emergency cancelled", (s) => !emergency(s), 5000);
});
