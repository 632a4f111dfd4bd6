// The transmissions heard this session, newest first, with emergencies held at the top until
// cancelled (by the user on the list, or by the same unit talking again without an emergency).

export const RECENT_MAX = 20;

export interface RecentCall {
  callsign: string;
  /** The channel's label and kilohertz. */
  channel: string;
  freqKhz: number;
  /** When it began (ms since the epoch) and how long it lasted (whole seconds). */
  startedAt: number;
  seconds: number;
  emergency: boolean;
  /** An emergency call still held at the top of the list. */
  pinned: boolean;
  /** Which radio heard it, while the radio has two ("a" or "b"); absent with one. */
  radio?: "a" | "b";
}

export interface HeardCall {
  callsign: string;
  channel: string;
  freqKhz: number;
  startedAt: number;
  endedAt: number;
  emergency: boolean;
  radio?: "a" | "b";
}

/** Adds an ended transmission; the list stays ordered and at most RECENT_MAX long. */
export function addCall(list: readonly RecentCall[], call: HeardCall): RecentCall[] {
  const entry: RecentCall = {
    callsign: call.callsign,
    channel: call.channel,
    freqKhz: call.freqKhz,
    startedAt: call.startedAt,
    seconds: Math.max(0, Math.round((call.endedAt - call.startedAt) / 1000)),
    emergency: call.emergency,
    pinned: call.emergency,
    ...(call.radio ? { radio: call.radio } : {}),
  };
  // The same unit on the air again without an emergency has ended its emergency.
  const rest = list.map((c) =>
    c.pinned && !call.emergency && c.callsign === call.callsign ? { ...c, pinned: false } : c,
  );
  return order([entry, ...rest]);
}

/** Cancels the hold of one emergency call (by its index in the list). */
export function unpin(list: readonly RecentCall[], index: number): RecentCall[] {
  const target = list[index];
  if (!target?.pinned) return [...list];
  return order(list.map((c, i) => (i === index ? { ...c, pinned: false } : c)));
}

// Pinned calls first, each group newest first; the oldest unpinned calls go when full.
function order(list: readonly RecentCall[]): RecentCall[] {
  const newest = (a: RecentCall, b: RecentCall) => b.startedAt - a.startedAt;
  const pinned = list.filter((c) => c.pinned).sort(newest);
  const other = list.filter((c) => !c.pinned).sort(newest);
  return [...pinned, ...other].slice(0, RECENT_MAX);
}

/** "14:03" in the radio's local time. */
export function clockText(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}
