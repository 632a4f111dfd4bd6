// The emergency button's press-and-hold gesture: any press raises the emergency,
// cancelling it needs an unbroken hold. Frames and time are injected.

import { EMERGENCY_HOLD_MS } from "../radio/view";

export { EMERGENCY_HOLD_MS };

export interface FrameClock {
  /** Monotonic milliseconds. */
  now(): number;
  requestFrame(cb: () => void): number;
  cancelFrame(handle: number): void;
}

export const browserFrameClock: FrameClock = {
  now: () => performance.now(),
  requestFrame: (cb) => requestAnimationFrame(() => cb()),
  cancelFrame: (h) => cancelAnimationFrame(h),
};

export interface EmergencyHoldOptions {
  clock: FrameClock;
  /** Whether the emergency is active now (read when the hold fires or ends). */
  isActive: () => boolean;
  onActivate: () => void;
  onCancel: () => void;
  onProgress: (progress: number) => void;
}

interface Hold {
  start: number;
  frame: number | null;
  consumed: boolean;
}

export class EmergencyHold {
  private hold: Hold | null = null;

  constructor(private readonly options: EmergencyHoldOptions) {}

  get holding(): boolean {
    return this.hold !== null;
  }

  begin(): void {
    if (this.hold) return;
    this.hold = { start: this.options.clock.now(), frame: null, consumed: false };
    this.options.onProgress(0);
    this.schedule();
  }

  /** Release: a short press raises the emergency; a fired hold has already acted. */
  end(): void {
    const hold = this.hold;
    if (!hold) return;
    this.clear();
    if (!hold.consumed && !this.options.isActive()) this.options.onActivate();
  }

  /** Pointer cancel, focus loss or unmount: stop without any call. */
  abort(): void {
    if (this.hold) this.clear();
  }

  private clear(): void {
    const hold = this.hold;
    if (hold && hold.frame !== null) this.options.clock.cancelFrame(hold.frame);
    this.hold = null;
    this.options.onProgress(0);
  }

  private schedule(): void {
    const hold = this.hold;
    if (!hold) return;
    hold.frame = this.options.clock.requestFrame(() => this.tick(hold));
  }

  private tick(hold: Hold): void {
    if (this.hold !== hold) return;
    hold.frame = null;
    const progress = Math.min(1, (this.options.clock.now() - hold.start) / EMERGENCY_HOLD_MS);
    this.options.onProgress(progress);
    if (progress < 1) {
      this.schedule();
      return;
    }
    hold.consumed = true;
    if (this.options.isActive()) this.options.onCancel();
    else this.options.onActivate();
  }
}
