// The contract between the radio and what draws it: the screens the controller derives for the
// LCD, the values and actions it hands the faceplate, and an update it offers. Types only, so the
// faceplate can import them without the radio importing anything of the faceplate.
import type { TunedChannel } from "./protocol";

export const MENU_ITEMS = [
  "volume",
  "device",
  "ptt",
  "presets",
  "scan",
  "channel",
  "priority",
  "pan",
  "level",
  "talkback",
  "recent",
] as const;
export type MenuItem = (typeof MENU_ITEMS)[number];

export interface MenuScreen {
  volumePct: number;
  device: string;
  pttBind: string;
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
}

/** One row of the recent calls list as the LCD shows it. */
export interface RecentRow {
  callsign: string;
  channel: string;
  time: string;
  seconds: number;
  emergency: boolean;
  pinned: boolean;
}

export type LinkingPhase = "connecting" | "tuning";
export type BlockedReason = "not_paired" | "no_link" | "no_channel";
// Any other text (kept apart from `string` so editors still offer the known values).
type OtherText = string & NonNullable<unknown>;

export type ScreenState =
  | { kind: "idle"; tuned: TunedChannel; callsign: string; pttLabel: string }
  | {
      kind: "rx";
      tuned: TunedChannel;
      speaker: string;
      emergency: boolean;
      /** Heard on a monitored channel (scan), not the home channel. */
      scanned?: boolean;
    }
  | {
      kind: "tx";
      tuned: TunedChannel;
      elapsedSeconds: number;
      emergency: boolean;
      pttLabel: string;
    }
  | { kind: "denied"; tuned: TunedChannel; reason: string }
  | { kind: "entry"; digits: string; error: string | null }
  | { kind: "menu"; menu: MenuScreen }
  | { kind: "emergency"; tuned: TunedChannel; cadNotified: boolean; callsign: string }
  | { kind: "nomic"; tuned: TunedChannel; callsign: string }
  | { kind: "pairing"; code: string | null; requested: boolean }
  | { kind: "linking"; phase: LinkingPhase | OtherText }
  | { kind: "blocked"; reason: BlockedReason | OtherText }
  | { kind: "offline"; lastFreqKhz: number | null }
  | { kind: "update"; version: string; auto: boolean }
  | { kind: "recent"; rows: RecentRow[]; index: number };

export type ScreenKind = ScreenState["kind"];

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
  emergencyActive: boolean;
  micLive: boolean;
  hidden: boolean;
}

/** The controller's actions, called by the controls. */
export interface FaceplateCallbacks {
  onEntryChange(digits: string): void;
  onTune(digits: string): void;
  onEntryInvalid(): void;
  onPttToggle(): void;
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
}
