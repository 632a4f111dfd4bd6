// Where each frame's delay goes, from the raw timings bench.mjs collects (or a
// file it dumped with ORVANE_BENCH_DUMP):
//
//     node bench/voice-latency/breakdown.mjs dump.json
//
// A frame's delay, from A's capture processor posting it to the moment B's
// context starts it, is split into parts that add up to it exactly:
//
//   captureSend  A: capture post -> the socket send (encode, framing)
//   network      A's send -> B's receipt (both sockets and the service)
//   wait         B: receipt -> the frame's release slot: the jitter target
//                after the earliest 20 ms slot the frames received before
//                playout began show (`firstRelease`, as B's jitter buffer
//                computes it), + 20 ms per frame after the first
//   tickPhase    the first frame's release slot -> the tick that scheduled the
//                first frame (the timer's phase against the target)
//   lead         that tick -> the first frame's scheduled start: the one-frame
//                lead (20 ms) and how far the context clock trailed the tick
//   restarts     how much later this frame starts than back to back after the
//                first one: playout that restarted one frame ahead of the clock
//
// The first frame's parts are the same for every frame of its transmission;
// `wait` takes the capture's and the network's unevenness back out. So the
// same delay is also told per transmission (`account`): the first frame's way
// to B on that grid (`transport`: its slot less A's first post), the jitter target, `tickPhase`,
// the one-frame lead, how far the context clock trailed (`clock`: lead - 20),
// `restarts`, less how much later than every 20 ms A posted the frame (`slip`).

export const FRAME_MS = 20;
export const LEAD_MS = 20;
export const PARTS = ["captureSend", "network", "wait", "tickPhase", "lead", "restarts"];
/** What adds to a frame's delay beyond the jitter target and the one-frame lead. */
export const EXCESS = ["transport", "slip", "tickPhase", "clock", "restarts"];

/**
 * When B's jitter buffer lets playout begin (B's page ms): the target after the earliest 20 ms
 * slot the frames received so far show, as the buffer computes it for each packet until then.
 */
export function firstRelease(received, targetMs) {
  let grid = Infinity;
  let lowest = Infinity;
  let release = Infinity;
  for (const r of received) {
    if (r.t >= release) break;
    grid = Math.min(grid, r.t - FRAME_MS * r.seq);
    lowest = Math.min(lowest, r.seq);
    release = grid + FRAME_MS * lowest + targetMs;
  }
  return release;
}

/**
 * One transmission's frames. `rec` is what bench.mjs records: the page clock
 * offsets `offA`/`offB` (page ms -> wall ms), A's `captured` ({at}, wall ms) and
 * `sent` ({seq, t}), B's `received` ({seq, t}), `sched` ({when, ct, call, tick,
 * ts, outputLatency}) and `tickTimes` (every tick's start), all of this
 * transmission. `targetMs` is the jitter target B's player started it with.
 */
export function transmissionFrames(rec, targetMs) {
  const { offA, offB } = rec;
  const { captured, sent } = rec.a;
  const received = rec.b.received;
  const sched = rec.b.sched.filter((s) => s.ts);
  const inOrder = received.every((r, i) => r.seq === i) && sent.every((s, i) => s.seq === i);
  if (!inOrder || sched.length > received.length || sched.length === 0)
    return {
      frames: [],
      restarts: [],
      left: `received ${received.length}, scheduled ${sched.length}`,
    };

  // The frame's start on B's context clock as a wall-clock moment: the output
  // timestamp maps context time to the moment it is heard; the context's
  // output latency is taken back off (it is not ours). A context still
  // resuming gives a timestamp from before it was suspended: such a frame is
  // mapped with the next fresh one (the clock runs on from where it stood).
  const fresh = (s) => Math.abs(s.ts.performanceTime - s.tick) < 100;
  const mapping = sched.map((s) => (fresh(s) ? s : null));
  for (let k = mapping.length - 2; k >= 0; k--) mapping[k] ??= mapping[k + 1];
  const startsAt = (s, k) => {
    const m = mapping[k] ?? s;
    return (
      m.ts.performanceTime + (s.when - m.ts.contextTime) * 1000 - m.outputLatency * 1000 + offB
    );
  };
  const n = Math.min(sched.length, captured.length, sent.length, received.length);
  if (n === 0) return { frames: [], restarts: [], left: "nothing captured" };
  const release0 = firstRelease(received, targetMs) + offB;
  const tick0 = sched[0].tick + offB;
  const start0 = startsAt(sched[0], 0);
  const post0 = captured[0].at + 0.5;
  const transport = release0 - targetMs - post0;

  const frames = [];
  for (let k = 0; k < n; k++) {
    const posted = captured[k].at + 0.5; // whole milliseconds, truncated
    const sentAt = sent[k].t + offA;
    const recvAt = received[k].t + offB;
    const start = startsAt(sched[k], k);
    const parts = {
      captureSend: sentAt - posted,
      network: recvAt - sentAt,
      wait: release0 + FRAME_MS * k - recvAt,
      tickPhase: tick0 - release0,
      lead: start0 - tick0,
      restarts: start - start0 - FRAME_MS * k,
    };
    const excess = {
      transport,
      slip: post0 + FRAME_MS * k - posted,
      tickPhase: parts.tickPhase,
      clock: parts.lead - LEAD_MS,
      restarts: parts.restarts,
    };
    frames.push({ k, total: start - posted, parts, excess });
  }

  // Each place where a frame does not follow the one before: what it added and
  // why. "frame late": it reached B after the tick that should have taken it
  // (an underrun); "stall": the ticks were more than half a frame late apart
  // while it was there (a busy thread or a slow timer); "late tick": the tick
  // came on time but after the previous frame had started on the context
  // clock (no room left between the timer and the clock).
  const restarts = [];
  for (let k = 1; k < n; k++) {
    const addMs = (sched[k].when - sched[k - 1].when) * 1000 - FRAME_MS;
    if (Math.abs(addMs) < 1e-3) continue;
    const gapMs = sched[k].tick - sched[k - 1].tick;
    const slot = sched[k - 1].tick + FRAME_MS * 1.5;
    const cause =
      received[k].t > slot ? "frame late" : gapMs > FRAME_MS * 1.5 ? "stall" : "late tick";
    // How far past the previous frame's start the context clock stood at the tick.
    restarts.push({
      k,
      addMs,
      cause,
      gapMs,
      pastMs: (sched[k].ct - sched[k - 1].when) * 1000,
    });
  }
  return { frames, restarts, left: null };
}

export function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}
const sortNum = (xs) => [...xs].sort((a, b) => a - b);
const mean = (xs) => (xs.length ? xs.reduce((s, x) => s + x, 0) / xs.length : NaN);
export const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : "n/a");

/**
 * The breakdown over all transmissions: `txs` is a list of transmissionFrames
 * results, each with `tx` (its index in the run). Returns the figures and the
 * lines to print.
 */
export function summarize(txs, budgetMs, goalRatio = 1.05) {
  const all = txs.flatMap((t) => t.frames.map((f) => ({ ...f, tx: t.tx })));
  const totals = sortNum(all.map((f) => f.total));
  const p95 = quantile(totals, 0.95);
  const tail = all.filter((f) => f.total >= p95);
  const lines = [];
  const q = (xs, p) => quantile(sortNum(xs), p);

  // A row per part: its median and 95th percentile over all frames, and its
  // mean over the frames at or above the overall p95 against its median.
  lines.push(`  where the delay goes, per frame (ms; the parts add up to the delay):`);
  lines.push(
    `    ${"part".padEnd(12)} ${"p50".padStart(6)} ${"p95".padStart(6)}   tail mean (frames >= p95)`,
  );
  const rows = {};
  for (const part of PARTS) {
    const xs = all.map((f) => f.parts[part]);
    const row = {
      p50: q(xs, 0.5),
      p95: q(xs, 0.95),
      tail: mean(tail.map((f) => f.parts[part])),
    };
    rows[part] = row;
    lines.push(
      `    ${part.padEnd(12)} ${fmt(row.p50).padStart(6)} ${fmt(row.p95).padStart(6)}   ${fmt(row.tail).padStart(6)} (${fmt(row.tail - row.p50, 1)} over its p50)`,
    );
  }
  lines.push(
    `    ${"total".padEnd(12)} ${fmt(q(totals, 0.5)).padStart(6)} ${fmt(p95).padStart(6)}   ${fmt(mean(tail.map((f) => f.total))).padStart(6)}`,
  );

  // Which frames make the tail.
  const firstTx = tail.filter((f) => f.tx === 0).length;
  const early = tail.filter((f) => f.k < 5).length;
  const txTail = new Map();
  for (const f of tail) txTail.set(f.tx, (txTail.get(f.tx) ?? 0) + 1);
  lines.push(
    `  frames >= p95 (${tail.length}): ${firstTx} from the browser's first transmission, ${early} among the first 5 of a transmission; by transmission ${[...txTail].map(([t, c]) => `${t}:${c}`).join(" ")}`,
  );

  // Restarts by cause.
  const restarts = txs.flatMap((t) => t.restarts);
  const byCause = {};
  for (const r of restarts) {
    byCause[r.cause] ??= { n: 0, ms: 0 };
    byCause[r.cause].n++;
    byCause[r.cause].ms += r.addMs;
  }
  const frames = all.length;
  lines.push(
    `  restarts: ${restarts.length} in ${frames} frames; ${
      Object.entries(byCause)
        .map(([c, v]) => `${c} ${v.n} (${fmt(v.ms)} ms added in all, ${fmt(v.ms / v.n)} each)`)
        .join(", ") || "none"
    }`,
  );

  // What is left above the goal: over the frames at or above p95, the mean of
  // each part of the delay beyond the jitter target and the one-frame lead.
  const goalMs = budgetMs * goalRatio;
  const over = p95 - goalMs;
  const excess = Object.fromEntries(EXCESS.map((p) => [p, mean(tail.map((f) => f.excess[p]))]));
  const median = Object.fromEntries(
    EXCESS.map((p) => [
      p,
      q(
        all.map((f) => f.excess[p]),
        0.5,
      ),
    ]),
  );
  lines.push(
    `  beyond target + lead (${budgetMs - FRAME_MS} ms), mean of frames >= p95 [p50 of all]: ${EXCESS.map((p) => `${p} ${fmt(excess[p])} [${fmt(median[p])}]`).join(", ")} ms`,
  );
  const worst = EXCESS.reduce((a, b) => (excess[b] - median[b] > excess[a] - median[a] ? b : a));
  lines.push(
    over > 0
      ? `  p95 is ${fmt(over)} ms over ${fmt(goalRatio, 2)} x budget (${fmt(goalMs)} ms); what is left is mostly ${worst}: ${fmt(excess[worst] - median[worst])} ms more in the tail than at p50`
      : `  p95 is within ${fmt(goalRatio, 2)} x budget (${fmt(goalMs)} ms) by ${fmt(-over)} ms`,
  );
  return {
    p95,
    rows,
    restarts: byCause,
    lines,
    excess,
    median,
    worst,
    overMs: over,
  };
}

// As a command: the breakdown of a dump file.
if (import.meta.url === `file://${process.argv[1]}`) {
  const fs = await import("node:fs");
  const dump = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const txs = dump.map((d) => {
    // Dumps keep everything B recorded since its reload; this transmission is B's first.
    const rec = {
      ...d,
      b: {
        ...d.b,
        received: d.b.received.filter((r) => r.tx === 0),
        sched: d.b.sched.filter((s) => s.tx === 0),
      },
    };
    return { tx: d.tx, ...transmissionFrames(rec, d.targetMs ?? 60) };
  });
  const budget = (dump[0]?.targetMs ?? 60) + LEAD_MS + FRAME_MS;
  for (const t of txs) {
    const tot = sortNum(t.frames.map((f) => f.total));
    const first = t.frames[0];
    console.log(
      `  tx ${t.tx}: ${t.left ?? `${t.frames.length} frames, first ${fmt(first?.total)} (phase ${fmt(first?.parts.tickPhase)}, lead ${fmt(first?.parts.lead)}), p50 ${fmt(quantile(tot, 0.5))}, max ${fmt(tot[tot.length - 1])}, restarts ${t.restarts.map((r) => `${r.k}:${r.cause}+${fmt(r.addMs)}`).join(" ")}`}`,
    );
  }
  for (const line of summarize(txs, budget).lines) console.log(line);
}
