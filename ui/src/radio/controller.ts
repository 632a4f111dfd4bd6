// The radio as one state machine. It holds the radio's state, applies the transitions that the
// faceplate's controls and the host's push-to-talk ask for, lets the effect runner (effects.ts)
// bring the outside world in step after every change, and re-derives the LCD's screen. No DOM
// here: the Preact component only subscribes and renders what `view()` hands it.
import {
  blockReason,
  presetFreq,
  deriveScreen,
  emergencyPending,
  initialState,
  isReceiving,
  isTransmitting,
  PRESETS,
  presetIndexOf,
  radioBActive,
  selectedRadio,
  wrapIndex,
  type ControllerState,
} from "./controllerState";
import type { RadioId } from "./protocol";
import type { ControlAction } from "./bridge";
import type { ControllerDeps } from "./controllerDeps";
import { parseScanSettings } from "./scan";
import { parseSettings } from "./settings";
import { talkbackTarget } from "./talkback";
import { ActionRunner } from "./actionRunner";
import { RadioEffects } from "./effects";
import type { ControllerCore } from "./linkEvents";
import { changeMenuValue, moveMenu, moveRecent, selectInMenu, type MenuChange } from "./menu";
import type { FaceplateCallbacks, FaceplateValues, ScreenState } from "./view";

export type {
  AudioSupportLike,
  CaptureLike,
  ControllerDeps,
  CuesLike,
  GestureTarget,
  HostLike,
  LinkEvents,
  LinkLike,
  PairingLike,
  PlayerLike,
} from "./controllerDeps";

export class RadioController {
  private state: ControllerState;
  private screen: ScreenState;
  private readonly listeners = new Set<() => void>();
  private readonly effects: RadioEffects;
  private readonly runner: ActionRunner;
  private running = false;
  private readonly now: () => number;
  private flushing = false;
  private dirty = false;

  readonly callbacks: FaceplateCallbacks;

  constructor(deps: ControllerDeps) {
    this.now = deps.now;
    this.state = {
      ...initialState(deps.readDeviceToken()),
      scan: parseScanSettings(deps.loadScanSettings?.() ?? null),
      settings: parseSettings(deps.loadSettings?.() ?? null),
    };
    this.screen = deriveScreen(this.state);
    const core: ControllerCore = {
      state: () => this.state,
      running: () => this.running,
      set: (patch) => this.set(patch),
      togglePtt: () => this.togglePtt(),
      pttPressed: (radio) => this.pttPressed(radio),
      pttReleased: (radio) => this.pttReleased(radio),
      controlPressed: (action) => this.controlPressed(action),
      controlReleased: (action) => this.controlReleased(action),
      cancelEmergency: () => this.cancelEmergency(),
      stopTransmit: () => this.stopTransmit(),
    };
    this.effects = new RadioEffects(core, deps);
    this.runner = new ActionRunner(this.effects.actions());
    this.callbacks = this.makeCallbacks();
  }

  /** The current state, for tests and diagnostics. */
  get snapshot(): Readonly<ControllerState> {
    return this.state;
  }

  view(): FaceplateValues {
    const s = this.state;
    return {
      screen: this.screen,
      entry: s.entry,
      volume: s.volume,
      presets: PRESETS,
      presetIndex:
        selectedRadio(s) === "b" ? presetIndexOf(s.settings.radioB.freqKhz) : s.presetIndex,
      ptt: s.txRequested,
      pttHold: s.settings.pttMode === "hold",
      emergencyActive: s.emergencyActive || emergencyPending(s),
      micLive: s.micLive,
      txActive: isTransmitting(s),
      rxActive: isReceiving(s),
      hidden: s.hidden,
      opacityPct: s.settings.opacityPct,
    };
  }

  /** The page runs inside the host (the bridge decides), so its activity goes to the host's log. */
  get inHost(): boolean {
    return this.effects.inHost();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.flush();
  }

  /** Undoes every triggered action: link closed, pairing cancelled, engines stopped, timers cleared. */
  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.runner.undoAll();
    this.listeners.clear();
  }

  // ---- state ----

  private set(patch: Partial<ControllerState>): void {
    if (!this.running) return;
    let changed = false;
    for (const key of Object.keys(patch) as (keyof ControllerState)[]) {
      if (!Object.is(this.state[key], patch[key])) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    this.flush();
  }

  /** Lets every action whose triggers changed run, until nothing changes; then redraws. */
  private flush(): void {
    if (this.flushing) {
      this.dirty = true;
      return;
    }
    this.flushing = true;
    try {
      do {
        this.dirty = false;
        this.runner.runChanged(
          () => this.state,
          () => this.running,
        );
      } while (this.dirty && this.running);
    } finally {
      this.flushing = false;
    }
    if (!this.running) return;
    this.screen = deriveScreen(this.state);
    for (const l of [...this.listeners]) l();
  }

  // ---- transmit floor, emergency, channel, menu ----

  /** One radio's push-to-talk toggled; the other radio's transmission is left alone. */
  togglePtt(radio: RadioId = "a"): void {
    const s = this.state;
    if (s.txRequested) {
      if (s.txRadio === radio) this.stopTransmit();
    } else this.startTransmit(radio);
  }

  /**
   * A radio's push-to-talk key (or the PTT button, radio A's) went down. Toggle mode: the toggle.
   * Hold mode: the radio asks for the floor unless it still transmits (a press again within the
   * tail keeps it). While the other radio transmits, the press does nothing.
   */
  pttPressed(radio: RadioId = "a"): void {
    if (radio === "b" && !radioBActive(this.state)) return;
    if (this.state.settings.pttMode !== "hold") {
      this.togglePtt(radio);
      return;
    }
    if (this.state.txRequested && this.state.txRadio !== radio) return;
    this.set({ pttHeld: true });
    if (!this.state.txRequested) this.startTransmit(radio);
  }

  /** Hold mode: the key or button came up; the effect runner ends what it held (after the tail). */
  pttReleased(radio: RadioId = "a"): void {
    if (this.state.settings.pttMode !== "hold") return;
    // The other radio's key coming up ends nothing of this one's transmission.
    if (this.state.txRequested && this.state.txRadio !== radio) return;
    this.set({ pttHeld: false });
  }

  /**
   * A control's global key went down. Channel up and down step through the presets. The
   * emergency key raises an emergency at once; over an active one, held for 1.5 s, it cancels it
   * (the effect runner times the hold).
   */
  controlPressed(action: ControlAction): void {
    switch (action) {
      case "channel-up":
      case "channel-down": {
        if (this.state.hidden) return;
        const delta = action === "channel-up" ? 1 : -1;
        const at =
          selectedRadio(this.state) === "b"
            ? presetIndexOf(this.state.settings.radioB.freqKhz)
            : this.state.presetIndex;
        this.selectPreset(wrapIndex(at, delta, PRESETS.length));
        return;
      }
      case "emergency":
        if (this.state.emergencyActive || emergencyPending(this.state)) {
          this.set({ emergencyKeyHeld: true });
        } else {
          this.raiseEmergency();
        }
        return;
    }
  }

  controlReleased(action: ControlAction): void {
    if (action === "emergency") this.set({ emergencyKeyHeld: false });
  }

  startTransmit(radio: RadioId = "a"): void {
    const s = this.state;
    if (s.hidden) return;
    const reason = blockReason(s, radio);
    if (reason) {
      this.effects.playRefusalTone();
      this.set({ blockedReason: reason });
      return;
    }
    if (radio === "b") {
      this.set({ blockedReason: null, txRequested: true, txRadio: "b" });
      this.effects.txStart("b");
      return;
    }
    // Talkback answers on a scanned channel, which is radio A's.
    const answer = talkbackTarget(s, this.now());
    this.set({ blockedReason: null, txRequested: true, txRadio: "a" });
    if (answer !== null) this.effects.talkback.answerOn(answer);
    else this.effects.txStart();
  }

  stopTransmit(): void {
    const wasRequested = this.state.txRequested;
    this.effects.talkback.cancel();
    this.set({ txRequested: false });
    this.effects.txStop(wasRequested, this.state.txRadio);
  }

  /** Kept until the radio is linked and tuned; refused, with the tone, where it cannot be kept. */
  raiseEmergency(): void {
    if (!this.state.deviceToken) {
      this.effects.playRefusalTone();
      this.set({ blockedReason: "not_paired" });
      return;
    }
    // On the selected radio's channel.
    this.set({ emergencyWanted: true, emergencyRadio: selectedRadio(this.state) });
    this.effects.raiseEmergency();
  }

  cancelEmergency(): void {
    this.effects.cancelEmergency();
    this.set({ emergencyActive: false, emergencyWanted: false, cadNotified: false });
  }

  selectPreset(index: number): void {
    const preset = PRESETS[index];
    if (!preset) return;
    if (selectedRadio(this.state) === "b") {
      this.tuneB(preset.freqKhz);
      return;
    }
    this.set({ presetIndex: index });
    this.effects.perform({ kind: "tune", freq: presetFreq(preset) });
  }

  /** Radio B to a channel: the record keeps it, and the effect runner asks the link. */
  private tuneB(freqKhz: number): void {
    const settings = this.state.settings;
    this.set({
      settings: { ...settings, radioB: { ...settings.radioB, freqKhz } },
      tuneErrorB: null,
    });
  }

  moveMenu(delta: number): void {
    if (this.state.recentOpen) this.apply(moveRecent(this.state, delta));
    else this.apply(moveMenu(this.state, delta));
  }

  private selectKey(): void {
    // Off the menu, with radio B on, the select key moves the knobs and keypad to the other radio.
    if (!this.state.menuOpen && radioBActive(this.state) && this.state.entry === "") {
      this.set({ selected: this.state.selected === "a" ? "b" : "a" });
      return;
    }
    const change = this.state.menuOpen ? selectInMenu(this.state) : null;
    if (change) this.apply(change);
    else this.set({ menuOpen: false, recentOpen: false });
  }

  changeMenuValue(delta: number): void {
    this.apply(changeMenuValue(this.state, delta));
  }

  private apply(change: MenuChange | null): void {
    if (!change) return;
    this.set(change.patch);
    if (change.request) this.effects.perform(change.request);
  }

  private makeCallbacks(): FaceplateCallbacks {
    return {
      onEntryChange: (digits) => this.set({ entry: digits }),
      onTune: (digits) => {
        if (selectedRadio(this.state) === "b") this.tuneB(Number(digits));
        else this.effects.tuneTo(digits);
        this.set({ entry: "" });
      },
      onEntryInvalid: () => this.set({ entryError: "INVALID" }),
      onPttToggle: () => this.togglePtt(),
      onPttPress: () => this.pttPressed(),
      onPttRelease: () => this.pttReleased(),
      onEmergencyActivate: () => this.raiseEmergency(),
      onEmergencyCancel: () => this.cancelEmergency(),
      onVolumeChange: (value) => this.set({ volume: value }),
      onPresetSelect: (index) => this.selectPreset(index),
      onNavUp: () => {
        if (this.state.menuOpen) this.moveMenu(-1);
      },
      onNavDown: () => {
        if (this.state.menuOpen) this.moveMenu(1);
      },
      onNavLeft: () => {
        if (this.state.menuOpen && !this.state.recentOpen) this.changeMenuValue(-1);
      },
      onNavRight: () => {
        if (this.state.menuOpen && !this.state.recentOpen) this.changeMenuValue(1);
      },
      onNavSelect: () => this.selectKey(),
      onMenuToggle: () => this.set({ menuOpen: !this.state.menuOpen, recentOpen: false }),
      // Back leaves the recent calls list for the menu, and the menu for the radio.
      onNavBack: () =>
        this.state.recentOpen ? this.set({ recentOpen: false }) : this.set({ menuOpen: false }),
      // The faceplate reaches the host through these alone.
      onHitRect: (rect) => this.effects.setHitRect(rect),
      onStartDrag: () => this.effects.startDragging(),
      onQuit: () => this.effects.quitApp(),
    };
  }
}
