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
        fx.core.set({ connectionState: s });
        return;
      }
      // A new connection holds no floor and hears nobody: the service ended this
      // radio's transmission when the old socket went, and that tx_end could not
      // arrive (a restarted service knows of none at all). What is on the air now
      // is announced again after the re-tune.
      if (fx.core.state().incoming) fx.player?.endTransmission();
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
        fx.player?.dropTransmission();
        fx.core.set({ tuned: channel, entryError: null, incoming: null });
      } else {
        fx.core.set({ tuned: channel, entryError: null });
      }
      if (fx.reraiseEmergency && fx.core.state().emergencyActive) link()?.setEmergency(true);
      fx.reraiseEmergency = false;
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
      fx.player?.beginTransmission();
      fx.core.set({ incoming: { callsign: data.callsign, emergency: data.emergency } });
    },
    onTxEnd: () => {
      if (!current()) return;
      // The talker's last words still buffered play out, unless this radio is tuning away.
      if (fx.leavingTransmission) fx.player?.dropTransmission();
      else fx.player?.endTransmission();
      fx.leavingTransmission = false;
      fx.core.set({ incoming: null, txGranted: false });
      fx.capture?.setTransmitting(false);
      fx.core.set({ txRequested: false });
    },
    onEmergencyAck: (cad) => {
      if (!current()) return;
      if (!fx.emergencyAckHeard) fx.deps.cues.playEmergencyAlert();
      fx.emergencyAckHeard = true;
      fx.core.set({ emergencyActive: true, cadNotified: cad });
    },
    onAudio: (seq, opus) => {
      if (current()) fx.player?.push(seq, opus);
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
