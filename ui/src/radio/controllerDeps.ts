// What the radio controller needs of its collaborators: the link, pairing, the voice engines,
// the host, the cues, the update flow, clocks and timers. The page's real ones are made in
// defaultDeps.ts; tests hand in fakes.
import type { Binding, CatalogEntry, ControlAction, Release } from "./bridge";
import type { RadioId, ScanChannel, ScanRefusal, TunedChannel, TxBegin } from "./protocol";
import type { ConnectionState, InputDevice } from "./controllerState";
import type { HitRect, UpdateOffer } from "./view";

/** What the controller needs of a radio link. */
export interface LinkLike {
  /** The channel the link asks for after every open, or null before any tune. */
  readonly tunedTo: string | null;
  connect(): void;
  close(): void;
  tune(freq: string): void;
  txStart(emergency?: boolean, radio?: RadioId): void;
  txStop(radio?: RadioId): void;
  setEmergency(active: boolean, radio?: RadioId): void;
  /** Radio B's channel (null: off); the link sends it only to a service that welcomed B. */
  tuneB?(freq: string | null): void;
  sendAudio(seq: number, opus: Uint8Array): boolean;
  /** The scan list; the link sends it only to a service that offered scanning. */
  setScan?(channels: readonly string[]): void;
}

export interface LinkEvents {
  onConnectionChange(state: ConnectionState): void;
  onTuned(channel: TunedChannel): void;
  /** `freq`: the channel refused, as it was asked for. */
  onTuneRejected(reason: string, freq?: string): void;
  onTxGranted(): void;
  onTxDenied(reason: string): void;
  onTxBegin(data: { callsign: string; emergency: boolean; freqKhz?: number }): void;
  onTxEnd(reason: string, freqKhz?: number): void;
  onEmergencyAck(cad: boolean, scope: unknown): void;
  onAudio(seq: number, opus: Uint8Array): void;
  onAuthFailure(): void;
  onHandshakeFailures(): void;
  onReplaced(): void;
  onScanOffered(): void;
  onScanSet(channels: ScanChannel[], refused: ScanRefusal[]): void;
  onScanAudio(freqKhz: number, seq: number, opus: Uint8Array): void;
  onDualOffered(): void;
  onTunedB(channel: TunedChannel | null, switchedOff: boolean): void;
  onTuneRejectedB(reason: string): void;
  onTxGrantedB(): void;
  onTxDeniedB(reason: string): void;
  onTxBeginB(data: TxBegin): void;
  onTxEndB(reason: string): void;
  onEmergencyAckB(cad: boolean, scope: unknown): void;
  onAudioB(seq: number, opus: Uint8Array): void;
}

export interface PairingLike {
  start(): Promise<string | null | undefined>;
  cancel(): void;
  /** Asks for a code again at once when none could be had (the user clicked the radio). */
  retryNow?(): void;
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
  /** The radio sound on received voice: the band-limited voice, the squelch tail. */
  setRadioSound?(sound: { voice: boolean; squelch: boolean }): void;
  /** Where the voice sits: pan -1 (left) to 1 (right), level 0..1 under the volume. */
  setPlacement?(pan: number, level: number): void;
  stop(): void;
}

export interface HostLike {
  /** The page runs inside the host (decided once, by the bridge). */
  isHost(): boolean;
  openExternal(url: string): Promise<boolean>;
  setHitRect(rect: HitRect): void;
  startDragging(): void;
  quitApp(): Promise<boolean>;
  setPttEnabled(enabled: boolean): Promise<void> | void;
  setPttBinding(binding: Binding): Promise<boolean>;
  setPttCaptureMode(enabled: boolean): Promise<void> | void;
  getPttCatalog(): Promise<readonly CatalogEntry[]>;
  getPttBinding(): Promise<Binding | null | undefined>;
  /** The handlers get the radio the key is for ("a" for radio A's own binding). */
  listenPtt(
    onPress: (radio?: RadioId) => void,
    onRelease: (radio?: RadioId) => void,
  ): Promise<Release>;
  listenOverlayToggle(onToggle: () => void): Promise<Release>;
  /** The controls' global keys (absent in hosts of tests that do not bind them). */
  setControlBinding?(action: ControlAction | "ptt-b", binding: Binding | null): Promise<boolean>;
  /** Scales the window (absent in hosts of tests that do not size the radio). */
  setWindowScale?(scale: number): Promise<boolean>;
  listenControls?(
    onPress: (action: ControlAction) => void,
    onRelease: (action: ControlAction) => void,
  ): Promise<Release>;
}

export interface CuesLike {
  unlockSounds(): void;
  playTransmitChirp(): void;
  playEmergencyAlert(): void;
  playRefusalTone(): void;
  /** The click of this radio keying up (its transmission starts) or down (it ends). */
  playKeyClick?(edge: "up" | "down"): void;
}

/** Where the first pointer and key presses are heard (the window, in the page). */
export interface GestureTarget {
  addEventListener(type: string, listener: () => void, options?: AddEventListenerOptions): void;
  removeEventListener(type: string, listener: () => void, options?: EventListenerOptions): void;
}

/** The update flow the controller drives (the faceplate's, on the host's updater). */
export interface UpdateFlowLike {
  checkForUpdate(): Promise<UpdateOffer | null | undefined>;
  installUpdate(): Promise<boolean>;
  relaunch(): Promise<unknown>;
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
  /** Downloads, verifies and installs the offer found; true once installed. */
  installUpdate(): Promise<boolean>;
  /** Restarts the program into the installed update. */
  relaunch(): Promise<unknown>;
  fetchFn: (input: string, init?: RequestInit) => Promise<Response>;
  gestureTarget: GestureTarget | null;
  setTimeoutFn: (fn: () => void, ms: number) => unknown;
  clearTimeoutFn: (handle: unknown) => void;
  setIntervalFn: (fn: () => void, ms: number) => unknown;
  clearIntervalFn: (handle: unknown) => void;
  now: () => number;
  /** The scan settings kept between runs (text), when the page has storage. */
  loadScanSettings?(): string | null;
  saveScanSettings?(text: string): void;
  /** The radio's settings kept between runs (text): push-to-talk mode and tail, radio sound. */
  loadSettings?(): string | null;
  saveSettings?(text: string): void;
}
