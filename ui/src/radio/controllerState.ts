// The radio's state and everything derived from it. Plain functions, no DOM:
// the controller owns a `ControllerState` and re-derives the screen from it
// after every change.
import type { Binding, CatalogEntry } from "./bridge";
import { bindingLabel, DEFAULT_PTT_CATALOG } from "./bridge";
import type { RadioId, ScanChannel, TunedChannel } from "./protocol";
import { clockText, type RecentCall } from "./recentCalls";
import {
  channelLabel,
  DEFAULT_SCAN,
  khzOf,
  placementOf,
  type OnAir,
  type ScanEntry,
  type ScanSettings,
} from "./scan";
import { DEFAULT_SETTINGS, type RadioSettings } from "./settings";
import type { InputDevice } from "../audio/capture";
import {
  MENU_ITEMS,
  RADIO_B_ITEMS,
  type MenuItem,
  type RadioLine,
  type MenuScreen,
  type ScreenState,
  type UpdateOffer,
} from "./view";

export const FLASH_MS = 1500;
export const UPDATE_BANNER_MS = 8000;
/** How long the radio must have been idle before an update installs, and again before it relaunches. */
export const UPDATE_IDLE_MS = 5000;
export const TX_TICK_MS = 200;
export const VOLUME_STEP = 0.05;
export { MENU_ITEMS, type MenuItem } from "./view";

export interface Preset {
  label: string;
  freqKhz: number;
}

export const PRESETS: readonly Preset[] = [
  { label: "PH1 COMM", freqKhz: 460500 },
  { label: "ODNR TAC", freqKhz: 460125 },
  { label: "PH3 OSHP", freqKhz: 461125 },
  { label: "PH4 FCSO", freqKhz: 462125 },
];

/** The preset on `freqKhz`, or -1 (a channel typed on the keypad). */
export function presetIndexOf(freqKhz: number): number {
  return PRESETS.findIndex((p) => p.freqKhz === freqKhz);
}

/** A preset is tuned by its kilohertz count as decimal text. */
export function presetFreq(preset: Preset): string {
  return String(preset.freqKhz);
}

export type ConnectionState = "closed" | "connecting" | "open";
export type BlockReason = "not_paired" | "no_link" | "no_channel" | "no_mic";
/**
 * Where an update found at start stands: waiting for the radio to be idle, installing, installed
 * and waiting to relaunch, relaunching, or done here: a reinstall notice shown, or a failed
 * install given up (the next start tries again).
 */
export type UpdateStep =
  "none" | "found" | "installing" | "installed" | "relaunching" | "shown" | "failed";

export type { InputDevice } from "../audio/capture";
export type { UpdateOffer } from "./view";

export interface Incoming {
  callsign: string;
  emergency: boolean;
}

export interface ControllerState {
  deviceToken: string | null;
  connectionState: ConnectionState;
  pairingCode: string | null;
  /** The current code's approval page was opened (as far as the browser says). */
  pairingOpened: boolean;
  gestureSeen: boolean;
  tuned: TunedChannel | null;
  callsign: string;
  entry: string;
  entryError: string | null;
  denialReason: string | null;
  blockedReason: BlockReason | null;
  updateOffer: UpdateOffer | null;
  updateStep: UpdateStep;
  /** The update notice is up (for UPDATE_BANNER_MS once the update starts). */
  updateShown: boolean;
  txRequested: boolean;
  txGranted: boolean;
  elapsedSeconds: number;
  incoming: Incoming | null;
  emergencyActive: boolean;
  /** The user raised an emergency and has not cancelled it; it goes out once linked and tuned. */
  emergencyWanted: boolean;
  cadNotified: boolean;
  micLive: boolean;
  volume: number;
  presetIndex: number;
  menuOpen: boolean;
  menuItem: MenuItem;
  inputs: readonly InputDevice[];
  deviceIndex: number;
  pttCatalog: readonly CatalogEntry[];
  pttIndex: number;
  hidden: boolean;
  /** The service closed the link because the same pairing linked from somewhere else. */
  replaced: boolean;
  /** The link's service offered scanning on this connection. */
  scanOffered: boolean;
  scan: ScanSettings;
  /** The listed channels the service monitors for this radio. */
  scanChannels: readonly ScanChannel[];
  /** Listed channels the service would not monitor (kHz): a secure one without access, say. */
  scanRefused: readonly number[];
  /** Monitored channels with a talker now. */
  air: readonly OnAir[];
  /** The monitored channel being played, or null (home channel or nothing). */
  heardKhz: number | null;
  /** When the home channel's current transmission began, or null. */
  homeSince: number | null;
  /** The monitored channel last heard and when it ended, for talkback. */
  lastHeard: { freqKhz: number; at: number } | null;
  recent: readonly RecentCall[];
  /** The menu's channel cursor (scan list, pan, level rows) and the recent calls cursor. */
  scanCursor: number;
  recentOpen: boolean;
  recentIndex: number;
  /** The settings kept between runs: push-to-talk mode and tail, the radio sound. */
  settings: RadioSettings;
  /** Hold mode: the push-to-talk key or button is down now. */
  pttHeld: boolean;
  /** The emergency key is held over an active emergency: held on for 1.5 s, it cancels it. */
  emergencyKeyHeld: boolean;
  /** The link's service welcomed the second radio on this connection. */
  dualOffered: boolean;
  /** Radio B's channel as the service confirmed it, or null (off, or not answered yet). */
  tunedB: TunedChannel | null;
  /** Who talks on B's channel now, and since when. */
  incomingB: Incoming | null;
  sinceB: number | null;
  /** Why the service refused B's last channel, until B is tuned. */
  tuneErrorB: string | null;
  /** The radio the knobs and keypad act on (A unless B is on). */
  selected: RadioId;
  /** The radio `txRequested` and `txGranted` are for: a unit holds one floor at a time. */
  txRadio: RadioId;
  /** The radio whose channel the emergency was raised on. */
  emergencyRadio: RadioId;
}

export function initialState(deviceToken: string | null): ControllerState {
  return {
    deviceToken,
    connectionState: deviceToken ? "connecting" : "closed",
    pairingCode: null,
    pairingOpened: false,
    gestureSeen: false,
    tuned: null,
    callsign: "UNIT",
    entry: "",
    entryError: null,
    denialReason: null,
    blockedReason: null,
    updateOffer: null,
    updateStep: "none",
    updateShown: false,
    txRequested: false,
    txGranted: false,
    elapsedSeconds: 0,
    incoming: null,
    emergencyActive: false,
    emergencyWanted: false,
    cadNotified: false,
    micLive: false,
    volume: 0.8,
    presetIndex: 0,
    menuOpen: false,
    menuItem: "volume",
    inputs: [],
    deviceIndex: 0,
    pttCatalog: DEFAULT_PTT_CATALOG,
    pttIndex: 0,
    hidden: false,
    replaced: false,
    scanOffered: false,
    scan: DEFAULT_SCAN,
    scanChannels: [],
    scanRefused: [],
    air: [],
    heardKhz: null,
    homeSince: null,
    lastHeard: null,
    recent: [],
    scanCursor: 0,
    recentOpen: false,
    recentIndex: 0,
    settings: DEFAULT_SETTINGS,
    pttHeld: false,
    emergencyKeyHeld: false,
    dualOffered: false,
    tunedB: null,
    incomingB: null,
    sinceB: null,
    tuneErrorB: null,
    selected: "a",
    txRadio: "a",
    emergencyRadio: "a",
  };
}

/** Radio B is on and this connection's service has it. */
export function radioBActive(s: ControllerState): boolean {
  return s.settings.radioB.on && s.dualOffered;
}

/** The radio the knobs and keypad act on now. */
export function selectedRadio(s: ControllerState): RadioId {
  return radioBActive(s) ? s.selected : "a";
}

/** Why a transmit request on `radio` would be refused right now, or null when it may go out. */
export function blockReason(s: ControllerState, radio: RadioId = "a"): BlockReason | null {
  if (!s.deviceToken) return "not_paired";
  if (s.connectionState !== "open") return "no_link";
  if (radio === "b" ? !radioBActive(s) || !s.tunedB : !s.tuned) return "no_channel";
  // Without a microphone a granted floor would only hold the channel with dead air.
  return s.micLive ? null : "no_mic";
}

/** The radio transmits (holds a floor it asked for); it keeps doing so until tx_end. */
export function isTransmitting(s: ControllerState): boolean {
  return s.txGranted;
}

/** The radio plays another unit's voice, home or scanned. */
export function isReceiving(s: ControllerState): boolean {
  return s.incoming !== null || s.heardKhz !== null || s.incomingB !== null;
}

/** An emergency the user raised that the service has not acknowledged yet. */
export function emergencyPending(s: ControllerState): boolean {
  return s.emergencyWanted && !s.emergencyActive;
}

/**
 * Nothing the user would lose to a relaunch: no transmission or call, no emergency, no pairing
 * code waiting for approval, no digits typed, the menu closed.
 */
export function isIdle(s: ControllerState): boolean {
  if (s.txRequested || isTransmitting(s) || isReceiving(s)) return false;
  if (s.emergencyActive || s.emergencyWanted) return false;
  if (!s.deviceToken && s.pairingCode !== null) return false;
  return s.entry === "" && !s.menuOpen;
}

export function pttLabel(s: ControllerState): string {
  const entry = s.pttCatalog[s.pttIndex];
  const binding: Binding | null = entry ? entry.binding : null;
  return bindingLabel(binding, s.pttCatalog);
}

/** Rounds to hundredths with halves going up (0.125 -> 0.13). */
export function roundHundredths(value: number): number {
  // Scale through an integer string to keep binary fractions such as 0.85 + 0.05
  // from landing a hair below the half.
  return Math.floor(Number((value * 100).toFixed(6)) + 0.5) / 100;
}

export function roundHalfUp(value: number): number {
  return Math.floor(Number(value.toFixed(6)) + 0.5);
}

export function wrapIndex(index: number, delta: number, count: number): number {
  return (((index + delta) % count) + count) % count;
}

/** The menu's rows as this connection has them: radio B's only where the service has B. */
export function menuItemsOf(s: ControllerState): readonly MenuItem[] {
  return s.dualOffered ? MENU_ITEMS : MENU_ITEMS.filter((i) => !RADIO_B_ITEMS.includes(i));
}

export function nextMenuItem(
  item: MenuItem,
  delta: number,
  items: readonly MenuItem[] = MENU_ITEMS,
): MenuItem {
  // A row that is gone (B's, after a reconnect without B) steps from the row before B's.
  const i = items.includes(item) ? items.indexOf(item) : items.indexOf("opacity");
  return items[wrapIndex(i, delta, items.length)] as MenuItem;
}

export function stepVolume(volume: number, delta: number): number {
  return Math.min(1, Math.max(0, roundHundredths(volume + delta * VOLUME_STEP)));
}

/** The channel screens carry both radios' lines while radio B is on. */
export function deriveScreen(s: ControllerState): ScreenState {
  const screen = baseScreen(s);
  if (!radioBActive(s)) return screen;
  switch (screen.kind) {
    case "idle":
    case "rx":
    case "tx":
    case "denied":
    case "nomic":
      return { ...screen, radios: radioLines(s) };
    default:
      return screen;
  }
}

function radioLines(s: ControllerState): RadioLine[] {
  const sel = selectedRadio(s);
  const txOn = (r: RadioId) => s.txGranted && s.txRadio === r;
  const a: RadioLine = {
    radio: "a",
    selected: sel === "a",
    channel: s.tuned?.label ?? "TUNING",
    freqKhz: s.tuned?.freq_khz ?? null,
    tx: txOn("a"),
    speaker: s.incoming?.callsign ?? null,
    emergency: s.incoming?.emergency ?? false,
  };
  const b: RadioLine = {
    radio: "b",
    selected: sel === "b",
    channel: s.tunedB?.label ?? s.tuneErrorB ?? "TUNING",
    freqKhz: s.tunedB?.freq_khz ?? null,
    tx: txOn("b"),
    speaker: s.incomingB?.callsign ?? null,
    emergency: s.incomingB?.emergency ?? false,
  };
  return [a, b];
}

/** Radio B's push-to-talk key, as the menu and the TX screen name it. */
export function pttLabelB(s: ControllerState): string {
  return bindingLabel(s.settings.radioB.ptt, s.pttCatalog);
}

/** The LCD's state: the first rule that holds, from the top. */
function baseScreen(s: ControllerState): ScreenState {
  if (s.blockedReason) return { kind: "blocked", reason: s.blockedReason };
  if (!s.deviceToken) {
    return {
      kind: "pairing",
      code: s.pairingCode,
      requested: s.gestureSeen,
      opened: s.pairingOpened,
    };
  }
  if (s.entry !== "") return { kind: "entry", digits: s.entry, error: s.entryError };
  const open = s.connectionState === "open";
  // A unit in emergency that talks is shown talking, with the emergency on the TX screen.
  const pending = emergencyPending(s);
  if ((s.emergencyActive || pending) && (s.tuned || pending) && !(open && s.txGranted)) {
    return {
      kind: "emergency",
      // Raised on radio B's channel, it names that channel.
      tuned: s.emergencyRadio === "b" && s.tunedB ? s.tunedB : s.tuned,
      cadNotified: s.cadNotified,
      callsign: s.callsign,
      ...(pending ? { pending: true } : {}),
    };
  }
  if (s.menuOpen && s.recentOpen) {
    return {
      kind: "recent",
      index: Math.min(s.recentIndex, Math.max(0, s.recent.length - 1)),
      rows: s.recent.map((c) => ({
        callsign: c.callsign,
        channel: c.channel,
        time: clockText(c.startedAt),
        seconds: c.seconds,
        emergency: c.emergency,
        pinned: c.pinned,
        ...(c.radio ? { radio: c.radio } : {}),
      })),
    };
  }
  if (s.menuOpen) return { kind: "menu", menu: menuScreen(s) };
  // The update notice never hides a transmission or a call (nor what ranks above).
  if (s.updateShown && s.updateOffer && !(open && (s.txGranted || isReceiving(s))))
    return { kind: "update", version: s.updateOffer.version, auto: s.updateOffer.auto };
  if (s.connectionState === "connecting") return { kind: "linking", phase: "connecting" };
  if (s.connectionState === "open") {
    const tuned = s.tuned;
    if (!tuned) return { kind: "linking", phase: "tuning" };
    // Radio B's floor: its channel and its key.
    const onB = s.txRadio === "b" && s.tunedB !== null;
    if (s.denialReason)
      return {
        kind: "denied",
        tuned: onB ? (s.tunedB as TunedChannel) : tuned,
        reason: s.denialReason,
      };
    if (s.txGranted) {
      return {
        kind: "tx",
        tuned: onB ? (s.tunedB as TunedChannel) : tuned,
        elapsedSeconds: s.elapsedSeconds,
        emergency: s.emergencyActive,
        pttLabel: onB ? pttLabelB(s) : pttLabel(s),
      };
    }
    const scanned = s.heardKhz !== null ? s.air.find((a) => a.freqKhz === s.heardKhz) : undefined;
    if (scanned) {
      const channel: TunedChannel = {
        freq: "",
        freq_khz: scanned.freqKhz,
        label: channelLabel(scanned.freqKhz, s.scanChannels, s.scan),
        secure: s.scanChannels.find((c) => c.freq_khz === scanned.freqKhz)?.secure ?? false,
        authorized: true,
      };
      return {
        kind: "rx",
        tuned: channel,
        speaker: scanned.callsign,
        emergency: scanned.emergency,
        scanned: true,
      };
    }
    if (s.incoming) {
      return { kind: "rx", tuned, speaker: s.incoming.callsign, emergency: s.incoming.emergency };
    }
    if (s.micLive) return { kind: "idle", tuned, callsign: s.callsign, pttLabel: pttLabel(s) };
    return { kind: "nomic", tuned, callsign: s.callsign };
  }
  const lastFreqKhz = s.tuned ? s.tuned.freq_khz : null;
  return s.replaced
    ? { kind: "offline", lastFreqKhz, replaced: true }
    : { kind: "offline", lastFreqKhz };
}

/** The channels the menu's cursor walks: the presets, then listed and tuned ones that are not. */
export function scanCandidates(s: ControllerState): ScanEntry[] {
  const out: ScanEntry[] = PRESETS.map((p) => ({ freq: presetFreq(p), label: p.label }));
  const add = (e: ScanEntry) => {
    if (!out.some((o) => o.freq === e.freq)) out.push(e);
  };
  s.scan.list.forEach(add);
  if (s.tuned) add({ freq: String(s.tuned.freq_khz), label: s.tuned.label });
  return out;
}

export function cursorChannel(s: ControllerState): ScanEntry {
  const list = scanCandidates(s);
  return list[Math.min(Math.max(0, s.scanCursor), list.length - 1)] as ScanEntry;
}

function menuScreen(s: ControllerState): MenuScreen {
  const ch = cursorChannel(s);
  const placement = placementOf(s.scan, khzOf(ch.freq));
  const priority = s.scan.list.find((e) => e.freq === s.scan.priority);
  return {
    volumePct: roundHalfUp(s.volume * 100),
    device: s.inputs[s.deviceIndex]?.label ?? "DEFAULT",
    pttBind: pttLabel(s),
    pttHold: s.settings.pttMode === "hold",
    tailMs: s.settings.tailMs,
    presetLabel: PRESETS[s.presetIndex]?.label ?? "--",
    selected: s.menuItem,
    scan: !s.scanOffered ? "N/A" : s.scan.enabled ? "ON" : "OFF",
    channel: {
      label: ch.label,
      listed: s.scan.list.some((e) => e.freq === ch.freq),
      refused: s.scanRefused.includes(khzOf(ch.freq)),
      pan: placement.pan,
      levelPct: roundHalfUp(placement.level * 100),
    },
    priorityLabel: priority ? priority.label : "NONE",
    talkback: s.scan.talkback,
    recentCount: s.recent.length,
    sound: s.settings.sound,
    controlKeys: {
      "channel-up": bindingLabel(s.settings.controlKeys["channel-up"], s.pttCatalog),
      "channel-down": bindingLabel(s.settings.controlKeys["channel-down"], s.pttCatalog),
      emergency: bindingLabel(s.settings.controlKeys.emergency, s.pttCatalog),
    },
    sizePct: s.settings.sizePct,
    opacityPct: s.settings.opacityPct,
    // Without the service's second radio, the menu has no radio B at all.
    ...(s.dualOffered
      ? {
          radioB: {
            on: s.settings.radioB.on,
            channel: channelName(s.settings.radioB.freqKhz),
            pttBind: pttLabelB(s),
            pan: s.settings.radioB.pan,
            levelPct: s.settings.radioB.levelPct,
          },
        }
      : {}),
  };
}

/** A preset by its label, any other channel by its kilohertz. */
function channelName(freqKhz: number): string {
  return PRESETS.find((p) => p.freqKhz === freqKhz)?.label ?? String(freqKhz);
}
