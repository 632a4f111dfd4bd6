/**
 * Speech-like test audio, made on the spot with espeak-ng and sox (both in
 * scripts/install-deps), so no recording is committed. Used by the codec tests
 * in Node and as the fake microphone of browser tests.
 */
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const DEFAULT_SPEECH =
  "Unit seven to dispatch. Requesting backup at the north gate, two suspects on foot, heading east.";

export interface SpeechOptions {
  text?: string;
  /** Silence added before and after the speech, in seconds. */
  padSeconds?: number;
  /** Output channels (1 by default; Chromium's fake microphone takes either). */
  channels?: number;
}

/**
 * Writes `name` (a .wav file, 48 kHz, 16-bit) into `dir`: speech peaking 3 dB
 * under full scale. Returns its path.
 */
export function writeSpeechWav(dir: string, name = "speech.wav", opts: SpeechOptions = {}): string {
  const raw = join(dir, `${name}.espeak.wav`);
  const out = join(dir, name);
  execFileSync("espeak-ng", ["-v", "en-us", "-s", "160", "-w", raw, opts.text ?? DEFAULT_SPEECH]);
  const pad = String(opts.padSeconds ?? 0.2);
  // -R: repeatable dither, so the same text always gives the same file.
  execFileSync("sox", [
    "-R",
    raw,
    "-r",
    "48000",
    "-c",
    String(opts.channels ?? 1),
    "-b",
    "16",
    out,
    "gain",
    "-n",
    "-3",
    "pad",
    pad,
    pad,
  ]);
  rmSync(raw);
  return out;
}

export interface Pcm16 {
  sampleRate: number;
  channels: number;
  /** Interleaved samples. */
  samples: Int16Array;
}

/** Reads a 16-bit PCM .wav file (the canonical RIFF layout sox writes). */
export function readWav(path: string): Pcm16 {
  const buf = readFileSync(path);
  if (buf.toString("ascii", 0, 4) !== "RIFF" || buf.toString("ascii", 8, 12) !== "WAVE") {
    throw new Error(`${path} is not a WAVE file`);
  }
  let pos = 12;
  let sampleRate = 0;
  let channels = 0;
  while (pos + 8 <= buf.length) {
    const id = buf.toString("ascii", pos, pos + 4);
    const size = buf.readUInt32LE(pos + 4);
    const body = pos + 8;
    if (id === "fmt ") {
      channels = buf.readUInt16LE(body + 2);
      sampleRate = buf.readUInt32LE(body + 4);
      if (buf.readUInt16LE(body + 14) !== 16) throw new Error(`${path} is not 16-bit PCM`);
    } else if (id === "data") {
      const bytes = buf.subarray(body, body + size);
      const samples = new Int16Array(bytes.length >> 1);
      for (let i = 0; i < samples.length; i++) samples[i] = bytes.readInt16LE(i * 2);
      return { sampleRate, channels, samples };
    }
    pos = body + size + (size & 1);
  }
  throw new Error(`${path} has no data chunk`);
}

/** A temporary folder with a mono 48 kHz speech file in it; `dispose` removes both. */
export function makeSpeechFixture(opts: SpeechOptions = {}): {
  dir: string;
  wav: string;
  pcm: Pcm16;
  dispose(): void;
} {
  const dir = mkdtempSync(join(tmpdir(), "orvane-speech-"));
  const wav = writeSpeechWav(dir, "speech.wav", opts);
  return {
    dir,
    wav,
    pcm: readWav(wav),
    dispose: () => rmSync(dir, { recursive: true, force: true }),
  };
}
