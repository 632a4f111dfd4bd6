// The radio with two radios against a small service of its own: the real controller and the
// real link over a socket driven here, a service that keeps the floors as the dispatch service
// does (one per channel, one per unit, a channel to one radio), a fake host and players. The
// service's answers wait in a queue until a step delivers them, so answers cross the user's
// actions as they do on a real network. `check` holds the radio to its rules after every step.
import type { Binding, Release } from "../../../src/radio/bridge";
import { DEFAULT_PTT_CATALOG } from "../../../src/radio/bridge";
import { RadioController } from "../../../src/radio/controller";
import type { ControllerDeps, PlayerLike } from "../../../src/radio/controllerDeps";
import { PRESETS, radioBActive } from "../../../src/radio/controllerState";
import { RadioLink } from "../../../src/radio/link";
import type { RadioId } from "../../../src/radio/protocol";
import { DEFAULT_SETTINGS, serializeSettings } from "../../../src/radio/settings";
import type { MenuItem } from "../../../src/radio/view";
import { FakeSocket, ManualTimers } from "../fakes";

export interface RecordingPlayer extends PlayerLike {
  placements: [number, number][];
  calls: string[];
}

export interface Setup {
  /** The service has the second radio. */
  dual: boolean;
  /** Radio B is on in the stored record. */
  bOn: boolean;
  hold: boolean;
}

export type Step =
  | { do: "ptt"; radio: RadioId }
  | { do: "pttUp"; radio: RadioId }
  | { do: "row"; item: "radioB" | "channelB"; delta: 1 | -1 }
  | { do: "preset"; index: number }
  /** The select key off the menu: the knobs and keypad to the other radio. */
  | { do: "select" }
  | { do: "deliver"; n: number }
  | { do: "drop" }
  | { do: "reconnect" }
  | { do: "botKeys"; khz: number }
  | { do: "botEnds" };

type Json = Record<string, unknown>;
const KHZ = PRESETS.map((p) => p.freqKhz);
const label = (khz: number) => PRESETS.find((p) => p.freqKhz === khz)?.label ?? String(khz);
const channel = (khz: number) => ({
  freq: String(khz),
  freq_khz: khz,
  label: label(khz),
  secure: false,
  authorized: true,
});

/** One socket as the service sees it. */
class Peer {
  welcomedHere = false;
  /** The welcome has reached the radio. */
  welcomeDelivered = false;
  a: number | null = null;
  b: number | null = null;
  /** The floor this unit holds. */
  floor: { radio: RadioId; khz: number } | null = null;
  /** The floor the radio asked for and has not given back or been refused, by its messages. */
  asked: RadioId | null = null;
  closed = false;
  constructor(readonly socket: FakeSocket) {}
}

export class World {
  readonly violations: string[] = [];
  readonly timers = new ManualTimers();
  readonly peers: Peer[] = [];
  /** Answers on their way to the radio, oldest first. */
  private down: Array<{ peer: Peer; message: Json; own?: RadioId }> = [];
  /** Another unit on the air, and where. */
  private bot: number | null = null;
  controller!: RadioController;
  private press: ((radio?: RadioId) => void) | null = null;
  private release: ((radio?: RadioId) => void) | null = null;
  /** The players made, in order: radio A's first, then one for each time B came on. */
  readonly players: RecordingPlayer[] = [];
  readonly hostCalls: unknown[][] = [];

  constructor(
    readonly setup: Setup,
    /** Changes to the stored record the run starts from. */
    private readonly stored: Partial<typeof DEFAULT_SETTINGS> = {},
  ) {}

  get peer(): Peer | undefined {
    return this.peers.at(-1);
  }

  get state() {
    return this.controller.snapshot;
  }

  async start(): Promise<void> {
    const settings = serializeSettings({
      ...DEFAULT_SETTINGS,
      pttMode: this.setup.hold ? "hold" : "toggle",
      tailMs: 0,
      radioB: { ...DEFAULT_SETTINGS.radioB, on: this.setup.bOn, ptt: { kind: "key", code: 66 } },
      ...this.stored,
    });
    const t = this.timers;
    const deps: ControllerDeps = {
      readDeviceToken: () => "tok",
      removeDeviceToken: () => {},
      radioSocketUrl: (token) => `ws://svc/radio/ws?token=${token}`,
      serviceUrl: (path) => `http://svc${path}`,
      makeLink: (url, events) =>
        new RadioLink(url, events, {
          askDual: true,
          socketFactory: (u) => this.connect(u),
          setTimeoutFn: t.setTimeoutFn,
          clearTimeoutFn: t.clearTimeoutFn,
          now: () => 0,
        }),
      makePairing: () => ({ start: () => new Promise(() => {}), cancel: () => {} }),
      makePlayer: () => {
        const player: RecordingPlayer = {
          placements: [],
          calls: [],
          start: async () => true,
          setVolume: () => {},
          beginTransmission: () => player.calls.push("begin"),
          endTransmission: () => player.calls.push("end"),
          dropTransmission: () => player.calls.push("drop"),
          push: (seq) => player.calls.push(`push ${seq}`),
          setPlacement: (pan, level) => player.placements.push([pan, level]),
          stop: () => player.calls.push("stop"),
        };
        this.players.push(player);
        return player;
      },
      makeCapture: () => ({
        start: async () => ({ supported: true }),
        listInputs: async () => [],
        useDevice: async () => ({ supported: true }),
        setTransmitting: () => {},
        stop: () => {},
      }),
      host: {
        isHost: () => true,
        openExternal: async () => true,
        setHitRect: () => {},
        startDragging: () => {},
        quitApp: async () => false,
        setPttEnabled: () => {},
        setPttBinding: async () => true,
        setPttCaptureMode: (on) => {
          this.hostCalls.push(["set_ptt_capture_mode", on]);
        },
        getPttCatalog: async () => DEFAULT_PTT_CATALOG,
        getPttBinding: async () => ({ kind: "key", code: 84 }),
        listenPtt: async (press, release) => {
          this.press = press;
          this.release = release;
          return (() => {}) as Release;
        },
        listenOverlayToggle: async () => (() => {}) as Release,
        setControlBinding: async (action: string, binding: Binding | null) => {
          this.hostCalls.push(["set_control_binding", action, binding]);
          return true;
        },
      },
      cues: {
        unlockSounds: () => {},
        playTransmitChirp: () => {},
        playEmergencyAlert: () => {},
        playRefusalTone: () => {},
      },
      checkForUpdate: async () => null,
      installUpdate: async () => false,
      relaunch: async () => {},
      fetchFn: async () => new Response("{}", { status: 200 }),
      gestureTarget: null,
      // The controller's own timers (flashes, the transmit clock) never fire here.
      setTimeoutFn: () => 0,
      clearTimeoutFn: () => {},
      setIntervalFn: () => 0,
      clearIntervalFn: () => {},
      now: () => 0,
      loadSettings: () => settings,
    };
    this.controller = new RadioController(deps);
    this.controller.start();
    await flush();
    this.peer?.socket.open();
    await flush();
  }

  private connect(url: string): FakeSocket {
    const socket = new FakeSocket(url);
    const peer = new Peer(socket);
    this.peers.push(peer);
    const send = socket.send.bind(socket);
    socket.send = (data) => {
      send(data);
      if (typeof data === "string") this.fromRadio(peer, JSON.parse(data) as Json);
    };
    return socket;
  }

  /** The service sends the radio something of its own (delivered with the next delivery). */
  toRadio(peer: Peer, message: Json): void {
    this.down.push({ peer, message });
  }

  /** The service's side of one message from the radio. */
  private fromRadio(peer: Peer, m: Json): void {
    const data = (m.data ?? {}) as Json;
    const radio: RadioId = data.radio === "b" ? "b" : "a";
    if (radio === "b" && !peer.welcomeDelivered)
      this.violations.push(`radio B's ${String(m.type)} went out before the welcome`);
    const b = radio === "b" ? { radio: "b" } : {};
    switch (m.type) {
      case "hello":
        if (this.setup.dual) {
          peer.welcomedHere = true;
          this.toRadio(peer, { type: "welcome", data: { extensions: ["dual"] } });
        }
        return;
      case "tune": {
        if (radio === "b" && !peer.welcomedHere) return;
        const freq = data.freq;
        if (radio === "b" && freq === null) {
          this.offB(peer);
          return;
        }
        const khz = Number(freq);
        if (!KHZ.includes(khz)) {
          this.toRadio(peer, { type: "tune_rejected", data: { reason: "NO CHANNEL", ...b } });
          return;
        }
        if (radio === "b") {
          if (khz === peer.a) {
            this.toRadio(peer, { type: "tune_rejected", data: { reason: "SAME CHANNEL", ...b } });
            return;
          }
          this.leave(peer, "b");
          peer.b = khz;
          this.toRadio(peer, { type: "tuned", data: { ...channel(khz), ...b } });
          if (this.bot === khz)
            this.toRadio(peer, {
              type: "tx_begin",
              data: { callsign: "BOT", emergency: false, ...b },
            });
          return;
        }
        if (khz === peer.b) this.offB(peer);
        this.leave(peer, "a");
        peer.a = khz;
        this.toRadio(peer, { type: "tuned", data: channel(khz) });
        if (this.bot === khz)
          this.toRadio(peer, { type: "tx_begin", data: { callsign: "BOT", emergency: false } });
        return;
      }
      case "tx_start": {
        if (radio === "b" && !peer.welcomedHere) return;
        if (peer.asked !== null && peer.asked !== radio)
          this.violations.push(`asked for ${radio}'s floor while ${peer.asked}'s was wanted`);
        peer.asked = radio;
        const khz = radio === "b" ? peer.b : peer.a;
        let reason: string | null = null;
        if (peer.floor && peer.floor.radio !== radio) reason = "other_radio";
        else if (khz === null) reason = "not_tuned";
        else if (this.bot === khz) reason = "busy";
        if (reason) {
          this.toRadio(peer, { type: "tx_denied", data: { reason, ...b } });
          return;
        }
        peer.floor = { radio, khz: khz as number };
        this.toRadio(peer, { type: "tx_granted", ...(radio === "b" ? { data: b } : {}) });
        return;
      }
      case "tx_stop":
        if (radio === "b" && !peer.welcomedHere) return;
        if (peer.asked === radio) peer.asked = null;
        if (peer.floor?.radio === radio) this.endFloor(peer, "stop");
        return;
      default:
        return;
    }
  }

  private endFloor(peer: Peer, reason: string): void {
    const floor = peer.floor;
    if (!floor) return;
    peer.floor = null;
    const b =
      floor.radio === "b" ? { radio: "b", freq: String(floor.khz), freq_khz: floor.khz } : {};
    this.down.push({ peer, message: { type: "tx_end", data: { reason, ...b } }, own: floor.radio });
  }

  /** The radio leaves a channel: its floor there ends, what it heard there ends. */
  private leave(peer: Peer, radio: RadioId): void {
    const khz = radio === "b" ? peer.b : peer.a;
    if (peer.floor?.radio === radio) this.endFloor(peer, "retune");
    if (khz !== null && this.bot === khz) {
      const b = radio === "b" ? { radio: "b", freq: String(khz), freq_khz: khz } : {};
      this.toRadio(peer, { type: "tx_end", data: { reason: "retune", ...b } });
    }
  }

  private offB(peer: Peer): void {
    this.leave(peer, "b");
    peer.b = null;
    this.toRadio(peer, { type: "tuned", data: { radio: "b", freq: null, freq_khz: null } });
  }

  private deliverOne(): void {
    const next = this.down.shift();
    if (!next || next.peer.closed) return;
    const { peer, message, own } = next;
    const data = (message.data ?? {}) as Json;
    const radio: RadioId = data.radio === "b" ? "b" : "a";
    if (message.type === "welcome") peer.welcomeDelivered = true;
    // A refusal, or the end of its own floor, closes what the radio asked for.
    if (message.type === "tx_denied" && peer.asked === radio) peer.asked = null;
    if (own !== undefined && peer.asked === own) peer.asked = null;
    peer.socket.receiveJson(message);
  }

  async apply(step: Step): Promise<void> {
    const s = this.state;
    const before = {
      requested: s.txRequested,
      radio: s.txRadio,
      sent: this.peer?.socket.sent.length ?? 0,
    };
    switch (step.do) {
      case "ptt":
        this.press?.(step.radio);
        break;
      case "pttUp":
        this.release?.(step.radio);
        break;
      case "row":
        this.menuRow(step.item, step.delta);
        break;
      case "preset":
        this.controller.callbacks.onPresetSelect(step.index);
        break;
      case "select":
        this.controller.callbacks.onNavSelect();
        break;
      case "deliver":
        for (let i = 0; i < step.n; i++) this.deliverOne();
        break;
      case "drop": {
        const peer = this.peer;
        if (peer && !peer.closed && peer.socket.readyState === 1) {
          peer.closed = true;
          peer.floor = null;
          peer.socket.drop(1006);
        }
        break;
      }
      case "reconnect":
        while (this.timers.pending.length > 0) this.timers.fire();
        await flush();
        if (this.peer && !this.peer.closed && this.peer.socket.readyState === 0)
          this.peer.socket.open();
        break;
      case "botKeys":
        if (this.bot === null) {
          this.bot = step.khz;
          const peer = this.peer;
          if (peer && !peer.closed) {
            if (peer.a === step.khz && peer.floor?.khz !== step.khz)
              this.toRadio(peer, { type: "tx_begin", data: { callsign: "BOT", emergency: false } });
            if (peer.b === step.khz && peer.floor?.khz !== step.khz)
              this.toRadio(peer, {
                type: "tx_begin",
                data: {
                  callsign: "BOT",
                  emergency: false,
                  radio: "b",
                  freq: String(step.khz),
                  freq_khz: step.khz,
                },
              });
          }
        }
        break;
      case "botEnds": {
        const khz = this.bot;
        this.bot = null;
        const peer = this.peer;
        if (khz !== null && peer && !peer.closed) {
          if (peer.a === khz) this.toRadio(peer, { type: "tx_end", data: { reason: "stop" } });
          if (peer.b === khz)
            this.toRadio(peer, {
              type: "tx_end",
              data: { reason: "stop", radio: "b", freq: String(khz), freq_khz: khz },
            });
        }
        break;
      }
    }
    await flush();
    // A key of the other radio while one transmits does nothing at all.
    if (step.do === "ptt" || step.do === "pttUp") {
      const other = before.requested && before.radio !== step.radio;
      const now = this.state;
      const sent = (this.peer?.socket.sent.length ?? 0) - before.sent;
      if (other && (!now.txRequested || now.txRadio !== before.radio || sent > 0))
        this.violations.push(
          `radio ${step.radio}'s key acted while radio ${before.radio} transmitted`,
        );
    }
    this.check();
  }

  /** Opens the menu, walks to the row, steps it and closes the menu; a row not there is skipped. */
  private menuRow(item: MenuItem, delta: 1 | -1): void {
    const c = this.controller;
    if (!this.state.menuOpen) c.callbacks.onMenuToggle();
    for (let i = 0; i < 40 && this.state.menuItem !== item; i++) c.moveMenu(1);
    if (this.state.menuItem === item) c.changeMenuValue(delta);
    else if (this.setup.dual && this.state.dualOffered) this.violations.push(`no ${item} row`);
    c.callbacks.onMenuToggle();
  }

  /** Everything delivered, the link back up, everything answered. */
  async settle(): Promise<void> {
    for (let round = 0; round < 6; round++) {
      await this.apply({ do: "reconnect" });
      await this.apply({ do: "deliver", n: 200 });
    }
  }

  check(): void {
    const s = this.state;
    const v = (text: string) => this.violations.push(text);
    if (!this.setup.dual) {
      if (s.dualOffered) v("radio B offered by a service without it");
      if (s.txRadio === "b" && s.txRequested) v("talks on radio B without the service's B");
    }
    const screen = this.controller.view().screen;
    const radios = "radios" in screen ? screen.radios : undefined;
    if (radios && !radioBActive(s)) v("two radios' lines with radio B off");
    if (!radios && radioBActive(s) && ["idle", "rx", "tx", "nomic"].includes(screen.kind))
      v(`one radio's ${screen.kind} screen with radio B on`);
    if (s.txGranted) {
      const on = s.txRadio === "b" ? s.tunedB : s.tuned;
      if (screen.kind === "tx" && screen.tuned.freq_khz !== on?.freq_khz)
        v(
          `TX screen on ${screen.tuned.freq_khz} while radio ${s.txRadio} transmits on ${on?.freq_khz}`,
        );
      if (radios) {
        const tx = radios.filter((r) => r.tx).map((r) => r.radio);
        if (tx.join() !== s.txRadio)
          v(`TX on lines ${tx.join()} while radio ${s.txRadio} transmits`);
      }
      // The radio transmits only on a floor the service granted it, or one whose end is on its way.
      const peer = this.peer;
      const ending = this.down.some((d) => d.peer === peer && d.message.type === "tx_end");
      if (s.connectionState === "open" && peer && peer.floor?.radio !== s.txRadio && !ending)
        v(`transmits on radio ${s.txRadio} without its floor`);
    } else if (radios?.some((r) => r.tx)) v("a TX line while not transmitting");
  }

  /** After settling: each radio is where it was asked to be, after any reconnect. */
  checkSettled(): void {
    const s = this.state;
    const b = s.settings.radioB;
    if (s.connectionState !== "open") return;
    if (this.setup.dual !== s.dualOffered)
      this.violations.push("welcome not as the service offers");
    if (!radioBActive(s)) {
      if (s.tunedB) this.violations.push("radio B tuned while off");
      return;
    }
    const rejected = b.freqKhz === s.tuned?.freq_khz && s.tuneErrorB === "SAME CHANNEL";
    if (s.tunedB?.freq_khz !== b.freqKhz && !rejected)
      this.violations.push(`radio B on ${s.tunedB?.freq_khz} rather than ${b.freqKhz}`);
  }
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
