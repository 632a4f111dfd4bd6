// The effect runner: the one place that touches the link, the voice engines, the cues and the
// host. Its triggered actions run at start and again whenever one of their triggers in the
// controller's state changes; what an action set up is undone before it runs again and when the
// controller ends. The controller's transitions reach the outside world only through the
// operations at the end of this file.
import type { Binding } from "./bridge";
import { bindingsEqual, holdSubscription } from "./bridge";
import type {
  CaptureLike,
  ControllerDeps,
  LinkLike,
  PairingLike,
  PlayerLike,
} from "./controllerDeps";
import {
  FLASH_MS,
  isIdle,
  PRESETS,
  presetFreq,
  TX_TICK_MS,
  UPDATE_BANNER_MS,
  UPDATE_IDLE_MS,
  type ControllerState,
  type Preset,
} from "./controllerState";
import type { Action } from "./actionRunner";
import { linkEventHandlers, type ControllerCore, type LinkEventContext } from "./linkEvents";
import type { MenuRequest } from "./menu";
import type { HitRect } from "./view";
import { fetchIdentity, type FetchFn } from "./pairing";
import { scanActions } from "./scanEffects";
import { radioBActions } from "./radioBEffects";
import type { RadioId } from "./protocol";
import { settingsActions } from "./settingsEffects";
import { ScanRouter } from "./scanRouter";
import { Talkback } from "./talkback";

type Undo = (() => void) | void;

export class RadioEffects implements LinkEventContext {
  link: LinkLike | null = null;
  player: PlayerLike | null = null;
  capture: CaptureLike | null = null;
  emergencyAckHeard = false;
  emergencySent = false;
  leavingTransmission = false;
  startsInFlight = 0;
  floorHeld = false;
  floorRadio: RadioId = "a";
  hostBindings: Promise<void> = Promise.resolve();
  playerB: PlayerLike | null = null;
  private pairing: PairingLike | null = null;
  /** The current code's approval page, and whether this unpaired spell opened one by itself. */
  private approvalUrl: string | null = null;
  private autoOpened = false;
  /** Bumped by every device switch, so only the last one asked for is applied. */
  private deviceRequest = 0;
  readonly router: ScanRouter;
  readonly talkback: Talkback = new Talkback(this);

  constructor(
    readonly core: ControllerCore,
    readonly deps: ControllerDeps,
  ) {
    this.router = new ScanRouter(core, () => this.player, deps.now);
  }

  actions(): Action[] {
    const d = this.deps;
    return [
      { name: "audio engines", run: () => this.startEngines() },
      { name: "first gesture", run: () => this.listenFirstGesture() },
      { name: "pairing", triggers: (s) => [s.deviceToken], run: () => this.runPairing() },
      {
        name: "pairing clicks",
        triggers: (s) => [s.deviceToken],
        run: () => this.listenPairingClicks(),
      },
      { name: "link", triggers: (s) => [s.deviceToken], run: () => this.runLink() },
      {
        name: "volume",
        triggers: (s) => [s.volume],
        run: () => {
          this.player?.setVolume(this.core.state().volume);
        },
      },
      {
        name: "auto-tune",
        triggers: (s) => [s.connectionState, s.tuned, s.entry],
        run: () => {
          const s = this.core.state();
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
              (radio) => this.core.pttPressed(radio ?? "a"),
              (radio) => this.core.pttReleased(radio ?? "a"),
            ),
          ),
      },
      {
        name: "host control keys",
        run: () =>
          holdSubscription(
            () =>
              d.host.listenControls?.(
                (action) => this.core.controlPressed(action),
                (action) => this.core.controlReleased(action),
              ) ?? Promise.resolve(() => {}),
          ),
      },
      {
        // Without a microphone the radio does not transmit (nor ask to).
        name: "microphone",
        triggers: (s) => [s.micLive],
        run: () => {
          const s = this.core.state();
          if (!s.micLive && (s.txRequested || s.txGranted)) this.core.stopTransmit();
        },
      },
      {
        name: "overlay toggle",
        run: () =>
          holdSubscription(() =>
            d.host.listenOverlayToggle(() => this.core.set({ hidden: !this.core.state().hidden })),
          ),
      },
      {
        name: "hidden",
        triggers: (s) => [s.hidden],
        run: () => {
          const hidden = this.core.state().hidden;
          void d.host.setPttEnabled(!hidden);
          if (hidden) this.core.stopTransmit();
        },
      },
      { name: "push-to-talk binding", run: () => this.readBinding() },
      { name: "transmit timer", triggers: (s) => [s.txGranted], run: () => this.runTxTimer() },
      {
        name: "denial flash",
        triggers: (s) => [s.denialReason],
        run: () =>
          this.clearAfter(this.core.state().denialReason, FLASH_MS, { denialReason: null }),
      },
      {
        name: "block flash",
        triggers: (s) => [s.blockedReason],
        run: () =>
          this.clearAfter(this.core.state().blockedReason, FLASH_MS, { blockedReason: null }),
      },
      { name: "update check", run: () => this.checkUpdate() },
      {
        name: "update",
        triggers: (s) => [s.updateStep, isIdle(s)],
        run: () => this.stepUpdate(),
      },
      {
        name: "update banner",
        triggers: (s) => [s.updateShown],
        run: () =>
          this.clearAfter(this.core.state().updateShown || null, UPDATE_BANNER_MS, {
            updateShown: false,
          }),
      },
      { name: "identity", triggers: (s) => [s.deviceToken], run: () => this.askIdentity() },
      ...scanActions(this),
      ...radioBActions(this),
      ...settingsActions(this),
      this.talkback.action(),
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
        if (this.player !== player) return;
        const s = this.core.state();
        player.setVolume(s.volume);
        player.setRadioSound?.({
          voice: s.settings.sound.voice,
          squelch: s.settings.sound.squelch,
        });
      },
      () => {},
    );
    capture.start().then(
      (support) => {
        if (this.capture !== capture) return;
        this.core.set({ micLive: support.supported });
        if (support.supported) {
          capture.listInputs().then(
            (inputs) => {
              if (this.capture === capture) this.core.set({ inputs });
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
      this.core.set({ gestureSeen: true });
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

  // One session per unpaired spell, polled until its code is claimed or expires (a click on the
  // radio never abandons it). Only the first code opens its approval page by itself: a renewed
  // code would open one more browser tab every few minutes, so a click on the radio opens it.
  private runPairing(): Undo {
    if (this.core.state().deviceToken) {
      this.core.set({ pairingCode: null, pairingOpened: false });
      return;
    }
    let live = true;
    this.approvalUrl = null;
    this.autoOpened = false;
    const session = this.deps.makePairing((code, url) => {
      if (!live) return;
      this.approvalUrl = url;
      this.core.set({ pairingCode: code, pairingOpened: false });
      if (!this.autoOpened) {
        this.autoOpened = true;
        this.openApprovalPage();
      }
    });
    this.pairing = session;
    session.start().then(
      (token) => {
        // The session has stored the token already.
        if (!token || this.core.state().deviceToken) return;
        this.core.set({ pairingCode: null, pairingOpened: false, deviceToken: token });
      },
      () => {},
    );
    return () => {
      live = false;
      if (this.pairing === session) this.pairing = null;
      session.cancel();
    };
  }

  /** Opens the current code's approval page; the screen says whether the browser took it. */
  private openApprovalPage(): void {
    const url = this.approvalUrl;
    if (url === null) return;
    this.core.set({ pairingOpened: true });
    void this.deps.host.openExternal(url).then(
      (ok) => {
        if (!ok && this.approvalUrl === url) this.core.set({ pairingOpened: false });
      },
      () => {},
    );
  }

  // A press on the radio while unpaired opens the current code's page when it is not known to be
  // open (the first gesture lets a browser open what it refused before), or asks for a code at
  // once when none could be had.
  private listenPairingClicks(): Undo {
    const target = this.deps.gestureTarget;
    if (!target || this.core.state().deviceToken) return;
    const pressed = () => {
      const s = this.core.state();
      if (s.deviceToken) return;
      if (s.pairingCode === null) this.pairing?.retryNow?.();
      else if (!s.pairingOpened) this.openApprovalPage();
    };
    const opts = { capture: true } as const;
    target.addEventListener("pointerdown", pressed, opts);
    target.addEventListener("keydown", pressed, opts);
    return () => {
      target.removeEventListener("pointerdown", pressed, opts);
      target.removeEventListener("keydown", pressed, opts);
    };
  }

  private runLink(): Undo {
    const token = this.core.state().deviceToken;
    if (!token) return;
    let link: LinkLike | null = null;
    // Events of a link we have let go of are ignored.
    const current = () => link !== null && this.link === link;
    const events = linkEventHandlers(this, token, current, () => link);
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
      if (!this.core.running() || !catalog) return;
      this.core.set({ pttCatalog: catalog });
      const binding = await host.getPttBinding().catch(() => null);
      if (!this.core.running() || !binding) return;
      const index = catalog.findIndex((e) => bindingsEqual(e.binding, binding));
      if (index >= 0) this.core.set({ pttIndex: index });
    })();
  }

  private runTxTimer(): Undo {
    if (!this.core.state().txGranted) return;
    const d = this.deps;
    const started = d.now();
    const handle = d.setIntervalFn(() => {
      this.core.set({ elapsedSeconds: (d.now() - started) / 1000 });
    }, TX_TICK_MS);
    return () => d.clearIntervalFn(handle);
  }

  private clearAfter(value: unknown, ms: number, patch: Partial<ControllerState>): Undo {
    if (value === null || value === undefined) return;
    const d = this.deps;
    const handle = d.setTimeoutFn(() => this.core.set(patch), ms);
    return () => d.clearTimeoutFn(handle);
  }

  private checkUpdate(): Undo {
    this.deps.checkForUpdate().then(
      (offer) => {
        if (!this.core.running() || !offer) return;
        this.core.set({ updateOffer: offer, updateStep: "found" });
      },
      () => {},
    );
  }

  // An update never interrupts: it installs once the radio has been idle for UPDATE_IDLE_MS,
  // and the relaunch waits for the same again. A notice for a manual reinstall waits likewise.
  private stepUpdate(): Undo {
    const s = this.core.state();
    const offer = s.updateOffer;
    if (!offer || !isIdle(s)) return;
    if (s.updateStep !== "found" && s.updateStep !== "installed") return;
    const d = this.deps;
    const handle = d.setTimeoutFn(() => {
      if (!this.core.running()) return;
      if (this.core.state().updateStep === "installed") {
        this.core.set({ updateStep: "relaunching" });
        void Promise.resolve()
          .then(() => d.relaunch())
          .catch(() => {});
        return;
      }
      if (!offer.auto) {
        this.core.set({ updateStep: "shown", updateShown: true });
        return;
      }
      this.core.set({ updateStep: "installing", updateShown: true });
      void Promise.resolve()
        .then(() => d.installUpdate())
        .then(
          (ok) => ok === true,
          () => false,
        )
        .then((ok) => {
          if (this.core.running()) this.core.set({ updateStep: ok ? "installed" : "failed" });
        });
    }, UPDATE_IDLE_MS);
    return () => d.clearTimeoutFn(handle);
  }

  /** The service refused this device: forget it, end what was on the air, pair again. */
  forgetDevice(): void {
    this.deps.removeDeviceToken();
    const s = this.core.state();
    if (s.incoming || s.heardKhz !== null) this.player?.dropTransmission();
    if (s.incomingB) this.playerB?.dropTransmission();
    this.router.reset();
    this.startsInFlight = 0;
    this.floorHeld = false;
    this.emergencySent = false;
    this.capture?.setTransmitting(false);
    this.core.set({
      tuned: null,
      deviceToken: null,
      txGranted: false,
      txRequested: false,
      incoming: null,
      tunedB: null,
      incomingB: null,
      sinceB: null,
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
    const token = this.core.state().deviceToken;
    let live = true;
    void this.identityRequest(token).then((result) => {
      if (!live || !this.core.running()) return;
      if (result.kind === "refused") {
        if (token !== null && this.core.state().deviceToken === token) this.forgetDevice();
        return;
      }
      if (result.kind !== "identity") return;
      const { callsign, username } = result.identity;
      this.core.set({ callsign: callsign ?? username ?? "UNIT" });
    });
    return () => {
      live = false;
    };
  }

  // Sockets that never open may mean the service is down or that it refuses the token during
  // the handshake; only the service's own answer about the token may unpair the radio.
  checkToken(token: string): void {
    void this.identityRequest(token).then((result) => {
      if (
        result.kind === "refused" &&
        this.core.running() &&
        this.core.state().deviceToken === token
      ) {
        this.forgetDevice();
      }
    });
  }

  // ---- operations for the controller's transitions ----

  inHost(): boolean {
    return this.deps.host.isHost();
  }

  setHitRect(rect: HitRect): void {
    this.deps.host.setHitRect(rect);
  }

  startDragging(): void {
    this.deps.host.startDragging();
  }

  quitApp(): Promise<boolean> {
    return this.deps.host.quitApp();
  }

  playRefusalTone(): void {
    this.deps.cues.playRefusalTone();
  }

  /** Asks for `radio`'s floor; every request sent is answered once on its connection. */
  txStart(radio: RadioId = "a"): void {
    if (!this.link || this.core.state().connectionState !== "open") return;
    this.startsInFlight += 1;
    if (radio === "b") this.link.txStart(false, "b");
    else this.link.txStart(false);
  }

  /** Closes the capture gate; gives the floor back when it had been asked for. */
  txStop(floorAsked: boolean, radio: RadioId = "a"): void {
    this.capture?.setTransmitting(false);
    if (!floorAsked) return;
    if (radio === "b") this.link?.txStop("b");
    else this.link?.txStop();
  }

  /** The wanted emergency goes out once the radio is linked and tuned, once per connection. */
  sendEmergency(): void {
    const s = this.core.state();
    if (!s.emergencyWanted || this.emergencySent) return;
    if (s.connectionState !== "open" || !this.link) return;
    if (s.emergencyRadio === "b") {
      // B's channel once the service has B on it; A's while it does not.
      if (!s.tunedB && !s.tuned) return;
      this.emergencySent = true;
      if (s.tunedB) this.link.setEmergency(true, "b");
      else this.link.setEmergency(true);
      return;
    }
    if (!s.tuned) return;
    this.emergencySent = true;
    this.link.setEmergency(true);
  }

  /** The user raised it (again): it goes out now when linked and tuned, else once it is. */
  raiseEmergency(): void {
    this.emergencySent = false;
    this.sendEmergency();
  }

  cancelEmergency(): void {
    // The emergency is the unit's: clearing it with either radio clears it.
    if (this.emergencySent) this.link?.setEmergency(false);
    this.emergencySent = false;
    this.emergencyAckHeard = false;
  }

  /** The user asks for a channel; what is being received on the current one is left behind. */
  tuneTo(freq: string): void {
    if (this.core.state().incoming) this.leavingTransmission = true;
    this.link?.tune(freq);
  }

  perform(request: MenuRequest): void {
    switch (request.kind) {
      case "tune":
        this.tuneTo(request.freq);
        return;
      case "device":
        this.useDevice(request.deviceId);
        return;
      case "ptt":
        this.rebindPtt(request.binding);
        return;
    }
  }

  private useDevice(deviceId: string): void {
    const capture = this.capture;
    const request = ++this.deviceRequest;
    // The last device asked for wins; when its switch fails outright, micLive keeps its
    // previous value.
    capture?.useDevice(deviceId).then(
      (support) => {
        if (this.capture === capture && request === this.deviceRequest) {
          this.core.set({ micLive: support.supported });
        }
      },
      () => {},
    );
  }

  private rebindPtt(binding: Binding): void {
    const host = this.deps.host;
    void (async () => {
      await host.setPttCaptureMode(true);
      await host.setPttBinding(binding);
      await host.setPttCaptureMode(false);
    })().catch(() => {});
  }
}
