// Talkback: with the menu's choice set, keying the radio while a scanned channel is heard (or
// within TALKBACK_MS after it) answers on that channel: the radio tunes there, asks for the
// floor once the service has answered the tune, and goes back to its own channel TALKBACK_MS
// after the last transmission there ends.
import type { Action } from "./actionRunner";
import type { ControllerDeps } from "./controllerDeps";
import type { ControllerState } from "./controllerState";
import { TALKBACK_MS } from "./scan";

/** The monitored channel keying would answer on now, or null for the home channel. */
export function talkbackTarget(s: ControllerState, now: number): number | null {
  if (!s.scan.talkback || !s.scan.enabled || s.emergencyActive) return null;
  if (s.heardKhz !== null) return s.heardKhz;
  const last = s.lastHeard;
  if (last && now - last.at <= TALKBACK_MS && last.freqKhz !== s.tuned?.freq_khz)
    return last.freqKhz;
  return null;
}

export interface TalkbackHost {
  /** Asks for the floor on the channel tuned now. */
  txStart(): void;
  readonly deps: ControllerDeps;
  readonly core: { state(): ControllerState };
  tuneTo(freq: string): void;
}

export class Talkback {
  /** The channel tuned for an answer, waiting for its `tuned` before asking for the floor. */
  private pending: number | null = null;
  /** The radio's own channel to go back to. */
  private home: string | null = null;

  constructor(private readonly fx: TalkbackHost) {}

  /** Tunes to the channel to answer on; the floor is asked for once it is tuned. */
  answerOn(freqKhz: number): void {
    const tuned = this.fx.core.state().tuned;
    if (this.home === null && tuned) this.home = String(tuned.freq_khz);
    this.pending = freqKhz;
    this.fx.tuneTo(String(freqKhz));
  }

  /** Called with every `tuned`: the answer goes out once the radio is on its channel. */
  tuned(freqKhz: number): void {
    if (this.pending === null) return;
    const asked = this.pending === freqKhz && this.fx.core.state().txRequested;
    this.pending = null;
    if (asked) this.fx.txStart();
  }

  /** The user let go before the floor was asked for: nothing more goes out. */
  cancel(): void {
    this.pending = null;
  }

  action(): Action {
    return {
      name: "talkback return",
      triggers: (s) => [s.txRequested, s.txGranted, s.incoming, s.tuned],
      run: () => {
        const s = this.fx.core.state();
        const home = this.home;
        if (home === null || s.txRequested || s.txGranted || s.incoming) return;
        if (s.tuned && String(s.tuned.freq_khz) === home) {
          this.home = null;
          return;
        }
        const d = this.fx.deps;
        const handle = d.setTimeoutFn(() => {
          this.home = null;
          this.fx.tuneTo(home);
        }, TALKBACK_MS);
        return () => d.clearTimeoutFn(handle);
      },
    };
  }
}
