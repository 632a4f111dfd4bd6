// What the LCD shows: the screen states the controller derives, and the pure mapping of each to
// the tag, flag, body, footer and panel look that the LCD component lays out.
import { formatKhz, type TunedChannel } from "../radio/protocol";

import {
  MENU_PAGES,
  type MenuItem,
  type RadioLine,
  type MenuScreen,
  type RecentRow,
  type ScreenState,
} from "../radio/view";

export { MENU_ITEMS } from "../radio/view";
export type {
  BlockedReason,
  LinkingPhase,
  MenuItem,
  MenuScreen,
  ScreenKind,
  ScreenState,
} from "../radio/view";

export type PanelClass = "is-emergency" | "is-warning" | "is-flashing" | "is-offline";

export type ScreenFlag =
  | { kind: "secure"; authorized: boolean; text: "SECURE" | "NO ACCESS" }
  | { kind: "emergency"; text: "EMER" };

export interface MenuRow {
  /** The menu item, or the recent call's position. */
  item: MenuItem | string;
  mark: ">" | " " | "!";
  key: string;
  value: string;
  selected: boolean;
}

/** Rows the LCD has room for; longer lists show the page holding the cursor. */
export const LCD_ROWS = 4;

export type ScreenBody =
  | { kind: "text"; main: string; small: boolean; sub: string | null }
  | { kind: "menu"; rows: MenuRow[]; calls?: boolean; radios?: boolean };

export interface RenderedScreen {
  tag: string;
  flag: ScreenFlag | null;
  body: ScreenBody;
  foot: string;
  panelClass: PanelClass | null;
}

/** Seconds from which the transmit time-out countdown shows, and the time-out itself. */
export const TOT_WARNING_SECONDS = 40;
export const TOT_SECONDS = 45;
const SMALL_MAIN_OVER = 6;

/** The channel's frequency: its `freq` text when not empty, else its kilohertz formatted. */
export function freqText(tuned: TunedChannel): string {
  return tuned.freq !== "" ? tuned.freq : formatKhz(tuned.freq_khz);
}

/** Whole seconds as m:ss (negative counts as 0, fractions dropped). */
export function formatElapsed(elapsedSeconds: number): string {
  const t = Math.max(0, Math.trunc(elapsedSeconds) || 0);
  return `${Math.trunc(t / 60)}:${String(t % 60).padStart(2, "0")}`;
}

/** Seconds left before the transmit time-out, or null before the warning starts. */
export function txCountdown(elapsedSeconds: number): number | null {
  if (!(elapsedSeconds >= TOT_WARNING_SECONDS)) return null;
  return Math.max(0, TOT_SECONDS - Math.trunc(elapsedSeconds));
}

/** The keypad entry as ddd.ddd, padded with "-": "46" gives "46-.---". */
export function entryText(digits: string): string {
  const six = digits.slice(0, 6).padEnd(6, "-");
  return `${six.slice(0, 3)}.${six.slice(3)}`;
}

/** A complete keypad entry: six digits, the first 1 to 9. */
export function isValidEntry(digits: string): boolean {
  return /^[1-9][0-9]{5}$/.test(digits);
}

export function denialLabel(reason: string): string {
  if (reason === "busy") return "BUSY";
  if (reason === "no_access") return "NO ACCESS";
  return reason;
}

export function secureFlag(tuned: TunedChannel): ScreenFlag | null {
  if (!tuned.secure) return null;
  return tuned.authorized
    ? { kind: "secure", authorized: true, text: "SECURE" }
    : { kind: "secure", authorized: false, text: "NO ACCESS" };
}

const EMERGENCY_BADGE: ScreenFlag = { kind: "emergency", text: "EMER" };

const MENU_KEYS: Record<MenuItem, string> = {
  volume: "VOL",
  device: "DEV",
  ptt: "PTT",
  pttMode: "MOD",
  presets: "PRE",
  scan: "SCN",
  channel: "CH",
  priority: "PRI",
  pan: "PAN",
  level: "LVL",
  talkback: "TBK",
  recent: "RCL",
  radioVoice: "FX",
  squelch: "SQL",
  clicks: "CLK",
  keyUp: "CH+",
  keyDown: "CH-",
  keyEmergency: "EMR",
  size: "SIZ",
  opacity: "OPA",
  radioB: "RDB",
  channelB: "CHB",
  pttB: "PTB",
  panB: "PNB",
  levelB: "LVB",
};

const onOff = (on: boolean) => (on ? "ON" : "OFF");

const PAN_TEXT = { left: "LEFT", centre: "CTR", right: "RIGHT" } as const;

/** The page of rows around `index`, LCD_ROWS at a time. */
export function page<T>(rows: readonly T[], index: number): T[] {
  const start = Math.floor(Math.max(0, index) / LCD_ROWS) * LCD_ROWS;
  return rows.slice(start, start + LCD_ROWS);
}

export function menuRows(menu: MenuScreen): MenuRow[] {
  const ch = menu.channel;
  const b = menu.radioB;
  const values: Record<MenuItem, string> = {
    volume: String(menu.volumePct),
    device: menu.device,
    ptt: menu.pttBind,
    // Held, with the tail a release keeps the transmission open for.
    pttMode: menu.pttHold ? `HOLD ${menu.tailMs} MS` : "TOGGLE",
    presets: menu.presetLabel,
    scan: menu.scan,
    // "+" listed, "-" not, "x" listed but refused by the service (no access).
    channel: `${ch.refused ? "x" : ch.listed ? "+" : "-"}${ch.label}`,
    priority: menu.priorityLabel,
    pan: `${PAN_TEXT[ch.pan]} ${ch.label}`,
    level: `${ch.levelPct} ${ch.label}`,
    talkback: menu.talkback ? "LAST" : "HOME",
    recent: String(menu.recentCount),
    radioVoice: onOff(menu.sound.voice),
    squelch: onOff(menu.sound.squelch),
    clicks: onOff(menu.sound.clicks),
    keyUp: menu.controlKeys["channel-up"],
    keyDown: menu.controlKeys["channel-down"],
    keyEmergency: menu.controlKeys.emergency,
    size: `${menu.sizePct}%`,
    opacity: `${menu.opacityPct}%`,
    radioB: onOff(b?.on ?? false),
    channelB: b?.channel ?? "--",
    pttB: b?.pttBind ?? "NOT SET",
    panB: PAN_TEXT[b?.pan ?? "right"],
    levelB: String(b?.levelPct ?? 100),
  };
  // The page holding the cursor, each page a group of rows that belong together.
  const items: readonly MenuItem[] =
    MENU_PAGES.find((p) => (p as readonly MenuItem[]).includes(menu.selected)) ?? MENU_PAGES[0];
  return items.map((item): MenuRow => ({
    item,
    mark: item === menu.selected ? ">" : " ",
    key: MENU_KEYS[item],
    value: values[item],
    selected: item === menu.selected,
  }));
}

/**
 * Two lines per call: the call sign and when it began, then the channel, how long it lasted and
 * EMER for an emergency. An emergency held at the top is marked "!".
 */
export function recentRows(rows: readonly RecentRow[], index: number): MenuRow[] {
  const all = rows.flatMap((r, i): MenuRow[] => {
    const selected = i === index;
    const mark = r.pinned ? "!" : selected ? ">" : " ";
    return [
      { item: `${i}`, mark, key: "", value: `${r.callsign} ${r.time}`, selected },
      {
        item: `${i}+`,
        mark: " ",
        key: "",
        // With two radios, the radio that heard it ahead of the channel.
        value: `${r.radio ? `${r.radio.toUpperCase()} ` : ""}${r.channel} ${formatElapsed(r.seconds)}${r.emergency ? " EMER" : ""}`,
        selected,
      },
    ];
  });
  return page(all, index * 2);
}

function text(main: string, opts: { small?: boolean; sub?: string } = {}): ScreenBody {
  return { kind: "text", main, small: opts.small ?? false, sub: opts.sub ?? null };
}

// Only the denied and blocked screens size their text by length.
function lengthSized(main: string): ScreenBody {
  return text(main, { small: main.length > SMALL_MAIN_OVER });
}

const BLOCKED: Record<string, { main: string; foot: string }> = {
  not_paired: { main: "NO LINK", foot: "PAIR FIRST" },
  no_link: { main: "NO LINK", foot: "RECONNECTING" },
  no_channel: { main: "NO CHAN", foot: "TUNING" },
  no_mic: { main: "NO MIC", foot: "RX ONLY" },
};

const LINKING: Record<string, { main: string; foot: string }> = {
  connecting: { main: "CONNECTING", foot: "STANDBY" },
  tuning: { main: "TUNING", foot: "STANDBY" },
};

/**
 * Both radios, two lines each: the radio and its channel, marked ">" for the one the knobs and
 * keypad act on, then what is on it: TX while this radio transmits, RX and the talker while it
 * hears one, else the frequency.
 */
export function radioRows(lines: readonly RadioLine[]): MenuRow[] {
  return lines.flatMap((l): MenuRow[] => {
    const idle = l.freqKhz !== null ? formatKhz(l.freqKhz) : "";
    const on = l.tx ? "TX" : l.speaker !== null ? `RX ${l.speaker}` : idle;
    return [
      {
        item: l.radio,
        mark: l.selected ? ">" : " ",
        key: l.radio.toUpperCase(),
        value: l.channel,
        selected: l.selected,
      },
      {
        item: `${l.radio}+`,
        mark: " ",
        key: "",
        value: `${on}${l.emergency ? " EMER" : ""}`,
        selected: l.selected,
      },
    ];
  });
}

/** Maps a screen state to what the LCD shows. Throws for a state of unknown kind. */
export function renderScreen(state: ScreenState): RenderedScreen {
  const screen = renderOne(state);
  // With two radios the channel screens show both radios' lines in place of the body.
  if ("radios" in state && state.radios)
    return { ...screen, body: { kind: "menu", rows: radioRows(state.radios), radios: true } };
  return screen;
}

function renderOne(state: ScreenState): RenderedScreen {
  switch (state.kind) {
    case "idle":
      return {
        tag: state.tuned.label,
        flag: secureFlag(state.tuned),
        body: text(freqText(state.tuned), { sub: state.callsign }),
        foot: `PRESS ${state.pttLabel} TO TALK`,
        panelClass: null,
      };
    case "rx":
      return {
        tag: state.tuned.label,
        flag: state.emergency ? EMERGENCY_BADGE : secureFlag(state.tuned),
        body: text("RX", { sub: state.speaker }),
        foot: state.scanned ? `SCAN ${freqText(state.tuned)}` : freqText(state.tuned),
        panelClass: state.emergency ? "is-emergency" : null,
      };
    case "tx": {
      const countdown = txCountdown(state.elapsedSeconds);
      return {
        tag: state.tuned.label,
        flag: state.emergency ? EMERGENCY_BADGE : secureFlag(state.tuned),
        body: text("TX", { sub: formatElapsed(state.elapsedSeconds) }),
        foot: countdown === null ? `PRESS ${state.pttLabel} TO STOP` : `TOT ${countdown}`,
        panelClass: countdown !== null ? "is-warning" : state.emergency ? "is-emergency" : null,
      };
    }
    case "denied":
      return {
        tag: state.tuned.label,
        flag: secureFlag(state.tuned),
        body: lengthSized(denialLabel(state.reason)),
        foot: freqText(state.tuned),
        panelClass: "is-flashing",
      };
    case "entry":
      return {
        tag: "ENTER",
        flag: null,
        body: text(entryText(state.digits)),
        foot: state.error ? state.error : "# SEND  * CLR",
        panelClass: state.error ? "is-flashing" : null,
      };
    case "menu":
      return {
        tag: "MENU",
        flag: null,
        body: { kind: "menu", rows: menuRows(state.menu) },
        foot: "",
        panelClass: null,
      };
    case "emergency":
      return {
        tag: state.tuned?.label ?? "LINK",
        flag: EMERGENCY_BADGE,
        body: text("EMER", {
          sub: state.pending ? "PENDING" : state.cadNotified ? "DISPATCH" : "LOCAL",
        }),
        foot: state.callsign,
        panelClass: "is-emergency",
      };
    case "nomic":
      return {
        tag: state.tuned.label,
        flag: secureFlag(state.tuned),
        body: text("NO MIC", { sub: "RX ONLY" }),
        foot: state.callsign,
        panelClass: "is-warning",
      };
    case "pairing":
      return state.code
        ? {
            tag: "PAIR",
            flag: null,
            body: text(state.code, { small: true }),
            foot: state.opened === false ? "CLICK TO OPEN" : "APPROVE IN BROWSER",
            panelClass: null,
          }
        : {
            tag: "PAIR",
            flag: null,
            body: text("PAIRING", { sub: "OPENING BROWSER" }),
            foot: state.requested ? "RETRYING" : "CLICK TO RETRY",
            panelClass: null,
          };
    case "linking": {
      const known = LINKING[state.phase];
      return {
        tag: "LINK",
        flag: null,
        body: text(known?.main ?? state.phase, { small: true }),
        foot: known?.foot ?? "",
        panelClass: null,
      };
    }
    case "blocked": {
      const known = BLOCKED[state.reason];
      return {
        tag: "TX",
        flag: null,
        body: lengthSized(known?.main ?? state.reason),
        foot: known?.foot ?? "",
        panelClass: "is-flashing",
      };
    }
    case "offline":
      return {
        tag: "LINK",
        flag: null,
        body: state.replaced
          ? text("REPLACED", { small: true, sub: "IN USE ELSEWHERE" })
          : text("NO SVC", { sub: "RETRYING" }),
        foot: Number.isFinite(state.lastFreqKhz) ? formatKhz(state.lastFreqKhz as number) : "",
        panelClass: "is-offline",
      };
    case "update":
      return {
        tag: "SYS",
        flag: null,
        body: text(state.auto ? "UPDATING" : "UPDATE", { small: true }),
        foot: state.auto ? `INSTALLING ${state.version}` : `v${state.version} - REINSTALL`,
        panelClass: null,
      };
    case "recent":
      return {
        tag: "RECENT",
        flag: null,
        body: state.rows.length
          ? { kind: "menu", rows: recentRows(state.rows, state.index), calls: true }
          : text("NO CALLS", { small: true }),
        foot: state.rows[state.index]?.pinned ? "OK CLEARS EMER" : "BACK TO MENU",
        panelClass: null,
      };
    default:
      throw new Error(`unhandled screen state: ${JSON.stringify(state)}`);
  }
}

/** The faceplate's PTT button works on every screen but "nomic". */
export function isPttAllowed(state: ScreenState): boolean {
  return state.kind !== "nomic";
}

export function isEmergencyShown(state: ScreenState): boolean {
  if (state.kind === "emergency") return true;
  if (state.kind === "tx" || state.kind === "rx") return state.emergency;
  return false;
}
