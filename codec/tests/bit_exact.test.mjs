// Both WebAssembly modules decode exactly what native libopus decodes, sample for sample: the
// same packets (encoded by native libopus from speech) through native libopus (codec_reference)
// and through each module, with packets lost on the way concealed as the radio conceals them.
//
// Also our SILK kernel against the libopus loop it replaces, where decoding cannot reach.
//
//   ORVANE_CODEC_REFERENCE=<codec_reference> ORVANE_CODEC_DIR=<folder of simd.wasm, opus.wasm> \
//     ORVANE_CODEC_BUILD=<folder of kernels-simd.wasm, kernels-plain.wasm> \
//     node --test codec/tests/bit_exact.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const reference = process.env.ORVANE_CODEC_REFERENCE ?? "codec_reference";
const codecDir = process.env.ORVANE_CODEC_DIR ?? path.join(here, "../../ui/public/codec");
const kernelDir = process.env.ORVANE_CODEC_BUILD ?? path.join(here, "../../build/codec");
const modules = { simd: "simd.wasm", plain: "opus.wasm" };

const FRAME = 960;
const MAX_DECODE = 5760;
const MAX_PACKET = 1500;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-codec-bitexact-"));
process.on("exit", () => fs.rmSync(tmp, { recursive: true, force: true }));

// About 16 s of speech at 48 kHz, as the codec benchmark makes it.
const speech = path.join(tmp, "speech.s16");
execFileSync("espeak-ng", [
  "-v",
  "en-us",
  "-s",
  "160",
  "-w",
  path.join(tmp, "speech.wav"),
  "Unit seven to dispatch. Requesting backup at the north gate, two suspects on foot, heading east. " +
    "Dispatch copies, all units responding, stay on channel two and keep the frequency clear.",
]);
execFileSync("sox", [
  "-R",
  path.join(tmp, "speech.wav"),
  ...["-t", "raw", "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L", speech],
  ...["gain", "-n", "-3"],
]);

function readPackets(file) {
  const data = fs.readFileSync(file);
  const packets = [];
  for (let at = 0; at < data.length; ) {
    const len = data.readUInt16LE(at);
    packets.push(data.subarray(at + 2, at + 2 + len));
    at += 2 + len;
  }
  return packets;
}

function writePackets(file, packets) {
  const parts = [];
  for (const p of packets) {
    const len = Buffer.alloc(2);
    len.writeUInt16LE(p.length);
    parts.push(len, p);
  }
  fs.writeFileSync(file, Buffer.concat(parts));
}

// Single losses, a loss every 17 packets, and a burst of six: concealment in every mode and
// the decoder's way back from it.
const lost = (i) => i % 17 === 5 || i % 50 === 49 || (i >= 300 && i < 306);

function nativeDecode(packetFile) {
  const out = path.join(tmp, "native.s16");
  execFileSync(reference, ["decode", packetFile, out]);
  const bytes = fs.readFileSync(out);
  return new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length / 2);
}

async function wasmDecode(file, packets) {
  const { instance } = await WebAssembly.instantiate(fs.readFileSync(file), {});
  const m = instance.exports;
  const st = m.malloc(m.opus_decoder_get_size(1));
  assert.equal(m.opus_decoder_init(st, 48000, 1), 0);
  const packetPtr = m.malloc(MAX_PACKET);
  const pcmPtr = m.malloc(MAX_DECODE * 2);
  const out = [];
  for (const p of packets) {
    new Uint8Array(m.memory.buffer, packetPtr, p.length).set(p);
    const n =
      p.length === 0
        ? m.opus_decode(st, 0, 0, pcmPtr, FRAME, 0)
        : m.opus_decode(st, packetPtr, p.length, pcmPtr, MAX_DECODE, 0);
    assert.ok(n > 0, `opus_decode returned ${n}`);
    out.push(new Int16Array(m.memory.buffer, pcmPtr, n).slice());
  }
  const all = new Int16Array(out.reduce((sum, f) => sum + f.length, 0));
  let at = 0;
  for (const f of out) {
    all.set(f, at);
    at += f.length;
  }
  return all;
}

function assertSameSamples(actual, expected, what) {
  assert.equal(actual.length, expected.length, `${what}: sample count`);
  let first = -1;
  let count = 0;
  for (let i = 0; i < expected.length; i++) {
    if (actual[i] !== expected[i]) {
      if (first < 0) first = i;
      count++;
    }
  }
  if (count > 0) {
    assert.fail(
      `${what}: ${count} of ${expected.length} samples differ, the first at sample ${first} ` +
        `(frame ${Math.floor(first / FRAME)}): native ${expected[first]}, module ${actual[first]}`,
    );
  }
}

// The radio's settings (VOIP at 24 kbit/s, hybrid SILK and CELT), SILK alone at the low rates
// (narrow, medium and wide band, each with its own resampling to 48 kHz), and CELT alone.
const cases = [
  { name: "VOIP 24 kbit/s (the radio's)", bitrate: 24000, application: "voip" },
  { name: "VOIP 8 kbit/s", bitrate: 8000, application: "voip" },
  { name: "VOIP 12 kbit/s", bitrate: 12000, application: "voip" },
  { name: "low delay 64 kbit/s (CELT only)", bitrate: 64000, application: "lowdelay" },
];

for (const c of cases) {
  test(`both modules decode ${c.name} as native libopus does, with and without losses`, async () => {
    const packetFile = path.join(tmp, `${c.bitrate}-${c.application}.packets`);
    execFileSync(reference, ["encode", speech, packetFile, String(c.bitrate), c.application]);
    const packets = readPackets(packetFile);
    assert.ok(packets.length > 500, `only ${packets.length} packets`);
    const lossyFile = `${packetFile}.lossy`;
    const lossy = packets.map((p, i) => (lost(i) ? Buffer.alloc(0) : p));
    writePackets(lossyFile, lossy);

    const streams = [
      ["every packet", packetFile, packets],
      ["packets lost", lossyFile, lossy],
    ];
    for (const [how, file, list] of streams) {
      const expected = nativeDecode(file);
      assert.equal(expected.length, list.length * FRAME);
      for (const [build, name] of Object.entries(modules)) {
        const actual = await wasmDecode(path.join(codecDir, name), list);
        assertSameSamples(actual, expected, `${build} module, ${how}`);
      }
    }
  });
}

test("our SILK synthesis computes what libopus's loop does, saturating filters included", async () => {
  for (const build of Object.keys(modules)) {
    const file = path.join(kernelDir, `kernels-${build}.wasm`);
    const { instance } = await WebAssembly.instantiate(fs.readFileSync(file), {});
    const k = instance.exports;
    const rounds = 4000;
    assert.equal(k.orvane_test_lpc_synthesis(1, rounds), 0, `${build}: subframes that differ`);
    // The saturating branch ran (on a third of the outputs or so).
    assert.ok(k.orvane_test_saturated_outputs() > rounds, `${build}: too few saturations`);
  }
});
