/**
 * Microphone capture on the UI thread: opens the input and a 48 kHz capture
 * context once, runs the "pcm-capture" processor on the audio thread, and
 * while the transmit gate is open encodes each 20 ms frame it posts into one
 * numbered Opus packet.
 *
 * The input stays open while the radio runs: opening a device takes 100-300 ms
 * and would cut off the first syllable of every transmission. The capture
 * context, though, rests while the gate is closed: a running context renders
 * its graph every 2.7 ms whether or not anyone talks, and resuming it takes a
 * few milliseconds, which the talk-permit chirp covers.
 */
import { assetUrl } from "../lib/loadAsset";
import {
  FRAME_SAMPLES,
  OpusEncoder,
  SAMPLE_RATE,
  loadOpus as pageLoadOpus,
  probeAudioSupport as pageProbe,
  type AudioSupport,
  type OpusModule,
} from "./opus";

export interface InputDevice {
  deviceId: string;
  label: string;
}

/** The part of an encoder the capture uses. */
export interface FrameEncoder {
  encode(samples: Int16Array): Uint8Array;
  destroy(): void;
}

export interface MicCaptureOptions {
  /** Bits per second (24000). */
  bitrate?: number;
  /** Each encoded frame while the gate is open, numbered from 0 per transmission. */
  onFrame: (seq: number, packet: Uint8Array) => void;
  /** A failed encode or a processor error; capture goes on. */
  onError?: (err: unknown) => void;
  // Collaborators, injectable for tests.
  probe?: () => Promise<AudioSupport>;
  loadOpus?: () => Promise<OpusModule>;
  createEncoder?: (lib: OpusModule, bitrate: number) => FrameEncoder;
  mediaDevices?: () => MediaDevices | undefined;
  createContext?: () => AudioContext;
  createNode?: (ctx: AudioContext) => AudioWorkletNode;
  /** Where the processor's script is served. */
  workletUrl?: string;
}

export const PCM_CAPTURE_PROCESSOR = "pcm-capture";
export const DEFAULT_BITRATE = 24000;

export class MicCapture {
  private readonly opts: MicCaptureOptions;
  private stream: MediaStream | null = null;
  private ctx: AudioContext | null = null;
  private node: AudioWorkletNode | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private encoder: FrameEncoder | null = null;
  private transmitting = false;
  private seq = 0;
  private currentDeviceId: string | null = null;
  /** Bumped on every release, so a start still under way gives up what it opened. */
  private generation = 0;
  /** Bumped on every wake and rest, so a wake still waiting for its resume gives up. */
  private wakes = 0;

  constructor(opts: MicCaptureOptions) {
    this.opts = opts;
  }

  get isTransmitting(): boolean {
    return this.transmitting;
  }

  get deviceId(): string | null {
    return this.currentDeviceId;
  }

  private get mediaDevices(): MediaDevices | undefined {
    return this.opts.mediaDevices ? this.opts.mediaDevices() : globalThis.navigator?.mediaDevices;
  }

  /** Every audio input in the platform's order; unnamed ones become "INPUT n". */
  async listInputs(): Promise<InputDevice[]> {
    const devices = (await this.mediaDevices?.enumerateDevices()) ?? [];
    return devices
      .filter((d) => d.kind === "audioinput")
      .map((d, i) => ({ deviceId: d.deviceId, label: d.label || `INPUT ${i + 1}` }));
  }

  /**
   * Opens the input (the system default without `deviceId`), the capture
   * context, the processor and the encoder. Rejects with the platform's error
   * when the microphone is refused.
   */
  async start(deviceId?: string): Promise<AudioSupport> {
    const generation = this.generation;
    const support = await (this.opts.probe ?? pageProbe)();
    if (!support.supported) return support;
    const stale = () => generation !== this.generation;
    if (stale()) return stoppedWhileStarting();

    const audio: MediaTrackConstraints = {
      echoCancellation: true,
      noiseSuppression: true,
      autoGainControl: true,
      channelCount: 1,
      sampleRate: SAMPLE_RATE,
    };
    if (deviceId !== undefined) audio.deviceId = { exact: deviceId };
    const mediaDevices = this.mediaDevices;
    if (!mediaDevices) return { supported: false, detail: "getUserMedia is unavailable" };
    const stream = await mediaDevices.getUserMedia({ audio });
    if (stale()) {
      stopTracks(stream);
      return stoppedWhileStarting();
    }
    this.stream = stream;
    try {
      return await this.openPipeline(stream, deviceId, stale);
    } catch (err) {
      // A start that fails half way must not keep the microphone open.
      if (!stale()) this.stopStreamOnly();
      throw err;
    }
  }

  private async openPipeline(
    stream: MediaStream,
    deviceId: string | undefined,
    stale: () => boolean,
  ): Promise<AudioSupport> {
    this.currentDeviceId = deviceId ?? null;

    const track = stream.getAudioTracks()[0];
    if (!track) {
      this.stopStreamOnly();
      return { supported: false, detail: "getUserMedia returned no audio track" };
    }
    const settings = track.getSettings();

    const ctx = this.opts.createContext
      ? this.opts.createContext()
      : new AudioContext({ sampleRate: SAMPLE_RATE });
    this.ctx = ctx;
    await ctx.audioWorklet.addModule(this.opts.workletUrl ?? assetUrl("pcm-capture-worklet.js"));
    if (stale()) return stoppedWhileStarting();

    const lib = await (this.opts.loadOpus ?? pageLoadOpus)();
    if (stale()) return stoppedWhileStarting();
    const bitrate = this.opts.bitrate ?? DEFAULT_BITRATE;
    this.encoder = this.opts.createEncoder
      ? this.opts.createEncoder(lib, bitrate)
      : new OpusEncoder(lib, bitrate);

    // One explicit channel: without processing the platform may hand over stereo.
    const node = this.opts.createNode
      ? this.opts.createNode(ctx)
      : new AudioWorkletNode(ctx, PCM_CAPTURE_PROCESSOR, {
          numberOfInputs: 1,
          numberOfOutputs: 0,
          channelCount: 1,
          channelCountMode: "explicit",
        });
    node.port.onmessage = (event: MessageEvent) => this.onProcessorFrame(event.data);
    node.onprocessorerror = (event) => this.opts.onError?.(event);
    this.node = node;

    const source = ctx.createMediaStreamSource(stream);
    this.source = source;
    source.connect(node);

    if (ctx.state === "suspended") await ctx.resume();
    if (stale()) return stoppedWhileStarting();
    node.port.postMessage({ transmitting: this.transmitting });
    // It ran once, so the device and the processor's code are ready for the first word.
    if (!this.transmitting) this.rest();
    return {
      supported: true,
      detail: "capturing",
      echoCancellation: settings.echoCancellation === true,
    };
  }

  /**
   * Switches to another input; the gate and the numbering carry on. The gate is whatever
   * `setTransmitting` last said when the new input is ready, never what it was when the switch
   * began: the floor may have been given back meanwhile.
   */
  async useDevice(deviceId: string): Promise<AudioSupport> {
    this.stopStreamOnly();
    return this.start(deviceId);
  }

  /** Opens or closes the gate; each opening numbers its packets from 0. */
  setTransmitting(on: boolean): void {
    const was = this.transmitting;
    if (on && !was) this.seq = 0;
    this.transmitting = on;
    this.node?.port.postMessage({ transmitting: on });
    if (on && !was) this.wake();
    else if (!on && was) this.rest();
  }

  /** The gate closed: the context stops rendering; the microphone stays open. */
  private rest(): void {
    const ctx = this.ctx;
    if (!ctx) return;
    this.wakes++;
    this.source?.disconnect();
    this.source = null;
    ctx.suspend().catch(() => {});
  }

  /** The gate opened: the context runs again, fed by a fresh source once it does. */
  private wake(): void {
    const { ctx, node, stream } = this;
    if (!ctx || !node || !stream) return; // the start under way sees the gate open
    const wake = ++this.wakes;
    ctx.resume().then(
      () => {
        if (wake !== this.wakes || ctx !== this.ctx) return;
        // Not the source of the last transmission: left unread while the context rested, it
        // holds up to 100 ms of old audio, which would then delay this whole transmission.
        this.source = ctx.createMediaStreamSource(stream);
        this.source.connect(node);
      },
      (err: unknown) => {
        // A context closed meanwhile (a stop, a device switch) refuses it: nothing to report.
        if (wake === this.wakes && ctx === this.ctx) this.opts.onError?.(err);
      },
    );
  }

  /** Releases everything and closes the gate. */
  stop(): void {
    this.stopStreamOnly();
    this.transmitting = false;
  }

  /** Releases everything; the gate flag and the numbering stay. */
  stopStreamOnly(): void {
    this.generation++;
    if (this.node) {
      this.node.port.onmessage = null;
      this.node.onprocessorerror = null;
      this.node.disconnect();
      this.node = null;
    }
    this.source?.disconnect();
    this.source = null;
    this.encoder?.destroy();
    this.encoder = null;
    if (this.stream) stopTracks(this.stream);
    this.stream = null;
    this.ctx?.close().catch(() => {});
    this.ctx = null;
  }

  private onProcessorFrame(frame: unknown): void {
    // Frames already under way when the gate closed are dropped here.
    if (!this.transmitting || !this.encoder) return;
    if (!(frame instanceof Int16Array) || frame.length !== FRAME_SAMPLES) return;
    const seq = this.seq++;
    try {
      this.opts.onFrame(seq, this.encoder.encode(frame));
    } catch (err) {
      // The number stays used: the receiver sees a gap and conceals it.
      this.opts.onError?.(err);
    }
  }
}

function stopTracks(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

function stoppedWhileStarting(): AudioSupport {
  return { supported: false, detail: "capture stopped while starting" };
}
