// WebAssembly side of the codec benchmark: the UI's own wrapper (OpusEncoder,
// OpusDecoder) over one built module, same signal and settings as native.cpp.
//
//   node bench/codec/wasm.mjs <speech.s16le> <simd|plain> [passes] [module.wasm]
//
// Prints the same line as the native program, also in CPU time (the process's;
// after the warm-up its other threads are idle). Two unmeasured passes come
// first so that the engine's optimising compiler has replaced its baseline code.
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = fileURLToPath(new URL("../..", import.meta.url));
const [input, build, passesArg, modulePath] = process.argv.slice(2);
if (!input || (build !== "simd" && build !== "plain")) {
  console.error("usage: wasm.mjs <speech.s16le> <simd|plain> [passes] [module.wasm]");
  process.exit(2);
}
const passes = Math.max(1, Number(passesArg ?? 5));

// Bundle the TypeScript wrapper with the esbuild the UI toolchain ships.
const esbuild = createRequire(join(root, "ui/package.json"))("esbuild");
const tmp = mkdtempSync(join(tmpdir(), "orvane-bench-codec-"));
const bundle = join(tmp, "opus.mjs");
esbuild.buildSync({
  entryPoints: [join(root, "ui/src/audio/opus.ts")],
  bundle: true,
  format: "esm",
  platform: "neutral",
  outfile: bundle,
  define: { "import.meta.env.BASE_URL": '"./"' },
  logLevel: "error",
});
const opus = await import(pathToFileURL(bundle).href);
rmSync(tmp, { recursive: true, force: true });

const file = modulePath ?? join(root, "ui/public", build === "simd" ? opus.OPUS_ASSETS.simd : opus.OPUS_ASSETS.plain);
const lib = await opus
  .createOpusLoader({ fetchAsset: async () => new Uint8Array(readFileSync(file)).buffer, useSimd: () => build === "simd" })
  .loadOpus();

const raw = readFileSync(input);
const frames = Math.floor(raw.length / (2 * opus.FRAME_SAMPLES));
const pcm = new Int16Array(frames * opus.FRAME_SAMPLES);
for (let i = 0; i < pcm.length; i++) pcm[i] = raw.readInt16LE(i * 2);

const cpuMs = () => {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
};
const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
const encodeUs = [];
const decodeUs = [];
let packets = [];
let bytes = 0;
const WARMUP = 2;
for (let pass = 0; pass < WARMUP + passes; pass++) {
  const enc = new opus.OpusEncoder(lib, 24000);
  packets = [];
  bytes = 0;
  let t0 = cpuMs();
  for (let f = 0; f < frames; f++) {
    const p = enc.encode(pcm.subarray(f * opus.FRAME_SAMPLES, (f + 1) * opus.FRAME_SAMPLES));
    packets.push(p);
    bytes += p.length;
  }
  let t1 = cpuMs();
  enc.destroy();
  if (pass >= WARMUP) encodeUs.push(((t1 - t0) * 1000) / frames);

  const dec = new opus.OpusDecoder(lib);
  t0 = cpuMs();
  for (const p of packets) dec.decode(p);
  t1 = cpuMs();
  dec.destroy();
  if (pass >= WARMUP) decodeUs.push(((t1 - t0) * 1000) / frames);
}
if (process.env.BENCH_VERBOSE) console.error(encodeUs.map((x) => x.toFixed(0)).join(" "), "|", decodeUs.map((x) => x.toFixed(0)).join(" "));
console.log(
  `encode_us ${median(encodeUs).toFixed(2)} decode_us ${median(decodeUs).toFixed(2)} frames ${frames} bytes ${bytes}`,
);
