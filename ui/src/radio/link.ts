// The UI's one connection to the dispatch service's radio endpoint. It keeps itself up with a
// fixed back-off for as long as its owner wants it, re-tunes after every reconnect, and reports
// a refusal by the service (a refusal close code) as onAuthFailure so the owner forgets the token
// and pairs again. Sockets that never open are not a refusal: an unreachable service looks the
// same, so the link only asks its owner to check the token (onHandshakeFailures) and goes on.
import {
  decodeAudioFrame,
  decodeScanFrame,
  DUAL_EXTENSION,
  SCAN_EXTENSION,
  encodeAudioFrame,
  encodeClientMessage,
  isArrayBuffer,
  parseServerMessage,
  type ClientMessage,
  type RadioId,
  type ScanChannel,
  type ScanRefusal,
  type ServerMessage,
  type TunedChannel,
  type TxBegin,
} from "./protocol";

export type ConnectionState = "closed" | "connecting" | "open";

/** What the link needs of a WebSocket; a browser WebSocket and the `ws` package both fit. */
export interface RadioSocket {
  binaryType: string;
  readonly readyState: number;
  send(data: string | ArrayBuffer | ArrayBufferView): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: { code?: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
}

export type SocketFactory = (url: string) => RadioSocket;
export type TimerHandle = unknown;

export interface RadioLinkEvents {
  onConnectionChange?(state: ConnectionState): void;
  onTuned?(channel: TunedChannel): void;
  /** `freq` is the channel the service refused, as it was asked for (absent when unknown). */
  onTuneRejected?(reason: string, freq?: string): void;
  onTxGranted?(): void;
  onTxDenied?(reason: string): void;
  onTxBegin?(data: TxBegin): void;
  /** `freqKhz` names a monitored channel; absent for the home channel. */
  onTxEnd?(reason: string, freqKhz?: number): void;
  onEmergencyAck?(cad: boolean, scope: unknown): void;
  /** `opus` is a view into the received buffer, valid until the handler returns unless copied. */
  onAudio?(seq: number, opus: Uint8Array): void;
  onAuthFailure?(): void;
  /** Every `handshakeFailureLimit` sockets in a row that never opened; the link keeps retrying. */
  onHandshakeFailures?(): void;
  /** The service closed this socket because the same device linked again elsewhere. */
  onReplaced?(): void;
  /** This socket's service offers the scan extension (it said so in "hello"). */
  onScanOffered?(): void;
  onScanSet?(channels: ScanChannel[], refused: ScanRefusal[]): void;
  /** A monitored channel's frame; `opus` is a view as for onAudio. */
  onScanAudio?(freqKhz: number, seq: number, opus: Uint8Array): void;
}

/** Radio B's events, raised only on a socket whose service welcomed the second radio. */
export interface DualLinkEvents {
  /** This socket's service offers the second radio (it answered "hello" with "welcome"). */
  onDualOffered?(): void;
  /**
   * Radio B's channel as the service confirmed it; null once B is off. `switchedOff`: the service
   * switched B off by itself (A took its channel) and nothing asked since brings it back.
   */
  onTunedB?(channel: TunedChannel | null, switchedOff: boolean): void;
  onTuneRejectedB?(reason: string): void;
  onTxGrantedB?(): void;
  onTxDeniedB?(reason: string): void;
  onTxBeginB?(data: TxBegin): void;
  onTxEndB?(reason: string): void;
  onEmergencyAckB?(cad: boolean, scope: unknown): void;
  /** A frame of radio B's channel; `opus` is a view as for onAudio. */
  onAudioB?(seq: number, opus: Uint8Array): void;
}

export interface RadioLinkOptions {
  socketFactory: SocketFactory;
  backoffMs: readonly number[];
  setTimeoutFn: (fn: () => void, ms: number) => TimerHandle;
  clearTimeoutFn: (handle: TimerHandle) => void;
  authCloseCodes: readonly number[];
  /** Consecutive never-opened sockets before onHandshakeFailures; 0 or less never raises it. */
  handshakeFailureLimit: number;
  /** Close code of a socket replaced by a newer one of the same device: no reconnect. */
  replacedCloseCode: number;
  /** How long a socket must stay open before the back-off starts again from its first delay. */
  stableLinkMs: number;
  /** Monotonic milliseconds. */
  now: () => number;
  /** Ask every socket's service for the second radio ("hello" on open). */
  askDual: boolean;
}

const OPEN = 1;
const FALLBACK_DELAY_MS = 1000;

export const DEFAULT_BACKOFF_MS: readonly number[] = [500, 1000, 2000, 5000, 10000];
export const DEFAULT_AUTH_CLOSE_CODES: readonly number[] = [1008, 3000, 4001, 4401, 4403];
export const DEFAULT_HANDSHAKE_FAILURE_LIMIT = 5;
export const REPLACED_CLOSE_CODE = 4409;
// Longer than the service's idle timeout (5 s): a link that lasted this long was really up.
export const DEFAULT_STABLE_LINK_MS = 10_000;

const defaultSocketFactory: SocketFactory = (url) => new WebSocket(url) as unknown as RadioSocket;

export const DEFAULT_LINK_OPTIONS: RadioLinkOptions = Object.freeze({
  socketFactory: defaultSocketFactory,
  backoffMs: DEFAULT_BACKOFF_MS,
  setTimeoutFn: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimeoutFn: (handle: TimerHandle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  authCloseCodes: DEFAULT_AUTH_CLOSE_CODES,
  handshakeFailureLimit: DEFAULT_HANDSHAKE_FAILURE_LIMIT,
  replacedCloseCode: REPLACED_CLOSE_CODE,
  stableLinkMs: DEFAULT_STABLE_LINK_MS,
  now: () => performance.now(),
  askDual: false,
});

export class RadioLink {
  readonly url: string;
  private readonly events: RadioLinkEvents & DualLinkEvents;
  private readonly opts: RadioLinkOptions;
  private socket: RadioSocket | null = null;
  private state: ConnectionState = "closed";
  private attempt = 0;
  private retryHandle: TimerHandle | null = null;
  private wantOpen = false;
  private opened = false;
  private handshakeFailures = 0;
  // Raised at every open() and close(); a socket's handlers act only while it is unchanged.
  private generation = 0;
  private openedAt = 0;
  // The channel the service last confirmed with "tuned": the one re-tuned after a reconnect.
  private confirmedFreq: string | null = null;
  // The owner's latest tune while the service has not answered it (nor any sent after it).
  private wantedFreq: string | null = null;
  // The tunes sent on this socket, oldest first, each waiting for its "tuned" or "tune_rejected".
  private tunesInFlight: string[] = [];
  // The scan list the owner wants; sent only on a socket whose service has offered the extension.
  private desiredScan: readonly string[] = [];
  private scanOffered = false;
  // Radio B: the channel the owner wants it on (null: off), and whether this socket's service
  // welcomed the extension. Nothing of B goes out before the welcome.
  private desiredB: string | null = null;
  private dualOffered = false;
  // B's channel as the service confirmed it (kHz): its frames are told apart from scanned ones.
  private bKhz: number | null = null;
  // B's tunes sent on this socket (null: off), oldest first, each waiting for its answer.
  private bInFlight: Array<string | null> = [];

  constructor(
    url: string,
    events: RadioLinkEvents & DualLinkEvents = {},
    options: Partial<RadioLinkOptions> = {},
  ) {
    this.url = url;
    this.events = events;
    const given = Object.fromEntries(
      Object.entries(options).filter(([, value]) => value !== undefined),
    ) as Partial<RadioLinkOptions>;
    this.opts = { ...DEFAULT_LINK_OPTIONS, ...given };
  }

  get connectionState(): ConnectionState {
    return this.state;
  }

  /** The channel the link asks for after every open: the one asked for, else the one confirmed. */
  get tunedTo(): string | null {
    return this.wantedFreq ?? this.confirmedFreq;
  }

  /** Brings the link up and keeps it up until close(), a refusal or a replacement. */
  connect(): void {
    if (this.wantOpen) return;
    this.wantOpen = true;
    this.open();
  }

  /** The owner is done: nothing more is sent, retried or reported. */
  close(): void {
    this.wantOpen = false;
    this.generation += 1;
    this.cancelRetry();
    const socket = this.socket;
    this.socket = null;
    this.opened = false;
    if (socket) {
      try {
        socket.close();
      } catch {
        // a socket that is already gone
      }
    }
    this.setState("closed");
  }

  /**
   * Asks for a channel. Until the service answers, the channel is asked for again after every
   * open (behind the one it last confirmed); a rejected channel is forgotten.
   */
  tune(freq: string): void {
    this.wantedFreq = freq;
    this.sendTune(freq);
  }

  private sendTune(freq: string): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return;
    this.tunesInFlight.push(freq);
    this.send({ type: "tune", data: { freq } });
  }

  /** Remembers the scan list; it goes out only once this socket's service has offered scanning. */
  setScan(channels: readonly string[]): void {
    const same =
      channels.length === this.desiredScan.length &&
      channels.every((c, i) => c === this.desiredScan[i]);
    this.desiredScan = [...channels];
    if (this.scanOffered && !same) this.sendScan();
  }

  /** Whether the current socket's service has offered the scan extension. */
  get scanAvailable(): boolean {
    return this.scanOffered;
  }

  private sendScan(): void {
    this.send({ type: "scan", data: { channels: [...this.desiredScan] } });
  }

  /** Whether the current socket's service has welcomed the second radio. */
  get dualAvailable(): boolean {
    return this.dualOffered;
  }

  /**
   * Radio B's channel, or null for B off. It goes out once this socket's service has welcomed
   * the extension, and again after every reconnect's welcome.
   */
  tuneB(freq: string | null): void {
    const same = freq === this.desiredB;
    this.desiredB = freq;
    if (this.dualOffered && !same) this.sendTuneB();
  }

  private sendTuneB(): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return;
    this.bInFlight.push(this.desiredB);
    this.send({ type: "tune", data: { radio: "b", freq: this.desiredB } });
  }

  txStart(emergency = false, radio: RadioId = "a"): void {
    if (radio === "b") {
      if (this.dualOffered) this.send({ type: "tx_start", data: { emergency, radio } });
      return;
    }
    this.send({ type: "tx_start", data: { emergency } });
  }

  txStop(radio: RadioId = "a"): void {
    if (radio === "b") {
      if (this.dualOffered) this.send({ type: "tx_stop", data: { radio } });
      return;
    }
    this.send({ type: "tx_stop" });
  }

  setEmergency(active: boolean, radio: RadioId = "a"): void {
    if (radio === "b") {
      if (this.dualOffered) this.send({ type: "emergency", data: { active, radio } });
      return;
    }
    this.send({ type: "emergency", data: { active } });
  }

  /** Sends one audio frame; false when the socket is not open (nothing is queued). */
  sendAudio(seq: number, opus: Uint8Array): boolean {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return false;
    try {
      socket.send(encodeAudioFrame(seq, opus));
      return true;
    } catch {
      return false;
    }
  }

  private send(message: ClientMessage): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return;
    try {
      socket.send(encodeClientMessage(message));
    } catch {
      // dropped like any send on a closing socket
    }
  }

  private open(): void {
    this.setState("connecting");
    this.opened = false;
    // Every socket negotiates afresh: the service behind it may be another one.
    this.scanOffered = false;
    this.dualOffered = false;
    this.bKhz = null;
    this.bInFlight = [];
    this.generation += 1;
    const generation = this.generation;
    const current = () => this.generation === generation;

    let socket: RadioSocket;
    try {
      socket = this.opts.socketFactory(this.url);
      socket.binaryType = "arraybuffer";
    } catch {
      // A socket that cannot even be made (a bad URL, no WebSocket) is a drop like any other.
      this.handleDrop(undefined);
      return;
    }
    this.socket = socket;

    socket.onopen = () => {
      if (!current()) return;
      this.opened = true;
      this.openedAt = this.opts.now();
      this.handshakeFailures = 0;
      // A fresh socket is on no channel. The re-tune goes out before "open" is raised, so an
      // owner that tunes on "open" is not answered by a second tune of the same channel: first
      // the channel the service confirmed, which it takes again, then one still unanswered.
      this.tunesInFlight = [];
      if (this.confirmedFreq !== null) this.sendTune(this.confirmedFreq);
      if (this.wantedFreq !== null && this.wantedFreq !== this.confirmedFreq)
        this.sendTune(this.wantedFreq);
      if (this.opts.askDual) this.send({ type: "hello", data: { extensions: [DUAL_EXTENSION] } });
      this.setState("open");
    };
    socket.onclose = (event) => {
      if (current()) this.handleDrop(event);
    };
    socket.onerror = () => {
      if (current()) this.handleDrop(undefined);
    };
    socket.onmessage = (event) => {
      if (current()) this.handleMessage(event?.data);
    };
  }

  private handleDrop(event: { code?: unknown } | undefined): void {
    const hadOpened = this.opened;
    this.opened = false;
    // Only a link that stayed up (or that the service served: it answered a tune) starts the
    // back-off again: a service that accepts and closes at once (1013 busy, 1011) is retried ever
    // more slowly, like one that cannot be reached.
    if (hadOpened && this.opts.now() - this.openedAt >= this.opts.stableLinkMs) this.attempt = 0;
    // Answers to the tunes sent on this socket can no longer come.
    this.tunesInFlight = [];
    const socket = this.socket;
    if (socket) {
      // The close handler stays: a close after an error may still carry a refusal code.
      socket.onopen = null;
      socket.onerror = null;
      socket.onmessage = null;
      this.socket = null;
    }
    this.setState("closed");
    if (!this.wantOpen) return;

    const code = event && typeof event.code === "number" ? event.code : undefined;
    if (code !== undefined && this.opts.authCloseCodes.includes(code)) {
      this.giveUp();
      return;
    }
    if (code === this.opts.replacedCloseCode) {
      // Another instance of this radio holds the device's link now; reconnecting would only
      // take it back and start a tug of war.
      this.wantOpen = false;
      this.cancelRetry();
      this.events.onReplaced?.();
      return;
    }
    // An error and the close that follows it are one drop.
    if (this.retryHandle !== null) return;

    this.handshakeFailures = hadOpened ? 0 : this.handshakeFailures + 1;
    const limit = this.opts.handshakeFailureLimit;
    if (limit > 0 && this.handshakeFailures >= limit) {
      // A service that is down fails the same way as one that refuses the token during the
      // handshake: keep retrying and let the owner ask the service which it is.
      this.handshakeFailures = 0;
      this.events.onHandshakeFailures?.();
      if (!this.wantOpen) return;
    }

    const table = this.opts.backoffMs;
    const delay = table[Math.min(this.attempt, table.length - 1)] ?? FALLBACK_DELAY_MS;
    this.attempt += 1;
    this.retryHandle = this.opts.setTimeoutFn(() => {
      this.retryHandle = null;
      if (this.wantOpen) this.open();
    }, delay);
  }

  private giveUp(): void {
    this.wantOpen = false;
    this.handshakeFailures = 0;
    this.cancelRetry();
    this.events.onAuthFailure?.();
  }

  private cancelRetry(): void {
    if (this.retryHandle === null) return;
    this.opts.clearTimeoutFn(this.retryHandle);
    this.retryHandle = null;
  }

  /**
   * Turns one received message into at most one event. Foreign binary frames, malformed text and
   * messages of unknown type are ignored; the socket stays up.
   */
  handleMessage(data: unknown): void {
    if (isArrayBuffer(data) || ArrayBuffer.isView(data)) {
      const frame = decodeAudioFrame(data);
      if (frame) {
        this.events.onAudio?.(frame.seq, frame.opus);
        return;
      }
      if (!this.scanOffered && !this.dualOffered) return;
      const scanned = decodeScanFrame(data);
      if (!scanned) return;
      // A channel is sent once: B's channel is B's even when it is on the scan list too.
      if (this.dualOffered && scanned.freqKhz === this.bKhz)
        this.events.onAudioB?.(scanned.seq, scanned.opus);
      else if (this.scanOffered)
        this.events.onScanAudio?.(scanned.freqKhz, scanned.seq, scanned.opus);
      return;
    }
    if (typeof data !== "string") return;
    const message = parseServerMessage(data);
    if (!message) return;
    const ev = this.events;
    if ("radio" in message && message.radio === "b") {
      this.handleB(message);
      return;
    }
    switch (message.type) {
      case "tuned":
        // The service serves this link: a drop from here on is retried from the first delay.
        this.attempt = 0;
        this.tunesInFlight.shift();
        // An empty freq text would be refused on the next re-tune; ask by the kilohertz then.
        this.confirmedFreq =
          message.data.freq !== "" ? message.data.freq : String(Math.trunc(message.data.freq_khz));
        if (this.tunesInFlight.length === 0) this.wantedFreq = null;
        ev.onTuned?.(message.data);
        return;
      case "tune_rejected": {
        // The service answers tunes in order, so this refuses the oldest one in flight. It keeps
        // the radio where it was, unless it refused the confirmed channel itself (a new plan).
        const refused = this.tunesInFlight.shift();
        if (refused !== undefined && refused === this.confirmedFreq) this.confirmedFreq = null;
        if (this.tunesInFlight.length === 0) this.wantedFreq = null;
        if (refused === undefined) ev.onTuneRejected?.(message.reason);
        else ev.onTuneRejected?.(message.reason, refused);
        return;
      }
      case "tx_granted":
        ev.onTxGranted?.();
        return;
      case "tx_denied":
        ev.onTxDenied?.(message.reason);
        return;
      case "tx_begin":
        ev.onTxBegin?.(message.data);
        return;
      case "tx_end":
        if (message.freqKhz === undefined) ev.onTxEnd?.(message.reason);
        else ev.onTxEnd?.(message.reason, message.freqKhz);
        return;
      case "emergency_ack":
        ev.onEmergencyAck?.(message.cad, message.scope);
        return;
      case "hello":
        if (this.scanOffered || !message.extensions.includes(SCAN_EXTENSION)) return;
        this.scanOffered = true;
        if (this.desiredScan.length > 0) this.sendScan();
        ev.onScanOffered?.();
        return;
      case "scan_set":
        ev.onScanSet?.(message.channels, message.refused);
        return;
      case "welcome":
        if (this.dualOffered || !this.opts.askDual) return;
        if (!message.extensions.includes(DUAL_EXTENSION)) return;
        this.dualOffered = true;
        if (this.desiredB !== null) this.sendTuneB();
        ev.onDualOffered?.();
        return;
      case "tuned_b":
        // Only a welcomed socket has a radio B; anything of B before is a stray.
        if (!this.dualOffered) return;
        {
          this.bKhz = message.data ? message.data.freq_khz : null;
          // The service answers a channel with that channel or a refusal, never with "off": an off
          // that answers no off asked for is the service's own (A took B's channel).
          const unasked = message.data === null && this.bInFlight[0] !== null;
          if (!unasked) this.bInFlight.shift();
          // B stays off, unless a channel asked for since is still to be answered.
          const switchedOff = unasked && this.bInFlight.length === 0;
          if (switchedOff) this.desiredB = null;
          ev.onTunedB?.(message.data, switchedOff);
          return;
        }
    }
  }

  private handleB(message: ServerMessage): void {
    if (!this.dualOffered) return;
    const ev = this.events;
    switch (message.type) {
      case "tune_rejected":
        // The service keeps B where it was (or off); the owner decides what B wants next.
        this.bInFlight.shift();
        ev.onTuneRejectedB?.(message.reason);
        return;
      case "tx_granted":
        ev.onTxGrantedB?.();
        return;
      case "tx_denied":
        ev.onTxDeniedB?.(message.reason);
        return;
      case "tx_begin":
        ev.onTxBeginB?.(message.data);
        return;
      case "tx_end":
        ev.onTxEndB?.(message.reason);
        return;
      case "emergency_ack":
        ev.onEmergencyAckB?.(message.cad, message.scope);
        return;
      default:
        return;
    }
  }

  private setState(state: ConnectionState): void {
    if (state === this.state) return;
    this.state = state;
    this.events.onConnectionChange?.(state);
  }
}
