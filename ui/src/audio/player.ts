/**
 * Plays other units' voice: a jitter buffer, one decoder and a 48 kHz playback
 * context. Every 20 ms one step is taken from the buffer, decoded or
 * concealed, and scheduled back to back on the context's clock, one frame
 * ahead of it.
 *
 * The tick is a timer set afresh each time, so that it keeps time with the
 * context rather than with itself: the first tick of a transmission goes when
 * the jitter buffer lets playout begin, and each later one just
 * before the frame scheduled last starts playing. A fixed 20 ms timer would
 * start playout up to a period late and drift against the audio clock until a
 * tick came after the previous frame had started, which restarts playout one
 * frame later for the rest of the transmission.
 *
 * Decoding is kept off the tick: the packet the next step will play is
 * decoded as soon as it is known (on arrival, or right after a tick), so the
 * tick only schedules. Concealment still runs in the tick that finds the gap.
 *
 * Nothing runs while nothing is heard: the tick starts with the first packet
 * and stops once the buffer has played out, and the context is suspended
 * meanwhile (an idle context still renders silence on the audio thread).
 * Resuming takes a few milliseconds, well inside the jitter buffer's start-up
 * delay.
 */
import { playSquelchTail, radioVoiceChain, SQUELCH_TAIL_S, type NodeChain } from "./radioSound";
import { JitterBuffer, type JitterOptions, type JitterStats, type PopResult } from "./jitter";
import {
  OpusDecoder,
  SAMPLE_RATE,
  int16ToFloat32,
  loadOpus as pageLoadOpus,
  warmUp,
  type OpusModule,
} from "./opus";

/** The part of a decoder the player uses. */
export interface FrameDecoder {
  decode(packet: Uint8Array): Int16Array;
  decodeLost(): Int16Array;
  destroy(): void;
}

export interface VoicePlayerOptions {
  /** Frame length and tick period in ms (20). */
  frameMs?: number;
  /** Overrides of the jitter buffer's options. */
  jitter?: Partial<JitterOptions>;
  onError?: (err: unknown) => void;
  // Collaborators, injectable for tests.
  loadOpus?: () => Promise<OpusModule>;
  createDecoder?: (lib: OpusModule) => FrameDecoder;
  /** Makes the playback context; undefined when the platform has none. */
  createContext?: (() => AudioContext) | null;
  /** Monotonic milliseconds. */
  now?: () => number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

/**
 * How long before the moment it must run by each tick is aimed (ms): room for a timer that
 * fires late and for the steps in which the context's clock moves.
 */
const TICK_MARGIN_MS = 5;

/**
 * Readings of the context clock kept to tell where it stands between its steps: two a frame
 * (a tick and an arrival), so a few hundred milliseconds, over which its drift against `now`
 * is a fraction of a millisecond and errs towards an early tick.
 */
const CLOCK_READINGS = 32;

/** The next frame, decoded ahead of its tick (or the error its decoding gave). */
interface Ready {
  seq: number;
  payload: Uint8Array;
  buffer: AudioBuffer | null;
  error?: unknown;
}

function defaultContextFactory(): (() => AudioContext) | null {
  const Ctor = globalThis.AudioContext;
  return typeof Ctor === "function" ? () => new Ctor({ sampleRate: SAMPLE_RATE }) : null;
}

export class VoicePlayer {
  readonly frameMs: number;
  private readonly jb: JitterBuffer;
  private readonly onError: ((err: unknown) => void) | undefined;
  private readonly loadOpus: () => Promise<OpusModule>;
  private readonly createDecoder: (lib: OpusModule) => FrameDecoder;
  private readonly createContext: (() => AudioContext) | null;
  private readonly now: () => number;
  private readonly setTimeoutFn: (fn: () => void, ms: number) => unknown;
  private readonly clearTimeoutFn: (handle: unknown) => void;

  private ctx: AudioContext | null = null;
  private gain: GainNode | null = null;
  // The voice's place: its own level and pan ahead of the volume. Cues never pass here.
  private level: GainNode | null = null;
  private panner: StereoPannerNode | null = null;
  // The radio sound: the voice's nodes (made when first asked for) sit between its place and
  // the volume; the squelch tail follows each transmission heard to its end.
  private sound = { voice: false, squelch: false };
  private voiceFx: NodeChain | null = null;
  private routedFx = false;
  /** A frame of a transmission has played since the last tail (or drop). */
  private tailOwed = false;
  private decoder: FrameDecoder | null = null;
  private timer: unknown = null;
  /** Context time (s) at which the next samples start. */
  private playhead = 0;
  /** Context time (s) at which the samples scheduled last start. */
  private lastStart = 0;
  private ready: Ready | null = null;
  /**
   * The latest readings of context time less `now` (ms). The page sees `currentTime` move in
   * steps of an audio callback (about 10 ms), so a reading is up to a step behind; the
   * largest recent one says best where the clock stands.
   */
  private clockOffsets: number[] = [];
  /** Bumped by stop, so a start still under way gives up what it opened. */
  private generation = 0;

  constructor(opts: VoicePlayerOptions = {}) {
    this.frameMs = opts.frameMs ?? 20;
    this.jb = new JitterBuffer(opts.jitter);
    this.onError = opts.onError;
    this.loadOpus = opts.loadOpus ?? pageLoadOpus;
    this.createDecoder = opts.createDecoder ?? ((lib) => new OpusDecoder(lib));
    this.createContext =
      opts.createContext === undefined ? defaultContextFactory() : opts.createContext;
    this.now = opts.now ?? (() => performance.now());
    this.setTimeoutFn = opts.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimeoutFn =
      opts.clearTimeout ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  /** Starts playback; true when it runs. A codec that fails to load goes to `onError`. */
  async start(): Promise<boolean> {
    if (this.decoder !== null) return true;
    if (!this.createContext) return false;
    const generation = ++this.generation;
    let lib: OpusModule;
    try {
      lib = await this.loadOpus();
    } catch (err) {
      this.onError?.(err);
      return false;
    }
    if (generation !== this.generation) return false;
    warmUp(lib);
    const ctx = this.createContext();
    const gain = ctx.createGain();
    gain.gain.value = 1;
    gain.connect(ctx.destination);
    const level = ctx.createGain();
    // A context without a stereo panner (a test double) plays the voice unpanned.
    const panner = typeof ctx.createStereoPanner === "function" ? ctx.createStereoPanner() : null;
    if (panner) level.connect(panner);
    this.ctx = ctx;
    this.gain = gain;
    this.level = level;
    this.panner = panner;
    this.voiceFx = null;
    this.routedFx = false;
    (panner ?? level).connect(gain);
    this.route();
    // A new context's clock starts again from 0.
    this.playhead = 0;
    // Resumed once now, so the page's permission to play is settled while the
    // radio starts rather than at the first voice.
    if (ctx.state === "suspended") await ctx.resume();
    if (generation !== this.generation || this.ctx !== ctx) {
      // Stopped while resuming: stop has already let go of this context.
      return false;
    }
    this.decoder = this.createDecoder(lib);
    if (this.jb.idle) this.rest();
    else this.wake();
    return true;
  }

  /** Queues packet `seq`, received at `at` (ms, default now). */
  push(seq: number, payload: Uint8Array, at: number = this.now()): void {
    const waiting = this.jb.startsAt;
    this.jb.push(seq, payload, at);
    // The first tick goes when playout may begin, not at the phase of a timer still running for
    // the transmission before; and a packet that shows an earlier start than the first one did
    // brings that tick forward.
    const startsAt = this.jb.startsAt;
    if (startsAt !== null && startsAt !== waiting) this.stopTicking();
    this.wake();
    this.readClock();
    this.prepare();
  }

  /**
   * A new transmission begins: its numbering starts again. What the last one left buffered still
   * plays first, so a tail is never cut by the next talker, and the schedule only moves forward:
   * one transmission plays at a time.
   */
  beginTransmission(): void {
    this.jb.begin();
    if (this.ready && this.jb.peek()?.payload !== this.ready.payload) this.ready = null;
  }

  /** The talker has finished: what is buffered still plays out, then playout stops. */
  endTransmission(): void {
    this.jb.finish();
  }

  /** The radio has left the transmission (another channel, a refusal): nothing more of it plays. */
  dropTransmission(): void {
    this.jb.reset();
    this.ready = null;
    this.tailOwed = false;
  }

  /** Sets the output level, clamped to 0..1; does nothing before `start` has made the gain. */
  setVolume(value: number): void {
    if (!this.gain || Number.isNaN(value)) return;
    this.gain.gain.value = Math.min(1, Math.max(0, value));
  }

  /** Pan -1 (left) to 1 (right) and level 0..1 for the voice; before `start` it does nothing. */
  setPlacement(pan: number, level: number): void {
    if (!this.panner || !this.level || Number.isNaN(pan) || Number.isNaN(level)) return;
    this.panner.pan.value = Math.min(1, Math.max(-1, pan));
    this.level.gain.value = Math.min(1, Math.max(0, level));
  }

  /** Turns the radio voice and the squelch tail on or off; kept across a restart. */
  setRadioSound(sound: { voice: boolean; squelch: boolean }): void {
    this.sound = { voice: sound.voice, squelch: sound.squelch };
    this.route();
  }

  /** Puts the radio voice's nodes in the voice's path, or takes them out. */
  private route(): void {
    const ctx = this.ctx;
    const gain = this.gain;
    const out = this.panner ?? this.level;
    if (!ctx || !gain || !out) return;
    const want = this.sound.voice && typeof ctx.createBiquadFilter === "function";
    if (want === this.routedFx) return;
    out.disconnect();
    if (want) {
      if (!this.voiceFx) {
        this.voiceFx = radioVoiceChain(ctx);
        this.voiceFx.output.connect(gain);
      }
      out.connect(this.voiceFx.input);
    } else out.connect(gain);
    this.routedFx = want;
  }

  stop(): void {
    this.generation++;
    this.stopTicking();
    this.decoder?.destroy();
    this.decoder = null;
    this.ready = null;
    const ctx = this.ctx;
    this.ctx = null;
    this.gain = null;
    this.level = null;
    this.panner = null;
    this.voiceFx = null;
    this.routedFx = false;
    this.tailOwed = false;
    ctx?.close().catch(() => {});
  }

  get jitterStats(): JitterStats {
    return this.jb.stats();
  }

  /** One 20 ms step: take what the buffer releases, decode or conceal it, schedule it. */
  private tick(): void {
    this.timer = null;
    this.readClock();
    const step = this.jb.pop(this.now());
    if (step.kind === "empty" && this.jb.idle) {
      if (!this.squelch()) this.rest();
      return;
    }
    let played = false;
    if (step.kind !== "empty" && this.decoder) {
      try {
        played = this.play(this.take(step, this.decoder));
      } catch (err) {
        this.onError?.(err);
      }
    }
    this.arm(played);
    // After the timer is set: the decoding is done before the next tick is due.
    this.prepare();
  }

  /** The audio for a step: decoded ahead when it is the frame expected, else decoded now. */
  private take(step: PopResult, decoder: FrameDecoder): AudioBuffer | null {
    const ready = this.ready;
    this.ready = null;
    if (step.kind === "frame" && ready?.seq === step.seq && ready.payload === step.payload) {
      if (ready.error !== undefined) throw ready.error;
      return ready.buffer;
    }
    if (step.kind === "empty") return null;
    return this.toBuffer(
      step.kind === "loss" ? decoder.decodeLost() : decoder.decode(step.payload),
    );
  }

  /** Decodes the packet the next step will play, if it is known and not decoded yet. */
  private prepare(): void {
    if (this.ready || !this.decoder || !this.ctx) return;
    const next = this.jb.peek();
    if (!next) return;
    const ready: Ready = { ...next, buffer: null };
    try {
      ready.buffer = this.toBuffer(this.decoder.decode(next.payload));
    } catch (err) {
      // Reported when its step comes, as if it were decoded then.
      ready.error = err;
    }
    this.ready = ready;
  }

  /**
   * A transmission heard has played out: with the squelch tail on, it follows the last frame,
   * and the context rests only once the tail has played. True when a tail was scheduled.
   */
  private squelch(): boolean {
    const ctx = this.ctx;
    const owed = this.tailOwed;
    this.tailOwed = false;
    if (!owed || !this.sound.squelch || !ctx || typeof ctx.createBiquadFilter !== "function")
      return false;
    const at = Math.max(this.playhead, ctx.currentTime);
    playSquelchTail(ctx, at, this.level ?? (this.gain as GainNode));
    this.playhead = at + SQUELCH_TAIL_S;
    const ms = this.playhead * 1000 - this.contextNowMs(ctx) + this.frameMs;
    this.timer = this.setTimeoutFn(() => this.tick(), Math.max(this.frameMs, ms));
    return true;
  }

  /** Sets the timer for the next tick, unless one is set. */
  private arm(played: boolean): void {
    if (this.timer === null) this.timer = this.setTimeoutFn(() => this.tick(), this.delay(played));
  }

  /** Milliseconds to the next tick. */
  private delay(played: boolean): number {
    const startsAt = this.jb.startsAt;
    if (startsAt !== null) return Math.max(0, startsAt - this.now());
    if (!played || !this.ctx) return this.frameMs;
    // Just before the frame scheduled last starts, on the context's clock: the next frame then
    // follows it without a restart. Each delay stays within half a frame of the period.
    const ms = this.lastStart * 1000 - this.contextNowMs(this.ctx) - TICK_MARGIN_MS;
    return Math.min(this.frameMs * 1.5, Math.max(this.frameMs / 2, ms));
  }

  /** Where the context's clock stands now (ms), from its latest readings (the tick has just read it). */
  private contextNowMs(ctx: AudioContext): number {
    const now = this.now();
    return this.clockOffsets.length > 0
      ? now + Math.max(...this.clockOffsets)
      : ctx.currentTime * 1000;
  }

  private readClock(): void {
    const ctx = this.ctx;
    if (!ctx || ctx.state !== "running") return;
    this.clockOffsets.push(ctx.currentTime * 1000 - this.now());
    if (this.clockOffsets.length > CLOCK_READINGS) this.clockOffsets.shift();
  }

  /** Something to play: tick, and let the context run. */
  private wake(): void {
    if (!this.decoder || !this.ctx) return; // not started: start() wakes it
    this.arm(false);
    if (this.ctx.state === "suspended") this.ctx.resume().catch((err) => this.onError?.(err));
  }

  /** Played out: no tick, and the context stops rendering silence. */
  private rest(): void {
    this.stopTicking();
    // A suspended clock stands still: what was read of it no longer holds.
    this.clockOffsets = [];
    const ctx = this.ctx;
    if (ctx && ctx.state === "running") ctx.suspend().catch(() => {});
  }

  private stopTicking(): void {
    if (this.timer !== null) this.clearTimeoutFn(this.timer);
    this.timer = null;
  }

  /** The decoded samples as a playback buffer; null when there is nothing to play. */
  private toBuffer(samples: Int16Array): AudioBuffer | null {
    const ctx = this.ctx;
    if (!ctx || samples.length === 0) return null;
    const buffer = ctx.createBuffer(1, samples.length, SAMPLE_RATE);
    int16ToFloat32(samples, buffer.getChannelData(0));
    return buffer;
  }

  /** Schedules `buffer` right after what is scheduled; true when it was. */
  private play(buffer: AudioBuffer | null): boolean {
    const ctx = this.ctx;
    const gain = this.level ?? this.gain;
    if (!ctx || !gain || !buffer) return false;
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(gain);
    // Never in the past: after an underrun or a late tick, restart one frame ahead.
    const earliest = ctx.currentTime + this.frameMs / 1000;
    if (this.playhead < earliest) this.playhead = earliest;
    source.start(this.playhead);
    this.tailOwed = true;
    this.lastStart = this.playhead;
    this.playhead += buffer.length / SAMPLE_RATE;
    return true;
  }
}
