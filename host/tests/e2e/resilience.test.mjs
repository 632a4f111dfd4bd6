// The radio rides out a dispatch service that crashes in the middle of transmissions: the
// real host under a virtual display, keyed from the keyboard with its fake microphone, and
// the reference service on its development port killed (SIGKILL) and started again on the
// same database, over and over.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { hoverElement, pressT, saveScreens, startHost, startService, stopAll, waitFor, xdotool } from "./system.mjs";

const CRASHES = 10;

let service;
let host;

const idle = (s) => s.main === "460.500" && s.tag === "PH1 COMM" && s.foot === "PRESS T TO TALK";
const count = (text, re) => (text.match(re) ?? []).length;

before(async () => {
  // Demo mode approves the radio's pairing code at once; the database outlives every restart,
  // so the device token stays good.
  service = await startService({ args: ["--demo"] });
  host = await startHost({ service });
  await host.waitForLcd("PH1 COMM tuned", idle);
  // A mark in the page: it is gone if the page ever reloads or its renderer is replaced.
  await host.eval("window.__sameDocument = true");
});

afterEach(async (t) => {
  if (!t.passed) {
    const shots = await saveScreens(`e2e-resilience-${t.name}`);
    if (shots.length) console.log(`# screens: ${shots.join(" ")}`);
  }
});

after(async () => {
  await stopAll();
});

test(`the service killed during a transmission ${CRASHES} times: offline, back on PH1 COMM, never stuck in TX`, async () => {
  const pid = host.child.pid;
  for (let i = 1; i <= CRASHES; i++) {
    const round = `round ${i}`;
    pressT();
    await host.waitForLcd(`${round}: transmitting`, (s) => s.main === "TX", 10000);
    await waitFor(`${round}: the service to grant the floor`, () => count(service.log(), /\[tx\] start /g) === i, 5000);

    await service.kill();
    const offline = await host.waitForLcd(`${round}: offline`, (s) => s.main === "NO SVC", 10000);
    assert.equal(offline.foot, "460.500", "the offline screen keeps the last frequency");
    assert.match(offline.panel, /is-offline/);

    // As soon as the radio notices; it reconnects on its own back-off.
    await service.launch();
    // The new service holds no floor: the radio is back on its channel, idle, not in TX.
    await host.waitForLcd(`${round}: back on PH1 COMM, idle`, idle, 20000);
  }

  // Still the same process and the same page, and it never had to pair again.
  assert.equal(host.child.exitCode, null);
  assert.equal(host.child.signalCode, null);
  assert.equal(host.child.pid, pid);
  assert.equal(await host.eval("window.__sameDocument"), true);
  assert.deepEqual(host.opened().slice(1), []);
  assert.equal(count(host.stderr, /\[radio\] paired/g), 1);

  // And it talks as before: one press keys, the next one gives the floor back.
  pressT();
  await host.waitForLcd("transmitting after the crashes", (s) => s.main === "TX", 10000);
  pressT();
  await host.waitForLcd("idle after the transmission", idle, 10000);
  await waitFor("the service to end the transmission on the stop", () => /\[tx\] end PH1 COMM \S+ reason=stop/.test(service.log()), 5000);
});

test("the service away for longer than five connection attempts: still paired, back by itself", async () => {
  const refusals = () => count(host.stderr, /refused this radio/g);
  const before = refusals();
  await service.kill();
  await host.waitForLcd("offline", (s) => s.main === "NO SVC", 10000);
  // 0.5 + 1 + 2 + 5 + 10 s: five sockets in a row that never open, and more.
  await new Promise((r) => setTimeout(r, 25000));
  const during = await host.lcd();
  assert.equal(during.main, "NO SVC", "still offline, not pairing again");
  await service.launch();
  const back = Date.now();
  await host.waitForLcd("back on PH1 COMM by itself", idle, 15000);
  assert.ok(Date.now() - back < 12000, `linked ${Date.now() - back} ms after the service came back`);
  assert.equal(refusals(), before);
  assert.deepEqual(host.opened().slice(1), [], "no approval page over the game");
  assert.equal(count(host.stderr, /\[radio\] paired/g), 1);
});

test("an emergency that is up when the service crashes is raised again on the restarted service", async () => {
  const raised = () => count(service.log(), /\[emergency\] raised by /g);
  const before = raised();
  // A short press raises it (on release).
  await hoverElement(host, ".rad-emer");
  xdotool("click", 1);
  await host.waitForLcd("the acknowledged emergency", (s) => s.main === "EMER" && s.sub === "DISPATCH", 10000);
  await waitFor("the service to log the emergency", () => raised() === before + 1, 5000);

  // The emergency screen stands above the offline one; the radio's log says when the link went.
  const drops = count(host.stderr, /\[radio\] link lost/g);
  await service.kill();
  await waitFor("the radio to lose its link", () => count(host.stderr, /\[radio\] link lost/g) > drops, 10000);
  assert.equal((await host.lcd()).main, "EMER");
  await service.launch();
  // The new service knows nothing of it until the radio says so again.
  await waitFor("the restarted service to hear the emergency", () => raised() === before + 2, 20000);
  const emer = await host.waitForLcd("the emergency acknowledged again", (s) => s.main === "EMER" && s.sub === "DISPATCH", 10000);
  assert.equal(emer.tag, "PH1 COMM");

  // Cancelling still takes a 1.5 s hold, and reaches the new service.
  await hoverElement(host, ".rad-emer");
  xdotool("mousedown", 1);
  try {
    await host.waitForLcd("the emergency cancelled", idle, 10000);
  } finally {
    xdotool("mouseup", 1);
  }
  await waitFor("the service to hear the cancel", () => /\[emergency\] cleared by /.test(service.log()), 5000);
});
