// The radio's own settings kept between runs, as one stored record: how push-to-talk keys the
// radio and the radio sound. Settings added later (keys for the controls, the window's size and
// opacity) join this record; a stored record missing any of them reads as their defaults.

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

export interface RadioSettings {
  /** Toggle: a press starts, the next press stops. Hold: the radio transmits while held. */
  pttMode: PttMode;
  /** In hold mode, how long the transmission lasts after the release (ms, 0 to 500). */
  tailMs: number;
  sound: SoundSettings;
}

export const DEFAULT_SETTINGS: RadioSettings = Object.freeze({
  pttMode: "toggle",
  tailMs: 200,
  sound: Object.freeze({ voice: false, squelch: false, clicks: false }),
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
  const tail = typeof o.tailMs === "number" && Number.isFinite(o.tailMs) ? o.tailMs : null;
  return {
    pttMode: o.pttMode === "hold" ? "hold" : "toggle",
    tailMs: tail === null ? DEFAULT_SETTINGS.tailMs : nearestTail(tail),
    sound: {
      voice: sound.voice === true,
      squelch: sound.squelch === true,
      clicks: sound.clicks === true,
    },
  };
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
