// How the radio answers what its link reports: the controller state each event sets and the
// engines it drives through the effect runner's handles. Events of a link the runner has let go
// of are ignored.
import type { ControlAction } from "./bridge";
import type {
  CaptureLike,
  ControllerDeps,
  LinkEvents,
  LinkLike,
  PlayerLike,
} from "./controllerDeps";
import { PRESETS, presetFreq, type ControllerState, type Preset } from "./controllerState";
import type { RadioId } from "./protocol";
import { addCall } from "./recentCalls";
import type { ScanRouter } from "./scanRouter";

/** What the controller lends the effect runner: its state and the transitions effects call back. */
export interface ControllerCore {
  state(): ControllerState;
  running(): boolean;
  set(patch: Partial<ControllerState>): void;
  togglePtt(): void;
  /** The host's push-to-talk key went down, and up (toggle or hold, as the settings say). */
  pttPressed(radio?: RadioId): void;
  pttReleased(radio?: RadioId): void;
  /** A control's global key went down, and up. */
  controlPressed(action: ControlAction): void;
  controlReleased(action: ControlAction): void;
  cancelEmergency(): void;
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
  /** The wanted emergency went out on this connection. */
  emergencySent: boolean;
  /** A channel was asked for while receiving: the transmission heard is being left, not ended. */
  leavingTransmission: boolean;
  /**
   * The floor as the service sees it on this connection: `tx_start`s not answered yet, and
   * whether it granted this radio a floor that no `tx_end` has ended. The radio keys only for
   * the answer to its last request, and only while it still wants it.
   */
  startsInFlight: number;
  floorHeld: boolean;
  /** The radio whose channel's floor is held (one at a time). */
  floorRadio: RadioId;
  /** Radio B's voice, while B is on. */
  readonly playerB: PlayerLike | null;
  /** Which transmission, home or monitored, the player plays. */
  readonly router: ScanRouter;
  readonly talkback: { tuned(freqKhz: number): void };
  /**
   * The keys given to the host, one change after another (each inside capture mode): the
   * controls' and radio B's push-to-talk share it, so one change's capture mode never ends
   * inside another's.
   */
  hostBindings: Promise<void>;
  forgetDevice(): void;
  checkToken(token: string): void;
  /** Sends the wanted emergency when the radio is linked and tuned and has not sent it yet. */
  sendEmergency(): void;
}

export function linkEventHandlers(
  fx: LinkEventContext,
  token: string,
  current: () => boolean,
  link: () => LinkLike | null,
): LinkEvents {
  const state = () => fx.core.state();

  /** Nothing this radio said or heard on a connection outlives it. */
  const connectionEnded = () => {
    fx.startsInFlight = 0;
    fx.floorHeld = false;
    fx.emergencySent = false;
    fx.capture?.setTransmitting(false);
    // A voice cut off mid-way is closed in the player, so what it holds plays and nothing waits
    // for more. The service ended this radio's own transmission when the socket went.
    if (state().incoming || state().heardKhz !== null) fx.player?.endTransmission();
    if (state().incomingB) fx.playerB?.endTransmission();
    fx.router.reset();
    // Radio B is asked for again on the next socket; until its welcome there is none.
    fx.core.set({
      txRequested: false,
      txGranted: false,
      incoming: null,
      dualOffered: false,
      tunedB: null,
      incomingB: null,
      sinceB: null,
    });
  };

  /** The service granted `radio`'s floor. */
  const granted = (radio: RadioId) => {
    fx.floorHeld = true;
    fx.floorRadio = radio;
    fx.startsInFlight = Math.max(0, fx.startsInFlight - 1);
    // A later request is still unanswered: its answer decides, and the tx_stop sent between
    // them ends this grant.
    if (fx.startsInFlight > 0) return;
    const s = state();
    const wanted = s.txRequested && s.txRadio === radio;
    if (s.txGranted && wanted) return; // the floor it already transmits on, granted again
    if (wanted && s.micLive && !s.hidden) {
      fx.core.set({ txGranted: true, elapsedSeconds: 0 });
      fx.capture?.setTransmitting(true);
      fx.deps.cues.playTransmitChirp();
    } else {
      // A grant the radio no longer wants: give the floor back rather than hold it silent.
      link()?.txStop(radio);
    }
  };

  const denied = (radio: RadioId, reason: string) => {
    fx.startsInFlight = Math.max(0, fx.startsInFlight - 1);
    const s = state();
    if (fx.startsInFlight > 0 || !s.txRequested || s.txRadio !== radio) return;
    fx.core.set({ denialReason: reason });
    fx.capture?.setTransmitting(false);
    fx.core.set({ txRequested: false });
  };

  /** The transmission this radio held on `radio`'s channel ended. */
  const ownEnded = (radio: RadioId) => {
    if (!fx.floorHeld || fx.floorRadio !== radio) return;
    fx.floorHeld = false;
    fx.capture?.setTransmitting(false);
    // A request sent after this transmission's tx_stop is still waiting for its own answer.
    if (fx.startsInFlight > 0) fx.core.set({ txGranted: false });
    else fx.core.set({ txGranted: false, txRequested: false });
    fx.router.reselect();
  };

  /** What B heard ends: it joins the recent calls as radio B's. */
  const endB = (drop: boolean) => {
    const s = state();
    if (!s.incomingB) return;
    if (drop) fx.playerB?.dropTransmission();
    else fx.playerB?.endTransmission();
    const channel = s.tunedB;
    let recent = s.recent;
    if (channel && s.sinceB !== null) {
      recent = addCall(recent, {
        callsign: s.incomingB.callsign,
        channel: channel.label,
        freqKhz: channel.freq_khz,
        startedAt: s.sinceB,
        endedAt: fx.deps.now(),
        emergency: s.incomingB.emergency,
        radio: "b",
      });
    }
    fx.core.set({ incomingB: null, sinceB: null, recent });
  };

  return {
    onConnectionChange: (s) => {
      if (!current()) return;
      if (s !== "open") {
        if (state().connectionState === "open") connectionEnded();
        fx.core.set({ connectionState: s, scanOffered: false });
        return;
      }
      // What is on the air now is announced again after the re-tune; a restarted service has
      // forgotten the emergency, which goes out again once the re-tune is answered.
      connectionEnded();
      fx.core.set({ connectionState: s, replaced: false });
    },
    onTuned: (channel) => {
      if (!current()) return;
      fx.leavingTransmission = false;
      // Leaving a channel leaves whatever was being received on it.
      const was = state().tuned;
      const left = was !== null && was.freq_khz !== channel.freq_khz;
      if (left && state().incoming) {
        if (state().heardKhz === null) fx.player?.dropTransmission();
        fx.router.homeLeft(was.freq_khz);
        fx.core.set({ tuned: channel, entryError: null, incoming: null, homeSince: null });
      } else {
        fx.core.set({ tuned: channel, entryError: null });
      }
      if (left) fx.router.reselect();
      fx.sendEmergency();
      fx.talkback.tuned(channel.freq_khz);
    },
    onTuneRejected: (reason, freq) => {
      if (!current()) return;
      fx.leavingTransmission = false;
      // Shown on the entry screen with the channel refused, whatever asked for it (the keypad
      // clears its digits as it sends them), unless the user is typing something else by now.
      const digits = freq?.replace(".", "") ?? "";
      const s = state();
      if (s.entry === "" && /^[0-9]{6}$/.test(digits))
        fx.core.set({ entry: digits, entryError: reason });
      else fx.core.set({ entryError: reason });
      // A fresh connection whose only channel was refused is on none: the first preset then.
      const l = link();
      if (!state().tuned && l && !l.tunedTo) l.tune(presetFreq(PRESETS[0] as Preset));
    },
    onTxGranted: () => {
      if (current()) granted("a");
    },
    onTxDenied: (reason) => {
      if (current()) denied("a", reason);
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
      // The home channel has one talker: the unit heard, or else this radio.
      if (state().incoming) {
        // The talker's last words still buffered play out, unless this radio is tuning away.
        fx.router.homeEnd(fx.leavingTransmission);
        fx.leavingTransmission = false;
        fx.core.set({ incoming: null });
        fx.router.reselect();
        return;
      }
      fx.leavingTransmission = false;
      ownEnded("a");
    },
    onEmergencyAck: (cad) => {
      // An answer to an emergency the user has cancelled since (the service has it cleared).
      if (!current() || !state().emergencyWanted) return;
      if (!fx.emergencyAckHeard) fx.deps.cues.playEmergencyAlert();
      fx.emergencyAckHeard = true;
      fx.core.set({ emergencyActive: true, emergencyWanted: true, cadNotified: cad });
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
    onDualOffered: () => {
      if (current()) fx.core.set({ dualOffered: true });
    },
    onTunedB: (channel, switchedOff) => {
      if (!current()) return;
      const was = state().tunedB;
      if (state().incomingB && (!channel || channel.freq_khz !== was?.freq_khz)) endB(true);
      const patch: Partial<ControllerState> = { tunedB: channel, tuneErrorB: null };
      // The service switched B off by itself (A took B's channel): the radio shows B off.
      const b = state().settings.radioB;
      if (switchedOff && b.on)
        patch.settings = { ...state().settings, radioB: { ...b, on: false } };
      fx.core.set(patch);
      fx.sendEmergency();
    },
    onTuneRejectedB: (reason) => {
      if (current()) fx.core.set({ tuneErrorB: reason });
    },
    onTxGrantedB: () => {
      if (current()) granted("b");
    },
    onTxDeniedB: (reason) => {
      if (current()) denied("b", reason);
    },
    onTxBeginB: (data) => {
      if (!current()) return;
      // A second tx_begin is a new transmission: what was heard is remembered first.
      if (state().incomingB) endB(false);
      fx.playerB?.beginTransmission();
      fx.core.set({
        incomingB: { callsign: data.callsign, emergency: data.emergency },
        sinceB: fx.deps.now(),
      });
    },
    onTxEndB: (reason) => {
      if (!current()) return;
      if (state().incomingB) endB(reason === "retune");
      else ownEnded("b");
    },
    onEmergencyAckB: (cad) => {
      if (!current() || !state().emergencyWanted) return;
      if (!fx.emergencyAckHeard) fx.deps.cues.playEmergencyAlert();
      fx.emergencyAckHeard = true;
      fx.core.set({ emergencyActive: true, emergencyWanted: true, cadNotified: cad });
    },
    onAudioB: (seq, opus) => {
      if (current() && state().incomingB) fx.playerB?.push(seq, opus);
    },
    onAuthFailure: () => {
      if (current()) fx.forgetDevice();
    },
    onHandshakeFailures: () => {
      if (current()) fx.checkToken(token);
    },
    onReplaced: () => {
      // The link stays down: the screen says why, in its own words.
      if (current()) fx.core.set({ replaced: true });
    },
  };
}
