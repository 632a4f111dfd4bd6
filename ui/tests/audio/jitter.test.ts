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
    jb.push(7, pkt(7), 1050); // behind the grid frame 5 showed: no earlier start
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

describe("JitterBuffer start of playout", () => {
  /** "0@108 1@120": frame 0 arrived at 108 ms, frame 1 at 120 ms. */
  const arrivals = (text: string) =>
    text.split(" ").map((a) => a.split("@").map(Number) as [seq: number, at: number]);

  // Target 60 ms. A talker's frames leave every 20 ms; frame 0's slot on that grid is at 100.
  it.each([
    ["every frame on the grid", "0@100 1@120 2@140", 160, 0],
    // The capture's start-up: frame 0 posted 8 ms behind the grid its later frames keep.
    ["frame 0 late, the rest on an earlier grid", "0@108 1@120 2@140 3@160", 160, 0],
    ["frames 0..3 in one burst", "0@100 1@100 2@100 3@100", 100, 0],
    ["frame 0 lost", "1@120 2@140 3@160", 180, 1],
    ["frame 0 lost and frame 1 late", "1@128 2@140", 180, 1],
    ["frames 0 and 1 swapped", "1@120 0@121 2@140", 160, 0],
    // Its slot plus the target (160) has passed when it comes: it plays at once, from the start.
    ["frame 0 later than its own release", "1@120 0@170", 160, 0],
  ] as [string, string, number, number][])(
    "%s: begins at the earliest slot any frame shows",
    (_case, text, release, first) => {
      const jb = new JitterBuffer();
      const got = arrivals(text);
      // Pops while the frames come in must not start playout early either.
      for (const [seq, at] of got) {
        if (at < release) expect(brief(jb.pop(at))).toBe("empty");
        jb.push(seq, pkt(seq), at);
      }
      expect(jb.startsAt).toBe(release);
      const last = got.at(-1)![1];
      if (release > last) expect(brief(jb.pop(release - 0.1))).toBe("empty");
      expect(brief(jb.pop(Math.max(release, last)))).toBe(`frame ${first}`);
      expect(jb.startsAt).toBeNull();
    },
  );

  it("moves nothing once playout has begun", () => {
    const jb = new JitterBuffer();
    jb.push(0, pkt(0), 108);
    expect(brief(jb.pop(168))).toBe("frame 0");
    // A burst that shows an earlier grid (slot 90) after the start: one frame per step still,
    // none skipped to catch up.
    for (const seq of [1, 2, 3, 4]) jb.push(seq, pkt(seq), 170);
    expect(jb.startsAt).toBeNull();
    expect([188, 208, 228, 248].map((t) => brief(jb.pop(t)))).toEqual(
      [1, 2, 3, 4].map((s) => `frame ${s}`),
    );
    expect(jb.stats()).toMatchObject({ dropped: 0, concealed: 0, underruns: 0 });
  });

  it("anchors a transmission queued behind another on its own grid", () => {
    const jb = new JitterBuffer();
    [0, 20, 40].forEach((at, seq) => jb.push(seq, pkt(seq), at));
    expect([60, 80].map((t) => brief(jb.pop(t)))).toEqual(["frame 0", "frame 1"]);
    // The next talker keys up while frame 2 is still held; its frame 0 comes 8 ms behind
    // the grid (slot 90) its frames 1 and 2 keep.
    jb.begin();
    jb.push(0, pkt(100), 98);
    expect(jb.startsAt).toBeNull(); // the first is still playing
    expect(brief(jb.pop(100))).toBe("frame 2");
    jb.push(1, pkt(101), 110);
    expect(brief(jb.pop(120))).toBe("empty");
    expect(jb.startsAt).toBe(150);
    jb.push(2, pkt(102), 130);
    expect(brief(jb.pop(149.9))).toBe("empty");
    expect(jb.pop(150)).toEqual({ kind: "frame", seq: 0, payload: pkt(100) });
  });
});

describe("JitterBuffer under arbitrary arrival", () => {
  type Op = { push: number; dt: number } | { pop: true; dt: number };
  const op = fc.oneof(
    fc.record({ push: fc.integer({ min: 0, max: 160 }), dt: fc.integer({ min: 0, max: 40 }) }),
    fc.record({ pop: fc.constant(true as const), dt: fc.integer({ min: 0, max: 40 }) }),
  );

  it("plays in order, from the earliest slot shown, holds at most maxFrames and accounts for every stored packet once", () => {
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
          // Before the start: frame 0's earliest slot over the frames stored, and when playout
          // must begin (the target is still the initial one: nothing grows it before).
          let grid = Infinity;
          let startAt = Infinity;
          const arrived = new Map<number, number>();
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
                arrived.set(o.push, t);
                // Drops take the lowest numbers held.
                for (let d = 0; d < after.dropped - before.dropped; d++)
                  held.delete(Math.min(...held));
                if (!started) {
                  grid = Math.min(grid, t - 20 * o.push);
                  startAt = grid + 20 * Math.min(...held) + 60;
                }
              }
              expect(jb.startsAt).toBe(started ? null : startAt);
              expect(after.buffered).toBe(held.size);
              expect(after.buffered).toBeLessThanOrEqual(maxFrames);
            } else {
              const r = jb.pop(t);
              if (!started) {
                // Not a step early, and not one late either.
                const expected = t < startAt ? "empty" : `frame ${Math.min(...held)}`;
                expect(brief(r)).toBe(expected);
              }
              if (r.kind !== "empty") {
                started = true;
                // Every step moves strictly forward, one number at a time once started.
                if (lastStep >= 0) expect(r.seq).toBe(lastStep + 1);
                lastStep = r.seq;
              }
              if (r.kind === "frame") {
                expect(held.delete(r.seq)).toBe(true);
                expect(arrived.get(r.seq)).toBeLessThanOrEqual(t);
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

  it("plays one transmission after another, each in order, no frame before it came or its start", () => {
    type TxOp =
      | { push: number; dt: number }
      | { pop: true; dt: number }
      | { begin: true; dt: number }
      | { end: true; dt: number };
    const dt = fc.integer({ min: 0, max: 30 });
    const txOp = fc.oneof(
      { weight: 4, arbitrary: fc.record({ push: fc.integer({ min: 0, max: 40 }), dt }) },
      { weight: 4, arbitrary: fc.record({ pop: fc.constant(true as const), dt }) },
      { weight: 1, arbitrary: fc.record({ begin: fc.constant(true as const), dt }) },
      { weight: 1, arbitrary: fc.record({ end: fc.constant(true as const), dt }) },
    );
    const txPkt = (tx: number, seq: number) => Uint8Array.of(tx, seq);
    interface Tx {
      arrived: Map<number, number>;
      held: Set<number>;
      grid: number;
      startAt: number;
      started: boolean;
    }
    fc.assert(
      fc.property(fc.array(txOp, { maxLength: 300 }), (ops: TxOp[]) => {
        const jb = new JitterBuffer({ maxFrames: 8 });
        const txs: Tx[] = [];
        const tx = (n: number): Tx =>
          (txs[n] ??= {
            arrived: new Map(),
            held: new Set(),
            grid: Infinity,
            startAt: Infinity,
            started: false,
          });
        let cur = 0;
        let ended = false; // no packet of a transmission comes after its end
        let last = { tx: -1, seq: -1 };
        let t = 0;
        for (const o of ops) {
          t += o.dt;
          if ("begin" in o) {
            jb.begin();
            cur++;
            ended = false;
          } else if ("end" in o) {
            jb.finish();
            ended = true;
          } else if ("push" in o) {
            if (ended) continue;
            const x = tx(cur);
            const before = jb.stats();
            jb.push(o.push, txPkt(cur, o.push), t);
            const after = jb.stats();
            if (after.late > before.late || x.held.has(o.push)) continue;
            x.held.add(o.push);
            x.arrived.set(o.push, t);
            for (let d = 0; d < after.dropped - before.dropped; d++)
              x.held.delete(Math.min(...x.held));
            if (!x.started) {
              x.grid = Math.min(x.grid, t - 20 * o.push);
              x.startAt = x.grid + 20 * Math.min(...x.held) + jb.targetMs;
            }
          } else {
            const r = jb.pop(t);
            if (r.kind !== "frame") continue;
            const [n, seq] = [r.payload[0]!, r.payload[1]!];
            expect(r.seq).toBe(seq);
            const x = tx(n);
            expect(x.arrived.get(seq)).toBeLessThanOrEqual(t);
            expect(x.held.delete(seq)).toBe(true);
            if (n === last.tx) expect(seq).toBeGreaterThan(last.seq);
            else {
              // A later transmission, only once every earlier one has played all it held.
              expect(n).toBeGreaterThan(last.tx);
              for (let k = 0; k < n; k++) expect(txs[k]?.held.size ?? 0).toBe(0);
              expect(x.started).toBe(false);
              expect(t).toBeGreaterThanOrEqual(x.startAt);
              x.started = true;
            }
            last = { tx: n, seq };
          }
        }
      }),
      { numRuns: 300 },
    );
  });
});
