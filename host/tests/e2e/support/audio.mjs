// Test audio: speech for fake microphones, and comparing what was heard with what was said.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export const DEFAULT_SPEECH =
  "Adam twelve to dispatch. Requesting backup at the north gate, two suspects on foot, heading east.";

/** Writes dir/name: speech at 48 kHz, 16-bit mono, peaking 3 dB under full scale. Returns its path. */
export function speechWav(dir, { name = "speech.wav", text = DEFAULT_SPEECH, padSeconds = 0.3 } = {}) {
  const raw = path.join(dir, `${name}.espeak.wav`);
  const out = path.join(dir, name);
  execFileSync("espeak-ng", ["-v", "en-us", "-s", "160", "-w", raw, text]);
  execFileSync("sox", ["-R", raw, "-r", "48000", "-c", "1", "-b", "16", out, "gain", "-n", "-3", "pad", String(padSeconds), String(padSeconds)]);
  fs.rmSync(raw);
  return out;
}

/** Samples of a 16-bit PCM WAV file (mono, as speechWav writes it). */
export function readWavSamples(file) {
  const buf = fs.readFileSync(file);
  let pos = 12;
  while (pos + 8 <= buf.length) {
    const id = buf.toString("ascii", pos, pos + 4);
    const size = buf.readUInt32LE(pos + 4);
    if (id === "data") {
      const samples = new Int16Array(size >> 1);
      for (let i = 0; i < samples.length; i++) samples[i] = buf.readInt16LE(pos + 8 + i * 2);
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  throw new Error(`${file} has no data chunk`);
}

/** Level of each 960-sample (20 ms) block in dB of full scale, floored at -60. */
export function envelopeDb(samples, frame = 960) {
  const out = [];
  for (let start = 0; start + frame <= samples.length; start += frame) {
    let sum = 0;
    for (let i = start; i < start + frame; i++) sum += (samples[i] / 32768) ** 2;
    out.push(Math.max(-60, 10 * Math.log10(sum / frame + 1e-12)));
  }
  return out;
}

/** Pearson correlation of the common prefix of two series. */
export function correlation(a, b) {
  const n = Math.min(a.length, b.length);
  let ma = 0;
  let mb = 0;
  for (let i = 0; i < n; i++) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  let sab = 0;
  let saa = 0;
  let sbb = 0;
  for (let i = 0; i < n; i++) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) ** 2;
    sbb += (b[i] - mb) ** 2;
  }
  return sab / Math.sqrt(saa * sbb);
}

/**
 * The best correlation of `heard` (an envelope) against `loop` (the envelope of a file a fake
 * microphone plays over and over), over every point in the loop where the talk may have begun.
 */
export function bestLoopCorrelation(loop, heard) {
  const span = heard.slice(0, Math.min(heard.length, loop.length));
  let best = -1;
  for (let lag = 0; lag < loop.length; lag++) {
    const ref = [...loop.slice(lag), ...loop.slice(0, lag)];
    best = Math.max(best, correlation(ref, span));
  }
  return best;
}

