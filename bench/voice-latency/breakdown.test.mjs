// The split of a frame's delay: its parts add up to the delay, and a restart is put down to
// what caused it. Run: node --test bench/voice-latency/breakdown.test.mjs
import assert from "node:assert/strict";
import test from "node:test";
import { EXCESS, PARTS, summarize, transmissionFrames } from "./breakdown.mjs";

/**
 * A transmission of `n` frames as bench.mjs records it. A posts every 20 ms from wall time
 * 1000; each frame takes `transport` ms to reach B; B's ticks start at receipt + 60 + `phase`
 * and schedule one frame each, 20 ms apart, one frame ahead of a context clock that runs
 * `clock` ms ahead of what is heard. `late` maps a frame to how much later than that its tick
 * ran, and `arrives` to a later receipt.
 */
function transmission({ n = 10, transport = 4, phase = 2, clock = 8, late = {}, arrives = {} }) {
  const offA = 500; // page ms + offset = wall ms
  const offB = 700;
  const captured = [];
  const sent = [];
  const received = [];
  const sched = [];
  let playhead = 0;
  let tick = 1000 + transport + 60 + phase - offB;
  for (let k = 0; k < n; k++) {
    const post = 1000 + 20 * k;
    captured.push({ at: post - 0.5 });
    sent.push({ seq: k, t: post + 1 - offA });
    received.push({ seq: k, t: post + transport + (arrives[k] ?? 0) - offB });
    tick = Math.max(tick, received[k].t) + (late[k] ?? 0);
    // Context time is page time / 1000; output latency 30 ms.
    const ct = tick / 1000;
    if (playhead < ct + 0.02) playhead = ct + 0.02;
    sched.push({
      when: playhead,
      ct,
      call: tick,
      tick,
      ts: { contextTime: ct - 0.03 - clock / 1000, performanceTime: tick },
      outputLatency: 0.03,
    });
    playhead += 0.02;
    tick += 20 - (late[k] ?? 0);
  }
  return { offA, offB, a: { captured, sent }, b: { received, sched } };
}

test("the parts of each frame's delay add up to it, first frame's parts first", () => {
  const t = transmissionFrames(transmission({}), 60);
  assert.equal(t.left, null);
  assert.equal(t.frames.length, 10);
  for (const f of t.frames) {
    const sum = PARTS.reduce((s, p) => s + f.parts[p], 0);
    assert.ok(Math.abs(sum - f.total) < 1e-6, `frame ${f.k}: ${sum} != ${f.total}`);
    const excess = EXCESS.reduce((s, p) => s + f.excess[p], 0);
    assert.ok(Math.abs(excess + 60 + 20 - f.total) < 1e-6);
  }
  const first = t.frames[0];
  assert.deepEqual(
    Object.fromEntries(Object.entries(first.parts).map(([k, v]) => [k, Math.round(v * 10) / 10])),
    { captureSend: 1, network: 3, wait: 60, tickPhase: 2, lead: 28, restarts: 0 },
  );
  assert.deepEqual(t.restarts, []);
});

test("a late first frame waits less: the release is anchored on the grid the later frames keep", () => {
  // Frame 0 reaches B 8 ms behind the grid of frames 1 and 2, which arrive before the release.
  const t = transmissionFrames(transmission({ arrives: { 0: 8 } }), 60);
  const first = t.frames[0];
  assert.equal(Math.round(first.parts.network), 11);
  assert.equal(Math.round(first.parts.wait), 52);
  assert.equal(Math.round(first.parts.tickPhase), 2);
  assert.equal(Math.round(first.excess.transport), 4, "the grid's way to B, not frame 0's");
  for (const f of t.frames) {
    const excess = EXCESS.reduce((s, p) => s + f.excess[p], 0);
    assert.ok(Math.abs(excess + 60 + 20 - f.total) < 1e-6);
  }
});

test("a restart is put down to a late frame, a stalled thread or a late tick", () => {
  const t = transmissionFrames(
    transmission({ n: 20, late: { 5: 3, 12: 40 }, arrives: { 16: 150 } }),
    60,
  );
  assert.deepEqual(
    t.restarts.map((r) => [r.k, r.cause, Math.round(r.addMs)]),
    [
      [5, "late tick", 3],
      // 40 ms late, less the 3 ms the playout was already behind.
      [12, "stall", 37],
      [16, "frame late", 48],
    ],
  );
  // Every later frame carries what the restarts added.
  assert.equal(Math.round(t.frames[19].parts.restarts), 3 + 37 + 48);
  const s = summarize([{ tx: 0, ...t }], 100);
  assert.equal(s.worst, "restarts");
  assert.ok(s.overMs > 0);
});

test("a transmission with frames out of order is left out", () => {
  const rec = transmission({});
  [rec.b.received[3], rec.b.received[4]] = [rec.b.received[4], rec.b.received[3]];
  assert.match(transmissionFrames(rec, 60).left, /received 10/);
});

test("a frame scheduled while the context resumes is placed with the next fresh timestamp", () => {
  const rec = transmission({});
  const before = transmissionFrames(rec, 60).frames[0].total;
  // From before the context was suspended: seconds old, at another context time.
  rec.b.sched[0].ts = { contextTime: 0.0004, performanceTime: 1404 };
  assert.ok(Math.abs(transmissionFrames(rec, 60).frames[0].total - before) < 1e-6);
});
