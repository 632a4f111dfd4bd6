/**
 * The radio sound, made of Web Audio nodes so it runs on the audio thread and holds nothing
 * back: the band-limited radio voice (filters and a wave shaper in the voice's output path),
 * the squelch tail after a received transmission, and the key clicks of one's own
 * transmissions. Each takes any context, so an offline one can render it.
 */

/** The radio voice's band (Hz): each edge is its filters' -3 dB point. */
export const VOICE_BAND = Object.freeze({ low: 300, high: 3400 });

/** How long the squelch tail lasts (s). */
export const SQUELCH_TAIL_S = 0.15;
const SQUELCH_LEVEL = 0.12;

/** How long a key click lasts (s). */
export const KEY_CLICK_S = 0.012;
const KEY_CLICK_LEVEL = 0.3;

// Two biquads in a row make a fourth-order Butterworth edge; Web Audio takes the low- and
// high-pass Q in decibels.
const BUTTERWORTH_Q_DB = [20 * Math.log10(0.5412), 20 * Math.log10(1.3066)];

/** Light saturation: unity for quiet speech, peaks rounded off (full scale comes out at 0.6). */
const DRIVE = 1.5;
const CURVE_POINTS = 1025;

export interface NodeChain {
  input: AudioNode;
  output: AudioNode;
}

function saturationCurve(): Float32Array<ArrayBuffer> {
  const curve = new Float32Array(CURVE_POINTS);
  for (let i = 0; i < CURVE_POINTS; i++) {
    const x = (i / (CURVE_POINTS - 1)) * 2 - 1;
    curve[i] = Math.tanh(DRIVE * x) / DRIVE;
  }
  return curve;
}

/**
 * The radio voice: high-pass at the band's low edge, the saturation, then low-pass at its high
 * edge (which also takes off most of what the saturation adds above the band). No oversampling
 * on the shaper: that would add delay.
 */
export function radioVoiceChain(ctx: BaseAudioContext): NodeChain {
  const nodes: AudioNode[] = [];
  for (const q of BUTTERWORTH_Q_DB) {
    const hp = ctx.createBiquadFilter();
    hp.type = "highpass";
    hp.frequency.value = VOICE_BAND.low;
    hp.Q.value = q;
    nodes.push(hp);
  }
  const shaper = ctx.createWaveShaper();
  shaper.curve = saturationCurve();
  shaper.oversample = "none";
  nodes.push(shaper);
  for (const q of BUTTERWORTH_Q_DB) {
    const lp = ctx.createBiquadFilter();
    lp.type = "lowpass";
    lp.frequency.value = VOICE_BAND.high;
    lp.Q.value = q;
    nodes.push(lp);
  }
  for (let i = 1; i < nodes.length; i++) (nodes[i - 1] as AudioNode).connect(nodes[i] as AudioNode);
  return { input: nodes[0] as AudioNode, output: nodes[nodes.length - 1] as AudioNode };
}

/** A repeatable white noise (the same every time, so renders can be compared). */
function noise(length: number, seed: number): Float32Array<ArrayBuffer> {
  const out = new Float32Array(length);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = ((x >>> 0) / 0xffffffff) * 2 - 1;
  }
  return out;
}

/** Plays the squelch tail into `destination` at context time `at`: hiss that dies away. */
export function playSquelchTail(ctx: BaseAudioContext, at: number, destination: AudioNode): void {
  const rate = ctx.sampleRate;
  const length = Math.round(SQUELCH_TAIL_S * rate);
  const buffer = ctx.createBuffer(1, length, rate);
  const data = buffer.getChannelData(0);
  const hiss = noise(length, 0x5eed);
  const attack = Math.round(0.003 * rate);
  for (let i = 0; i < length; i++) {
    const env = Math.min(1, i / attack) * (1 - i / length) ** 2;
    data[i] = (hiss[i] as number) * env * SQUELCH_LEVEL;
  }
  const source = ctx.createBufferSource();
  source.buffer = buffer;
  // The hiss of an open receiver is mostly above the voice band's middle.
  const band = ctx.createBiquadFilter();
  band.type = "bandpass";
  band.frequency.value = 2500;
  band.Q.value = 0.7;
  source.connect(band);
  band.connect(destination);
  source.start(at);
}

/** Plays a key click into `destination` at `at`: higher as the radio keys up, lower as it ends. */
export function playKeyClick(
  ctx: BaseAudioContext,
  at: number,
  destination: AudioNode,
  edge: "up" | "down",
): AudioBufferSourceNode {
  const rate = ctx.sampleRate;
  const length = Math.round(KEY_CLICK_S * rate);
  const buffer = ctx.createBuffer(1, length, rate);
  const data = buffer.getChannelData(0);
  const pitch = edge === "up" ? 2200 : 1400;
  const grit = noise(length, edge === "up" ? 7 : 11);
  for (let i = 0; i < length; i++) {
    const t = i / rate;
    const env = Math.exp(-t / 0.002);
    const tone = Math.sin(2 * Math.PI * pitch * t);
    data[i] = (0.7 * tone + 0.3 * (grit[i] as number)) * env * KEY_CLICK_LEVEL;
  }
  const source = ctx.createBufferSource();
  source.buffer = buffer;
  source.connect(destination);
  source.start(at);
  return source;
}
