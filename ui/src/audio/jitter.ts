/**
 * Orders the packets of each incoming transmission by sequence number and
 * decides, once per 20 ms frame, what to play: a packet, a concealed loss, or
 * nothing. The start-up delay (`target`) adapts to how the network behaved and
 * carries over from one transmission to the next. A transmission that begins
 * while the last one's tail is still held waits for that tail to play out.
 *
 * Playout begins `target` after the earliest 20 ms slot the frames held so far
 * show, not after the first one's arrival: a talker's first frame often leaves
 * a few milliseconds behind the grid its later frames keep (the capture starting
 * up), and anchoring on it would keep every frame of the transmission that much
 * later.
 */

import defaults from "./jitter-defaults.json";
import { FRAME_SAMPLES, SAMPLE_RATE } from "./opus";

/** One packet's span of audio (ms). */
const FRAME_MS = (FRAME_SAMPLES / SAMPLE_RATE) * 1000;

export interface JitterOptions {
  /** Target delay when the buffer is created (ms). */
  initialTargetMs: number;
  /** The target never shrinks below this (ms). */
  minTargetMs: number;
  /** The target never grows above this (ms). */
  maxTargetMs: number;
  /** One growth step (ms). */
  growStepMs: number;
  /** One shrink step (ms). */
  shrinkStepMs: number;
  /** Frames played in a row without a growth event before one shrink step. */
  cleanRunToShrink: number;
  /** Most packets held at once. */
  maxFrames: number;
  /** An underrun counts as lateness only if a packet arrived less than this long ago (ms). */
  stallWindowMs: number;
}

// The defaults live in a JSON file so that the voice-latency benchmark reads the same numbers.
export const JITTER_DEFAULTS: Readonly<JitterOptions> = Object.freeze({ ...defaults });

export type PopResult =
  | { kind: "empty" }
  | { kind: "loss"; seq: number }
  | { kind: "frame"; seq: number; payload: Uint8Array };

export interface JitterStats {
  targetMs: number;
  buffered: number;
  played: number;
  concealed: number;
  late: number;
  dropped: number;
  underruns: number;
}

/** One transmission as the buffer holds it. */
interface Transmission {
  frames: Map<number, Uint8Array>;
  nextSeq: number;
  started: boolean;
  /**
   * Before playout begins: the earliest time frame 0 could have been due to arrive, over the
   * frames received (each one's arrival less 20 ms per frame before it).
   */
  gridAt: number | null;
  /** When playout begins: `target` after the slot of the lowest frame held on that grid. */
  playoutAt: number | null;
  lastPushAt: number | null;
  /** The sender has finished: play what is held, then go on to the next transmission. */
  ending: boolean;
}

function fresh(): Transmission {
  return {
    frames: new Map(),
    nextSeq: 0,
    started: false,
    gridAt: null,
    playoutAt: null,
    lastPushAt: null,
    ending: false,
  };
}

const isFresh = (t: Transmission) => t.frames.size === 0 && t.playoutAt === null && !t.ending;

export class JitterBuffer {
  private readonly opts: JitterOptions;
  // The transmission being played, and those that began while it was still playing out, oldest
  // first: one plays at a time, and every frame held at a transmission's end is played.
  private head: Transmission = fresh();
  private queued: Transmission[] = [];
  // Learned across transmissions.
  private cleanRun = 0;
  private target: number;
  private _played = 0;
  private _concealed = 0;
  private _late = 0;
  private _dropped = 0;
  private _underruns = 0;

  constructor(overrides: Partial<JitterOptions> = {}) {
    this.opts = { ...JITTER_DEFAULTS, ...overrides };
    this.target = this.opts.initialTargetMs;
  }

  get targetMs(): number {
    return this.target;
  }

  /** Nothing held and no transmission under way: a pop can only answer empty. */
  get idle(): boolean {
    return [this.head, ...this.queued].every((t) => t.frames.size === 0 && t.playoutAt === null);
  }

  /**
   * When playout may begin (ms), while a transmission waits for it; null otherwise. A packet that
   * shows an earlier slot than those before it brings it forward.
   */
  get startsAt(): number | null {
    return this.head.started ? null : this.head.playoutAt;
  }

  /**
   * The packet the next step will play, when that is already certain: the one numbered
   * `nextSeq` once playout has begun, or frame 0 before (nothing can come ahead of it).
   * A reset, or more packets than `maxFrames`, can still take it away.
   */
  peek(): { seq: number; payload: Uint8Array } | null {
    const t = this.head;
    const seq = t.started ? t.nextSeq : 0;
    const payload = t.frames.get(seq);
    return payload === undefined ? null : { seq, payload };
  }

  /** Stores packet `seq` of the newest transmission, arrived at `now` (ms). */
  push(seq: number, payload: Uint8Array, now: number): void {
    const t = this.newest();
    if (t.started && seq < t.nextSeq) {
      this._late++;
      this.grow();
      return;
    }
    if (t.frames.has(seq)) return;
    t.frames.set(seq, payload);
    t.lastPushAt = now;
    // Oldest audio goes first, so the delay stays bounded.
    while (t.frames.size > this.opts.maxFrames) {
      t.frames.delete(lowestHeld(t));
      this._dropped++;
    }
    // Once playout has begun nothing moves: no audio is skipped to catch up.
    if (!t.started) {
      const slot = now - FRAME_MS * seq;
      t.gridAt = t.gridAt === null ? slot : Math.min(t.gridAt, slot);
      t.playoutAt = t.gridAt + FRAME_MS * lowestHeld(t) + this.target;
    }
  }

  /** One playout step at `now` (ms). */
  pop(now: number): PopResult {
    for (;;) {
      const t = this.head;
      if (!t.started) {
        if (t.playoutAt === null || now < t.playoutAt) return { kind: "empty" };
        t.started = true;
        t.nextSeq = t.frames.size > 0 ? lowestHeld(t) : 0;
      }
      const seq = t.nextSeq;
      const payload = t.frames.get(seq);
      if (payload !== undefined) {
        t.frames.delete(seq);
        t.nextSeq++;
        this._played++;
        this.noteClean();
        return { kind: "frame", seq, payload };
      }
      if (holdsAbove(t, seq)) {
        t.nextSeq++;
        this._concealed++;
        this.grow();
        return { kind: "loss", seq };
      }
      if (t.ending) {
        // Played out to the last packet the sender sent: not an underrun, nothing to learn. The
        // next transmission, when one is waiting, goes on in this same step.
        this.head = this.queued.shift() ?? fresh();
        continue;
      }
      this._underruns++;
      // Late but alive: grow. Stopped (the sender finished): leave the target alone.
      if (t.lastPushAt !== null && now - t.lastPushAt < this.opts.stallWindowMs) this.grow();
      return { kind: "empty" };
    }
  }

  /**
   * A new transmission begins. The one before ends as by `finish`: what it holds still plays,
   * and the new one's frames wait behind it.
   */
  begin(): void {
    this.finish();
    if (!isFresh(this.newest())) this.queued.push(fresh());
  }

  /** Forgets every transmission held; the target and the counters stay. */
  reset(): void {
    this.head = fresh();
    this.queued = [];
  }

  /**
   * The sender has finished: what is held still plays out in order (gaps concealed as usual),
   * then the transmission is forgotten.
   */
  finish(): void {
    const t = this.newest();
    if (t.frames.size > 0) t.ending = true;
    else if (t === this.head) this.head = fresh();
    else this.queued.pop();
  }

  stats(): JitterStats {
    let buffered = 0;
    for (const t of [this.head, ...this.queued]) buffered += t.frames.size;
    return {
      targetMs: this.target,
      buffered,
      played: this._played,
      concealed: this._concealed,
      late: this._late,
      dropped: this._dropped,
      underruns: this._underruns,
    };
  }

  private newest(): Transmission {
    return this.queued.at(-1) ?? this.head;
  }

  private grow(): void {
    this.cleanRun = 0;
    this.target = Math.min(this.opts.maxTargetMs, this.target + this.opts.growStepMs);
  }

  private noteClean(): void {
    this.cleanRun++;
    if (this.cleanRun >= this.opts.cleanRunToShrink) {
      this.cleanRun = 0;
      this.target = Math.max(this.opts.minTargetMs, this.target - this.opts.shrinkStepMs);
    }
  }
}

// At most maxFrames (100) entries: a scan is cheaper than keeping an order.
function lowestHeld(t: Transmission): number {
  let low = Infinity;
  for (const s of t.frames.keys()) if (s < low) low = s;
  return low;
}

function holdsAbove(t: Transmission, seq: number): boolean {
  for (const s of t.frames.keys()) if (s > seq) return true;
  return false;
}
