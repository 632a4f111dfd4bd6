/**
 * Orders the packets of one incoming transmission by sequence number and
 * decides, once per 20 ms frame, what to play: a packet, a concealed loss, or
 * nothing. The start-up delay (`target`) adapts to how the network behaved and
 * carries over from one transmission to the next.
 */

import defaults from "./jitter-defaults.json";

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

export class JitterBuffer {
  private readonly opts: JitterOptions;
  // Per transmission (cleared by reset).
  private frames = new Map<number, Uint8Array>();
  private nextSeq = 0;
  private started = false;
  private playoutAt: number | null = null;
  private lastPushAt: number | null = null;
  /** The sender has finished: play what is held, then forget the transmission. */
  private ending = false;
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
    return this.frames.size === 0 && this.playoutAt === null;
  }

  /** When playout may begin (ms), while a transmission waits for it; null otherwise. */
  get startsAt(): number | null {
    return this.started ? null : this.playoutAt;
  }

  /**
   * The packet the next step will play, when that is already certain: the one numbered
   * `nextSeq` once playout has begun, or frame 0 before (nothing can come ahead of it).
   * A reset, or more packets than `maxFrames`, can still take it away.
   */
  peek(): { seq: number; payload: Uint8Array } | null {
    const seq = this.started ? this.nextSeq : 0;
    const payload = this.frames.get(seq);
    return payload === undefined ? null : { seq, payload };
  }

  /** Stores packet `seq` that arrived at `now` (ms). */
  push(seq: number, payload: Uint8Array, now: number): void {
    if (this.started && seq < this.nextSeq) {
      this._late++;
      this.grow();
      return;
    }
    if (this.frames.has(seq)) return;
    this.frames.set(seq, payload);
    this.lastPushAt = now;
    this.playoutAt ??= now + this.target;
    // Oldest audio goes first, so the delay stays bounded.
    while (this.frames.size > this.opts.maxFrames) {
      this.frames.delete(this.lowestHeld());
      this._dropped++;
    }
  }

  /** One playout step at `now` (ms). */
  pop(now: number): PopResult {
    if (!this.started) {
      if (this.playoutAt === null || now < this.playoutAt) return { kind: "empty" };
      this.started = true;
      this.nextSeq = this.frames.size > 0 ? this.lowestHeld() : 0;
    }
    const seq = this.nextSeq;
    const payload = this.frames.get(seq);
    if (payload !== undefined) {
      this.frames.delete(seq);
      this.nextSeq++;
      this._played++;
      this.noteClean();
      return { kind: "frame", seq, payload };
    }
    if (this.holdsAbove(seq)) {
      this.nextSeq++;
      this._concealed++;
      this.grow();
      return { kind: "loss", seq };
    }
    if (this.ending) {
      // Played out to the last packet the sender sent: not an underrun, nothing to learn.
      this.reset();
      return { kind: "empty" };
    }
    this._underruns++;
    // Late but alive: grow. Stopped (the sender finished): leave the target alone.
    if (this.lastPushAt !== null && now - this.lastPushAt < this.opts.stallWindowMs) this.grow();
    return { kind: "empty" };
  }

  /** Forgets the current transmission; the target and the counters stay. */
  reset(): void {
    this.frames.clear();
    this.nextSeq = 0;
    this.started = false;
    this.playoutAt = null;
    this.lastPushAt = null;
    this.ending = false;
  }

  /**
   * The sender has finished: what is held still plays out in order (gaps concealed as usual),
   * then the transmission is forgotten as by `reset`.
   */
  finish(): void {
    if (this.frames.size === 0) this.reset();
    else this.ending = true;
  }

  stats(): JitterStats {
    return {
      targetMs: this.target,
      buffered: this.frames.size,
      played: this._played,
      concealed: this._concealed,
      late: this._late,
      dropped: this._dropped,
      underruns: this._underruns,
    };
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

  // At most maxFrames (100) entries: a scan is cheaper than keeping an order.
  private lowestHeld(): number {
    let low = Infinity;
    for (const s of this.frames.keys()) if (s < low) low = s;
    return low;
  }

  private holdsAbove(seq: number): boolean {
    for (const s of this.frames.keys()) if (s > seq) return true;
    return false;
  }
}
