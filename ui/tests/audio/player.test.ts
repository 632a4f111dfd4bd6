// The voice player's scheduling against a stand-in audio context (no audio
// output on this machine's Node), with the real libopus decoder.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { VoicePlayer, type VoicePlayerOptions } from "../../src/audio/player";
import { OpusDecoder, OpusEncoder, createOpusLoader, type OpusModule } from "../../src/audio/opus";
import { readBuiltAsset } from "./support/publicFiles";

class FakeParam {
  value = 0;
}

class FakeSource {
  buffer: { samples: Float32Array } | null = null;
  connectedTo: unknown = null;
  startedAt: number | null = null;
  connect(node: unknown): void {
    this.connectedTo = node;
  }
  start(when: number): void {
    this.startedAt = when;
  }
}

/** A filter or shaper of the radio sound: its kind and where it leads. */
class FakeNode {
  connectedTo: unknown = null;
  frequency = new FakeParam();
  Q = new FakeParam();
  curve: Float32Array | null = null;
  oversample = "";
  constructor(public type: string) {}
  connect(node: unknown): void {
    this.connectedTo = node;
  }
  disconnect(): void {
    this.connectedTo = null;
  }
}

class FakeContext {
  currentTime = 0;
  sampleRate = 48000;
  nodes: FakeNode[] = [];
  state: AudioContextState = "running";
  destination = { kind: "destination" };
  gains: { gain: FakeParam; connectedTo: unknown }[] = [];
  sources: FakeSource[] = [];
  closed = false;
  resume = vi.fn(async () => {
    this.state = "running";
  });
  suspend = vi.fn(async () => {
    this.state = "suspended";
  });
  close = vi.fn(async () => {
    this.closed = true;
  });
  createGain() {
    const g = {
      gain: new FakeParam(),
      connectedTo: null as unknown,
      connect(n: unknown) {
        g.connectedTo = n;
      },
      disconnect() {
        g.connectedTo = null;
      },
    };
    this.gains.push(g);
    return g;
  }
  createBuffer(channels: number, length: number, rate: number) {
    expect([channels, rate]).toEqual([1, 48000]);
    const samples = new Float32Array(length);
    return { samples, length, getChannelData: () => samples };
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  createBiquadFilter() {
    const n = new FakeNode("biquad");
    this.nodes.push(n);
    return n;
  }
  createWaveShaper() {
    const n = new FakeNode("shaper");
    this.nodes.push(n);
    return n;
  }
}

let lib: OpusModule;
let packets: Uint8Array[];

beforeAll(async () => {
  lib = await createOpusLoader({ fetchAsset: readBuiltAsset, useSimd: () => true }).loadOpus();
  const enc = new OpusEncoder(lib, 24000);
  packets = Array.from({ length: 12 }, (_, f) =>
    enc.encode(
      new Int16Array(960).map(
        (_, i) => 9000 * Math.sin((2 * Math.PI * 330 * (f * 960 + i)) / 48000),
      ),
    ),
  );
  enc.destroy();
});

function harness(opts: VoicePlayerOptions = {}) {
  const ctx = new FakeContext();
  let now = 0;
  let tickFn: (() => void) | null = null;
  let ticking = false;
  let delay = 0;
  const clearTimeout = vi.fn();
  const decoders: OpusDecoder[] = [];
  const player = new VoicePlayer({
    createContext: () => ctx as unknown as AudioContext,
    loadOpus: async () => lib,
    createDecoder: (m) => {
      const d = new OpusDecoder(m);
      decoders.push(d);
      return d;
    },
    now: () => now,
    setTimeout: (fn, ms) => {
      expect(ticking).toBe(false); // never two timers
      delay = ms;
      tickFn = fn;
      ticking = true;
      return 42;
    },
    clearTimeout: (h: unknown) => {
      ticking = false;
      clearTimeout(h);
    },
    ...opts,
  });
  return {
    player,
    ctx,
    decoders,
    clearTimeout,
    /** Runs the timer at `atMs` with the audio clock at `audioS`, whenever it was due. */
    tick(atMs: number, audioS: number): void {
      now = atMs;
      ctx.currentTime = audioS;
      ticking = false;
      tickFn!();
    },
    starts: () => ctx.sources.map((s) => s.startedAt!),
    hasTimer: () => ticking,
    /** What the timer set last asked for (ms). */
    delay: () => delay,
  };
}

afterEach(() => vi.restoreAllMocks());

describe("VoicePlayer", () => {
  it("schedules frames back to back, exactly 0.02 s apart, one frame ahead of the clock at first", async () => {
    const h = harness();
    expect(await h.player.start()).toBe(true);
    h.player.beginTransmission();
    // Arriving on the talker's 20 ms grid (a burst would show an earlier one).
    packets.slice(0, 8).forEach((p, seq) => h.player.push(seq, p, 20 * seq));
    h.tick(40, 1.0);
    expect(h.starts()).toEqual([]); // still inside the 60 ms start-up delay
    for (let i = 0; i < 8; i++) h.tick(60 + 20 * i, 1.0 + 0.02 * i - 0.003 * (i % 3)); // timer jitter, keeping up
    const starts = h.starts();
    expect(starts[0]).toBeCloseTo(1.0 + 0.02, 12);
    for (let i = 1; i < starts.length; i++)
      expect(starts[i]! - starts[i - 1]!).toBeCloseTo(0.02, 12);
    expect(starts).toHaveLength(8);

    // What is scheduled is the decoded audio, scaled to floats, through the voice's own level
    // and then the volume.
    const reference = new OpusDecoder(lib);
    h.ctx.sources.forEach((s, i) => {
      expect(s.connectedTo).toBe(h.ctx.gains[1]);
      expect(Array.from(s.buffer!.samples)).toEqual(
        Array.from(reference.decode(packets[i]!), (v) => v / 32768),
      );
    });
    reference.destroy();
    expect(h.ctx.gains[1]!.connectedTo).toBe(h.ctx.gains[0]);
    expect(h.ctx.gains[0]!.connectedTo).toBe(h.ctx.destination);
  });

  it("restarts one frame ahead of the clock after an underrun, never in the past", async () => {
    const h = harness();
    await h.player.start();
    [0, 1].forEach((seq) => h.player.push(seq, packets[seq]!, 0));
    h.tick(60, 1.0);
    h.tick(80, 1.02);
    h.tick(100, 1.04); // underrun: nothing scheduled
    h.tick(120, 1.06);
    h.player.push(2, packets[2]!, 130);
    h.tick(140, 1.5);
    expect(h.starts()).toEqual([1.02, 1.04, 1.52].map((x) => expect.closeTo(x, 12)));
  });

  it("conceals a missing frame in its place and keeps the schedule", async () => {
    const h = harness();
    await h.player.start();
    [0, 2].forEach((seq) => h.player.push(seq, packets[seq]!, 0));
    const lost = vi.spyOn(OpusDecoder.prototype, "decodeLost");
    for (let i = 0; i < 3; i++) h.tick(60 + 20 * i, 2 + 0.02 * i);
    expect(lost).toHaveBeenCalledTimes(1);
    expect(h.starts()).toEqual([2.02, 2.04, 2.06].map((x) => expect.closeTo(x, 12)));
    expect(h.ctx.sources[1]!.buffer!.samples).toHaveLength(960);
    expect(h.player.jitterStats).toMatchObject({ played: 2, concealed: 1 });
  });

  it("schedules a new transmission one frame ahead again, never over the end of the last one", async () => {
    const h = harness();
    await h.player.start();
    h.player.push(0, packets[0]!, 0);
    h.tick(60, 5.0);
    h.player.endTransmission();
    h.player.beginTransmission();
    h.player.push(0, packets[1]!, 70);
    h.tick(130, 5.001); // the frame before still plays until 5.04
    expect(h.starts()[1]).toBeCloseTo(5.04, 12);
    h.player.endTransmission();
    h.tick(150, 5.03);
    h.player.beginTransmission();
    h.player.push(0, packets[2]!, 400);
    h.tick(460, 5.4);
    expect(h.starts()[2]).toBeCloseTo(5.42, 12);
  });

  // Scan switching channels, or the same channel keyed again within the jitter delay: the next
  // tx_begin comes while the last one's tail is still buffered.
  it.each([
    ["at once", 0],
    ["after two frames of the tail", 2],
  ])(
    "plays every frame held at an end before the next transmission starts: next begins %s",
    async (_case, tailTicks) => {
      const h = harness();
      await h.player.start();
      h.player.beginTransmission();
      packets.slice(0, 6).forEach((p, seq) => h.player.push(seq, p, 0));
      let t = 40;
      const tick = () => {
        t += 20;
        h.tick(t, t / 1000);
      };
      tick(); // 60 ms: the first frame goes
      h.player.endTransmission();
      for (let i = 0; i < tailTicks; i++) tick();
      h.player.beginTransmission();
      packets.slice(6, 9).forEach((p, seq) => h.player.push(seq, p, t));
      for (let i = 0; i < 20; i++) tick();
      // Six of the first, then three of the second, one after the other, never overlapping.
      const reference = new OpusDecoder(lib);
      const expected = packets
        .slice(0, 9)
        .map((p) => Array.from(reference.decode(p), (v) => v / 32768));
      reference.destroy();
      expect(h.ctx.sources.map((s) => Array.from(s.buffer!.samples))).toEqual(expected);
      const starts = h.starts();
      for (let i = 1; i < starts.length; i++)
        expect(starts[i]! - starts[i - 1]!).toBeGreaterThanOrEqual(0.02 - 1e-9);
    },
  );

  // The talker's tx_end arrives while up to the jitter target (40-400 ms) of speech is still
  // buffered; all of it belongs to what was said.
  it.each([
    ["a transmission longer than the start-up delay", 10, 1],
    ["a transmission shorter than the start-up delay", 2, 0],
    ["one with a gap near its end", 6, 3],
  ])("plays out every frame held at tx_end, then stops: %s", async (_case, count, ticksBefore) => {
    const h = harness();
    await h.player.start();
    h.player.beginTransmission();
    const sent = Array.from({ length: count }, (_, seq) => seq);
    const gap = _case.includes("gap") ? count - 2 : -1;
    sent.filter((seq) => seq !== gap).forEach((seq) => h.player.push(seq, packets[seq]!, 0));
    let t = 0;
    const tick = () => {
      t += 20;
      h.tick(t, t / 1000);
    };
    for (let i = 0; i < 3 + ticksBefore; i++) tick();
    h.player.endTransmission();
    for (let i = 0; i < count + 5; i++) tick();
    // Every frame sent is scheduled (a lost one as concealment), back to back, and no more.
    expect(h.starts()).toHaveLength(count);
    const stats = h.player.jitterStats;
    expect(stats.played + stats.concealed).toBe(count);
    expect(stats).toMatchObject({ buffered: 0, underruns: 0, concealed: gap >= 0 ? 1 : 0 });
    const starts = h.starts();
    for (let i = 1; i < starts.length; i++)
      expect(starts[i]! - starts[i - 1]!).toBeCloseTo(0.02, 12);
    // The next transmission starts fresh from its own frame 0.
    h.player.beginTransmission();
    h.player.push(0, packets[0]!, t);
    for (let i = 0; i < 4; i++) tick();
    expect(h.starts()).toHaveLength(count + 1);
  });

  it("drops what is buffered when the radio leaves the transmission", async () => {
    const h = harness();
    await h.player.start();
    h.player.beginTransmission();
    packets.slice(0, 8).forEach((p, seq) => h.player.push(seq, p, 0));
    h.tick(60, 1.0);
    h.player.dropTransmission();
    for (let i = 1; i < 10; i++) h.tick(60 + 20 * i, 1.0 + 0.02 * i);
    expect(h.starts()).toHaveLength(1);
    expect(h.player.jitterStats.buffered).toBe(0);
  });

  it("sets the gain clamped to 0..1, only between start and stop", async () => {
    const h = harness();
    h.player.setVolume(0.3); // before start: nothing to set
    await h.player.start();
    const gain = h.ctx.gains[0]!.gain;
    expect(gain.value).toBe(1);
    for (const [v, g] of [
      [1.5, 1],
      [-0.2, 0],
      [0.45, 0.45],
    ]) {
      h.player.setVolume(v!);
      expect(gain.value).toBe(g);
    }
    h.player.stop();
    h.player.setVolume(0.9);
    expect(gain.value).toBe(0.45);
  });

  it("reports a packet that fails to decode and plays the next one", async () => {
    const onError = vi.fn();
    const h = harness({ onError });
    await h.player.start();
    h.player.push(0, new Uint8Array(4000), 0);
    h.player.push(1, packets[1]!, 0);
    h.tick(60, 1);
    h.tick(80, 1.02);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(String(onError.mock.calls[0]![0])).toContain(
      "opus packet of 4000 bytes is over the maximum",
    );
    expect(h.starts()).toHaveLength(1);
    expect(h.player.jitterStats.played).toBe(2);
  });

  it.each([
    ["there is no audio context", { createContext: null }, false],
    ["the codec fails to load", { loadOpus: () => Promise.reject(new Error("libopus 404")) }, true],
  ])("does not start when %s", async (_case, opts, reported) => {
    const onError = vi.fn();
    const h = harness({ ...opts, onError });
    expect(await h.player.start()).toBe(false);
    expect(onError).toHaveBeenCalledTimes(reported ? 1 : 0);
    // Packets still fill the buffer; nothing breaks.
    h.player.push(0, packets[0]!);
    expect(h.player.jitterStats.buffered).toBe(1);
  });

  it("ticks and lets the context run only while there is voice to play", async () => {
    const h = harness();
    h.ctx.state = "suspended";
    expect(await h.player.start()).toBe(true);
    // Resumed once at start, then put to rest: nothing to play yet.
    expect(h.ctx.resume).toHaveBeenCalledTimes(1);
    expect(h.hasTimer()).toBe(false);
    expect(h.ctx.state).toBe("suspended");
    // A transmission wakes both.
    h.player.beginTransmission();
    packets.slice(0, 3).forEach((p, seq) => h.player.push(seq, p, 0));
    expect(h.hasTimer()).toBe(true);
    expect(h.ctx.state).toBe("running");
    h.player.endTransmission();
    for (let t = 20; t <= 200; t += 20) h.tick(t, t / 1000);
    expect(h.starts()).toHaveLength(3);
    // Played out: the tick stops and the context rests.
    expect(h.hasTimer()).toBe(false);
    expect(h.ctx.state).toBe("suspended");
    // The next transmission, even one whose tx_begin was missed, wakes it again.
    h.player.push(0, packets[0]!, 300);
    expect(h.hasTimer()).toBe(true);
    expect(h.ctx.state).toBe("running");
    for (let t = 320; t <= 420; t += 20) h.tick(t, t / 1000);
    expect(h.starts()).toHaveLength(4);
  });

  it("keeps ticking through a talker's pause: an underrun is counted as before", async () => {
    const h = harness();
    await h.player.start();
    h.player.beginTransmission();
    h.player.push(0, packets[0]!, 0);
    for (let t = 20; t <= 200; t += 20) h.tick(t, t / 1000);
    expect(h.hasTimer()).toBe(true);
    expect(h.player.jitterStats.underruns).toBeGreaterThan(0);
  });

  it("stops the timer, frees the decoder once and closes the context", async () => {
    const h = harness();
    await h.player.start();
    const free = vi.spyOn(h.decoders[0]!, "destroy");
    h.player.push(0, packets[0]!, 0);
    h.player.stop();
    h.player.stop();
    expect(h.clearTimeout).toHaveBeenCalledTimes(1);
    expect(h.clearTimeout).toHaveBeenCalledWith(42);
    expect(free).toHaveBeenCalledTimes(1);
    expect(h.decoders[0]!.ptr).toBe(0);
    expect(h.ctx.close).toHaveBeenCalledTimes(1);
    expect(h.player.jitterStats.buffered).toBe(1); // the buffer is left alone
    // A tick that was already queued when the timer was cleared schedules nothing.
    h.tick(60, 1);
    expect(h.starts()).toEqual([]);
  });

  // The engine compiles the codec's functions on their first call: tens of milliseconds (hundreds
  // on a loaded machine) that would otherwise fall on the first frame of the first voice.
  it("runs the codec both ways once at start, before any voice arrives", async () => {
    const fresh = await createOpusLoader({
      fetchAsset: readBuiltAsset,
      useSimd: () => true,
    }).loadOpus();
    const calls = { encode: 0, decode: 0 };
    const counted: OpusModule = {
      ...fresh,
      opus_encode: (...args) => (calls.encode++, fresh.opus_encode(...args)),
      opus_decode: (...args) => (calls.decode++, fresh.opus_decode(...args)),
    };
    for (let i = 0; i < 2; i++) {
      const h = harness({ loadOpus: async () => counted });
      expect(await h.player.start()).toBe(true);
      h.player.stop();
    }
    // Once for the module, however many players it serves.
    expect(calls.encode).toBeGreaterThan(0);
    expect(calls.decode).toBeGreaterThan(calls.encode); // every packet, and a concealment
    const once = { ...calls };
    const h = harness({ loadOpus: async () => counted });
    await h.player.start();
    expect(calls).toEqual(once);
  });

  it("gives up a start that is stopped while it waits", async () => {
    let release!: (m: OpusModule) => void;
    const h = harness({ loadOpus: () => new Promise((r) => (release = r)) });
    const started = h.player.start();
    h.player.stop();
    release(lib);
    expect(await started).toBe(false);
    expect(h.ctx.gains).toHaveLength(0);
    expect(h.decoders).toHaveLength(0);
  });
});

/**
 * The page's time, for the playout timing: the wall clock (ms); timers that fire when it passes
 * their due time (each late by `lateMs`); and a context clock that follows the wall clock at
 * `rate` and moves in render quanta, or in the larger steps of an audio callback, as a real
 * context's `currentTime` does on the page's thread. Decoding can take
 * thread time (`decodeMs` for the n-th decode), during which no timer runs.
 */
interface WorldOptions {
  rate?: number;
  /** The steps in which `currentTime` moves (s): a render quantum by default. */
  stepS?: number;
  lateMs?: (n: number) => number;
  decodeMs?: (n: number) => number;
}

function world(opts: WorldOptions = {}) {
  const rate = opts.rate ?? 1;
  const quantum = opts.stepS ?? 128 / 48000;
  let t = 0;
  let nextId = 1;
  let fired = 0;
  const timers = new Map<number, { fn: () => void; due: number }>();
  const ctx = new FakeContext();
  Object.defineProperty(ctx, "currentTime", {
    get: () => Math.floor((t * rate) / 1000 / quantum) * quantum,
  });
  const ticks: { at: number; starts: number }[] = [];
  let decodes = 0;
  const add = (fn: () => void, ms: number) => {
    const id = nextId++;
    timers.set(id, { fn, due: t + ms });
    return id;
  };
  const player = new VoicePlayer({
    createContext: () => ctx as unknown as AudioContext,
    loadOpus: async () => lib,
    createDecoder: (m) => {
      const d = new OpusDecoder(m);
      const decode = d.decode.bind(d);
      d.decode = (p) => {
        t += opts.decodeMs?.(decodes) ?? 0;
        decodes++;
        return decode(p);
      };
      return d;
    },
    now: () => t,
    setTimeout: (fn, ms) => add(fn, ms),
    clearTimeout: (id) => void timers.delete(id as number),
  });
  return {
    player,
    ctx,
    ticks,
    now: () => t,
    /** Runs every timer due up to `until` (ms), in order. */
    run(until: number): void {
      for (;;) {
        let first: [number, { fn: () => void; due: number }] | null = null;
        for (const e of timers) if (!first || e[1].due < first[1].due) first = e;
        if (!first || first[1].due > until) break;
        const [id, timer] = first;
        timers.delete(id);
        t = Math.max(t, timer.due + (opts.lateMs?.(fired++) ?? 0));
        const before = ctx.sources.length;
        timer.fn();
        ticks.push({ at: t, starts: ctx.sources.length - before });
      }
      t = Math.max(t, until);
    },
    starts: () => ctx.sources.map((s) => s.startedAt!),
  };
}

describe("VoicePlayer playout timing", () => {
  /** Packets of one transmission arriving every 20 ms from `from` (ms), and the time they end. */
  function talk(w: ReturnType<typeof world>, from: number, frames: number): void {
    for (let seq = 0; seq < frames; seq++) {
      w.run(from + 20 * seq);
      w.player.push(seq, packets[seq % packets.length]!);
    }
  }
  const gaps = (xs: number[]) => xs.slice(1).map((x, i) => x - xs[i]!);

  it("releases the first frame when its arrival reaches the target, whatever the tick's phase", async () => {
    const w = world();
    await w.player.start();
    // Another talker keys up while one is still being heard: the tick is running, at its phase.
    w.player.beginTransmission();
    talk(w, 0, 6);
    w.run(117);
    expect(w.player.jitterStats).toMatchObject({ targetMs: 60, underruns: 0, played: 4 });
    // It ends with two frames still held, which play first; the new talker's first packet comes
    // while the tick runs for them.
    w.player.endTransmission();
    w.player.beginTransmission();
    w.run(150);
    w.player.push(0, packets[6]!);
    w.run(150 + 60 + 10);
    expect(w.player.jitterStats).toMatchObject({ played: 7, underruns: 0 });
    // One frame ahead of the context clock at 210 ms, not at a tick up to 20 ms later.
    const atRelease = Math.floor((0.21 * 48000) / 128) * (128 / 48000);
    expect(w.starts().at(-1)).toBeCloseTo(atRelease + 0.02, 9);
  });

  it.each([
    ["a context clock 0.3 % faster than the timers", { rate: 1.003 }],
    // Chromium's, seen from the page: 512 frames at a time.
    ["a context clock that moves in 10.7 ms steps", { stepS: 512 / 48000 }],
    ["timers each up to 3 ms late", { lateMs: (n: number) => (((n * 37) % 11) / 11) * 3 }],
    ["one decode taking 6 ms of the thread", { decodeMs: (n: number) => (n === 40 ? 6 : 0.3) }],
  ] as [string, WorldOptions][])(
    "keeps every frame back to back with %s, one step per tick",
    async (_case, opts) => {
      const w = world(opts);
      await w.player.start();
      w.player.beginTransmission();
      talk(w, 0, 150);
      w.player.endTransmission();
      w.run(3500);
      const starts = w.starts();
      expect(starts).toHaveLength(150);
      expect(gaps(starts).every((g) => Math.abs(g - 0.02) < 1e-9)).toBe(true);
      expect(w.player.jitterStats).toMatchObject({ played: 150, underruns: 0, concealed: 0 });
      // One step per tick, every 20 ms give or take a correction of at most half a frame.
      expect(w.ticks.every((t) => t.starts <= 1)).toBe(true);
      const playing = w.ticks.filter((t) => t.starts === 1).map((t) => t.at);
      const periods = gaps(playing);
      expect(periods.every((p) => p >= 10 && p <= 30 + 3)).toBe(true);
      expect((playing.at(-1)! - playing[0]!) / periods.length).toBeCloseTo(
        20 / (opts.rate ?? 1),
        0,
      );
    },
  );

  it("moves the first tick earlier when a later packet shows an earlier grid than the first", async () => {
    const w = world();
    await w.player.start();
    w.player.beginTransmission();
    // Frame 0 leaves 8 ms behind the grid the talker's later frames keep (slot 0 at 0 ms).
    for (const [seq, at] of [
      [0, 8],
      [1, 20],
      [2, 40],
      [3, 60],
      [4, 80],
      [5, 100],
    ] as const) {
      w.run(at);
      w.player.push(seq, packets[seq]!);
    }
    w.player.endTransmission();
    w.run(400);
    // Released at 60 ms (the target after the grid's slot), not at 68 ms (after frame 0 came).
    const atRelease = Math.floor((0.06 * 48000) / 128) * (128 / 48000);
    expect(w.starts()).toHaveLength(6);
    expect(w.starts()[0]).toBeCloseTo(atRelease + 0.02, 9);
    expect(gaps(w.starts()).every((g) => Math.abs(g - 0.02) < 1e-9)).toBe(true);
  });

  it("does not hold the first frame back while the codec's first decode runs", async () => {
    // The first decode of a page compiles the codec's code: tens of milliseconds.
    const w = world({ decodeMs: (n) => (n === 0 ? 30 : 0.3) });
    await w.player.start();
    w.player.beginTransmission();
    talk(w, 0, 10);
    w.run(400);
    const atRelease = Math.floor((0.06 * 48000) / 128) * (128 / 48000);
    expect(w.starts()[0]).toBeCloseTo(atRelease + 0.02, 9);
    expect(gaps(w.starts()).every((g) => Math.abs(g - 0.02) < 1e-9)).toBe(true);
  });
});

describe("VoicePlayer radio sound", () => {
  /** Follows the voice's place (the level) through each connection to the end. */
  const kinds = (h: ReturnType<typeof harness>) => {
    const out: string[] = [];
    let n = h.ctx.gains[1] as { connectedTo?: unknown; type?: string; kind?: string } | null;
    while (n && out.length < 10) {
      out.push(out.length === 0 ? "level" : (n.type ?? n.kind ?? "gain"));
      n = (n.connectedTo ?? null) as typeof n;
    }
    return out;
  };

  it("puts the radio voice between the voice's place and the volume only while it is on", async () => {
    const h = harness();
    h.player.setRadioSound({ voice: true, squelch: false });
    await h.player.start();
    expect(kinds(h)).toEqual([
      "level",
      "highpass",
      "highpass",
      "shaper",
      "lowpass",
      "lowpass",
      "gain",
      "destination",
    ]);
    // The filters are the band's (high-pass twice, low-pass twice), the shaper has no oversampling.
    const [hp1, hp2, shaper, lp1, lp2] = h.ctx.nodes;
    expect([hp1, hp2, lp1, lp2].map((n) => n!.frequency.value)).toEqual([300, 300, 3400, 3400]);
    expect(shaper!.oversample).toBe("none");
    h.player.setRadioSound({ voice: false, squelch: false });
    expect(kinds(h)).toEqual(["level", "gain", "destination"]);
    h.player.setRadioSound({ voice: true, squelch: false });
    expect(kinds(h)).toHaveLength(8);
    // Made once, put back in place.
    expect(h.ctx.nodes).toHaveLength(5);
  });

  async function heard(sound: { voice: boolean; squelch: boolean }, end: "end" | "drop") {
    const h = harness();
    h.player.setRadioSound(sound);
    await h.player.start();
    h.player.beginTransmission();
    packets.slice(0, 3).forEach((p, seq) => h.player.push(seq, p, 0));
    h.tick(60, 0.06);
    if (end === "end") h.player.endTransmission();
    else h.player.dropTransmission();
    // Each timer runs when it asked to, the audio clock in step.
    let t = 60;
    while (h.hasTimer() && t < 2000) {
      t += h.delay();
      h.tick(t, t / 1000);
    }
    return { h, t };
  }

  it("follows a transmission heard to its end with the squelch tail, and rests after it", async () => {
    const { h, t } = await heard({ voice: false, squelch: true }, "end");
    const starts = h.starts();
    expect(starts).toHaveLength(4);
    // Right after the last frame, through its own band filter into the voice's place.
    expect(starts[3]).toBeCloseTo(starts[2]! + 0.02, 9);
    expect(h.ctx.sources[3]!.connectedTo).toBe(h.ctx.nodes[0]);
    expect(h.ctx.nodes[0]!.connectedTo).toBe(h.ctx.gains[1]);
    // The context rests only once the tail has played.
    expect(t / 1000).toBeGreaterThan(starts[3]! + 0.15);
    expect(h.ctx.state).toBe("suspended");
  });

  it.each([
    ["the squelch tail is off", { voice: true, squelch: false }, "end"],
    ["the radio left the transmission", { voice: false, squelch: true }, "drop"],
  ] as const)("plays no squelch tail when %s", async (_, sound, end) => {
    const { h } = await heard(sound, end);
    expect(h.starts().length).toBeLessThanOrEqual(3);
    expect(h.ctx.state).toBe("suspended");
  });
});
