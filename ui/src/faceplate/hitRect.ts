// The rectangle of the drawn radio that the host must keep clickable; every
// other pixel of the transparent window lets clicks through to the game.

import type { HitRect } from "../radio/view";

export type { HitRect } from "../radio/view";

export const EMPTY_HIT_RECT: HitRect = { x: 0, y: 0, width: 0, height: 0 };

/** The body pieces whose union is the radio's clickable outline. */
export const HIT_PIECES = ".rad-chassis, .rad-antenna-whip, .rad-antenna-tip, .rad-antenna-collar";

interface Box {
  readonly left: number;
  readonly top: number;
  readonly right: number;
  readonly bottom: number;
  readonly width: number;
  readonly height: number;
}

/** Union of boxes on whole pixels: edges outwards, empty boxes skipped. */
export function unionHitRect(boxes: Iterable<Box>): HitRect {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const b of boxes) {
    if (!(b.width > 0 && b.height > 0)) continue;
    left = Math.min(left, b.left);
    top = Math.min(top, b.top);
    right = Math.max(right, b.right);
    bottom = Math.max(bottom, b.bottom);
  }
  if (!Number.isFinite(left) || !Number.isFinite(top)) return { ...EMPTY_HIT_RECT };
  const x = Math.floor(left);
  const y = Math.floor(top);
  return { x, y, width: Math.ceil(right) - x, height: Math.ceil(bottom) - y };
}

/** Measures the radio's body pieces (after transforms); the root alone when it has none. */
export function measureHitRect(root: Element): HitRect {
  const pieces = Array.from(root.querySelectorAll(HIT_PIECES));
  const elements = pieces.length > 0 ? pieces : [root];
  return unionHitRect(elements.map((el) => el.getBoundingClientRect()));
}

export function sameHitRect(a: HitRect | null, b: HitRect): boolean {
  return a !== null && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

export interface HitRectReporterOptions {
  send: (rect: HitRect) => void;
  /** The window's inner height in CSS pixels. */
  innerHeight: () => number;
}

/** Keeps the host's copy of the rectangle current, sending only changes. */
export class HitRectReporter {
  private last: HitRect | null = null;

  constructor(private readonly options: HitRectReporterOptions) {}

  get lastSent(): HitRect | null {
    return this.last;
  }

  report(root: Element | null, hidden: boolean): void {
    if (!root || !root.isConnected) return;
    const rect = measureHitRect(root);
    if (rect.width <= 0 || rect.height <= 0) return;
    // While hidden the rectangle goes below the window at once, so clicks pass
    // through from the first frame of the slide, not only after it.
    if (hidden) rect.y = Math.max(rect.y, Math.ceil(this.options.innerHeight()));
    if (sameHitRect(this.last, rect)) return;
    this.last = rect;
    this.options.send(rect);
  }
}
