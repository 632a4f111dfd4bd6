// The radio as one state machine. It owns the link, the pairing, the capture and
// the player; reacts to link events, host events and faceplate callbacks; and
// re-derives the LCD's screen after every change. No DOM here: the Preact
// component only subscribes and renders what `view()` hands it.
import type { Binding, CatalogEntry, Release } from "./bridge";
import { bindingsEqual, holdSubscription } from "./bridge";
import type { TunedChannel } from "./protocol";
import { fetchIdentity, type FetchFn } from "./pairing";
import type { FaceplateCallbacks, FaceplateValues, ScreenState } from "./view";
import {
  blockReason,
  deriveScreen,
  FLASH_MS,
  initialState,
  nextMenuItem,
  PRESETS,
  presetFreq,
  stepVolume,
  TX_TICK_MS,
  UPDATE_BANNER_MS,
  wrapIndex,
  type ConnectionState,
  type ControllerState,
  type InputDevice,
  type Preset,
  type UpdateOffer,
} from "./controllerState";

/** What the controller needs of a radio link. */
export interface LinkLike {
  /** The channel the link asks for after every open, or null before any tune. */
  readonly tunedTo: string | null;
  connect(): void;
  close(): void;
  tune(freq: string): void;
  txStart(emergency?: boolean): void;
  txStop(): void;
  setEmergency(active: boolean): void;
  sendAudio(seq: number, opus: Uint8Array): boolean;
}

export interface LinkEvents {
  onConnectionChange(state: ConnectionState): void;
  onTuned(channel: TunedChannel): void;
  onTuneRejected(reason: string): void;
  onTxGranted(): void;
  onTxDenied(reason: string): void;
  onTxBegin(data: { callsign: string; emergency: boolean }): void;
  onTxEnd(reason: string): void;
  onEmergencyAck(cad: boolean, scope: unknown): void;
  onAudio(seq: number, opus: Uint8Array): void;
  onAuthFailure(): void;
  onHandshakeFailures(): void;
  onReplaced(): void;
}

export interface PairingLike {
  start(): Promise<string | null | undefined>;
  cancel(): void;
}

export interface AudioSupportLike {
  supported: boolean;
}

export interface CaptureLike {
  start(): Promise<AudioSupportLike>;
  listInputs(): Promise<InputDevice[]>;
  useDevice(deviceId: string): Promise<AudioSupportLike>;
  setTransmitting(on: boolean): void;
  stop(): void;
}

export interface PlayerLike {
  start(): Promise<unknown>;
  setVolume(volume: number): void;
  beginTransmission(): void;
  /** The talker finished: what is buffered still plays. */
  endTransmission(): void;
  /** The radio left the transmission (retune, refusal): what is buffered is dropped. */
  dropTransmission(): void;
  push(seq: number, opus: Uint8Array): void;
  stop(): void;
}

export interface HostLike {
  openExternal(url: string): Promise<boolean>;
  setPttEnabled(enabled: boolean): Promise<void> | void;
  setPttBinding(binding: Binding): Promise<boolean>;
  setPttCaptureMode(enabled: boolean): Promise<void> | void;
  getPttCatalog(): Promise<readonly CatalogEntry[]>;
  getPttBinding(): Promise<Binding | null | undefined>;
  listenPtt(onPress: () => void, onRelease: () => void): Promise<Release>;
  listenOverlayToggle(onToggle: () => void): Promise<Release>;
}

export interface CuesLike {
  unlockSounds(): void;
  playTransmitChirp(): void;
  playEmergencyAlert(): void;
  playRefusalTone(): void;
}

/** Where the first pointer and key presses are heard (the window, in the page). */
export interface GestureTarget {
  addEventListener(type: string, listener: () => void, options?: AddEventListenerOptions): void;
  removeEventListener(type: string, listener: () => void, options?: EventListenerOptions): void;
}

export interface ControllerDeps {
  readDeviceToken(): string | null;
  removeDeviceToken(): void;
  radioSocketUrl(token: string): string;
  serviceUrl(path: string): string;
  makeLink(url: string, events: LinkEvents): LinkLike;
  makePairing(onCode: (code: string, url: string) => void): PairingLike;
  makePlayer(): PlayerLike;
  makeCapture(onFrame: (seq: number, opus: Uint8Array) => void): CaptureLike;
  host: HostLike;
  cues: CuesLike;
  checkForUpdate(): Promise<UpdateOffer | null | undefined>;
  installUpdate(): Promise<unknown> | void;
  fetchFn: (input: string, init?: RequestInit) => Promise<Response>;
  gestureTarget: GestureTarget | null;
  setTimeoutFn: (fn: () => void, ms: number) => unknown;
  clearTimeoutFn: (handle: unknown) => void;
  setIntervalFn: (fn: () => void, ms: number) => unknown;
  clearIntervalFn: (handle: unknown) => void;
  now: () => number;
}

type Undo = (() => void) | void;

/** A triggered action: runs at start and whenever one of its triggers changes. */
interface Action {
  name: string;
  /** Absent: runs once at start. */
  triggers?: (s: ControllerState) => readonly unknown[];
  run: () => Undo;
}

interface ActionSlot {
  action: Action;
  deps: readonly unknown[] | null;
  undo: Undo;
  ran: boolean;
}

function sameDeps(a: readonly unknown[] | null, b: readonly unknown[]): boolean {
  if (!a || a.length !== b.length) return false;
  return a.every((v, i) => Object.is(v, b[i]));
}

export class RadioController {
  private state: ControllerState;
  private screen: ScreenState;
  private readonly deps: ControllerDeps;
  private readonly listeners = new Set<() => void>();
  private readonly slots: ActionSlot[];
  private running = false;
  private flushing = false;
  private dirty = false;

  // Fields that do not affect the display.
  private link: LinkLike | null = null;
  private player: PlayerLike | null = null;
  private capture: CaptureLike | null = null;
  private emergencyAckHeard = false;
  private reraiseEmergency = false;
  private lastApprovalUrl: string | null = null;
  /** Bumped by every device switch, so only the last one asked for is applied. */
  private deviceRequest = 0;
  /** A channel was asked for while receiving: the transmission heard is being left, not ended. */
  private leavingTransmission = false;

  readonly callbacks: FaceplateCallbacks;

  constructor(deps: ControllerDeps) {
    this.deps = deps;
    this.state = initialState(deps.readDeviceToken());
    this.screen = deriveScreen(this.state);
    this.slots = this.actions().map((action) => ({
      action,
      deps: null,
      undo: undefined,
      ran: false,
    }));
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
      presetIndex: s.presetIndex,
      ptt: s.txRequested,
      emergencyActive: s.emergencyActive,
      micLive: s.micLive,
      hidden: s.hidden,
    };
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
    for (let i = this.slots.length - 1; i >= 0; i--) {
      const slot = this.slots[i] as ActionSlot;
      const undo = slot.undo;
      slot.undo = undefined;
      slot.deps = null;
      slot.ran = false;
      if (undo) undo();
    }
    this.listeners.clear();
  }

  // ---- state and triggered actions ----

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

  /** Runs every action whose triggers changed, in their fixed order, until nothing changes. */
  private flush(): void {
    if (this.flushing) {
      this.dirty = true;
      return;
    }
    this.flushing = true;
    try {
      do {
        this.dirty = false;
        for (const slot of this.slots) {
          if (!this.running) return;
          const { action } = slot;
          if (!action.triggers) {
            if (slot.ran) continue;
            slot.ran = true;
            slot.undo = action.run();
            continue;
          }
          const deps = action.triggers(this.state);
          if (sameDeps(slot.deps, deps)) continue;
          slot.deps = deps;
          const undo = slot.undo;
          slot.undo = undefined;
          if (undo) undo();
          slot.undo = action.run();
        }
      } while (this.dirty && this.running);
    } finally {
      this.flushing = false;
    }
    if (!this.running) return;
    const screen = deriveScreen(this.state);
    this.screen = screen;
    for (const l of [...this.listeners]) l();
  }

  private actions(): Action[] {
    const d = this.deps;
    return [
      { name: "audio engines", run: () => this.startEngines() },
      { name: "first gesture", run: () => this.listenFirstGesture() },
      {
        name: "pairing",
        triggers: (s) => [s.deviceToken, s.gestureSeen],
        run: () => this.runPairing(),
      },
      { name: "link", triggers: (s) => [s.deviceToken], run: () => this.runLink() },
      {
        name: "volume",
        triggers: (s) => [s.volume],
        run: () => {
          this.player?.setVolume(this.state.volume);
        },
      },
      {
        name: "auto-tune",
        triggers: (s) => [s.connectionState, s.tuned, s.entry],
        run: () => {
          const s = this.state;
          // A channel picked before the link came up is the one the link tunes on open.
          const link = this.link;
          if (s.connectionState === "open" && !s.tuned && s.entry === "" && !link?.tunedTo) {
            link?.tune(presetFreq(PRESETS[0] as Preset));
          }
        },
      },
      {
        name: "host push-to-talk",
        run: () =>
          holdSubscription(() =>
            d.host.listenPtt(
              () => this.togglePtt(),
              () => {},
            ),
          ),
      },
      {
        name: "link loss",
        triggers: (s) => [s.connectionState],
        run: () => {
          if (this.state.connectionState !== "open") {
            this.set({ txRequested: false });
            this.capture?.setTransmitting(false);
          }
        },
      },
      {
        name: "overlay toggle",
        run: () =>
          holdSubscription(() =>
            d.host.listenOverlayToggle(() => this.set({ hidden: !this.state.hidden })),
          ),
      },
      {
        name: "hidden",
        triggers: (s) => [s.hidden],
        run: () => {
          const hidden = this.state.hidden;
          void d.host.setPttEnabled(!hidden);
          if (hidden) this.stopTransmit();
        },
      },
      { name: "push-to-talk binding", run: () => this.readBinding() },
      { name: "transmit timer", triggers: (s) => [s.txGranted], run: () => this.runTxTimer() },
      {
        name: "denial flash",
        triggers: (s) => [s.denialReason],
        run: () => this.clearAfter(this.state.denialReason, FLASH_MS, { denialReason: null }),
      },
      {
        name: "block flash",
        triggers: (s) => [s.blockedReason],
        run: () => this.clearAfter(this.state.blockedReason, FLASH_MS, { blockedReason: null }),
      },
      { name: "update check", run: () => this.checkUpdate() },
      {
        name: "update banner",
        triggers: (s) => [s.updateOffer],
        run: () => this.clearAfter(this.state.updateOffer, UPDATE_BANNER_MS, { updateOffer: null }),
      },
      { name: "identity", triggers: (s) => [s.deviceToken], run: () => this.askIdentity() },
    ];
  }

  private startEngines(): Undo {
    const player = this.deps.makePlayer();
    this.player = player;
    const capture = this.deps.makeCapture((seq, opus) => {
      // The result is ignored: a frame is simply dropped without an open link.
      this.link?.sendAudio(seq, opus);
    });
    this.capture = capture;
    player.start().then(
      () => {
        if (this.player === player) player.setVolume(this.state.volume);
      },
      () => {},
    );
    capture.start().then(
      (support) => {
        if (this.capture !== capture) return;
        this.set({ micLive: support.supported });
        if (support.supported) {
          capture.listInputs().then(
            (inputs) => {
              if (this.capture === capture) this.set({ inputs });
            },
            () => {},
          );
        }
      },
      () => {},
    );
    return () => {
      this.capture = null;
      this.player = null;
      capture.stop();
      player.stop();
    };
  }

  private listenFirstGesture(): Undo {
    const target = this.deps.gestureTarget;
    if (!target) return;
    const seen = () => {
      this.deps.cues.unlockSounds();
      this.set({ gestureSeen: true });
    };
    // Capture phase so the gesture is seen ahead of every other handler.
    const opts = { capture: true, once: true } as const;
    target.addEventListener("pointerdown", seen, opts);
    target.addEventListener("keydown", seen, opts);
    return () => {
      target.removeEventListener("pointerdown", seen, { capture: true });
      target.removeEventListener("keydown", seen, { capture: true });
    };
  }

  private runPairing(): Undo {
    if (this.state.deviceToken) {
      this.set({ pairingCode: null });
      return;
    }
    let live = true;
    const session = this.deps.makePairing((code, url) => {
      if (!live) return;
      this.set({ pairingCode: code });
      if (url !== this.lastApprovalUrl) {
        this.lastApprovalUrl = url;
        void this.deps.host.openExternal(url);
      }
    });
    session.start().then(
      (token) => {
        // A token that arrives after this session was cancelled (a poll already under way) is
        // still this device's approval: the session has stored it, so use it rather than
        // asking the user to approve a second code.
        if (!token || this.state.deviceToken) return;
        this.set({ pairingCode: null, deviceToken: token });
      },
      () => {},
    );
    return () => {
      live = false;
      session.cancel();
    };
  }

  private runLink(): Undo {
    const token = this.state.deviceToken;
    if (!token) return;
    let link: LinkLike | null = null;
    // Events of a link we have let go of are ignored.
    const current = () => link !== null && this.link === link;
    const events: LinkEvents = {
      onConnectionChange: (s) => {
        if (!current()) return;
        if (s !== "open") {
          this.set({ connectionState: s });
          return;
        }
        // A new connection holds no floor and hears nobody: the service ended this
        // radio's transmission when the old socket went, and that tx_end could not
        // arrive (a restarted service knows of none at all). What is on the air now
        // is announced again after the re-tune.
        if (this.state.incoming) this.player?.endTransmission();
        // The user's emergency stays up until they cancel it, but a restarted service
        // has forgotten it: raise it again, on the channel once the re-tune is answered.
        this.reraiseEmergency = this.state.emergencyActive && this.state.tuned !== null;
        if (this.state.emergencyActive && !this.reraiseEmergency) link?.setEmergency(true);
        this.set({ connectionState: s, txGranted: false, incoming: null });
      },
      onTuned: (channel) => {
        if (!current()) return;
        this.leavingTransmission = false;
        // Leaving a channel leaves whatever was being received on it.
        const left = this.state.tuned !== null && this.state.tuned.freq_khz !== channel.freq_khz;
        if (left && this.state.incoming) {
          this.player?.dropTransmission();
          this.set({ tuned: channel, entryError: null, incoming: null });
        } else {
          this.set({ tuned: channel, entryError: null });
        }
        if (this.reraiseEmergency && this.state.emergencyActive) link?.setEmergency(true);
        this.reraiseEmergency = false;
      },
      onTuneRejected: (reason) => {
        if (!current()) return;
        this.leavingTransmission = false;
        this.set({ entryError: reason });
      },
      onTxGranted: () => {
        if (!current()) return;
        this.set({ txGranted: true, elapsedSeconds: 0 });
        this.capture?.setTransmitting(true);
        this.deps.cues.playTransmitChirp();
      },
      onTxDenied: (reason) => {
        if (!current()) return;
        this.set({ denialReason: reason });
        this.capture?.setTransmitting(false);
        this.set({ txRequested: false });
      },
      onTxBegin: (data) => {
        if (!current()) return;
        this.player?.beginTransmission();
        this.set({ incoming: { callsign: data.callsign, emergency: data.emergency } });
      },
      onTxEnd: () => {
        if (!current()) return;
        // The talker's last words still buffered play out, unless this radio is tuning away.
        if (this.leavingTransmission) this.player?.dropTransmission();
        else this.player?.endTransmission();
        this.leavingTransmission = false;
        this.set({ incoming: null, txGranted: false });
        this.capture?.setTransmitting(false);
        this.set({ txRequested: false });
      },
      onEmergencyAck: (cad) => {
        if (!current()) return;
        if (!this.emergencyAckHeard) this.deps.cues.playEmergencyAlert();
        this.emergencyAckHeard = true;
        this.set({ emergencyActive: true, cadNotified: cad });
      },
      onAudio: (seq, opus) => {
        if (current()) this.player?.push(seq, opus);
      },
      onAuthFailure: () => {
        if (current()) this.forgetDevice();
      },
      onHandshakeFailures: () => {
        if (current()) this.checkToken(token);
      },
      onReplaced: () => {
        // The link stays down; the screen shows offline like any other drop.
      },
    };
    link = this.deps.makeLink(this.deps.radioSocketUrl(token), events);
    this.link = link;
    link.connect();
    const owned = link;
    return () => {
      if (this.link === owned) this.link = null;
      owned.close();
    };
  }

  private readBinding(): Undo {
    const host = this.deps.host;
    void (async () => {
      const catalog = await host.getPttCatalog().catch(() => null);
      if (!this.running || !catalog) return;
      this.set({ pttCatalog: catalog });
      const binding = await host.getPttBinding().catch(() => null);
      if (!this.running || !binding) return;
      const index = catalog.findIndex((e) => bindingsEqual(e.binding, binding));
      if (index >= 0) this.set({ pttIndex: index });
    })();
  }

  private runTxTimer(): Undo {
    if (!this.state.txGranted) return;
    const d = this.deps;
    const started = d.now();
    const handle = d.setIntervalFn(() => {
      this.set({ elapsedSeconds: (d.now() - started) / 1000 });
    }, TX_TICK_MS);
    return () => d.clearIntervalFn(handle);
  }

  private clearAfter(value: unknown, ms: number, patch: Partial<ControllerState>): Undo {
    if (value === null || value === undefined) return;
    const d = this.deps;
    const handle = d.setTimeoutFn(() => this.set(patch), ms);
    return () => d.clearTimeoutFn(handle);
  }

  private checkUpdate(): Undo {
    this.deps.checkForUpdate().then(
      (offer) => {
        if (!this.running || !offer) return;
        this.set({ updateOffer: offer });
        if (offer.auto) void Promise.resolve(this.deps.installUpdate()).catch(() => {});
      },
      () => {},
    );
  }

  /** The service refused this device: forget it, end what was on the air, pair again. */
  private forgetDevice(): void {
    this.deps.removeDeviceToken();
    if (this.state.incoming) this.player?.dropTransmission();
    this.capture?.setTransmitting(false);
    this.set({
      tuned: null,
      deviceToken: null,
      txGranted: false,
      txRequested: false,
      incoming: null,
    });
  }

  private identityRequest(token: string | null) {
    const d = this.deps;
    return fetchIdentity({
      url: d.serviceUrl("/api/me"),
      token,
      fetchFn: d.fetchFn as unknown as FetchFn,
    });
  }

  // Asked at start and again once paired: the device token is what identifies the radio where
  // the page has no signed-in session (the host).
  private askIdentity(): Undo {
    const token = this.state.deviceToken;
    let live = true;
    void this.identityRequest(token).then((result) => {
      if (!live || !this.running) return;
      if (result.kind === "refused") {
        if (token !== null && this.state.deviceToken === token) this.forgetDevice();
        return;
      }
      if (result.kind !== "identity") return;
      const { callsign, username } = result.identity;
      this.set({ callsign: callsign ?? username ?? "UNIT" });
    });
    return () => {
      live = false;
    };
  }

  // Sockets that never open may mean the service is down or that it refuses the token during
  // the handshake; only the service's own answer about the token may unpair the radio.
  private checkToken(token: string): void {
    void this.identityRequest(token).then((result) => {
      if (result.kind === "refused" && this.running && this.state.deviceToken === token) {
        this.forgetDevice();
      }
    });
  }

  // ---- transmit floor, emergency, channel, menu ----

  togglePtt(): void {
    if (this.state.txRequested) this.stopTransmit();
    else this.startTransmit();
  }

  startTransmit(): void {
    const s = this.state;
    if (s.hidden) return;
    const reason = blockReason(s);
    if (reason) {
      this.deps.cues.playRefusalTone();
      this.set({ blockedReason: reason });
      return;
    }
    this.set({ blockedReason: null, txRequested: true });
    this.link?.txStart(false);
  }

  stopTransmit(): void {
    const wasRequested = this.state.txRequested;
    this.set({ txRequested: false });
    this.capture?.setTransmitting(false);
    if (wasRequested) this.link?.txStop();
  }

  cancelEmergency(): void {
    this.reraiseEmergency = false;
    this.link?.setEmergency(false);
    this.emergencyAckHeard = false;
    this.set({ emergencyActive: false, cadNotified: false });
  }

  selectPreset(index: number): void {
    const preset = PRESETS[index];
    if (!preset) return;
    this.set({ presetIndex: index });
    this.tuneTo(presetFreq(preset));
  }

  /** The user asks for a channel; what is being received on the current one is left behind. */
  private tuneTo(freq: string): void {
    if (this.state.incoming) this.leavingTransmission = true;
    this.link?.tune(freq);
  }

  moveMenu(delta: number): void {
    this.set({ menuItem: nextMenuItem(this.state.menuItem, delta) });
  }

  changeMenuValue(delta: number): void {
    const s = this.state;
    switch (s.menuItem) {
      case "volume":
        this.set({ volume: stepVolume(s.volume, delta) });
        return;
      case "presets": {
        const index = wrapIndex(s.presetIndex, delta, PRESETS.length);
        this.set({ presetIndex: index });
        this.tuneTo(presetFreq(PRESETS[index] as Preset));
        return;
      }
      case "device": {
        if (s.inputs.length === 0) return;
        const index = wrapIndex(s.deviceIndex, delta, s.inputs.length);
        this.set({ deviceIndex: index });
        const input = s.inputs[index] as InputDevice;
        const capture = this.capture;
        const request = ++this.deviceRequest;
        // The last device asked for wins; when its switch fails outright, micLive keeps its
        // previous value.
        capture?.useDevice(input.deviceId).then(
          (support) => {
            if (this.capture === capture && request === this.deviceRequest) {
              this.set({ micLive: support.supported });
            }
          },
          () => {},
        );
        return;
      }
      case "ptt": {
        if (s.pttCatalog.length === 0) return;
        const index = wrapIndex(s.pttIndex, delta, s.pttCatalog.length);
        this.set({ pttIndex: index });
        const binding = (s.pttCatalog[index] as CatalogEntry).binding;
        const host = this.deps.host;
        void (async () => {
          await host.setPttCaptureMode(true);
          await host.setPttBinding(binding);
          await host.setPttCaptureMode(false);
        })().catch(() => {});
        return;
      }
    }
  }

  private makeCallbacks(): FaceplateCallbacks {
    return {
      onEntryChange: (digits) => this.set({ entry: digits }),
      onTune: (digits) => {
        this.tuneTo(digits);
        this.set({ entry: "" });
      },
      onEntryInvalid: () => this.set({ entryError: "INVALID" }),
      onPttToggle: () => this.togglePtt(),
      onEmergencyActivate: () => this.link?.setEmergency(true),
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
        if (this.state.menuOpen) this.changeMenuValue(-1);
      },
      onNavRight: () => {
        if (this.state.menuOpen) this.changeMenuValue(1);
      },
      onNavSelect: () => this.set({ menuOpen: false }),
      onMenuToggle: () => this.set({ menuOpen: !this.state.menuOpen }),
      onNavBack: () => this.set({ menuOpen: false }),
    };
  }
}
