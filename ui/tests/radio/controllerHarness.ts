// Fakes for driving RadioController without a network, a host or audio.
import { vi } from "vitest";
import type { Binding, CatalogEntry, ControlAction, Release } from "../../src/radio/bridge";
import { DEFAULT_PTT_CATALOG } from "../../src/radio/bridge";
import type {
  CaptureLike,
  ControllerDeps,
  LinkEvents,
  LinkLike,
  PairingLike,
  PlayerLike,
} from "../../src/radio/controller";
import { RadioController } from "../../src/radio/controller";
import { DEFAULT_AUTH_CLOSE_CODES, REPLACED_CLOSE_CODE } from "../../src/radio/link";
import type { InputDevice, UpdateOffer } from "../../src/radio/controllerState";
import type { TunedChannel } from "../../src/radio/protocol";

/**
 * Behaves like the real link towards its owner: messages go out only while open, the channel
 * asked for is remembered and asked for (before "open" is raised) after every open behind the
 * last channel the service confirmed, and close codes are read the way the real link reads them.
 */
export class FakeLink implements LinkLike {
  sent: unknown[] = [];
  audio: number[] = [];
  open = false;
  closed = false;
  private confirmed: string | null = null;
  private wanted: string | null = null;
  private inFlight: string[] = [];
  constructor(
    readonly url: string,
    readonly events: LinkEvents,
  ) {}
  get tunedTo() {
    return this.wanted ?? this.confirmed;
  }
  connect() {
    this.events.onConnectionChange("connecting");
  }
  close() {
    this.closed = true;
    this.open = false;
    this.events.onConnectionChange("closed");
  }
  tune(freq: string) {
    this.wanted = freq;
    if (this.open) this.inFlight.push(freq);
    this.send({ type: "tune", freq });
  }
  txStart(emergency = false) {
    this.send({ type: "tx_start", emergency });
  }
  txStop() {
    this.send({ type: "tx_stop" });
  }
  setEmergency(active: boolean) {
    this.send({ type: "emergency", active });
  }
  /** Every scan list the controller handed the link (the real link sends it only when offered). */
  scanLists: string[][] = [];
  setScan(channels: readonly string[]) {
    this.scanLists.push([...channels]);
  }
  sendAudio(seq: number) {
    if (!this.open) return false;
    this.audio.push(seq);
    return true;
  }
  private send(message: unknown) {
    if (this.open && !this.closed) this.sent.push(message);
  }
  // service side
  opens() {
    this.open = true;
    this.inFlight = [];
    for (const freq of new Set([this.confirmed, this.wanted])) {
      if (freq === null) continue;
      this.inFlight.push(freq);
      this.send({ type: "tune", freq });
    }
    this.events.onConnectionChange("open");
  }
  /** The socket closes; with a refusal code the link gives up, with 4409 it stays down. */
  drops(code = 1006) {
    this.open = false;
    this.inFlight = [];
    this.events.onConnectionChange("closed");
    if (DEFAULT_AUTH_CLOSE_CODES.includes(code)) this.events.onAuthFailure();
    else if (code === REPLACED_CLOSE_CODE) this.events.onReplaced();
  }
  /** Another run of sockets that never opened. */
  failsHandshakes() {
    this.events.onHandshakeFailures();
  }
  /** The service answers the oldest tune in flight (or none). */
  tuned(channel: TunedChannel) {
    this.inFlight.shift();
    this.confirmed = channel.freq;
    if (this.inFlight.length === 0) this.wanted = null;
    this.events.onTuned(channel);
  }
  /** The service refuses the oldest tune in flight. */
  rejects(reason: string) {
    const asked = this.inFlight.shift();
    if (asked !== undefined && asked === this.confirmed) this.confirmed = null;
    if (this.inFlight.length === 0) this.wanted = null;
    this.events.onTuneRejected(reason, asked);
  }
  types(): string[] {
    return this.sent.map((m) => (m as { type: string }).type);
  }
}

export class FakePairing implements PairingLike {
  started = 0;
  cancelled = false;
  private resolve: ((t: string | null) => void) | null = null;
  constructor(readonly onCode: (code: string, url: string) => void) {}
  start() {
    this.started++;
    return new Promise<string | null>((r) => (this.resolve = r));
  }
  // Like the real session, a poll already under way may still bring the token after a cancel.
  cancel() {
    this.cancelled = true;
  }
  yields(token: string) {
    this.resolve?.(token);
  }
}

export class FakeCapture implements CaptureLike {
  gate: boolean[] = [];
  stopped = false;
  used: string[] = [];
  constructor(
    readonly onFrame: (seq: number, opus: Uint8Array) => void,
    private readonly supported: boolean,
    private readonly inputs: InputDevice[],
  ) {}
  start() {
    return Promise.resolve({ supported: this.supported });
  }
  listInputs() {
    return Promise.resolve(this.inputs);
  }
  /** Device switches still under way, oldest first; each settles when the test says. */
  switches: Array<{ id: string; settle: (supported: boolean) => void }> = [];
  autoSwitch = true;
  useDevice(id: string) {
    this.used.push(id);
    if (this.autoSwitch) return Promise.resolve({ supported: true });
    return new Promise<{ supported: boolean }>((resolve) =>
      this.switches.push({ id, settle: (supported) => resolve({ supported }) }),
    );
  }
  setTransmitting(on: boolean) {
    this.gate.push(on);
  }
  get gateOpen() {
    return this.gate.at(-1) === true;
  }
  stop() {
    this.stopped = true;
  }
}

export class FakePlayer implements PlayerLike {
  volumes: number[] = [];
  calls: string[] = [];
  pushed: number[] = [];
  start() {
    return Promise.resolve(true);
  }
  setVolume(v: number) {
    this.volumes.push(v);
  }
  beginTransmission() {
    this.calls.push("begin");
  }
  endTransmission() {
    this.calls.push("end");
  }
  dropTransmission() {
    this.calls.push("drop");
  }
  push(seq: number) {
    this.pushed.push(seq);
  }
  sound: Array<{ voice: boolean; squelch: boolean }> = [];
  setRadioSound(sound: { voice: boolean; squelch: boolean }) {
    this.sound.push(sound);
  }
  placements: [number, number][] = [];
  setPlacement(pan: number, level: number) {
    this.placements.push([pan, level]);
  }
  stop() {
    this.calls.push("stop");
  }
}

export interface HarnessOptions {
  token?: string | null;
  micSupported?: boolean;
  inputs?: InputDevice[];
  catalog?: readonly CatalogEntry[];
  binding?: Binding | null;
  update?: UpdateOffer | null;
  /** The identity answer's body (status 200); undefined: the service cannot be reached. */
  me?: unknown;
  /** Answers the identity request instead of `me`. */
  identity?: (token: string | null) => Response | Promise<Response>;
  /** The stored scan settings (text). */
  scanSettings?: string | null;
  /** What opening an approval page answers (a browser may refuse a window). */
  openResult?: boolean;
  /** The update check answers only when the test calls `offerUpdate`. */
  updateLater?: boolean;
  /** The stored radio settings (text). */
  settings?: string | null;
}

/** A controller wired to fakes, plus handles on every fake. */
export function makeHarness(o: HarnessOptions = {}) {
  let stored: string | null = o.token === undefined ? "tok" : o.token;
  const links: FakeLink[] = [];
  const pairings: FakePairing[] = [];
  const hostCalls: unknown[][] = [];
  const opened: string[] = [];
  let pttHandlers: { press: () => void; release: () => void } | null = null;
  let toggleHandler: (() => void) | null = null;
  const released: string[] = [];
  const sounds: string[] = [];
  const gesture = new EventTarget();
  let capture: FakeCapture | null = null;
  let player: FakePlayer | null = null;
  const installs: number[] = [];
  const relaunches: number[] = [];
  let finishInstall: (ok: boolean) => void = () => {};
  let offerUpdate: (offer: UpdateOffer | null) => void = () => {};
  const savedScan: string[] = [];
  const savedSettings: string[] = [];
  let controlHandlers: {
    press: (a: ControlAction) => void;
    release: (a: ControlAction) => void;
  } | null = null;

  const deps: ControllerDeps = {
    readDeviceToken: () => stored,
    removeDeviceToken: () => {
      stored = null;
    },
    radioSocketUrl: (t) => `ws://svc/radio/ws?token=${t}`,
    serviceUrl: (p) => `http://svc${p}`,
    makeLink: (url, events) => {
      const l = new FakeLink(url, events);
      links.push(l);
      return l;
    },
    makePairing: (onCode) => {
      const p = new FakePairing(onCode);
      pairings.push(p);
      return p;
    },
    makePlayer: () => (player = new FakePlayer()),
    makeCapture: (onFrame) =>
      (capture = new FakeCapture(onFrame, o.micSupported ?? true, o.inputs ?? [])),
    host: {
      isHost: () => false,
      setHitRect: (rect) => {
        hostCalls.push(["set_hit_rect", rect]);
      },
      startDragging: () => {
        hostCalls.push(["start_dragging"]);
      },
      quitApp: async () => {
        hostCalls.push(["quit_app"]);
        return true;
      },
      openExternal: async (url) => {
        opened.push(url);
        return o.openResult ?? true;
      },
      setPttEnabled: async (enabled) => {
        hostCalls.push(["set_ptt_enabled", enabled]);
      },
      setPttBinding: async (b) => {
        hostCalls.push(["set_ptt_binding", b]);
        return true;
      },
      setPttCaptureMode: async (enabled) => {
        hostCalls.push(["set_ptt_capture_mode", enabled]);
      },
      getPttCatalog: async () => o.catalog ?? DEFAULT_PTT_CATALOG,
      getPttBinding: async () => (o.binding === undefined ? { kind: "key", code: 84 } : o.binding),
      listenPtt: async (press, release) => {
        pttHandlers = { press, release };
        return (() => released.push("ptt")) as Release;
      },
      setControlBinding: async (action, binding) => {
        hostCalls.push(["set_control_binding", action, binding]);
        return true;
      },
      setWindowScale: async (scale) => {
        hostCalls.push(["set_window_scale", scale]);
        return true;
      },
      listenControls: async (press, release) => {
        controlHandlers = { press, release };
        return (() => released.push("controls")) as Release;
      },
      listenOverlayToggle: async (onToggle) => {
        toggleHandler = onToggle;
        return (() => released.push("toggle")) as Release;
      },
    },
    cues: {
      unlockSounds: () => sounds.push("unlock"),
      playTransmitChirp: () => sounds.push("chirp"),
      playEmergencyAlert: () => sounds.push("alert"),
      playRefusalTone: () => sounds.push("refusal"),
      playKeyClick: (edge) => sounds.push(`click ${edge}`),
    },
    checkForUpdate: () =>
      o.updateLater
        ? new Promise<UpdateOffer | null>((resolve) => (offerUpdate = resolve))
        : Promise.resolve(o.update ?? null),
    installUpdate: () => {
      installs.push(Date.now());
      return new Promise<boolean>((resolve) => (finishInstall = resolve));
    },
    relaunch: async () => {
      relaunches.push(Date.now());
    },
    fetchFn: vi.fn(async (_url: string, init?: RequestInit) => {
      const auth = (init?.headers as Record<string, string> | undefined)?.Authorization;
      const token = auth ? auth.replace(/^Bearer /, "") : null;
      if (o.identity) return o.identity(token);
      if (o.me === undefined) throw new Error("offline");
      return new Response(JSON.stringify(o.me), { status: 200 });
    }) as unknown as ControllerDeps["fetchFn"],
    gestureTarget: gesture as unknown as ControllerDeps["gestureTarget"],
    setTimeoutFn: (fn, ms) => setTimeout(fn, ms),
    clearTimeoutFn: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    setIntervalFn: (fn, ms) => setInterval(fn, ms),
    clearIntervalFn: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    now: () => Date.now(),
    loadScanSettings: () => o.scanSettings ?? null,
    saveScanSettings: (text) => savedScan.push(text),
    loadSettings: () => o.settings ?? null,
    saveSettings: (text) => savedSettings.push(text),
  };

  const controller = new RadioController(deps);
  return {
    controller,
    deps,
    links,
    pairings,
    hostCalls,
    opened,
    released,
    sounds,
    installs,
    relaunches,
    /** The update check answers now (with `updateLater`). */
    offerUpdate: (offer: UpdateOffer | null) => offerUpdate(offer),
    /** The installation under way ends. */
    finishInstall: (ok = true) => finishInstall(ok),
    savedScan,
    savedSettings,
    gesture,
    get link() {
      return links.at(-1) as FakeLink;
    },
    get capture() {
      return capture as FakeCapture;
    },
    get player() {
      return player as FakePlayer;
    },
    get stored() {
      return stored;
    },
    pressPtt: () => pttHandlers?.press(),
    releasePtt: () => pttHandlers?.release(),
    toggleOverlay: () => toggleHandler?.(),
    pressControl: (a: ControlAction) => controlHandlers?.press(a),
    releaseControl: (a: ControlAction) => controlHandlers?.release(a),
    screen: () => controller.view().screen,
  };
}

export const PH1: TunedChannel = {
  freq: "460.500",
  freq_khz: 460500,
  label: "PH1 COMM",
  secure: false,
  authorized: true,
};

/** Lets pending promise callbacks run (fake timers leave microtasks alone). */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
