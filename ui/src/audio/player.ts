/**
 * Plays other units' voice: a jitter buffer, one decoder and a 48 kHz playback
 * context. Every 20 ms one step is taken from the buffer, decoded or
 * concealed, and scheduled back to back on the context's clock, one frame
 * ahead of it.
 *
 * Nothing runs while nothing is heard: the 20 ms tick starts with the first
 * packet and stops once the buffer has played out, and the context is
 * suspended meanwhile (an idle context still renders silence on the audio
 * thread). Resuming takes a few milliseconds, well inside the jitter
 * buffer's start-up delay.
 */
import { JitterBuffer, type JitterOptions, type JitterStats } from "./jitter";
import {
  OpusDecoder,
  SAMPLE_RATE,
  int16ToFloat32,
  loadOpus as pageLoadOpus,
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
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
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
  private readonly setIntervalFn: (fn: () => void, ms: number) => unknown;
  private readonly clearIntervalFn: (handle: unknown) => void;

  private ctx: AudioContext | null = null;
  private gain: GainNode | null = null;
  // The voice's place: its own level and pan ahead of the volume. Cues never pass here.
  private level: GainNode | null = null;
  private panner: StereoPannerNode | null = null;
  private decoder: FrameDecoder | null = null;
  private timer: unknown = null;
  /** Context time (s) at which the next samples start. */
  private playhead = 0;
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
    this.setIntervalFn = opts.setInterval ?? ((fn, ms) => setInterval(fn, ms));
    this.clearIntervalFn =
      opts.clearInterval ?? ((h) => clearInterval(h as ReturnType<typeof setInterval>));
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
    const ctx = this.createContext();
    const gain = ctx.createGain();
    gain.gain.value = 1;
    gain.connect(ctx.destination);
    const level = ctx.createGain();
    // A context without a stereo panner (a test double) plays the voice unpanned.
    const panner = typeof ctx.createStereoPanner === "function" ? ctx.createStereoPanner() : null;
    if (panner) {
      level.connect(panner);
      panner.connect(gain);
    } else level.connect(gain);
    this.ctx = ctx;
    this.gain = gain;
    this.level = level;
    this.panner = panner;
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
    this.jb.push(seq, payload, at);
    this.wake();
  }

  /** A new transmission begins: its numbering starts again and playout restarts ahead of the clock. */
  beginTransmission(): void {
    this.jb.reset();
    this.playhead = 0;
  }

  /** The talker has finished: what is buffered still plays out, then playout stops. */
  endTransmission(): void {
    this.jb.finish();
  }

  /** The radio has left the transmission (another channel, a refusal): nothing more of it plays. */
  dropTransmission(): void {
    this.jb.reset();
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

  stop(): void {
    this.generation++;
    this.stopTicking();
    this.decoder?.destroy();
    this.decoder = null;
    const ctx = this.ctx;
    this.ctx = null;
    this.gain = null;
    this.level = null;
    this.panner = null;
    ctx?.close().catch(() => {});
  }

  get jitterStats(): JitterStats {
    return this.jb.stats();
  }

  /** One 20 ms step: take what the buffer releases, decode or conceal it, schedule it. */
  private tick(): void {
    const step = this.jb.pop(this.now());
    if (step.kind === "empty" && this.jb.idle) {
      this.rest();
      return;
    }
    if (step.kind === "empty" || !this.decoder) return;
    try {
      const samples =
        step.kind === "loss" ? this.decoder.decodeLost() : this.decoder.decode(step.payload);
      this.render(samples);
    } catch (err) {
      this.onError?.(err);
    }
  }

  /** Something to play: tick, and let the context run. */
  private wake(): void {
    if (!this.decoder || !this.ctx) return; // not started: start() wakes it
    if (this.timer === null) this.timer = this.setIntervalFn(() => this.tick(), this.frameMs);
    if (this.ctx.state === "suspended") this.ctx.resume().catch((err) => this.onError?.(err));
  }

  /** Played out: no tick, and the context stops rendering silence. */
  private rest(): void {
    this.stopTicking();
    const ctx = this.ctx;
    if (ctx && ctx.state === "running") ctx.suspend().catch(() => {});
  }

  private stopTicking(): void {
    if (this.timer !== null) this.clearIntervalFn(this.timer);
    this.timer = null;
  }

  private render(samples: Int16Array): void {
    const ctx = this.ctx;
    const gain = this.level ?? this.gain;
    if (!ctx || !gain || samples.length === 0) return;
    const buffer = ctx.createBuffer(1, samples.length, SAMPLE_RATE);
    int16ToFloat32(samples, buffer.getChannelData(0));
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(gain);
    // Never in the past: after an underrun or a late tick, restart one frame ahead.
    const earliest = ctx.currentTime + this.frameMs / 1000;
    if (this.playhead < earliest) this.playhead = earliest;
    source.start(this.playhead);
    this.playhead += samples.length / SAMPLE_RATE;
  }
}
