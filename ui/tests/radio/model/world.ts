// The radio as a user has it, for the model-based test: the real controller, link, pairing and
// player logic, wired to the small service of sim.ts, a fake host (push-to-talk, hiding, the
// browser), a microphone that is there or not, and one fake clock. `apply` runs one step of a
// run; `check` holds the radio to what it must say and do after every step.
import { VoicePlayer, type FrameDecoder } from "../../../src/audio/player";
import type { OpusModule } from "../../../src/audio/opus";
import { DEFAULT_PTT_CATALOG } from "../../../src/radio/bridge";
import { RadioController } from "../../../src/radio/controller";
import type { CaptureLike, ControllerDeps, GestureTarget } from "../../../src/radio/controllerDeps";
import {
  cursorChannel,
  MENU_ITEMS,
  type ControllerState,
} from "../../../src/radio/controllerState";
import { RadioLink } from "../../../src/radio/link";
import { DEFAULT_SETTINGS, serializeSettings } from "../../../src/radio/settings";
import { PairingSession } from "../../../src/radio/pairing";
import { TOKEN_STORAGE_KEY, type KeyValueStorage } from "../../../src/radio/tokenStorage";
import type { UpdateOffer } from "../../../src/radio/view";
import { FakeClock } from "./clock";
import { PLAN, Sim, type SimSocket } from "./sim";

/** What a run starts from. */
export interface Setup {
  paired: boolean;
  /** The network settles before the first step, so the radio starts linked and tuned. */
  linked: boolean;
  micPresent: boolean;
  scanOffered: boolean;
  /** What the browser answers when asked for a new window. */
  browserOpens: boolean;
  update: UpdateOffer | null;
  /** Push-to-talk held, with this tail (ms), rather than toggled (null: the default). */
  holdTailMs?: number | null;
}

/** One thing that happens, as plain data so a run can be written down and replayed. */
export type Step =
  /** The push-to-talk key goes down (in toggle mode, a press toggles). */
  | { do: "ptt" }
  /** The push-to-talk key comes up. */
  | { do: "pttUp" }
  /** The menu's push-to-talk row steps: toggle, hold with each tail (0 to 500 ms). */
  | { do: "modeRow"; delta: 1 | -1 }
  | { do: "hide" }
  | { do: "emergency" }
  | { do: "cancelEmergency" }
  | { do: "preset"; index: number }
  | { do: "keypad"; freq: string }
  | { do: "clearEntry" }
  | { do: "menu" }
  | { do: "scan"; khz: number }
  /** Steps one of the menu's scan rows: scanning on or off, the priority, talkback. */
  | { do: "scanRow"; row: "scan" | "priority" | "talkback" }
  | { do: "gesture" }
  | { do: "deliverUp"; n: number }
  | { do: "deliverDown"; n: number }
  | { do: "settle" }
  | { do: "botKeys"; khz: number }
  | { do: "botTalks"; frames: number }
  | { do: "botUnkeys" }
  /** A whole short transmission of the other unit, sent at once. */
  | { do: "botSays"; khz: number; frames: number }
  | { do: "timeout" }
  | { do: "drop"; code: number }
  | { do: "revoke" }
  | { do: "service"; mode: "up" | "down" | "busy" }
  | { do: "httpHangs"; on: boolean }
  | { do: "approve"; n: number }
  | { do: "wait"; ms: number };

const TOKEN = "tok-0";
/** Longest a frame held at a transmission's end may wait to be played (target and 100 frames). */
const PLAYOUT_BOUND_MS = 3000;
/** Sockets a link may open within 10 s while none stays up (500, 1000, 2000, 5000 ms apart). */
const MAX_SOCKETS_PER_10_S = 6;
/** Waits this long or longer let the network deliver as time goes on. */
const FLOWING_WAIT_MS = 200;

async function settle(): Promise<void> {
  for (let i = 0; i < 40; i++) await Promise.resolve();
}

class Target implements GestureTarget {
  private readonly listeners = new Map<string, Map<() => void, boolean>>();
  addEventListener(type: string, fn: () => void, opts?: AddEventListenerOptions): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Map());
    this.listeners.get(type)!.set(fn, opts?.once === true);
  }
  removeEventListener(type: string, fn: () => void): void {
    this.listeners.get(type)?.delete(fn);
  }
  dispatch(type: string): void {
    for (const [fn, once] of [...(this.listeners.get(type) ?? [])]) {
      if (once) this.listeners.get(type)!.delete(fn);
      fn();
    }
  }
  get count(): number {
    let n = 0;
    for (const m of this.listeners.values()) n += m.size;
    return n;
  }
}

class ModelCapture implements CaptureLike {
  gateOpen = false;
  constructor(private readonly present: boolean) {}
  start() {
    return Promise.resolve({ supported: this.present });
  }
  listInputs() {
    return Promise.resolve([]);
  }
  useDevice() {
    return Promise.resolve({ supported: this.present });
  }
  setTransmitting(on: boolean) {
    this.gateOpen = on;
  }
  stop() {
    this.gateOpen = false;
  }
}

/** A playback context on the test's clock that keeps what it is asked to play. */
class ModelContext {
  state: AudioContextState = "running";
  destination = {};
  readonly played: Array<{ at: number; tx: number; seq: number }> = [];
  constructor(private readonly clock: FakeClock) {}
  get currentTime() {
    return this.clock.now / 1000;
  }
  resume() {
    this.state = "running";
    return Promise.resolve();
  }
  suspend() {
    this.state = "suspended";
    return Promise.resolve();
  }
  close() {
    this.state = "closed";
    return Promise.resolve();
  }
  createGain() {
    return { gain: { value: 1 }, connect() {} };
  }
  createBuffer(_channels: number, length: number) {
    const samples = new Float32Array(length);
    return { length, getChannelData: () => samples, samples };
  }
  createBufferSource() {
    const played = this.played;
    return {
      buffer: null as { samples: Float32Array } | null,
      connect() {},
      start(at: number) {
        const s = this.buffer!.samples;
        played.push({ at, tx: Math.round(s[0]! * 32768), seq: Math.round(s[1]! * 32768) });
      },
    };
  }
}

/** Decodes the sim's frames into samples that say which transmission and frame they were. */
function markerDecoder(): FrameDecoder {
  const samples = (tx: number, seq: number) => {
    const out = new Int16Array(960);
    out[0] = tx;
    out[1] = seq;
    return out;
  };
  return {
    decode: (p) => samples((p[0]! << 8) | p[1]!, (p[2]! << 8) | p[3]!),
    decodeLost: () => samples(-1, -1),
    destroy() {},
  };
}

export class World {
  readonly clock = new FakeClock();
  readonly sim: Sim;
  readonly controller: RadioController;
  readonly capture: ModelCapture;
  readonly gesture = new Target();
  readonly violations: string[] = [];
  readonly sounds: string[] = [];
  readonly opened: string[] = [];
  private stored: string | null;
  private pttEnabled = true;
  private press: (() => void) | null = null;
  private release: (() => void) | null = null;
  /** The key is down now; when it last came up (or hold was chosen with it up). */
  private keyDown = false;
  private keyUpAt = 0;
  private toggle: (() => void) | null = null;
  subscriptions = 0;
  context: ModelContext | null = null;
  private player: ObservedPlayer | null = null;
  /** Approval pages the radio opened by itself (not on a click) since it was last paired. */
  private clicking = false;
  private autoOpens = 0;
  private stableSince = 0;
  /** A press asked for the floor and nothing has answered it on the screen yet. */
  private pressWaiting = false;

  constructor(
    readonly setup: Setup,
    lib: OpusModule,
  ) {
    const clock = this.clock;
    const now = () => clock.now;
    this.sim = new Sim(now, { scanOffered: setup.scanOffered });
    this.sim.validTokens.add(TOKEN);
    this.stored = setup.paired ? TOKEN : null;
    this.capture = new ModelCapture(setup.micPresent);
    const storage: KeyValueStorage = {
      getItem: (k) => (k === TOKEN_STORAGE_KEY ? this.stored : null),
      setItem: (k, v) => {
        if (k !== TOKEN_STORAGE_KEY) return;
        this.stored = v;
        this.autoOpens = 0;
      },
      removeItem: (k) => {
        if (k === TOKEN_STORAGE_KEY) this.forget();
      },
    };
    const deps: ControllerDeps = {
      readDeviceToken: () => this.stored,
      removeDeviceToken: () => this.forget(),
      radioSocketUrl: (t) => `ws://sim/radio/ws?token=${encodeURIComponent(t)}`,
      serviceUrl: (p) => `http://sim${p}`,
      makeLink: (url, events) =>
        new RadioLink(url, events, {
          socketFactory: this.sim.socketFactory,
          setTimeoutFn: clock.setTimeout,
          clearTimeoutFn: clock.clearTimeout,
          now,
        }),
      makePairing: (onCode) =>
        new PairingSession({
          origin: "http://sim",
          fetchFn: this.sim.fetch,
          now,
          setTimeoutFn: clock.setTimeout,
          clearTimeoutFn: clock.clearTimeout,
          storage,
          onCode,
        }),
      makePlayer: () => {
        this.player = new ObservedPlayer(this, {
          createContext: () => {
            this.context = new ModelContext(clock);
            return this.context as unknown as AudioContext;
          },
          loadOpus: async () => lib,
          createDecoder: () => markerDecoder(),
          now,
          setTimeout: clock.setTimeout,
          clearTimeout: clock.clearTimeout,
        });
        return this.player;
      },
      makeCapture: () => this.capture,
      loadSettings: () =>
        setup.holdTailMs == null
          ? null
          : serializeSettings({ ...DEFAULT_SETTINGS, pttMode: "hold", tailMs: setup.holdTailMs }),
      host: {
        isHost: () => false,
        openExternal: async (url) => {
          this.opened.push(url);
          if (!this.clicking) this.autoOpens++;
          return setup.browserOpens;
        },
        setHitRect: () => {},
        startDragging: () => {},
        quitApp: async () => false,
        setPttEnabled: (enabled) => {
          this.pttEnabled = enabled;
        },
        setPttBinding: async () => true,
        setPttCaptureMode: () => {},
        getPttCatalog: async () => DEFAULT_PTT_CATALOG,
        getPttBinding: async () => null,
        listenPtt: async (press, release) =>
          this.subscribe(() => {
            this.press = press;
            this.release = release;
          }),
        listenOverlayToggle: async (toggle) => this.subscribe(() => (this.toggle = toggle)),
      },
      cues: {
        unlockSounds: () => this.sounds.push("unlock"),
        playTransmitChirp: () => this.sounds.push("chirp"),
        playEmergencyAlert: () => this.sounds.push("alert"),
        playRefusalTone: () => this.sounds.push("refusal"),
      },
      checkForUpdate: async () => setup.update,
      installUpdate: async () => {
        this.mustBeIdle("installs an update");
        return true;
      },
      relaunch: async () => this.mustBeIdle("relaunches"),
      fetchFn: this.sim.fetch as unknown as ControllerDeps["fetchFn"],
      gestureTarget: this.gesture,
      setTimeoutFn: clock.setTimeout,
      clearTimeoutFn: clock.clearTimeout,
      setIntervalFn: clock.setInterval,
      clearIntervalFn: clock.clearInterval,
      now,
    };
    this.controller = new RadioController(deps);
  }

  get state(): Readonly<ControllerState> {
    return this.controller.snapshot;
  }

  /** The socket of the radio's current link, as the service sees it. */
  get socket(): SimSocket | undefined {
    return this.sim.sockets.at(-1);
  }

  async start(): Promise<void> {
    // Every change the radio makes, as it makes it (several may come within one step).
    this.controller.subscribe(() => this.observe());
    this.controller.start();
    await settle();
    this.check();
  }

  private observe(): void {
    const s = this.state;
    const open = s.connectionState === "open";
    if (this.pressWaiting && (s.txGranted || s.denialReason !== null || !open || !s.deviceToken))
      this.pressWaiting = false;
  }

  private subscribe(hold: () => void): () => void {
    hold();
    this.subscriptions++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.subscriptions--;
    };
  }

  private forget(): void {
    const token = this.stored;
    if (token !== null && !this.sim.refusedTokens.has(token))
      this.violations.push(`forgot token ${token} that the service never refused`);
    this.stored = null;
    this.autoOpens = 0;
  }

  private mustBeIdle(what: string): void {
    const s = this.state;
    if (s.txRequested || s.txGranted || s.incoming || s.heardKhz !== null)
      this.violations.push(`${what} during a transmission or a call`);
    if (s.emergencyWanted || s.emergencyActive) this.violations.push(`${what} in an emergency`);
    if (!s.deviceToken && s.pairingCode) this.violations.push(`${what} while a code waits`);
  }

  // ---- steps ----

  async apply(step: Step): Promise<void> {
    const cb = this.controller.callbacks;
    const s = this.state;
    switch (step.do) {
      case "ptt": {
        // The host sends nothing while it has push-to-talk disabled (the radio hidden).
        const wasDown = this.keyDown;
        this.keyDown = true;
        if (!this.pttEnabled || !this.press) break;
        // Held: the host sends nothing for a key already down (its repeats are not presses).
        if (this.holding && wasDown) break;
        const before = { requested: s.txRequested, refusals: this.count("refusal") };
        this.pressWaiting = false;
        this.press();
        this.pressWaiting = this.state.txRequested;
        if (
          !before.requested &&
          !this.state.txRequested &&
          this.count("refusal") === before.refusals
        )
          this.violations.push("a push-to-talk press was lost without a sign");
        break;
      }
      case "pttUp":
        if (!this.keyDown) break;
        this.keyDown = false;
        this.keyUpAt = this.clock.now;
        if (!this.pttEnabled || !this.release) break;
        // In hold mode a release withdraws the request: no answer is owed any more.
        if (this.holding) this.pressWaiting = false;
        this.release();
        break;
      case "modeRow":
        if (!this.state.menuOpen) cb.onMenuToggle();
        this.goTo("pttMode");
        if (step.delta > 0) cb.onNavRight();
        else cb.onNavLeft();
        cb.onMenuToggle();
        if (this.holding) {
          this.keyUpAt = this.clock.now;
          this.pressWaiting = false;
        }
        break;
      case "hide":
        this.pressWaiting = false;
        this.toggle?.();
        break;
      case "emergency": {
        const refusals = this.count("refusal");
        cb.onEmergencyActivate();
        if (!this.state.emergencyWanted && this.count("refusal") === refusals)
          this.violations.push("an emergency press was lost without a sign");
        break;
      }
      case "cancelEmergency":
        cb.onEmergencyCancel();
        break;
      case "preset":
        cb.onPresetSelect(step.index);
        break;
      case "keypad":
        cb.onEntryChange(step.freq);
        cb.onTune(step.freq);
        break;
      case "clearEntry":
        cb.onEntryChange("");
        break;
      case "menu":
        cb.onMenuToggle();
        break;
      case "scan":
        this.listForScan(step.khz);
        break;
      case "scanRow":
        if (!this.state.menuOpen) cb.onMenuToggle();
        this.goTo(step.row);
        cb.onNavRight();
        cb.onMenuToggle();
        break;
      case "gesture":
        this.clicking = true;
        this.gesture.dispatch("pointerdown");
        this.clicking = false;
        break;
      case "deliverUp":
        for (let i = 0; i < step.n; i++) this.sim.deliverUp();
        break;
      case "deliverDown":
        for (let i = 0; i < step.n; i++) this.deliverDown();
        break;
      case "settle":
        await this.flow();
        break;
      case "botKeys":
        this.sim.botKeys(step.khz);
        break;
      case "botTalks":
        this.sim.botTalks(step.frames);
        break;
      case "botUnkeys":
        this.sim.botUnkeys();
        break;
      case "botSays":
        this.sim.botKeys(step.khz);
        this.sim.botTalks(step.frames);
        this.sim.botUnkeys();
        break;
      case "timeout":
        this.sim.timesOut();
        break;
      case "drop":
        this.sim.dropRadio(step.code);
        break;
      case "revoke":
        this.sim.revoke();
        break;
      case "service":
        this.sim.mode = step.mode;
        break;
      case "httpHangs":
        this.sim.httpHangs = step.on;
        break;
      case "approve":
        this.sim.approve(step.n);
        break;
      case "wait":
        // Over a long wait the network keeps moving: what is sent arrives as time goes on.
        if (step.ms >= FLOWING_WAIT_MS) {
          await this.flow();
          await this.clock.advance(step.ms, () => this.flow());
        } else await this.clock.advance(step.ms, settle);
        break;
    }
    await settle();
    this.check();
  }

  /** Delivers what is on its way, both ways, until nothing is. */
  private async flow(): Promise<void> {
    await settle();
    for (let i = 0; i < 400 && !this.sim.quiet; i++) {
      if (!this.sim.deliverUp()) this.deliverDown();
      await settle();
    }
  }

  private get holding(): boolean {
    return this.state.settings.pttMode === "hold";
  }

  private count(sound: string): number {
    return this.sounds.filter((s) => s === sound).length;
  }

  private deliverDown(): void {
    const event = this.sim.deliverDown();
    if (event?.kind !== "message" || typeof event.data !== "string") return;
    const m = JSON.parse(event.data) as { type: string; data: { reason?: string } };
    // A rejected tune is shown, on this socket's link.
    if (m.type === "tune_rejected" && event.socket === this.socket && this.state.deviceToken) {
      if (this.state.entryError !== m.data.reason)
        this.violations.push(`tune_rejected ${m.data.reason} is not on the screen`);
    }
  }

  private goTo(item: (typeof MENU_ITEMS)[number]): void {
    for (let i = 0; i < MENU_ITEMS.length && this.state.menuItem !== item; i++)
      this.controller.callbacks.onNavDown();
  }

  /** Puts a channel on the scan list (or takes it off) and scanning on, through the menu. */
  private listForScan(khz: number): void {
    const cb = this.controller.callbacks;
    const goTo = (item: (typeof MENU_ITEMS)[number]) => this.goTo(item);
    if (!this.state.menuOpen) cb.onMenuToggle();
    goTo("channel");
    for (let i = 0; i < 12 && Number(cursorChannel(this.state).freq) !== khz; i++) cb.onNavRight();
    cb.onNavSelect();
    if (!this.state.scan.enabled) {
      goTo("scan");
      cb.onNavRight();
    }
    cb.onMenuToggle();
  }

  // ---- what must hold after every step ----

  check(): void {
    const s = this.state;
    const view = this.controller.view();
    const socket = this.socket;
    const open = s.connectionState === "open";
    const fail = (what: string) => this.violations.push(what);

    // The microphone is open only for a floor the radio asked for and holds, on a live link.
    if (this.capture.gateOpen) {
      if (!(s.txGranted && s.txRequested)) fail("capture gate open without a wanted grant");
      if (!open) fail("capture gate open without a link");
      if (!this.setup.micPresent) fail("capture gate open without a microphone");
      if (s.hidden) fail("capture gate open while hidden");
      const talker = !!socket?.unit && this.sim.air.get(socket.unit.freq) === "radio";
      // Until its tx_end, or the close of the socket, reaches the radio.
      const ending =
        !!socket &&
        (this.sim.pendingTo(socket, (m) => m.type === "tx_end") ||
          this.sim.down.some((d) => d.socket === socket && d.kind === "close"));
      if (!talker && !ending) fail("capture gate open while the service gives this radio no floor");
    }
    if (s.hidden && s.txRequested) fail("a transmission asked for while hidden");

    // Held: with the key up, nothing is asked for or sent once the tail has run out.
    if (this.holding && !this.keyDown && this.clock.now >= this.keyUpAt + s.settings.tailMs) {
      if (s.txRequested)
        fail("still asking to transmit after the key came up and the tail ran out");
      if (this.capture.gateOpen)
        fail("capture gate open after the key came up and the tail ran out");
    }

    // A press that asked for the floor is answered on the screen: TX, a denial, or the link
    // gone (offline); it never just goes out.
    this.observe();
    if (this.pressWaiting && !s.txRequested) fail("a push-to-talk request dropped without a sign");

    // The lamps say what the radio does, whatever the screen.
    if (view.screen.kind === "tx" && !view.txActive) fail("TX screen without the TX lamp");
    if (view.screen.kind === "rx" && !view.rxActive) fail("RX screen without the RX lamp");
    if ((view.txActive || view.rxActive) && !open) fail("a lamp lit without a link");
    if (view.screen.kind === "update") {
      if (view.txActive || view.rxActive) fail("the update notice hides a transmission or a call");
      if (view.emergencyActive) fail("the update notice hides the emergency");
    }

    // At rest (nothing on its way either way), the radio and the service agree.
    if (this.sim.quiet && open && socket?.unit && socket.unit === this.sim.unit) {
      const u = socket.unit;
      if ((s.tuned?.freq_khz ?? 0) !== u.freq)
        fail(
          `the LCD says ${s.tuned?.freq_khz ?? "no channel"}, the service has ${u.freq || "none"}`,
        );
      const talking = this.sim.air.get(u.freq) === "radio";
      if (talking !== view.txActive) fail(`service floor ${talking}, TX lamp ${view.txActive}`);
      if (s.txRequested !== s.txGranted) fail("a push-to-talk request stuck without an answer");
      if (talking && !s.txRequested) fail("the floor held without being wanted");
      const bot = this.sim.bot;
      const paused = s.txRequested || s.txGranted || s.emergencyActive || !s.scan.enabled;
      const heard =
        !!bot &&
        ((bot.channel === u.freq && PLAN.get(u.freq)!.admits) ||
          (!paused && bot.channel !== u.freq && u.scan.includes(bot.channel)));
      if (heard !== view.rxActive)
        fail(`the service has ${heard ? "a" : "no"} call, RX lamp ${view.rxActive}`);
      if (s.tuned && u.emergency !== s.emergencyWanted)
        fail(`emergency wanted ${s.emergencyWanted}, service has ${u.emergency}`);
      if (s.tuned && s.emergencyWanted !== s.emergencyActive)
        fail("an emergency raised on the service but not acknowledged on the radio");
    }
    if (s.emergencyWanted && !view.emergencyActive) fail("a wanted emergency shown as off");

    // Only the first code of an unpaired spell opens its page without a click.
    if (this.autoOpens > 1) fail("a renewed code opened a browser tab by itself");

    // The back-off starts again only after a link that stayed up, or that the service served.
    const sockets = this.sim.sockets;
    for (const sk of sockets)
      if (
        sk.served ||
        (sk.openedAt !== null && (sk.closedAt ?? this.clock.now) - sk.openedAt >= 10_000)
      )
        this.stableSince = Math.max(this.stableSince, sk.createdAt + 1);
    const recent = sockets.filter(
      (sk) => sk.createdAt >= this.stableSince && sk.createdAt > this.clock.now - 10_000,
    );
    if (recent.length > MAX_SOCKETS_PER_10_S) fail(`${recent.length} sockets within 10 s`);

    this.player?.check(fail);
  }

  /** Ends the radio and checks it left nothing behind. */
  async stop(): Promise<void> {
    this.controller.stop();
    await settle();
    if (this.clock.pending > 0)
      this.violations.push(`${this.clock.pending} timers left after stop`);
    if (this.gesture.count > 0)
      this.violations.push(`${this.gesture.count} listeners left after stop`);
    if (this.subscriptions > 0) this.violations.push("host subscriptions left after stop");
    const open = this.sim.sockets.filter((sk) => sk.readyState !== 3 && !this.closedByService(sk));
    if (open.length > 0) this.violations.push(`${open.length} sockets left open after stop`);
  }

  private closedByService(sk: SimSocket): boolean {
    return this.sim.down.some((d) => d.socket === sk && d.kind === "close");
  }
}

/**
 * The real player, watched: every frame held when its transmission ends must be played, unless
 * the radio drops the transmission (it tunes away, a scan pre-empts it, it stops).
 */
class ObservedPlayer extends VoicePlayer {
  private sinceBegin: Array<{ tx: number; seq: number }> = [];
  private owed: Array<{ at: number; frames: Array<{ tx: number; seq: number }> }> = [];
  private readonly dropped = new Set<string>();

  constructor(
    private readonly world: World,
    opts: ConstructorParameters<typeof VoicePlayer>[0],
  ) {
    super(opts);
  }

  override push(seq: number, payload: Uint8Array, at?: number): void {
    const tx = (payload[0]! << 8) | payload[1]!;
    const frameSeq = (payload[2]! << 8) | payload[3]!;
    const before = this.jitterStats.dropped;
    super.push(seq, payload, at);
    this.sinceBegin.push({ tx, seq: frameSeq });
    // Over maxFrames held, the buffer lets the oldest go by design: not owed.
    for (let i = before; i < this.jitterStats.dropped; i++) {
      const played = new Set(this.world.context?.played.map((p) => `${p.tx}/${p.seq}`));
      const oldest = this.sinceBegin.find(
        (f) => !played.has(`${f.tx}/${f.seq}`) && !this.dropped.has(`${f.tx}/${f.seq}`),
      );
      if (oldest) this.dropped.add(`${oldest.tx}/${oldest.seq}`);
    }
  }

  override beginTransmission(): void {
    this.sinceBegin = [];
    super.beginTransmission();
  }

  override endTransmission(): void {
    this.owed.push({ at: this.world.clock.now, frames: this.sinceBegin });
    this.sinceBegin = [];
    super.endTransmission();
  }

  override dropTransmission(): void {
    this.owed = [];
    this.sinceBegin = [];
    super.dropTransmission();
  }

  override stop(): void {
    this.owed = [];
    super.stop();
  }

  check(fail: (what: string) => void): void {
    const played = this.world.context?.played ?? [];
    // One transmission at a time: nothing is scheduled over what plays already.
    for (let i = 1; i < played.length; i++)
      if (played[i]!.at < played[i - 1]!.at + 0.02 - 1e-9) {
        fail(`frame ${played[i]!.tx}/${played[i]!.seq} scheduled over the one before`);
        break;
      }
    const heard = new Set(played.map((p) => `${p.tx}/${p.seq}`));
    const now = this.world.clock.now;
    this.owed = this.owed.filter((o) => {
      if (now - o.at < PLAYOUT_BOUND_MS) return true;
      const lost = o.frames.filter(
        (f) => !heard.has(`${f.tx}/${f.seq}`) && !this.dropped.has(`${f.tx}/${f.seq}`),
      );
      if (lost.length > 0)
        fail(
          `frames held at the end never played: ${lost.map((f) => `${f.tx}/${f.seq}`).join(" ")}`,
        );
      return false;
    });
  }
}
