import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { JITTER_DEFAULTS, JitterBuffer, type PopResult } from "../../src/audio/jitter";

const pkt = (seq: number) => Uint8Array.of(seq & 0xff, seq >> 8);
const brief = (r: PopResult) => (r.kind === "empty" ? "empty" : `${r.kind} ${r.seq}`);

/** A buffer that has started playout at time 100 with `seqs` held. */
function playing(seqs: number[], at = 40): JitterBuffer {
  const jb = new JitterBuffer();
  for (const s of seqs) jb.push(s, pkt(s), at);
  return jb;
}

describe("JitterBuffer", () => {
  it("waits for the target after the first packet, then starts with the oldest frame held", () => {
    const jb = new JitterBuffer();
    expect(jb.pop(0)).toEqual({ kind: "empty" });
    jb.push(5, pkt(5), 1000);
    jb.push(7, pkt(7), 1010);
    for (const t of [1000, 1030, 1059.9]) expect(brief(jb.pop(t))).toBe("empty");
    expect(jb.pop(1060)).toEqual({ kind: "frame", seq: 5, payload: pkt(5) });
    expect(jb.stats()).toMatchObject({ played: 1, underruns: 0, concealed: 0, targetMs: 60 });
  });

  it("conceals one missing frame per step when a later one is held", () => {
    const jb = playing([0, 1, 3]);
    expect([100, 120, 140, 160].map((t) => brief(jb.pop(t)))).toEqual([
      "frame 0",
      "frame 1",
      "loss 2",
      "frame 3",
    ]);
    expect(jb.stats()).toMatchObject({ concealed: 1, played: 3, targetMs: 80 });
  });

  it.each([
    ["grows the target when the stream is alive but late", 50, 80],
    ["leaves it when the sender has stopped", 250, 60],
  ])("counts an underrun and %s", (_case, sinceLastPush, target) => {
    const jb = playing([0, 1], 1000);
    jb.pop(1060);
    jb.pop(1080);
    expect(brief(jb.pop(1000 + sinceLastPush))).toBe("empty");
    expect(jb.stats()).toMatchObject({ underruns: 1, targetMs: target });
    // The frame that was awaited still plays when it comes.
    jb.push(2, pkt(2), 1300);
    expect(brief(jb.pop(1300))).toBe("frame 2");
  });

  it.each([
    ["a frame concealed as lost", [0, 2], 3, 1],
    ["a duplicate of a frame already played", [0, 1], 2, 0],
  ])("discards %s arriving late and grows the target", (_case, held, pops, concealed) => {
    const jb = playing(held);
    for (let i = 0; i < pops; i++) jb.pop(100 + 20 * i);
    const before = jb.stats();
    jb.push(1, pkt(1), 200);
    expect(jb.stats()).toMatchObject({
      late: 1,
      concealed,
      buffered: before.buffered,
      targetMs: before.targetMs + 20,
    });
  });

  it("ignores a duplicate of a frame still held without touching any counter or the arrival time", () => {
    const jb = new JitterBuffer();
    jb.push(0, pkt(0), 0);
    jb.push(1, pkt(1), 10);
    jb.pop(60);
    jb.push(1, Uint8Array.of(9), 150); // duplicate, much later
    expect(jb.stats()).toEqual({ ...new JitterBuffer().stats(), played: 1, buffered: 1 });
    expect(jb.pop(80)).toEqual({ kind: "frame", seq: 1, payload: pkt(1) });
    // lastPushAt stayed at 10: an underrun at 250 is a stop, not lateness.
    jb.pop(250);
    expect(jb.stats()).toMatchObject({ underruns: 1, targetMs: 60 });
  });

  it("holds at most maxFrames, dropping the lowest number first", () => {
    const jb = new JitterBuffer();
    for (let s = 100; s >= 0; s--) jb.push(s, pkt(s), 0);
    expect(jb.stats()).toMatchObject({ buffered: 100, dropped: 1 });
    expect(brief(jb.pop(60))).toBe("frame 1");
  });

  it("shrinks by 10 ms after 100 clean frames, never below 40 and never grows above 400", () => {
    const jb = new JitterBuffer();
    let seq = 0;
    let t = 0;
    const playClean = (n: number) => {
      for (let i = 0; i < n; i++) {
        jb.push(seq, pkt(seq), t);
        seq++;
        jb.pop((t += 20) + 1000);
      }
    };
    playClean(99);
    expect(jb.targetMs).toBe(60);
    playClean(1);
    expect(jb.targetMs).toBe(50);
    playClean(1000);
    expect(jb.targetMs).toBe(40);

    const grower = new JitterBuffer();
    grower.push(0, pkt(0), 0);
    grower.pop(60);
    for (let i = 0; i < 50; i++) grower.push(0, pkt(0), 0); // 50 late packets
    expect(grower.stats()).toMatchObject({ late: 50, targetMs: 400 });
  });

  it("a growth event restarts the clean run", () => {
    const jb = playing([...Array(60).keys()].filter((s) => s !== 30));
    for (let i = 0; i < 59; i++) jb.pop(100 + i);
    // 30 clean frames, a loss (60 -> 80), then 29 clean: no shrink yet.
    expect(jb.targetMs).toBe(80);
  });

  it("keeps the target and counters across reset and starts the next transmission afresh", () => {
    const jb = playing([0, 2]);
    jb.pop(100);
    jb.pop(120);
    jb.pop(140);
    const learned = jb.stats();
    jb.reset();
    expect(jb.stats()).toEqual({ ...learned, buffered: 0 });
    expect(brief(jb.pop(10_000))).toBe("empty");
    jb.push(0, pkt(0), 10_000); // numbering starts again at 0: not late
    expect(brief(jb.pop(10_000 + learned.targetMs - 1))).toBe("empty");
    expect(brief(jb.pop(10_000 + learned.targetMs))).toBe("frame 0");
    expect(jb.stats().late).toBe(learned.late);
  });

  it("takes overrides of its defaults", () => {
    const jb = new JitterBuffer({ initialTargetMs: 100, maxFrames: 2 });
    expect(jb.targetMs).toBe(100);
    [0, 1, 2].forEach((s) => jb.push(s, pkt(s), 0));
    expect(jb.stats()).toMatchObject({ buffered: 2, dropped: 1 });
    expect(JITTER_DEFAULTS.initialTargetMs).toBe(60);
  });
});

describe("JitterBuffer under arbitrary arrival", () => {
  type Op = { push: number; dt: number } | { pop: true; dt: number };
  const op = fc.oneof(
    fc.record({ push: fc.integer({ min: 0, max: 160 }), dt: fc.integer({ min: 0, max: 40 }) }),
    fc.record({ pop: fc.constant(true as const), dt: fc.integer({ min: 0, max: 40 }) }),
  );

  it("plays in order, holds at most maxFrames and accounts for every stored packet once", () => {
    fc.assert(
      fc.property(
        fc.array(op, { maxLength: 400 }),
        fc.integer({ min: 1, max: 30 }),
        (ops: Op[], maxFrames) => {
          const jb = new JitterBuffer({ maxFrames });
          const held = new Set<number>();
          const played = new Set<number>();
          let stored = 0;
          let lastStep = -1;
          let started = false;
          let t = 0;
          for (const o of ops) {
            t += o.dt;
            if ("push" in o) {
              const before = jb.stats();
              jb.push(o.push, pkt(o.push), t);
              const after = jb.stats();
              const late = after.late - before.late;
              if (held.has(o.push)) {
                expect(after).toEqual(before); // duplicate ignored
              } else if (late === 1) {
                expect(started && o.push <= lastStep).toBe(true);
              } else {
                stored++;
                held.add(o.push);
                // Drops take the lowest numbers held.
                for (let d = 0; d < after.dropped - before.dropped; d++)
                  held.delete(Math.min(...held));
              }
              expect(after.buffered).toBe(held.size);
              expect(after.buffered).toBeLessThanOrEqual(maxFrames);
            } else {
              const r = jb.pop(t);
              if (r.kind !== "empty") {
                started = true;
                // Every step moves strictly forward, one number at a time once started.
                if (lastStep >= 0) expect(r.seq).toBe(lastStep + 1);
                lastStep = r.seq;
              }
              if (r.kind === "frame") {
                expect(held.delete(r.seq)).toBe(true);
                expect(played.has(r.seq)).toBe(false);
                expect(r.payload).toEqual(pkt(r.seq));
                played.add(r.seq);
              }
              if (r.kind === "loss") expect(held.has(r.seq)).toBe(false);
            }
          }
          const s = jb.stats();
          expect(s.played + s.dropped + s.buffered).toBe(stored);
          expect(s.played).toBe(played.size);
          expect(s.targetMs).toBeGreaterThanOrEqual(40);
          expect(s.targetMs).toBeLessThanOrEqual(400);
        },
      ),
      { numRuns: 300 },
    );
  });
});
