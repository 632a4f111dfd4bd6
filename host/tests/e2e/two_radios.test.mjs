// Two radios in the real host under a virtual display, against the reference service: with
// radio B on and a key of its own, each key keys its own radio while another window has the
// focus, and B's key does nothing while A transmits.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import {
  SERVICE_ORIGIN,
  approveInBrowser,
  focusWindow,
  pressT,
  serveUi,
  speechWav,
  startHost,
  startService,
  stopAll,
  waitFor,
} from "./system.mjs";
import { xdotool } from "./support/host.mjs";

const ALICE = { username: "alice", password: "alice-pass-1", callsign: "ADAM-12" };
// B on ODNR TAC with the B key (virtual-key 66, X keycode 56) as its push-to-talk.
const B_KEYCODE = 56;
const RADIO_B = { on: true, freqKhz: 460125, ptt: { kind: "key", code: 66 }, pan: "right", levelPct: 100 };

let tmp;
let service;
let host;
let focus;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-e2e-two-radios-"));
  const site = await serveUi();
  service = await startService({ args: ["--cors-origin", site.origin], accounts: [ALICE] });
  focus = await focusWindow("e2e-two-radios-focus");
  host = await startHost({ fakeMicWav: speechWav(tmp), service });
});

after(async () => {
  await stopAll();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// The service's log lines of this unit's transmissions, in order.
const txLines = () => service.log().split("\n").filter((l) => /\[tx\] (start|end) .*ADAM-12/.test(l));
const count = (what, channel) => txLines().filter((l) => l.includes(`[tx] ${what} ${channel} ADAM-12`)).length;
const started = (channel) => count("start", channel);
const ended = (channel) => count("end", channel);

test("with radio B on, B's key keys B, T keys A, and B's key waits while A transmits", async () => {
  const pairing = await host.waitForLcd("a pairing code", (s) => /^[A-Z]{4}-[A-Z]{4}$/.test(s.main ?? ""));
  const url = `${SERVICE_ORIGIN}/radio/pair?code=${pairing.main}`;
  await waitFor("the approval page", () => host.lastOpened() === url);
  await approveInBrowser(url, ALICE);
  await host.waitForLcd("PH1 COMM tuned", (s) => s.main === "460.500");

  // B switched on with its key, as the menu leaves it in the record, then a restart of the page.
  await host.eval(`(() => {
    const s = JSON.parse(localStorage.getItem("orvane.settings") || "{}");
    s.radioB = ${JSON.stringify(RADIO_B)};
    localStorage.setItem("orvane.settings", JSON.stringify(s));
    location.reload();
    return true;
  })()`);
  await sleep(1000);
  await waitFor("B's key bound in the host", async () => {
    try {
      return (await host.invoke("get_control_bindings")).value["ptt-b"]?.code === 66;
    } catch {
      return false;
    }
  }, 20000);
  await waitFor("both radios on the screen", async () => {
    try {
      return /ODNR TAC/.test(await host.eval("document.body.innerText"));
    } catch {
      return false;
    }
  }, 20000);

  await focus.focus();
  xdotool("key", B_KEYCODE);
  await waitFor("B transmitting on ODNR TAC", () => started("ODNR TAC") === 1, 10000);
  await sleep(1000);
  xdotool("key", B_KEYCODE);
  await waitFor("B's transmission ended", () => ended("ODNR TAC") === 1, 10000);

  pressT();
  await waitFor("A transmitting on PH1 COMM", () => started("PH1 COMM") === 1, 10000);
  xdotool("key", B_KEYCODE);
  await sleep(1500);
  assert.equal(started("ODNR TAC"), 1, `B keyed while A transmitted:\n${txLines().join("\n")}`);
  pressT();
  await waitFor("A's transmission ended", () => ended("PH1 COMM") === 1, 10000);
  assert.ok(focus.hasFocus());
});
