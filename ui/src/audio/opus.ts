/**
 * Thin layer over libopus compiled to WebAssembly: one module instance per page,
 * an encoder and a decoder that each own their state and buffers in the module's
 * heap, and the check that tells the capture side whether voice can work at all.
 */
import { assetUrl, loadAsset } from "../lib/loadAsset";

export const SAMPLE_RATE = 48000;
export const CHANNELS = 1;
/** 20 ms at 48 kHz: the only frame size the encoder accepts. */
export const FRAME_SAMPLES = 960;
export const OPUS_APPLICATION_VOIP = 2048;
export const OPUS_SET_BITRATE = 4002;
/** Size of each packet buffer: the largest packet decoded, the encoder's output limit. */
export const MAX_PACKET_BYTES = 3828;
/** 120 ms, the longest span one Opus packet can carry. */
export const MAX_DECODE_SAMPLES = 5760;

const ENCODER_PCM_BYTES = FRAME_SAMPLES * CHANNELS * 2;
const DECODER_PCM_BYTES = MAX_DECODE_SAMPLES * CHANNELS * 2;

/** The exports of the codec module, over one linear memory. */
export interface OpusModule {
  memory: WebAssembly.Memory;
  malloc(size: number): number;
  free(ptr: number): void;
  opus_encoder_get_size(channels: number): number;
  opus_encoder_init(st: number, rate: number, channels: number, application: number): number;
  opus_encoder_ctl_set(st: number, request: number, value: number): number;
  opus_encoder_ctl_get(st: number, request: number): number;
  opus_encode(st: number, pcm: number, frameSize: number, packet: number, capacity: number): number;
  opus_decoder_get_size(channels: number): number;
  opus_decoder_init(st: number, rate: number, channels: number): number;
  opus_decode(
    st: number,
    packet: number,
    length: number,
    pcm: number,
    capacity: number,
    fec: number,
  ): number;
  opus_decoder_ctl_set(st: number, request: number, value: number): number;
  opus_decoder_ctl_get(st: number, request: number): number;
  opus_strerror(status: number): number;
}

/** Result of the voice capability check and of starting the capture. */
export interface AudioSupport {
  supported: boolean;
  detail: string;
  echoCancellation?: boolean;
}

/**
 * System functions a libopus build may import. Each does nothing: the codec
 * never exits, writes or seeks in this use, and every view of the memory is
 * taken afresh, so a growth notice needs no action.
 */
const noop = (): number => 0;
export const SYSTEM_IMPORTS: WebAssembly.Imports = {
  wasi_snapshot_preview1: { proc_exit: noop, fd_write: noop, fd_seek: noop, fd_close: noop },
  env: { emscripten_notify_memory_growth: noop },
};

/**
 * Smallest module that needs 128-bit vectors: `i32.const 0; i8x16.splat; drop`.
 * Only validated, never run.
 */
// prettier-ignore
export const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version
  0x01, 0x04, 0x01, 0x60, 0x00, 0x00, // type section: () -> ()
  0x03, 0x02, 0x01, 0x00, // function section: one function of type 0
  0x0a, 0x09, 0x01, 0x07, 0x00, 0x41, 0x00, 0xfd, 0x0f, 0x1a, 0x0b, // code section
]);

export function simdSupported(): boolean {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

/** Asset paths of the two builds, relative to the UI's root. */
export const OPUS_ASSETS = { simd: "codec/simd.wasm", plain: "codec/opus.wasm" } as const;

export interface OpusLoaderOptions {
  /** Reads an asset path (one of `OPUS_ASSETS`) as bytes; defaults to the page's own files. */
  fetchAsset?: (path: string) => Promise<ArrayBuffer>;
  /** Whether the runtime takes the vector build; defaults to validating `SIMD_PROBE`. */
  useSimd?: () => boolean;
}

export interface OpusLoader {
  loadOpus(): Promise<OpusModule>;
  probeAudioSupport(): Promise<AudioSupport>;
}

/**
 * Makes a loader with its own once-only load. The page uses the one behind
 * `loadOpus`; tests make their own to read the built modules from disk.
 */
export function createOpusLoader(opts: OpusLoaderOptions = {}): OpusLoader {
  const fetchAsset = opts.fetchAsset ?? ((path: string) => loadAsset(assetUrl(path)));
  const useSimd = opts.useSimd ?? simdSupported;
  let pending: Promise<OpusModule> | null = null;

  async function load(): Promise<OpusModule> {
    const path = useSimd() ? OPUS_ASSETS.simd : OPUS_ASSETS.plain;
    let bytes: ArrayBuffer;
    try {
      bytes = await fetchAsset(path);
    } catch (err) {
      throw new Error(`libopus module could not be fetched: ${errorText(err)}`);
    }
    const { instance } = await WebAssembly.instantiate(bytes, SYSTEM_IMPORTS);
    return instance.exports as unknown as OpusModule;
  }

  function loadOpus(): Promise<OpusModule> {
    // The outcome, loaded or failed, holds for the life of the page.
    pending ??= load();
    return pending;
  }

  async function probeAudioSupport(): Promise<AudioSupport> {
    if (typeof globalThis.AudioWorkletNode !== "function") {
      return { supported: false, detail: "AudioWorklet is unavailable" };
    }
    if (typeof globalThis.WebAssembly?.instantiate !== "function") {
      return { supported: false, detail: "WebAssembly is unavailable" };
    }
    if (typeof globalThis.navigator?.mediaDevices?.getUserMedia !== "function") {
      return { supported: false, detail: "getUserMedia is unavailable" };
    }
    try {
      await loadOpus();
    } catch (err) {
      return { supported: false, detail: `libopus failed to load: ${errorText(err)}` };
    }
    return { supported: true, detail: "opus + AudioWorklet available" };
  }

  return { loadOpus, probeAudioSupport };
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

const pageLoader = createOpusLoader();

/** The page's codec module: the first call loads it, every caller shares the outcome. */
export function loadOpus(): Promise<OpusModule> {
  return pageLoader.loadOpus();
}

/** Whether voice can work here: audio worklets, the module runtime, a microphone API and the codec. */
export function probeAudioSupport(): Promise<AudioSupport> {
  return pageLoader.probeAudioSupport();
}

function check(label: string, value: number): number {
  if (value < 0) throw new Error(`${label} failed: opus error ${value}`);
  return value;
}

/** A codec state and its two buffers in the module heap, freed together, once. */
abstract class CodecState {
  readonly lib: OpusModule;
  ptr: number;
  readonly pcmPtr: number;
  readonly packetPtr: number;

  protected constructor(lib: OpusModule, stateBytes: number, pcmBytes: number) {
    this.lib = lib;
    this.ptr = lib.malloc(stateBytes);
    this.pcmPtr = lib.malloc(pcmBytes);
    this.packetPtr = lib.malloc(MAX_PACKET_BYTES);
  }

  /** Runs a step of setting up; if it throws, the heap is given back first. */
  protected initOrFree(step: () => unknown): void {
    try {
      step();
    } catch (err) {
      this.destroy();
      throw err;
    }
  }

  destroy(): void {
    if (this.ptr === 0) return;
    this.lib.free(this.ptr);
    this.lib.free(this.pcmPtr);
    this.lib.free(this.packetPtr);
    this.ptr = 0;
  }
}

/** One encoder state at 48 kHz mono, VOIP, and its buffers in the module heap. */
export class OpusEncoder extends CodecState {
  constructor(lib: OpusModule, bitrate: number) {
    super(lib, lib.opus_encoder_get_size(CHANNELS), ENCODER_PCM_BYTES);
    this.initOrFree(() =>
      check(
        "opus_encoder_init",
        lib.opus_encoder_init(this.ptr, SAMPLE_RATE, CHANNELS, OPUS_APPLICATION_VOIP),
      ),
    );
    this.initOrFree(() => this.setBitrate(bitrate));
  }

  setBitrate(bitsPerSecond: number): void {
    check(
      "OPUS_SET_BITRATE",
      this.lib.opus_encoder_ctl_set(this.ptr, OPUS_SET_BITRATE, bitsPerSecond),
    );
  }

  /** Encodes one 20 ms frame; returns a packet the caller owns. */
  encode(samples: Int16Array): Uint8Array {
    if (samples.length !== FRAME_SAMPLES) {
      throw new Error(`expected ${FRAME_SAMPLES} samples, got ${samples.length}`);
    }
    const lib = this.lib;
    // Views are taken per copy: memory growth replaces the backing store.
    new Int16Array(lib.memory.buffer, this.pcmPtr, FRAME_SAMPLES).set(samples);
    const length = check(
      "opus_encode",
      lib.opus_encode(this.ptr, this.pcmPtr, FRAME_SAMPLES, this.packetPtr, MAX_PACKET_BYTES),
    );
    return new Uint8Array(lib.memory.buffer, this.packetPtr, length).slice();
  }
}

/** One decoder state at 48 kHz mono and its buffers in the module heap. */
export class OpusDecoder extends CodecState {
  constructor(lib: OpusModule) {
    super(lib, lib.opus_decoder_get_size(CHANNELS), DECODER_PCM_BYTES);
    this.initOrFree(() =>
      check("opus_decoder_init", lib.opus_decoder_init(this.ptr, SAMPLE_RATE, CHANNELS)),
    );
  }

  /** Decodes one packet; returns every sample it carries (960 per 20 ms). */
  decode(packet: Uint8Array): Int16Array {
    if (packet.length > MAX_PACKET_BYTES) {
      throw new Error(`opus packet of ${packet.length} bytes is over the maximum`);
    }
    const lib = this.lib;
    new Uint8Array(lib.memory.buffer, this.packetPtr, packet.length).set(packet);
    const count = check(
      "opus_decode",
      lib.opus_decode(this.ptr, this.packetPtr, packet.length, this.pcmPtr, MAX_DECODE_SAMPLES, 0),
    );
    return this.readPcm(count);
  }

  /** The library's concealment for one missing 20 ms frame. */
  decodeLost(): Int16Array {
    const count = check(
      "opus_decode (plc)",
      this.lib.opus_decode(this.ptr, 0, 0, this.pcmPtr, FRAME_SAMPLES, 0),
    );
    return this.readPcm(count);
  }

  readPcm(count: number): Int16Array {
    return new Int16Array(this.lib.memory.buffer, this.pcmPtr, count * CHANNELS).slice();
  }
}

const warmed = new WeakSet<OpusModule>();

/**
 * Encodes a few frames of a voice-like signal and decodes them (and one concealment) with
 * throwaway states, once per module. The engine compiles a module's functions on their first
 * call; done here, at start-up, that cost does not fall on the first frames of the first voice
 * sent or heard (tens of milliseconds at each end, hundreds on a loaded machine).
 */
export function warmUp(lib: OpusModule): void {
  if (warmed.has(lib)) return;
  warmed.add(lib);
  // The radio's voice rate; the code paths are the same at the others.
  const encoder = new OpusEncoder(lib, 24000);
  const decoder = new OpusDecoder(lib);
  try {
    let noise = 1;
    const frame = new Int16Array(FRAME_SAMPLES);
    for (let f = 0; f < 6; f++) {
      // Harmonics of a 120 Hz voice, a syllable's swell, and some breath noise.
      for (let i = 0; i < FRAME_SAMPLES; i++) {
        const t = (f * FRAME_SAMPLES + i) / SAMPLE_RATE;
        noise = (noise * 1103515245 + 12345) % 2147483648;
        let v = 0;
        for (let h = 1; h <= 8; h++) v += Math.sin(2 * Math.PI * 120 * h * t) / h;
        frame[i] = Math.round(
          6000 * Math.sin(Math.PI * t * 4) * v + (noise / 2147483648 - 0.5) * 800,
        );
      }
      decoder.decode(encoder.encode(frame));
    }
    decoder.decodeLost();
  } finally {
    encoder.destroy();
    decoder.destroy();
  }
}

/** Scales 16-bit samples to -1..1 for playback; `target` is at least as long as `source`. */
export function int16ToFloat32(source: Int16Array, target: Float32Array): void {
  for (let i = 0; i < source.length; i++) target[i] = source[i]! / 32768;
}
