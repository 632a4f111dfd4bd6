// The radio end to end: the real host under a virtual display, the reference service on
// its development port and a second unit (the UI in Chromium), for one file's run:
// pairing through the approval page, push-to-talk from the keyboard while another window
// has the focus, floor denials, and revocation sending the radio back to pairing.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  SERVICE_ORIGIN,
  KEYCODE,
  approveInBrowser,
  bestLoopCorrelation,
  envelopeDb,
  focusWindow,
  pressT,
  readWavSamples,
  saveScreens,
  serveUi,
  speechWav,
  startHost,
  startService,
  startUnit,
  stopAll,
  waitFor,
} from "./system.mjs";

// The host pairs with an account that is not on the secure channel's list.
const ALICE = { username: "alice", password: "alice-pass-1", callsign: "ADAM-12" };
const BOB = { username: "bob", password: "bob-pass-2", callsign: "LINCOLN-4" };
const PAIRING_CODE = /^[A-Z]{4}-[A-Z]{4}$/;

let tmp;
let wav;
let service;
let host;
let unit;
let focus;
let firstCode;

const idleOn = (freq) => (s) => s.main === freq && s.foot?.startsWith("PRESS");

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-e2e-radio-"));
  wav = speechWav(tmp);
  const site = await serveUi();
  service = await startService({ args: ["--cors-origin", site.origin], accounts: [ALICE, BOB] });
  focus = await focusWindow("e2e-radio-focus");
  [host, unit] = await Promise.all([
    startHost({ fakeMicWav: wav, service }),
    startUnit({ service, site, username: BOB.username }),
  ]);
});

// The steps build on each other (paired, then talking, then revoked): after a failure the
// rest would only time out on the same cause, so they are skipped.
let failed = null;
const step = (name, fn) =>
  test(name, async (t) => {
    if (failed) return t.skip(`an earlier step failed: ${failed}`);
    await fn(t);
  });

afterEach(async (t) => {
  if (!t.passed && !failed) {
    failed = t.name;
    const shots = await saveScreens(`e2e-radio-${t.name}`, unit ? [unit] : []);
    if (shots.length) console.log(`# screens: ${shots.join(" ")}`);
  }
});

after(async () => {
  await stopAll();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

step("a fresh install shows a code, opens its approval page, and links and tunes PH1 COMM once approved", async () => {
  const pairing = await host.waitForLcd("a pairing code", (s) => PAIRING_CODE.test(s.main ?? ""));
  assert.equal(pairing.tag, "PAIR");
  assert.equal(pairing.foot, "APPROVE IN BROWSER");
  firstCode = pairing.main;
  const url = `${SERVICE_ORIGIN}/radio/pair?code=${firstCode}`;
  await waitFor("the approval page to open in the system browser", () => host.lastOpened() === url);

  const page = await approveInBrowser(url, ALICE);
  assert.match(page, /paired as ADAM-12/);

  // The host's page has no browser session of the service: its call sign comes with its device token.
  const idle = await host.waitForLcd("PH1 COMM tuned, with this unit's call sign", (s) => idleOn("460.500")(s) && s.sub === "ADAM-12");
  assert.equal(idle.tag, "PH1 COMM");
  assert.equal(idle.foot, "PRESS T TO TALK");
  // Each code's page opens once: nothing more went to the browser.
  assert.deepEqual(host.opened(), [[url]]);
  assert.match(await service.devices(), /alice/);
});

step("T pressed in another window keys the radio; the other unit shows RX with this unit's call sign and plays its speech", async () => {
  await focus.focus();
  const tsBefore = focus.keyPresses(KEYCODE.T);
  pressT();
  await host.waitForLcd("transmitting", (s) => s.main === "TX");
  const rx = await unit.waitForLcd("receiving", (s) => s.main === "RX");
  assert.equal(rx.sub, "ADAM-12");
  // Let three seconds of voice arrive and be decoded.
  await waitFor("decoded voice at the other unit", async () => (await unit.tap()).played.length >= 150, 30000);

  pressT();
  await host.waitForLcd("idle after the transmission", idleOn("460.500"));
  await unit.waitForLcd("idle after the transmission", idleOn("460.500"));
  // The key reached the window with the focus each time, and the radio never took the focus.
  await waitFor("both T presses in the focused window", () => focus.keyPresses(KEYCODE.T) >= tsBefore + 2, 5000);
  assert.ok(focus.hasFocus());

  const tap = await unit.tap();
  assert.deepEqual(tap.begins, ["ADAM-12"]);
  assert.ok(tap.ends >= 1);
  // Over loopback every frame arrives, numbered from 0 in order.
  const seqs = tap.frames.filter((f) => f.tx === 0).map((f) => f.seq);
  assert.ok(seqs.length >= 150, `${seqs.length} frames`);
  assert.deepEqual(seqs, seqs.map((_, i) => i));
  // What the other unit decoded is the host's microphone: the speech file, which the fake
  // device loops, found by its energy envelope (codec and processing rule out a sample match).
  const heard = tap.played.filter((p) => p.tx === 0).map((p) => p.db);
  const loop = envelopeDb(readWavSamples(wav));
  const best = bestLoopCorrelation(loop, heard.slice(5));
  assert.ok(best > 0.7, `envelope correlation ${best.toFixed(3)}; levels ${heard.slice(0, 60).map(Math.round)}`);
  assert.ok(heard.filter((db) => db > -35).length > heard.length / 4, "speech energy in the decoded voice");
});

step("asking for the floor while the other unit talks is denied as BUSY, and the next press asks again", async () => {
  await unit.pressPtt();
  await unit.waitForLcd("the other unit transmitting", (s) => s.main === "TX");
  const rx = await host.waitForLcd("receiving the other unit", (s) => s.main === "RX");
  assert.equal(rx.sub, "LINCOLN-4");

  pressT();
  const denied = await host.waitForLcd("the busy denial", (s) => s.main === "BUSY");
  assert.equal(denied.tag, "PH1 COMM");
  assert.match(denied.panel, /is-flashing/);
  // The denial shows for a moment, then the radio goes on receiving.
  await host.waitForLcd("back to receiving", (s) => s.main === "RX" && s.sub === "LINCOLN-4", 10000);
  assert.equal((await unit.lcd()).main, "TX");
  assert.deepEqual((await unit.tap()).begins, ["ADAM-12"]);

  await unit.pressPtt();
  await unit.waitForLcd("the other unit idle", idleOn("460.500"));
  await host.waitForLcd("idle", idleOn("460.500"));

  // The denial cleared the request: this press asks for the floor instead of releasing it.
  pressT();
  await host.waitForLcd("transmitting", (s) => s.main === "TX");
  await unit.waitForLcd("receiving this unit", (s) => s.main === "RX" && s.sub === "ADAM-12");
  pressT();
  await host.waitForLcd("idle", idleOn("460.500"));
  await unit.waitForLcd("idle", idleOn("460.500"));
});

step("the secure channel typed on the keypad shows NO ACCESS and denies the floor", async () => {
  for (const key of ["4", "6", "3", "5", "0", "0"]) await host.clickElement(`.rad-keypad button[aria-label="${key}"]`);
  const entry = await host.waitForLcd("the typed frequency", (s) => s.tag === "ENTER" && s.main === "463.500");
  assert.equal(entry.foot, "# SEND  * CLR");
  await host.clickElement('.rad-keypad button[aria-label="# SEND"]');
  const tuned = await host.waitForLcd("SWAT SEC tuned", (s) => s.tag === "SWAT SEC" && s.main === "463.500");
  assert.match(tuned.flag, /NO ACCESS/);

  await focus.focus();
  pressT();
  const denied = await host.waitForLcd("the access denial", (s) => s.main === "NO ACCESS");
  assert.equal(denied.tag, "SWAT SEC");
  await host.waitForLcd("idle on the secure channel", idleOn("463.500"), 10000);
});

step("revoking the account's devices sends the radio back to pairing with a new code", async () => {
  await service.revoke(ALICE.username);
  const pairing = await host.waitForLcd("a new pairing code", (s) => PAIRING_CODE.test(s.main ?? "") && s.main !== firstCode);
  assert.equal(pairing.tag, "PAIR");
  await waitFor("the new code's approval page", () => host.lastOpened() === `${SERVICE_ORIGIN}/radio/pair?code=${pairing.main}`);
  // Only that account's devices lost their link.
  assert.equal((await unit.lcd()).main, "460.500");

  pressT();
  const blocked = await host.waitForLcd("the refusal while unpaired", (s) => s.main === "NO LINK");
  assert.equal(blocked.foot, "PAIR FIRST");
});
