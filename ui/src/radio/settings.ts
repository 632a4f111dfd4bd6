// The radio's own settings kept between runs, as one stored record: how push-to-talk keys the
// radio, the radio sound, the keys for the controls, and the radio's size and opacity. Settings
// added later join this record; a stored record missing any of them reads as their defaults.
import type { Binding, CatalogEntry, ControlAction } from "./bridge";
import type { Pan } from "./scan";

export type PttMode = "toggle" | "hold";

/** The tails a release may keep the transmission open for, in the menu's order (ms). */
export const TAIL_CHOICES_MS: readonly number[] = [0, 100, 200, 300, 400, 500];
export const MAX_TAIL_MS = 500;

export interface SoundSettings {
  /** Received voice band-limited and lightly saturated, as through a radio's speaker. */
  voice: boolean;
  /** A short burst of hiss when a received transmission ends. */
  squelch: boolean;
  /** Key-up and key-down clicks on this radio's own transmissions. */
  clicks: boolean;
}

/** The global keys for the radio's controls besides push-to-talk; null is none. */
export type ControlKeys = Readonly<Record<ControlAction, Binding | null>>;

export const CONTROL_ACTIONS: readonly ControlAction[] = [
  "channel-up",
  "channel-down",
  "emergency",
];

export interface RadioSettings {
  /** Toggle: a press starts, the next press stops. Hold: the radio transmits while held. */
  pttMode: PttMode;
  /** In hold mode, how long the transmission lasts after the release (ms, 0 to 500). */
  tailMs: number;
  sound: SoundSettings;
  controlKeys: ControlKeys;
  /** The radio's size, percent of its own (75 to 150 in steps of 5); the host scales the window. */
  sizePct: number;
  /** How opaque the drawn radio is, percent (40 to 100 in steps of 10). */
  opacityPct: number;
  radioB: RadioBSettings;
}

/** The second radio: on or off, its channel, its own push-to-talk key, where it sits and how loud. */
export interface RadioBSettings {
  on: boolean;
  /** B's channel (kHz), one of the presets as the menu steps them. */
  freqKhz: number;
  /** B's push-to-talk key; none until one is chosen. */
  ptt: Binding | null;
  pan: Pan;
  /** B's level under the volume, percent (0 to 100 in steps of 10). */
  levelPct: number;
}

/** A percentage row of the menu: its range, its step and the value a radio starts with. */
export interface PctRange {
  min: number;
  max: number;
  step: number;
  initial: number;
}

export const SIZE_RANGE: PctRange = Object.freeze({ min: 75, max: 150, step: 5, initial: 100 });
export const OPACITY_RANGE: PctRange = Object.freeze({ min: 40, max: 100, step: 10, initial: 100 });
export const LEVEL_B_RANGE: PctRange = Object.freeze({ min: 0, max: 100, step: 10, initial: 100 });

// The second preset: the first is where radio A starts, and B may not share A's channel.
const RADIO_B_START_KHZ = 460125;

export const DEFAULT_RADIO_B: RadioBSettings = Object.freeze({
  on: false,
  freqKhz: RADIO_B_START_KHZ,
  ptt: null,
  pan: "right",
  levelPct: LEVEL_B_RANGE.initial,
});

export const DEFAULT_SETTINGS: RadioSettings = Object.freeze({
  pttMode: "toggle",
  tailMs: 200,
  sound: Object.freeze({ voice: false, squelch: false, clicks: false }),
  controlKeys: Object.freeze({ "channel-up": null, "channel-down": null, emergency: null }),
  sizePct: SIZE_RANGE.initial,
  opacityPct: OPACITY_RANGE.initial,
  radioB: DEFAULT_RADIO_B,
});

export const SETTINGS_STORAGE_KEY = "orvane.settings";

/** Reads the stored record, keeping what is well formed and defaulting the rest. */
export function parseSettings(text: string | null): RadioSettings {
  if (!text) return DEFAULT_SETTINGS;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return DEFAULT_SETTINGS;
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return DEFAULT_SETTINGS;
  const o = v as Record<string, unknown>;
  const sound = (typeof o.sound === "object" && o.sound !== null ? o.sound : {}) as Record<
    string,
    unknown
  >;
  const keys = (
    typeof o.controlKeys === "object" && o.controlKeys !== null ? o.controlKeys : {}
  ) as Record<string, unknown>;
  const tail = typeof o.tailMs === "number" && Number.isFinite(o.tailMs) ? o.tailMs : null;
  return {
    pttMode: o.pttMode === "hold" ? "hold" : "toggle",
    tailMs: tail === null ? DEFAULT_SETTINGS.tailMs : nearestTail(tail),
    sound: {
      voice: sound.voice === true,
      squelch: sound.squelch === true,
      clicks: sound.clicks === true,
    },
    controlKeys: {
      "channel-up": storedBinding(keys["channel-up"]),
      "channel-down": storedBinding(keys["channel-down"]),
      emergency: storedBinding(keys.emergency),
    },
    sizePct: storedPct(o.sizePct, SIZE_RANGE),
    opacityPct: storedPct(o.opacityPct, OPACITY_RANGE),
    radioB: storedRadioB(o.radioB),
  };
}

// A record from before the second radio has none: B off, as it has always been.
function storedRadioB(v: unknown): RadioBSettings {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return DEFAULT_RADIO_B;
  const o = v as Record<string, unknown>;
  const khz = o.freqKhz;
  return {
    on: o.on === true,
    freqKhz: typeof khz === "number" && Number.isInteger(khz) && khz > 0 ? khz : RADIO_B_START_KHZ,
    ptt: storedBinding(o.ptt),
    pan: o.pan === "left" || o.pan === "centre" || o.pan === "right" ? o.pan : "right",
    levelPct: storedPct(o.levelPct, LEVEL_B_RANGE),
  };
}

/**
 * Radio B's push-to-talk row: none, then each catalog input that radio A's push-to-talk and the
 * controls do not have, wrapping at either end.
 */
export function stepRadioBKey(
  settings: RadioSettings,
  catalog: readonly CatalogEntry[],
  ptt: Binding | null,
  delta: number,
): RadioSettings {
  const taken = [ptt, ...CONTROL_ACTIONS.map((a) => settings.controlKeys[a])];
  const next = stepChoice(settings.radioB.ptt, catalog, taken, delta);
  return { ...settings, radioB: { ...settings.radioB, ptt: next } };
}

function stepChoice(
  current: Binding | null,
  catalog: readonly CatalogEntry[],
  taken: readonly (Binding | null)[],
  delta: number,
): Binding | null {
  const choices: Array<Binding | null> = [
    null,
    ...catalog.map((e) => e.binding).filter((b) => !taken.some((t) => sameBinding(t, b))),
  ];
  const at = Math.max(
    0,
    choices.findIndex((c) => (c === null ? current === null : sameBinding(c, current))),
  );
  const n = choices.length;
  return choices[(((at + Math.sign(delta)) % n) + n) % n] ?? null;
}

/** A stored percentage on the menu's steps: the nearest step, within the range. */
function storedPct(v: unknown, range: PctRange): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return range.initial;
  return snapPct(v, range);
}

function snapPct(v: number, { min, max, step }: PctRange): number {
  const snapped = min + Math.round((v - min) / step) * step;
  return Math.min(max, Math.max(min, snapped));
}

/** A percentage row stepped by one step, stopping at either end. */
export function stepPct(value: number, range: PctRange, delta: number): number {
  return snapPct(snapPct(value, range) + Math.sign(delta) * range.step, range);
}

// A key by its virtual-key code 1..255 or a side button 1 or 2, as the host takes them.
function storedBinding(v: unknown): Binding | null {
  if (typeof v !== "object" || v === null) return null;
  const { kind, code } = v as Record<string, unknown>;
  if (typeof code !== "number" || !Number.isInteger(code)) return null;
  if (kind === "key" && code >= 1 && code <= 255) return { kind, code };
  if (kind === "mouse" && (code === 1 || code === 2)) return { kind, code };
  return null;
}

const sameBinding = (a: Binding | null, b: Binding | null) =>
  a !== null && b !== null && a.kind === b.kind && a.code === b.code;

/**
 * A control key's menu row: none, then each catalog input that push-to-talk and the other
 * controls do not have, wrapping at either end.
 */
export function stepControlKey(
  settings: RadioSettings,
  action: ControlAction,
  catalog: readonly CatalogEntry[],
  ptt: Binding | null,
  delta: number,
): RadioSettings {
  const taken = [
    ptt,
    settings.radioB.ptt,
    ...CONTROL_ACTIONS.filter((a) => a !== action).map((a) => settings.controlKeys[a]),
  ];
  const next = stepChoice(settings.controlKeys[action], catalog, taken, delta);
  return { ...settings, controlKeys: { ...settings.controlKeys, [action]: next } };
}

export function serializeSettings(settings: RadioSettings): string {
  return JSON.stringify(settings);
}

/** The menu's choice closest to `ms`. */
function nearestTail(ms: number): number {
  let best = TAIL_CHOICES_MS[0] as number;
  for (const c of TAIL_CHOICES_MS) if (Math.abs(c - ms) < Math.abs(best - ms)) best = c;
  return best;
}

/**
 * The menu's push-to-talk row: toggle, then hold with each tail from the shortest, stopping at
 * either end (TOGGLE, HOLD 0 MS, HOLD 100 MS ... HOLD 500 MS).
 */
export function stepPttMode(settings: RadioSettings, delta: number): RadioSettings {
  const at =
    settings.pttMode === "hold" ? TAIL_CHOICES_MS.indexOf(nearestTail(settings.tailMs)) : -1;
  const i = Math.min(TAIL_CHOICES_MS.length - 1, Math.max(-1, at + Math.sign(delta)));
  if (i < 0) return { ...settings, pttMode: "toggle" };
  return { ...settings, pttMode: "hold", tailMs: TAIL_CHOICES_MS[i] as number };
}
