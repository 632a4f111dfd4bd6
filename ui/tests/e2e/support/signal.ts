/**
 * Measures for "does this audio resemble that audio" checks, where codecs and
 * networks make sample-by-sample comparison meaningless: the energy envelope
 * (level per 20 ms frame) and its correlation.
 */

/** Level of each `frame`-sample block in dB relative to full scale, floored at `floorDb`. */
export function energyEnvelopeDb(
  samples: ArrayLike<number>,
  frame = 960,
  fullScale = 32768,
  floorDb = -60,
): number[] {
  const out: number[] = [];
  for (let start = 0; start + frame <= samples.length; start += frame) {
    let sum = 0;
    for (let i = start; i < start + frame; i++) {
      const v = samples[i]! / fullScale;
      sum += v * v;
    }
    out.push(Math.max(floorDb, 10 * Math.log10(sum / frame + 1e-12)));
  }
  return out;
}

/** Pearson correlation of the common prefix of two series (NaN when either is flat). */
export function correlation(a: readonly number[], b: readonly number[]): number {
  const n = Math.min(a.length, b.length);
  let ma = 0;
  let mb = 0;
  for (let i = 0; i < n; i++) {
    ma += a[i]!;
    mb += b[i]!;
  }
  ma /= n;
  mb /= n;
  let sab = 0;
  let saa = 0;
  let sbb = 0;
  for (let i = 0; i < n; i++) {
    const da = a[i]! - ma;
    const db = b[i]! - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  return sab / Math.sqrt(saa * sbb);
}

/** Root mean square of samples, in the samples' own unit. */
export function rms(samples: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i]! * samples[i]!;
  return Math.sqrt(sum / Math.max(1, samples.length));
}
