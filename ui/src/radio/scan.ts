// Scanning as pure decisions: which channels are listed, which transmission the radio plays,
// where each channel's voice sits, and the settings kept between runs.
import type { ScanChannel } from "./protocol";

export const SCAN_MAX = 8;
/** After a scanned transmission ends, keying answers on its channel for this long (talkback). */
export const TALKBACK_MS = 4000;
export const LEVEL_STEP = 0.1;

export type Pan = "left" | "centre" | "right";
export const PANS: readonly Pan[] = ["left", "centre", "right"];

export interface Placement {
  pan: Pan;
  /** 0..1, applied under the volume knob; cues do not pass through it. */
  level: number;
}

export const CENTRED: Placement = Object.freeze({ pan: "centre", level: 1 });

export interface ScanEntry {
  /** Six kilohertz digits as the radio tunes them ("460500"). */
  freq: string;
  label: string;
}

export interface ScanSettings {
  enabled: boolean;
  list: readonly ScanEntry[];
  /** The priority channel's digits, one of the list's, or null. */
  priority: string | null;
  /** Keying shortly after a scanned transmission answers on its channel. */
  talkback: boolean;
  /** Per channel (by its digits); missing means centred at full level. */
  placements: Readonly<Record<string, Placement>>;
}

export const DEFAULT_SCAN: ScanSettings = Object.freeze({
  enabled: false,
  list: [],
  priority: null,
  talkback: false,
  placements: {},
});

/** A monitored channel with a talker. */
export interface OnAir {
  freqKhz: number;
  callsign: string;
  emergency: boolean;
  since: number;
}

export function khzOf(freq: string): number {
  return Number.parseInt(freq, 10);
}

export function placementOf(settings: ScanSettings, freqKhz: number): Placement {
  return settings.placements[String(freqKhz)] ?? CENTRED;
}

/** What the service is asked to monitor: nothing while scanning is off. */
export function scanRequest(settings: ScanSettings): string[] {
  return settings.enabled ? settings.list.map((e) => e.freq) : [];
}

/** Adds the channel to the list, or takes it off (and off priority); at most SCAN_MAX. */
export function toggleListed(settings: ScanSettings, entry: ScanEntry): ScanSettings {
  const listed = settings.list.some((e) => e.freq === entry.freq);
  if (listed) {
    return {
      ...settings,
      list: settings.list.filter((e) => e.freq !== entry.freq),
      priority: settings.priority === entry.freq ? null : settings.priority,
    };
  }
  if (settings.list.length >= SCAN_MAX) return settings;
  return { ...settings, list: [...settings.list, entry] };
}

/** Steps the priority through "none" and the listed channels. */
export function stepPriority(settings: ScanSettings, delta: number): ScanSettings {
  const options = [null, ...settings.list.map((e) => e.freq)];
  const at = Math.max(0, options.indexOf(settings.priority));
  const next = options[(((at + delta) % options.length) + options.length) % options.length];
  return { ...settings, priority: next ?? null };
}

export function stepPan(settings: ScanSettings, freq: string, delta: number): ScanSettings {
  const now = placementOf(settings, khzOf(freq));
  const i = Math.min(PANS.length - 1, Math.max(0, PANS.indexOf(now.pan) + delta));
  return withPlacement(settings, freq, { ...now, pan: PANS[i] as Pan });
}

export function stepLevel(settings: ScanSettings, freq: string, delta: number): ScanSettings {
  const now = placementOf(settings, khzOf(freq));
  const level = Math.min(1, Math.max(0, Math.round((now.level + delta * LEVEL_STEP) * 10) / 10));
  return withPlacement(settings, freq, { ...now, level });
}

function withPlacement(settings: ScanSettings, freq: string, p: Placement): ScanSettings {
  return { ...settings, placements: { ...settings.placements, [String(khzOf(freq))]: p } };
}

export interface HeardInput {
  /** Monitored channels with a talker. */
  air: readonly OnAir[];
  /** The home channel's kilohertz and whether someone talks on it (since when). */
  homeKhz: number | null;
  homeSince: number | null;
  /** The channel being played now, or null. */
  current: number | null;
  priorityKhz: number | null;
  /** Transmitting, in emergency, or scanning off: only the home channel plays. */
  paused: boolean;
}

/**
 * The channel to play. What plays keeps playing until it ends, unless the priority channel
 * becomes active; with nothing playing, the priority channel comes first, then the home
 * channel, then the listed channel that has been talking longest.
 */
export function pickHeard(input: HeardInput): number | null {
  const homeBusy = input.homeKhz !== null && input.homeSince !== null;
  if (input.paused) return homeBusy ? input.homeKhz : null;
  const active = new Set<number>(input.air.map((a) => a.freqKhz));
  if (homeBusy) active.add(input.homeKhz as number);
  const priority = input.priorityKhz;
  if (priority !== null && active.has(priority)) return priority;
  if (input.current !== null && active.has(input.current)) return input.current;
  if (homeBusy) return input.homeKhz;
  let first: OnAir | null = null;
  for (const a of input.air) if (!first || a.since < first.since) first = a;
  return first ? first.freqKhz : null;
}

/** The label the LCD shows for a monitored channel. */
export function channelLabel(
  freqKhz: number,
  accepted: readonly ScanChannel[],
  settings: ScanSettings,
): string {
  const known = accepted.find((c) => c.freq_khz === freqKhz);
  if (known) return known.label;
  return settings.list.find((e) => khzOf(e.freq) === freqKhz)?.label ?? String(freqKhz);
}

// ---- kept between runs ----

export const SCAN_STORAGE_KEY = "orvane.scan";

function isPan(v: unknown): v is Pan {
  return v === "left" || v === "centre" || v === "right";
}

/** Reads stored settings, keeping what is well formed and defaulting the rest. */
export function parseScanSettings(text: string | null): ScanSettings {
  if (!text) return DEFAULT_SCAN;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return DEFAULT_SCAN;
  }
  if (typeof v !== "object" || v === null) return DEFAULT_SCAN;
  const o = v as Record<string, unknown>;
  const list: ScanEntry[] = [];
  for (const e of Array.isArray(o.list) ? (o.list as unknown[]) : []) {
    const r = e as Record<string, unknown> | null;
    if (r && typeof r.freq === "string" && /^[1-9][0-9]{5}$/.test(r.freq)) {
      if (list.length < SCAN_MAX && !list.some((x) => x.freq === r.freq))
        list.push({ freq: r.freq, label: typeof r.label === "string" ? r.label : r.freq });
    }
  }
  const placements: Record<string, Placement> = {};
  const stored = typeof o.placements === "object" && o.placements !== null ? o.placements : {};
  for (const [k, p] of Object.entries(stored as Record<string, unknown>)) {
    const r = p as Record<string, unknown> | null;
    if (!r || !isPan(r.pan) || typeof r.level !== "number" || !Number.isFinite(r.level)) continue;
    placements[k] = { pan: r.pan, level: Math.min(1, Math.max(0, r.level)) };
  }
  const priority =
    typeof o.priority === "string" && list.some((e) => e.freq === o.priority) ? o.priority : null;
  return {
    enabled: o.enabled === true,
    list,
    priority,
    talkback: o.talkback === true,
    placements,
  };
}

export function serializeScanSettings(settings: ScanSettings): string {
  return JSON.stringify(settings);
}
