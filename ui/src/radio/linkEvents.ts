// How the radio answers what its link reports: the controller state each event sets and the
// engines it drives through the effect runner's handles. Events of a link the runner has let go
// of are ignored.
import type {
  CaptureLike,
  ControllerDeps,
  LinkEvents,
  LinkLike,
  PlayerLike,
} from "./controllerDeps";
import type { ControllerState } from "./controllerState";
import type { ScanRouter } from "./scanRouter";

/** What the controller lends the effect runner: its state and the transitions effects call back. */
export interface ControllerCore {
  state(): ControllerState;
  running(): boolean;
  set(patch: Partial<ControllerState>): void;
  togglePtt(): void;
  stopTransmit(): void;
}

/** The effect runner's side of the link events. */
export interface LinkEventContext {
  readonly core: ControllerCore;
  readonly deps: ControllerDeps;
  readonly player: PlayerLike | null;
  readonly capture: CaptureLike | null;
  /** The alert has sounded for the emergency that is up. */
  emergencyAckHeard: boolean;
  /** Raise the emergency again once the re-tune after a reconnect is answered. */
  reraiseEmergency: boolean;
  /** A channel was asked for while receiving: the transmission heard is being left, not ended. */
  leavingTransmission: boolean;
  /** Which transmission, home or monitored, the player plays. */
  readonly router: ScanRouter;
  readonly talkback: { tuned(freqKhz: number): void };
  forgetDevice(): void;
  checkToken(token: string): void;
}

export function linkEventHandlers(
  fx: LinkEventContext,
  token: string,
  current: () => boolean,
  link: () => LinkLike | null,
): LinkEvents {
  return {
    onConnectionChange: (s) => {
      if (!current()) return;
      if (s !== "open") {
        fx.core.set({ connectionState: s, scanOffered: false });
        return;
      }
      // A new connection holds no floor and hears nobody: the service ended this
      // radio's transmission when the old socket went, and that tx_end could not
      // arrive (a restarted service knows of none at all). What is on the air now
      // is announced again after the re-tune.
      if (fx.core.state().incoming || fx.core.state().heardKhz !== null)
        fx.player?.endTransmission();
      fx.router.reset();
      // The user's emergency stays up until they cancel it, but a restarted service
      // has forgotten it: raise it again, on the channel once the re-tune is answered.
      fx.reraiseEmergency = fx.core.state().emergencyActive && fx.core.state().tuned !== null;
      if (fx.core.state().emergencyActive && !fx.reraiseEmergency) link()?.setEmergency(true);
      fx.core.set({ connectionState: s, txGranted: false, incoming: null });
    },
    onTuned: (channel) => {
      if (!current()) return;
      fx.leavingTransmission = false;
      // Leaving a channel leaves whatever was being received on it.
      const was = fx.core.state().tuned;
      const left = was !== null && was.freq_khz !== channel.freq_khz;
      if (left && fx.core.state().incoming) {
        if (fx.core.state().heardKhz === null) fx.player?.dropTransmission();
        fx.router.homeLeft(was.freq_khz);
        fx.core.set({ tuned: channel, entryError: null, incoming: null, homeSince: null });
      } else {
        fx.core.set({ tuned: channel, entryError: null });
      }
      if (left) fx.router.reselect();
      if (fx.reraiseEmergency && fx.core.state().emergencyActive) link()?.setEmergency(true);
      fx.reraiseEmergency = false;
      fx.talkback.tuned(channel.freq_khz);
    },
    onTuneRejected: (reason) => {
      if (!current()) return;
      fx.leavingTransmission = false;
      fx.core.set({ entryError: reason });
    },
    onTxGranted: () => {
      if (!current()) return;
      fx.core.set({ txGranted: true, elapsedSeconds: 0 });
      fx.capture?.setTransmitting(true);
      fx.deps.cues.playTransmitChirp();
    },
    onTxDenied: (reason) => {
      if (!current()) return;
      fx.core.set({ denialReason: reason });
      fx.capture?.setTransmitting(false);
      fx.core.set({ txRequested: false });
    },
    onTxBegin: (data) => {
      if (!current()) return;
      if (data.freqKhz !== undefined)
        fx.router.scanBegin(data.freqKhz, data.callsign, data.emergency);
      else fx.router.homeBegin(data.callsign, data.emergency);
    },
    onTxEnd: (_reason, freqKhz) => {
      if (!current()) return;
      if (freqKhz !== undefined) {
        fx.router.scanEnd(freqKhz);
        return;
      }
      // The talker's last words still buffered play out, unless this radio is tuning away.
      fx.router.homeEnd(fx.leavingTransmission);
      fx.leavingTransmission = false;
      fx.core.set({ incoming: null, txGranted: false });
      fx.capture?.setTransmitting(false);
      fx.core.set({ txRequested: false });
      fx.router.reselect();
    },
    onEmergencyAck: (cad) => {
      if (!current()) return;
      if (!fx.emergencyAckHeard) fx.deps.cues.playEmergencyAlert();
      fx.emergencyAckHeard = true;
      fx.core.set({ emergencyActive: true, cadNotified: cad });
    },
    onAudio: (seq, opus) => {
      if (current()) fx.router.homeAudio(seq, opus);
    },
    onScanAudio: (freqKhz, seq, opus) => {
      if (current()) fx.router.scanAudio(freqKhz, seq, opus);
    },
    onScanOffered: () => {
      if (current()) fx.core.set({ scanOffered: true });
    },
    onScanSet: (channels, refused) => {
      if (!current()) return;
      const khz = refused.map((r) => Number(r.freq.replace(".", ""))).filter(Number.isFinite);
      fx.core.set({ scanChannels: channels, scanRefused: khz });
    },
    onAuthFailure: () => {
      if (current()) fx.forgetDevice();
    },
    onHandshakeFailures: () => {
      if (current()) fx.checkToken(token);
    },
    onReplaced: () => {
      // The link stays down; the screen shows offline like any other drop.
    },
  };
}
