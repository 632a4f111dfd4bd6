// Pure arithmetic of the two knobs: angles, drags, steps. No DOM here, so the
// gestures can be checked without layout.

export const KNOB_SWEEP_DEG = 270;
export const VOLUME_STEP = 0.05;
export const CHANNEL_STEP_DEG = 60;
export const KNOB_DEAD_RADIUS_PX = 6;

/** Index i wrapped into a list of n entries; negative steps wrap to the end. */
export function wrapIndex(i: number, n: number): number {
  if (!(n > 0)) return 0;
  return ((i % n) + n) % n;
}

/** Limits v to 0..1; anything that is not a number counts as 0. */
export function clampUnit(v: number): number {
  if (!Number.isFinite(v)) return v === Infinity ? 1 : 0;
  return Math.min(1, Math.max(0, v));
}

/** The rotor's angle for a knob position f (0..1): -135 at 0, +135 at 1. */
export function knobAngleDeg(f: number): number {
  return -KNOB_SWEEP_DEG / 2 + clampUnit(f) * KNOB_SWEEP_DEG;
}

/** Position of the channel knob for a preset index. */
export function channelPosition(index: number, count: number): number {
  return count >= 2 ? wrapIndex(index, count) / (count - 1) : 0.5;
}

/** Angle of (x, y) about the centre in screen coordinates: clockwise adds. */
export function pointerAngleDeg(x: number, y: number, centerX: number, centerY: number): number {
  return (Math.atan2(y - centerY, x - centerX) * 180) / Math.PI;
}

/** Signed turn from one angle to another, brought into (-180, 180]. */
export function angleDelta(from: number, to: number): number {
  let d = to - from;
  while (d > 180) d -= 360;
  while (d <= -180) d += 360;
  return d;
}

export interface KnobDrag {
  readonly pointerId: number;
  readonly centerX: number;
  readonly centerY: number;
  readonly lastAngle: number;
  /** Degrees turned since the press (clockwise positive). */
  readonly turned: number;
  /** The volume or the channel index at the press. */
  readonly startValue: number;
}

export interface BoxLike {
  readonly left: number;
  readonly top: number;
  readonly width: number;
  readonly height: number;
}

/** Starts a drag, or gives null when the press lies within the dead radius of the centre. */
export function beginKnobDrag(
  pointerId: number,
  box: BoxLike,
  x: number,
  y: number,
  startValue: number,
): KnobDrag | null {
  const centerX = box.left + box.width / 2;
  const centerY = box.top + box.height / 2;
  if (Math.hypot(x - centerX, y - centerY) < KNOB_DEAD_RADIUS_PX) return null;
  return {
    pointerId,
    centerX,
    centerY,
    lastAngle: pointerAngleDeg(x, y, centerX, centerY),
    turned: 0,
    startValue,
  };
}

/** Follows the pointer to (x, y), accumulating the signed turn. */
export function moveKnobDrag(drag: KnobDrag, x: number, y: number): KnobDrag {
  const a = pointerAngleDeg(x, y, drag.centerX, drag.centerY);
  return { ...drag, lastAngle: a, turned: drag.turned + angleDelta(drag.lastAngle, a) };
}

/**
 * The volume for a drag. The turn is limited to what the sweep allows from the
 * start value, and the limited turn is kept, so turning past an end does not
 * wind up and turning back moves at once.
 */
export function volumeDrag(drag: KnobDrag): { drag: KnobDrag; value: number } {
  const start = clampUnit(drag.startValue);
  const turned = Math.min(
    (1 - start) * KNOB_SWEEP_DEG,
    Math.max(-start * KNOB_SWEEP_DEG, drag.turned),
  );
  return { drag: { ...drag, turned }, value: start + turned / KNOB_SWEEP_DEG };
}

/** The preset index for a drag: one step per 60 degrees, halves rounded up, wrapped. */
export function channelDrag(drag: KnobDrag, count: number): number {
  // Angles come from floating-point trigonometry: settle the last digits first
  // so that exactly -30 degrees does not count as "just past" it.
  const steps = Number((drag.turned / CHANNEL_STEP_DEG).toFixed(6));
  return wrapIndex(drag.startValue + Math.round(steps), count);
}

export function stepVolume(volume: number, step: number): number {
  return clampUnit(clampUnit(volume) + step);
}

export function stepChannel(index: number, step: number, count: number): number {
  return wrapIndex(index + step, count);
}
