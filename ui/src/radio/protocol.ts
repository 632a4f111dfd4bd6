// The radio wire protocol: JSON control messages both ways over one WebSocket, and binary audio
// frames (type byte 1, big-endian 32-bit sequence number, one Opus packet).

/** The service's description of the channel the radio is on (the `data` of "tuned"). */
export interface TunedChannel {
  /** Shown unchanged when not empty; re-sent in "tune" after a reconnect. */
  freq: string;
  /** Kilohertz; shown through `formatKhz` when `freq` is empty. */
  freq_khz: number;
  label: string;
  secure: boolean;
  authorized: boolean;
}

/** The `data` of "tx_begin": who is talking, and on a monitored channel which one. */
export interface TxBegin {
  callsign: string;
  emergency: boolean;
  /** Only on a channel the radio monitors (the scan extension); never on the home channel. */
  freqKhz?: number;
}

/** One channel the service monitors for this radio (an entry of "scan_set"). */
export interface ScanChannel {
  freq: string;
  freq_khz: number;
  label: string;
  secure: boolean;
}

export interface ScanRefusal {
  freq: string;
  reason: string;
}

/** The extension this UI knows, as the service names it in "hello". */
export const SCAN_EXTENSION = "scan";
/** The second radio: asked for by the radio's own "hello", granted by the service's "welcome". */
export const DUAL_EXTENSION = "dual";

/** Radio A is the base protocol's radio; only radio B's messages name their radio. */
export type RadioId = "a" | "b";

export type ClientMessage =
  | { type: "tune"; data: { freq: string } }
  | { type: "tune"; data: { radio: "b"; freq: string | null } }
  | { type: "tx_start"; data: { emergency: boolean; radio?: "b" } }
  | { type: "tx_stop"; data?: { radio: "b" } }
  | { type: "emergency"; data: { active: boolean; radio?: "b" } }
  | { type: "scan"; data: { channels: string[] } }
  | { type: "hello"; data: { extensions: string[] } };

export type ServerMessage =
  | { type: "tuned"; data: TunedChannel }
  /** Radio B's channel; null once B is off (asked for, or A took its channel). */
  | { type: "tuned_b"; data: TunedChannel | null }
  | { type: "tune_rejected"; reason: string; radio?: "b" }
  | { type: "tx_granted"; radio?: "b" }
  | { type: "tx_denied"; reason: string; radio?: "b" }
  | { type: "tx_begin"; data: TxBegin; radio?: "b" }
  | { type: "tx_end"; reason: string; freqKhz?: number; radio?: "b" }
  | { type: "emergency_ack"; cad: boolean; scope: unknown; radio?: "b" }
  | { type: "hello"; extensions: string[] }
  | { type: "welcome"; extensions: string[] }
  | { type: "scan_set"; channels: ScanChannel[]; refused: ScanRefusal[] };

export const AUDIO_FRAME_TYPE = 1;
export const AUDIO_HEADER_BYTES = 5;

export interface AudioFrame {
  seq: number;
  /** A view into the received buffer (no copy). */
  opus: Uint8Array;
}

/** Kilohertz as megahertz text with three decimals: 460500 gives "460.500", 5 gives "0.005". */
export function formatKhz(khz: number): string {
  const whole = Math.trunc(khz);
  const sign = whole < 0 ? "-" : "";
  const abs = Math.abs(whole);
  return `${sign}${Math.trunc(abs / 1000)}.${String(abs % 1000).padStart(3, "0")}`;
}

/** Builds one audio frame; the sequence number is taken modulo 2^32. */
export function encodeAudioFrame(seq: number, opus: Uint8Array): Uint8Array {
  const frame = new Uint8Array(AUDIO_HEADER_BYTES + opus.byteLength);
  const view = new DataView(frame.buffer);
  view.setUint8(0, AUDIO_FRAME_TYPE);
  view.setUint32(1, seq >>> 0, false);
  frame.set(opus, AUDIO_HEADER_BYTES);
  return frame;
}

/** Reads one audio frame, or undefined for a foreign frame or one without payload. */
export function decodeAudioFrame(bytes: ArrayBuffer | ArrayBufferView): AudioFrame | undefined {
  const buffer = ArrayBuffer.isView(bytes) ? bytes.buffer : bytes;
  const offset = ArrayBuffer.isView(bytes) ? bytes.byteOffset : 0;
  const length = bytes.byteLength;
  if (length <= AUDIO_HEADER_BYTES) return undefined;
  const view = new DataView(buffer, offset, length);
  if (view.getUint8(0) !== AUDIO_FRAME_TYPE) return undefined;
  return {
    seq: view.getUint32(1, false),
    opus: new Uint8Array(buffer, offset + AUDIO_HEADER_BYTES, length - AUDIO_HEADER_BYTES),
  };
}

/** Frame type 2: a monitored channel's audio, with the channel ahead of the sequence number. */
export const SCAN_FRAME_TYPE = 2;
export const SCAN_HEADER_BYTES = 9;

export interface ScanFrame extends AudioFrame {
  freqKhz: number;
}

/** Reads one frame of a monitored channel, or undefined for any other frame. */
export function decodeScanFrame(bytes: ArrayBuffer | ArrayBufferView): ScanFrame | undefined {
  const buffer = ArrayBuffer.isView(bytes) ? bytes.buffer : bytes;
  const offset = ArrayBuffer.isView(bytes) ? bytes.byteOffset : 0;
  const length = bytes.byteLength;
  if (length <= SCAN_HEADER_BYTES) return undefined;
  const view = new DataView(buffer, offset, length);
  if (view.getUint8(0) !== SCAN_FRAME_TYPE) return undefined;
  return {
    freqKhz: view.getUint32(1, false),
    seq: view.getUint32(5, false),
    opus: new Uint8Array(buffer, offset + SCAN_HEADER_BYTES, length - SCAN_HEADER_BYTES),
  };
}

/** True for an ArrayBuffer of any realm (sockets and test runners may hand over foreign ones). */
export function isArrayBuffer(value: unknown): value is ArrayBuffer {
  return Object.prototype.toString.call(value) === "[object ArrayBuffer]";
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readTuned(data: Record<string, unknown>): TunedChannel | undefined {
  const { freq, freq_khz, label, secure, authorized } = data;
  if (typeof freq !== "string" || typeof label !== "string") return undefined;
  if (typeof freq_khz !== "number" || !Number.isFinite(freq_khz)) return undefined;
  if (typeof secure !== "boolean" || typeof authorized !== "boolean") return undefined;
  return { freq, freq_khz, label, secure, authorized };
}

/**
 * Parses one text message from the service. Anything that is not a JSON object with a string
 * `type` of a known kind gives undefined. A known message whose `data` lacks a key the UI reads
 * (or has it with the wrong type) is dropped too, so no event ever carries a malformed channel or
 * talker. The one lenient case is "tx_end": it ends a transmission on the screen, so losing it
 * for a missing `reason` would strand the radio in receive; its reason is then empty.
 */
export function parseServerMessage(text: string): ServerMessage | undefined {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isRecord(value) || typeof value.type !== "string") return undefined;
  const data = isRecord(value.data) ? value.data : undefined;
  // Radio B's answers and notices say so; any other radio is a message this radio cannot place.
  const radio = data?.radio;
  if (radio !== undefined && radio !== "a" && radio !== "b") return undefined;
  const message = parseMessage(value.type, data);
  if (radio !== "b" || !message) return message;
  switch (message.type) {
    case "tuned":
      return { type: "tuned_b", data: message.data };
    case "tune_rejected":
    case "tx_granted":
    case "tx_denied":
    case "tx_begin":
    case "tx_end":
    case "emergency_ack":
      return { ...message, radio: "b" };
    default:
      return message;
  }
}

function parseMessage(
  type: string,
  data: Record<string, unknown> | undefined,
): ServerMessage | undefined {
  const value = { type };
  switch (value.type) {
    case "tuned": {
      // B switched off: no channel at all.
      if (data?.radio === "b" && data.freq === null)
        return { type: "tuned_b", data: null } as const;
      const channel = data && readTuned(data);
      return channel ? { type: "tuned", data: channel } : undefined;
    }
    case "tune_rejected":
    case "tx_denied":
      return typeof data?.reason === "string"
        ? { type: value.type, reason: data.reason }
        : undefined;
    case "tx_granted":
      return { type: "tx_granted" };
    case "tx_begin": {
      if (typeof data?.callsign !== "string" || typeof data.emergency !== "boolean")
        return undefined;
      const begin: TxBegin = { callsign: data.callsign, emergency: data.emergency };
      const khz = channelOf(data);
      if (khz !== undefined) begin.freqKhz = khz;
      return { type: "tx_begin", data: begin };
    }
    case "tx_end": {
      const end: Extract<ServerMessage, { type: "tx_end" }> = {
        type: "tx_end",
        reason: typeof data?.reason === "string" ? data.reason : "",
      };
      const khz = data && channelOf(data);
      if (khz !== undefined) end.freqKhz = khz;
      return end;
    }
    case "hello": {
      const list = Array.isArray(data?.extensions) ? data.extensions : [];
      return { type: "hello", extensions: list.filter((e): e is string => typeof e === "string") };
    }
    case "welcome": {
      const list = Array.isArray(data?.extensions) ? data.extensions : [];
      return {
        type: "welcome",
        extensions: list.filter((e): e is string => typeof e === "string"),
      };
    }
    case "scan_set":
      return readScanSet(data);
    case "emergency_ack":
      return typeof data?.cad === "boolean"
        ? { type: "emergency_ack", cad: data.cad, scope: data.scope }
        : undefined;
    default:
      return undefined;
  }
}

/** The monitored channel a tx_begin or tx_end names, as a whole positive kilohertz count. */
function channelOf(data: Record<string, unknown>): number | undefined {
  const khz = data.freq_khz;
  return typeof khz === "number" && Number.isInteger(khz) && khz > 0 ? khz : undefined;
}

function readScanSet(data: Record<string, unknown> | undefined): ServerMessage | undefined {
  if (!data || !Array.isArray(data.channels)) return undefined;
  const channels: ScanChannel[] = [];
  for (const c of data.channels as unknown[]) {
    if (!isRecord(c)) continue;
    const { freq, freq_khz, label, secure } = c;
    if (typeof freq !== "string" || typeof label !== "string") continue;
    if (typeof freq_khz !== "number" || !Number.isInteger(freq_khz)) continue;
    channels.push({ freq, freq_khz, label, secure: secure === true });
  }
  const refused: ScanRefusal[] = [];
  for (const r of Array.isArray(data.refused) ? (data.refused as unknown[]) : []) {
    if (isRecord(r) && typeof r.freq === "string" && typeof r.reason === "string")
      refused.push({ freq: r.freq, reason: r.reason });
  }
  return { type: "scan_set", channels, refused };
}

/** Serialises one message to the service. */
export function encodeClientMessage(message: ClientMessage): string {
  return JSON.stringify(message);
}
