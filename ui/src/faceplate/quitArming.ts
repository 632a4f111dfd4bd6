// The quit button's two-press confirmation, kept apart from the widget so the
// timing can be driven by a fake clock.

export const QUIT_ARM_MS = 3000;
export const QUIT_MIN_GAP_MS = 250;

export type QuitPhase = "idle" | "armed" | "quitting";

export interface QuitArmingOptions {
  /** Asks the host to end the program; false when it could not. */
  quit: () => Promise<boolean>;
  onChange: (phase: QuitPhase) => void;
  now?: () => number;
  setTimeoutFn?: (fn: () => void, ms: number) => unknown;
  clearTimeoutFn?: (handle: unknown) => void;
}

export class QuitArming {
  private armedAt: number | null = null;
  private quitting = false;
  private timer: unknown = null;
  private disposed = false;
  private readonly now: () => number;
  private readonly setTimeoutFn: (fn: () => void, ms: number) => unknown;
  private readonly clearTimeoutFn: (handle: unknown) => void;

  constructor(private readonly options: QuitArmingOptions) {
    this.now = options.now ?? (() => Date.now());
    this.setTimeoutFn = options.setTimeoutFn ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimeoutFn =
      options.clearTimeoutFn ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  get phase(): QuitPhase {
    if (this.quitting) return "quitting";
    return this.armedAt === null ? "idle" : "armed";
  }

  press(): void {
    if (this.disposed || this.quitting) return;
    const t = this.now();
    // A late timer must not let a stale arming count as a confirmation.
    if (this.armedAt !== null && t - this.armedAt >= QUIT_ARM_MS) this.disarm();
    if (this.armedAt === null) {
      this.armedAt = t;
      this.timer = this.setTimeoutFn(() => {
        this.timer = null;
        if (!this.quitting) this.disarm();
      }, QUIT_ARM_MS);
      this.emit();
      return;
    }
    if (t - this.armedAt < QUIT_MIN_GAP_MS) return;
    this.quitting = true;
    this.emit();
    this.options.quit().then(
      (ok) => {
        if (!ok) this.fail();
      },
      () => this.fail(),
    );
  }

  dispose(): void {
    this.disposed = true;
    this.clearTimer();
  }

  private fail(): void {
    if (this.disposed) return;
    this.quitting = false;
    this.disarm();
  }

  private disarm(): void {
    this.clearTimer();
    if (this.armedAt === null) return;
    this.armedAt = null;
    this.emit();
  }

  private clearTimer(): void {
    if (this.timer !== null) this.clearTimeoutFn(this.timer);
    this.timer = null;
  }

  private emit(): void {
    if (!this.disposed) this.options.onChange(this.phase);
  }
}
