// The contract between the radio and what draws it: the screens the controller derives for the
// LCD, the values and actions it hands the faceplate, and an update it offers. Types only, so the
// faceplate can import them without the radio importing anything of the faceplate.
import type { TunedChannel } from "./protocol";

/** How long the emergency button, or its key, is held to cancel an emergency (ms). */
export const EMERGENCY_HOLD_MS = 1500;

/**
 * The menu's rows, page by page as the LCD shows them (up to four rows a page): the basics, how
 * the radio talks and sounds, the controls' keys, the radio's size and opacity, then scanning.
 */
export const MENU_PAGES = [
  ["volume", "device", "ptt", "presets"],
  ["pttMode", "radioVoice", "squelch", "clicks"],
  ["keyUp", "keyDown", "keyEmergency"],
  ["size", "opacity"],
  ["radioB", "channelB", "pttB"],
  ["panB", "levelB"],
  ["scan", "channel", "priority", "pan"],
  ["level", "talkback", "recent"],
] as const;

export const MENU_ITEMS = MENU_PAGES.flat();
export type MenuItem = (typeof MENU_ITEMS)[number];

/** Radio B's rows: a service without the second radio leaves them out of the menu. */
export const RADIO_B_ITEMS: readonly MenuItem[] = ["radioB", "channelB", "pttB", "panB", "levelB"];

export interface MenuScreen {
  volumePct: number;
  device: string;
  pttBind: string;
  /** Push-to-talk toggles or is held; in hold mode a release ends after `tailMs`. */
  pttHold: boolean;
  tailMs: number;
  presetLabel: string;
  selected: MenuItem;
  /** Scanning: "ON", "OFF", or "N/A" while the service does not offer it. */
  scan: string;
  /** The channel under the cursor, whether it is on the scan list, its pan and level. */
  channel: {
    label: string;
    listed: boolean;
    /** Listed, but the service will not monitor it (no access). */
    refused?: boolean;
    pan: "left" | "centre" | "right";
    levelPct: number;
  };
  priorityLabel: string;
  talkback: boolean;
  recentCount: number;
  /** The radio sound's three parts, each on or off. */
  sound: { voice: boolean; squelch: boolean; clicks: boolean };
  /** The labels of the controls' global keys ("NOT SET" when none). */
  controlKeys: { "channel-up": string; "channel-down": string; emergency: string };
  /** The radio's size and opacity, percent. */
  sizePct: number;
  opacityPct: number;
  /** Radio B: on or off, its channel's label, its key's label ("NOT SET"), pan and level. */
  radioB?: {
    on: boolean;
    channel: string;
    pttBind: string;
    pan: "left" | "centre" | "right";
    levelPct: number;
  };
}

/** One radio's line on the LCD while the radio has two. */
export interface RadioLine {
  radio: "a" | "b";
  /** The knobs and keypad act on this radio. */
  selected: boolean;
  /** The channel's label; for B without a channel, why (the service's refusal) or "TUNING". */
  channel: string;
  /** The channel's frequency, kHz, or null without a channel. */
  freqKhz: number | null;
  /** This radio transmits, or who talks on its channel. */
  tx: boolean;
  speaker: string | null;
  emergency: boolean;
}

/** One row of the recent calls list as the LCD shows it. */
export interface RecentRow {
  callsign: string;
  channel: string;
  time: string;
  seconds: number;
  emergency: boolean;
  pinned: boolean;
  /** The radio that heard it, while the radio has two. */
  radio?: "a" | "b";
}

export type LinkingPhase = "connecting" | "tuning";
export type BlockedReason = "not_paired" | "no_link" | "no_channel" | "no_mic";
// Any other text (kept apart from `string` so editors still offer the known values).
type OtherText = string & NonNullable<unknown>;

export type ScreenState =
  | { kind: "idle"; tuned: TunedChannel; callsign: string; pttLabel: string; radios?: RadioLine[] }
  | {
      kind: "rx";
      tuned: TunedChannel;
      speaker: string;
      emergency: boolean;
      /** Heard on a monitored channel (scan), not the home channel. */
      scanned?: boolean;
      radios?: RadioLine[];
    }
  | {
      kind: "tx";
      tuned: TunedChannel;
      elapsedSeconds: number;
      emergency: boolean;
      pttLabel: string;
      radios?: RadioLine[];
    }
  | { kind: "denied"; tuned: TunedChannel; reason: string; radios?: RadioLine[] }
  | { kind: "entry"; digits: string; error: string | null }
  | { kind: "menu"; menu: MenuScreen }
  | {
      kind: "emergency";
      /** The channel; none while an emergency waits for the link before any channel was tuned. */
      tuned: TunedChannel | null;
      cadNotified: boolean;
      callsign: string;
      /** Raised by the user, not acknowledged yet (it goes out once linked and tuned). */
      pending?: boolean;
    }
  | { kind: "nomic"; tuned: TunedChannel; callsign: string; radios?: RadioLine[] }
  | {
      kind: "pairing";
      code: string | null;
      requested: boolean;
      /** The code's approval page was opened; otherwise a click on the radio opens it. */
      opened?: boolean;
    }
  | { kind: "linking"; phase: LinkingPhase | OtherText }
  | { kind: "blocked"; reason: BlockedReason | OtherText }
  | {
      kind: "offline";
      lastFreqKhz: number | null;
      /** The service took this pairing's link for a newer copy of the radio: no retrying. */
      replaced?: boolean;
    }
  | { kind: "update"; version: string; auto: boolean }
  | { kind: "recent"; rows: RecentRow[]; index: number };

export type ScreenKind = ScreenState["kind"];

/** The host's update facilities, as the update flow needs them; each fails outside the host. */
export interface UpdateHost {
  isHost(): boolean;
  appVersion(): Promise<string>;
  checkUpdate(): Promise<{ id: string; version: string } | null>;
  downloadAndInstall(id: string): Promise<void>;
  relaunch(): Promise<void>;
}

export interface UpdateOffer {
  version: string;
  /** True when the host is installing it by itself. */
  auto: boolean;
}

/** The controller's values, as it hands them to the faceplate. */
export interface FaceplateValues {
  screen: ScreenState;
  entry: string;
  volume: number;
  presets: readonly { label: string }[];
  presetIndex: number;
  /** A transmission has been asked for (the PTT button's pressed look). */
  ptt: boolean;
  /** The PTT button is held to talk (hold mode) rather than pressed to toggle. */
  pttHold: boolean;
  /** An emergency is up or waiting to go out (the emergency button's active look). */
  emergencyActive: boolean;
  micLive: boolean;
  /** The lamps: what the radio does, whatever screen is up. */
  txActive: boolean;
  rxActive: boolean;
  hidden: boolean;
  /** How opaque the whole drawn radio is, percent (100: fully). */
  opacityPct: number;
}

/** The radio's interactive rectangle, in CSS pixels from the window's top-left. */
export interface HitRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The controller's actions, called by the controls. */
export interface FaceplateCallbacks {
  onEntryChange(digits: string): void;
  onTune(digits: string): void;
  onEntryInvalid(): void;
  onPttToggle(): void;
  /** Hold mode: the PTT button went down, and came up (or the press was lost). */
  onPttPress(): void;
  onPttRelease(): void;
  onEmergencyActivate(): void;
  onEmergencyCancel(): void;
  onVolumeChange(value: number): void;
  onPresetSelect(index: number): void;
  onNavUp(): void;
  onNavDown(): void;
  onNavLeft(): void;
  onNavRight(): void;
  onNavSelect(): void;
  onMenuToggle(): void;
  onNavBack(): void;
  /** The radio's clickable rectangle changed (the host lets clicks elsewhere through). */
  onHitRect(rect: HitRect): void;
  /** A press on the bare body: the window moves with the pointer. */
  onStartDrag(): void;
  /** The quit button's confirmation; true once the host is quitting. */
  onQuit(): Promise<boolean>;
}
