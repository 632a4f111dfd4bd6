// The codec wrapper against the real libopus modules (both builds), read from
// ui/public/codec where codec/build.sh puts them.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  FRAME_SAMPLES,
  MAX_PACKET_BYTES,
  OPUS_ASSETS,
  OpusDecoder,
  OpusEncoder,
  createOpusLoader,
  int16ToFloat32,
  type OpusModule,
} from "../../src/audio/opus";
import { loadAsset } from "../../src/lib/loadAsset";
import { correlation, energyEnvelopeDb, rms } from "../e2e/support/signal";
import { makeSpeechFixture } from "../e2e/support/speech";
import { readBuiltAsset } from "./support/publicFiles";

const OPUS_GET_LOOKAHEAD = 4027;
const OPUS_GET_BITRATE = 4003;

function frames(samples: Int16Array): Int16Array[] {
  const out: Int16Array[] = [];
  for (let at = 0; at + FRAME_SAMPLES <= samples.length; at += FRAME_SAMPLES) {
    out.push(samples.subarray(at, at + FRAME_SAMPLES));
  }
  return out;
}

function concat(parts: Int16Array[]): Int16Array {
  const out = new Int16Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/**
 * Repacks single-frame (code 0) packets that share one TOC byte into one
 * code 3 packet: variable frame sizes, optional padding up to `totalBytes`.
 */
function codeThreePacket(packets: Uint8Array[], totalBytes?: number): Uint8Array {
  const toc = packets[0]![0]!;
  for (const p of packets) {
    if (p[0] !== toc || (toc & 3) !== 0)
      throw new Error("packets must be single frames with one TOC byte");
  }
  const bodies = packets.map((p) => p.subarray(1));
  const lengths: number[] = [];
  for (const body of bodies.slice(0, -1)) {
    const n = body.length;
    if (n < 252) lengths.push(n);
    else lengths.push(252 + ((n - 252) & 3), (n - 252 - ((n - 252) & 3)) >> 2);
  }
  const data = bodies.reduce((n, b) => n + b.length, 0);
  const fixed = 2 + lengths.length + data;
  const padLengthBytes: number[] = [];
  let padding = 0;
  if (totalBytes !== undefined) {
    // Each 255 adds 254 bytes of padding and continues; the last byte adds itself.
    // rest = (continued + 1) length bytes + (254 * continued + last) padding bytes.
    const rest = totalBytes - fixed;
    const continued = Math.floor((rest - 1) / 255);
    const last = rest - 1 - 255 * continued;
    padding = 254 * continued + last;
    padLengthBytes.push(...Array<number>(continued).fill(255), last);
  }
  const countByte = 0x80 | (totalBytes !== undefined ? 0x40 : 0) | packets.length;
  const out = new Uint8Array(fixed + padLengthBytes.length + padding);
  out.set([toc | 3, countByte, ...padLengthBytes, ...lengths]);
  let at = 2 + padLengthBytes.length + lengths.length;
  for (const body of bodies) {
    out.set(body, at);
    at += body.length;
  }
  return out;
}

describe.each([
  ["simd", true],
  ["plain", false],
])("libopus wrapper, %s build", (_name, simd) => {
  let lib: OpusModule;
  let speech: Int16Array;
  let dispose: () => void;
  let packets: Uint8Array[];

  beforeAll(async () => {
    const fixture = makeSpeechFixture();
    dispose = fixture.dispose;
    speech = fixture.pcm.samples;
    lib = await createOpusLoader({ fetchAsset: readBuiltAsset, useSimd: () => simd }).loadOpus();
    const enc = new OpusEncoder(lib, 24000);
    packets = frames(speech).map((f) => enc.encode(f));
    enc.destroy();
  });
  afterAll(() => dispose?.());

  it("encodes speech at about 24 kbit/s and decodes it back to the same energy envelope", () => {
    const bits = packets.reduce((n, p) => n + p.length * 8, 0);
    expect(bits / (packets.length * 0.02)).toBeGreaterThan(16000);
    expect(bits / (packets.length * 0.02)).toBeLessThan(32000);
    for (const p of packets) expect(p.length).toBeLessThanOrEqual(MAX_PACKET_BYTES);

    const enc = new OpusEncoder(lib, 24000);
    const lookahead = lib.opus_encoder_ctl_get(enc.ptr, OPUS_GET_LOOKAHEAD);
    expect(lib.opus_encoder_ctl_get(enc.ptr, OPUS_GET_BITRATE)).toBe(24000);
    enc.destroy();

    const dec = new OpusDecoder(lib);
    const decoded = concat(packets.map((p) => dec.decode(p)));
    dec.destroy();
    expect(decoded.length).toBe(packets.length * FRAME_SAMPLES);

    // The codec delays its output by its lookahead; line the two up before comparing.
    const aligned = decoded.subarray(lookahead);
    const input = energyEnvelopeDb(speech);
    const output = energyEnvelopeDb(aligned);
    expect(correlation(input, output)).toBeGreaterThan(0.95);
    // The measure tells speech apart: the same envelope half a second off matches far worse.
    expect(correlation(input.slice(25), output)).toBeLessThan(0.6);
    const levelDb = 20 * Math.log10(rms(aligned) / rms(speech));
    expect(Math.abs(levelDb)).toBeLessThan(2);
  });

  it.each([959, 961])("refuses %i samples and keeps encoding afterwards", (count) => {
    const enc = new OpusEncoder(lib, 24000);
    const dec = new OpusDecoder(lib);
    const frame = speech.subarray(48000, 48000 + FRAME_SAMPLES);
    const before = enc.encode(frame);
    expect(() => enc.encode(new Int16Array(count))).toThrow(`expected 960 samples, got ${count}`);
    expect(dec.decode(before)).toHaveLength(FRAME_SAMPLES);
    const after = enc.encode(speech.subarray(48000 + FRAME_SAMPLES, 48000 + 2 * FRAME_SAMPLES));
    expect(dec.decode(after)).toHaveLength(FRAME_SAMPLES);
    enc.destroy();
    dec.destroy();
  });

  it("passes a packet of exactly 3828 bytes to the library and refuses 3829 without calling it", () => {
    const decodeSpy = vi.fn(lib.opus_decode);
    const spied = { ...lib, opus_decode: decodeSpy };
    const source = packets[60]!;
    const padded = codeThreePacket([source], MAX_PACKET_BYTES);
    expect(padded).toHaveLength(3828);

    const plain = new OpusDecoder(lib);
    const reference = plain.decode(source);
    plain.destroy();

    const dec = new OpusDecoder(spied);
    expect(dec.decode(padded)).toEqual(reference);
    expect(decodeSpy).toHaveBeenCalledTimes(1);
    expect(decodeSpy.mock.calls[0]![2]).toBe(3828);

    expect(() => dec.decode(new Uint8Array(3829))).toThrow(
      "opus packet of 3829 bytes is over the maximum",
    );
    expect(decodeSpy).toHaveBeenCalledTimes(1);
    // The decoder carries on after the refusal.
    expect(dec.decode(packets[61]!)).toHaveLength(FRAME_SAMPLES);
    dec.destroy();
  });

  it("gives every sample of a 40 ms packet, the same as its two halves", () => {
    const at = packets.findIndex(
      (p, i) => i > 40 && p[0] === packets[i + 1]?.[0] && (p[0]! & 3) === 0,
    );
    expect(at).toBeGreaterThan(0);
    const pair = [packets[at]!, packets[at + 1]!];

    const separate = new OpusDecoder(lib);
    const expected = concat(pair.map((p) => separate.decode(p)));
    separate.destroy();

    const dec = new OpusDecoder(lib);
    const joined = dec.decode(codeThreePacket(pair));
    dec.destroy();
    expect(joined).toHaveLength(1920);
    expect(joined).toEqual(expected);
  });

  it("conceals a lost frame with 960 samples, fresh or mid-stream", () => {
    const dec = new OpusDecoder(lib);
    expect(dec.decodeLost()).toHaveLength(FRAME_SAMPLES);
    for (const p of packets.slice(40, 50)) dec.decode(p);
    const concealed = dec.decodeLost();
    expect(concealed).toHaveLength(FRAME_SAMPLES);
    // Mid-speech concealment continues the voice instead of going silent.
    expect(rms(concealed)).toBeGreaterThan(0);
    dec.destroy();
  });

  it("reports a corrupt packet with the library's code and keeps the state usable", () => {
    const dec = new OpusDecoder(lib);
    // TOC code 3 with a frame count of 0 is invalid.
    expect(() => dec.decode(new Uint8Array([0x03, 0x00]))).toThrow(
      /^opus_decode failed: opus error -\d+$/,
    );
    expect(dec.decode(packets[10]!)).toHaveLength(FRAME_SAMPLES);
    dec.destroy();
  });

  it("rejects a bitrate the library refuses with its status", () => {
    const enc = new OpusEncoder(lib, 24000);
    expect(() => enc.setBitrate(-5)).toThrow(/^OPUS_SET_BITRATE failed: opus error -1$/);
    expect(enc.encode(speech.subarray(0, FRAME_SAMPLES)).length).toBeGreaterThan(0);
    enc.destroy();
  });

  it.each([
    ["encoder", (m: OpusModule) => new OpusEncoder(m, 24000)],
    ["decoder", (m: OpusModule) => new OpusDecoder(m)],
  ])("frees a destroyed %s's three allocations once", (_kind, make) => {
    const free = vi.fn(lib.free);
    const codec = make({ ...lib, free });
    const owned = [codec.ptr, codec.pcmPtr, codec.packetPtr];
    codec.destroy();
    codec.destroy();
    expect(free.mock.calls.map((c) => c[0])).toEqual(owned);
    expect(codec.ptr).toBe(0);
  });

  it.each([
    ["encoder", (m: OpusModule) => new OpusEncoder(m, 24000), "opus_encoder_init"],
    ["decoder", (m: OpusModule) => new OpusDecoder(m), "opus_decoder_init"],
  ] as const)("gives its heap back when the %s cannot be set up", (_kind, make, init) => {
    const malloc = vi.fn(lib.malloc);
    const free = vi.fn(lib.free);
    expect(() => make({ ...lib, malloc, free, [init]: () => -3 })).toThrow(/opus error -3/);
    expect(free.mock.calls.map((c) => c[0]).sort()).toEqual(
      malloc.mock.results.map((r) => r.value as number).sort(),
    );
  });

  it("survives memory growth between calls", () => {
    const enc = new OpusEncoder(lib, 24000);
    const dec = new OpusDecoder(lib);
    const first = dec.decode(enc.encode(speech.subarray(96000, 96000 + FRAME_SAMPLES)));
    lib.memory.grow(16); // replaces the backing store
    const packet = enc.encode(speech.subarray(96000 + FRAME_SAMPLES, 96000 + 2 * FRAME_SAMPLES));
    expect(dec.decode(packet)).toHaveLength(FRAME_SAMPLES);
    expect(first).toHaveLength(FRAME_SAMPLES);
    enc.destroy();
    dec.destroy();
  });
});

describe("loading the module", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("picks the vector build where the runtime validates the probe, the plain one otherwise", async () => {
    for (const [useSimd, path] of [
      [undefined, OPUS_ASSETS.simd], // Node validates SIMD
      [() => false, OPUS_ASSETS.plain],
    ] as const) {
      const fetchAsset = vi.fn(readBuiltAsset);
      await createOpusLoader({ fetchAsset, ...(useSimd ? { useSimd } : {}) }).loadOpus();
      expect(fetchAsset).toHaveBeenCalledWith(path);
    }
  });

  it("makes one load for concurrent callers and hands all of them the same instance", async () => {
    const fetchAsset = vi.fn(readBuiltAsset);
    const loader = createOpusLoader({ fetchAsset });
    const [a, b] = await Promise.all([loader.loadOpus(), loader.loadOpus()]);
    expect(a).toBe(b);
    expect(await loader.loadOpus()).toBe(a);
    expect(fetchAsset).toHaveBeenCalledTimes(1);
  });

  function stubCapabilities(): void {
    vi.stubGlobal("AudioWorkletNode", class {});
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia: async () => ({}) } });
  }

  it("remembers a 404 for the life of the page and reports it from the capability check", async () => {
    const fetchFn = vi.fn(async () => new Response("not found", { status: 404 }));
    const loader = createOpusLoader({
      fetchAsset: (path) => loadAsset(`http://ui.test/${path}`, { fetchFn }),
    });
    const first = await loader.loadOpus().catch((e: unknown) => e);
    expect(first).toBeInstanceOf(Error);
    expect((first as Error).message).toMatch(/libopus.*404/);
    await expect(loader.loadOpus()).rejects.toBe(first);

    stubCapabilities();
    const support = await loader.probeAudioSupport();
    expect(support).toEqual({
      supported: false,
      detail: `libopus failed to load: ${(first as Error).message}`,
    });
    expect(fetchFn).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["AudioWorkletNode", "AudioWorklet is unavailable"],
    ["WebAssembly", "WebAssembly is unavailable"],
    ["navigator", "getUserMedia is unavailable"],
  ])("reports a missing %s before loading anything", async (missing, detail) => {
    stubCapabilities();
    vi.stubGlobal(missing, undefined);
    const fetchAsset = vi.fn(readBuiltAsset);
    expect(await createOpusLoader({ fetchAsset }).probeAudioSupport()).toEqual({
      supported: false,
      detail,
    });
    expect(fetchAsset).not.toHaveBeenCalled();
  });

  it("reports support when everything is there and the module loads", async () => {
    stubCapabilities();
    expect(await createOpusLoader({ fetchAsset: readBuiltAsset }).probeAudioSupport()).toEqual({
      supported: true,
      detail: "opus + AudioWorklet available",
    });
  });
});

describe("int16ToFloat32", () => {
  it("divides by 32768 at the same index and leaves the rest of the target alone", () => {
    const target = new Float32Array(5).fill(7);
    int16ToFloat32(Int16Array.from([-32768, 0, 32767, 16384]), target);
    expect(Array.from(target)).toEqual([-1, 0, 0.999969482421875, 0.5, 7]);
  });
});
