import { describe, expect, it } from "vitest";
import type { TunedChannel } from "../../src/radio/protocol";
import {
  entryText,
  formatElapsed,
  isEmergencyShown,
  isPttAllowed,
  isValidEntry,
  renderScreen,
  type MenuItem,
  type MenuScreen,
  type ScreenState,
} from "../../src/faceplate/screen";

const open: TunedChannel = {
  freq: "460500",
  freq_khz: 460500,
  label: "Dispatch 1",
  secure: false,
  authorized: true,
};
const secure: TunedChannel = { ...open, label: "SWAT", secure: true, authorized: true };
const locked: TunedChannel = { ...secure, authorized: false };
// A service that sends no freq text: the LCD falls back to the kilohertz.
const bare: TunedChannel = { ...open, freq: "", freq_khz: 155475 };
// A freq text that is not six digits is shown unchanged.
const dotted: TunedChannel = { ...open, freq: "460.125" };
const menu = {
  volumePct: 70,
  device: "Default",
  pttBind: "T",
  presetLabel: "CH 1",
  scan: "ON",
  channel: { label: "PH3 OSHP", listed: true, pan: "left" as const, levelPct: 70 },
  priorityLabel: "NONE",
  talkback: true,
  recentCount: 2,
  pttHold: false,
  tailMs: 200,
  sound: { voice: false, squelch: false, clicks: false },
  controlKeys: { "channel-up": "NOT SET", "channel-down": "NOT SET", emergency: "NOT SET" },
  sizePct: 100,
  opacityPct: 100,
};

const SECURE = "SECURE";
const NO_ACCESS = "NO ACCESS";
const EMER = "EMER";
const SMALL = true;
const menuOf = (selected: string) =>
  ["volume", "device", "ptt", "presets"].map((item) => (item === selected ? ">" : " "));

// state, then tag, flag text (null: none), main, small, sub, foot, panel
type Row = [
  ScreenState,
  string,
  string | null,
  string,
  boolean,
  string | null,
  string,
  string | null,
];

// prettier-ignore
const table: Row[] = [
  [{ kind: "idle", tuned: open, callsign: "Unit-7", pttLabel: "T" }, "Dispatch 1", null, "460500", false, "Unit-7", "PRESS T TO TALK", null],
  [{ kind: "idle", tuned: secure, callsign: "U", pttLabel: "MOUSE4" }, "SWAT", SECURE, "460500", false, "U", "PRESS MOUSE4 TO TALK", null],
  [{ kind: "idle", tuned: bare, callsign: "U", pttLabel: "T" }, "Dispatch 1", null, "155.475", false, "U", "PRESS T TO TALK", null],
  [{ kind: "idle", tuned: { ...open, authorized: false }, callsign: "U", pttLabel: "T" }, "Dispatch 1", null, "460500", false, "U", "PRESS T TO TALK", null],
  [{ kind: "rx", tuned: locked, speaker: "UNIT-3", emergency: false }, "SWAT", NO_ACCESS, "RX", false, "UNIT-3", "460500", null],
  [{ kind: "rx", tuned: secure, speaker: "UNIT-3", emergency: true }, "SWAT", EMER, "RX", false, "UNIT-3", "460500", "is-emergency"],
  [{ kind: "rx", tuned: dotted, speaker: "UNIT-3", emergency: false }, "Dispatch 1", null, "RX", false, "UNIT-3", "460.125", null],
  [{ kind: "tx", tuned: open, elapsedSeconds: 0, emergency: false, pttLabel: "T" }, "Dispatch 1", null, "TX", false, "0:00", "PRESS T TO STOP", null],
  [{ kind: "tx", tuned: secure, elapsedSeconds: 39.9, emergency: false, pttLabel: "T" }, "SWAT", SECURE, "TX", false, "0:39", "PRESS T TO STOP", null],
  [{ kind: "tx", tuned: open, elapsedSeconds: 40, emergency: false, pttLabel: "T" }, "Dispatch 1", null, "TX", false, "0:40", "TOT 5", "is-warning"],
  [{ kind: "tx", tuned: open, elapsedSeconds: 44.99, emergency: false, pttLabel: "T" }, "Dispatch 1", null, "TX", false, "0:44", "TOT 1", "is-warning"],
  [{ kind: "tx", tuned: open, elapsedSeconds: 50, emergency: true, pttLabel: "T" }, "Dispatch 1", EMER, "TX", false, "0:50", "TOT 0", "is-warning"],
  [{ kind: "tx", tuned: open, elapsedSeconds: 3, emergency: true, pttLabel: "T" }, "Dispatch 1", EMER, "TX", false, "0:03", "PRESS T TO STOP", "is-emergency"],
  [{ kind: "denied", tuned: locked, reason: "no_access" }, "SWAT", NO_ACCESS, "NO ACCESS", SMALL, null, "460500", "is-flashing"],
  [{ kind: "denied", tuned: open, reason: "busy" }, "Dispatch 1", null, "BUSY", false, null, "460500", "is-flashing"],
  [{ kind: "denied", tuned: open, reason: "policy" }, "Dispatch 1", null, "policy", false, null, "460500", "is-flashing"],
  [{ kind: "denied", tuned: bare, reason: "rate_limited" }, "Dispatch 1", null, "rate_limited", SMALL, null, "155.475", "is-flashing"],
  [{ kind: "entry", digits: "", error: null }, "ENTER", null, "---.---", false, null, "# SEND  * CLR", null],
  [{ kind: "entry", digits: "4605", error: null }, "ENTER", null, "460.5--", false, null, "# SEND  * CLR", null],
  [{ kind: "entry", digits: "4605", error: "INVALID" }, "ENTER", null, "460.5--", false, null, "INVALID", "is-flashing"],
  [{ kind: "entry", digits: "4605001", error: null }, "ENTER", null, "460.500", false, null, "# SEND  * CLR", null],
  [{ kind: "emergency", tuned: open, cadNotified: true, callsign: "UNIT-7" }, "Dispatch 1", EMER, "EMER", false, "DISPATCH", "UNIT-7", "is-emergency"],
  [{ kind: "emergency", tuned: secure, cadNotified: false, callsign: "UNIT-7" }, "SWAT", EMER, "EMER", false, "LOCAL", "UNIT-7", "is-emergency"],
  [{ kind: "emergency", tuned: open, cadNotified: false, callsign: "UNIT-7", pending: true }, "Dispatch 1", EMER, "EMER", false, "PENDING", "UNIT-7", "is-emergency"],
  [{ kind: "emergency", tuned: null, cadNotified: false, callsign: "UNIT-7", pending: true }, "LINK", EMER, "EMER", false, "PENDING", "UNIT-7", "is-emergency"],
  [{ kind: "nomic", tuned: locked, callsign: "UNIT-7" }, "SWAT", NO_ACCESS, "NO MIC", false, "RX ONLY", "UNIT-7", "is-warning"],
  [{ kind: "pairing", code: null, requested: false }, "PAIR", null, "PAIRING", false, "OPENING BROWSER", "CLICK TO RETRY", null],
  [{ kind: "pairing", code: null, requested: true }, "PAIR", null, "PAIRING", false, "OPENING BROWSER", "RETRYING", null],
  [{ kind: "pairing", code: "AB12-CD34", requested: true }, "PAIR", null, "AB12-CD34", SMALL, null, "APPROVE IN BROWSER", null],
  [{ kind: "pairing", code: "AB12-CD34", requested: true, opened: false }, "PAIR", null, "AB12-CD34", SMALL, null, "CLICK TO OPEN", null],
  [{ kind: "linking", phase: "connecting" }, "LINK", null, "CONNECTING", SMALL, null, "STANDBY", null],
  [{ kind: "linking", phase: "tuning" }, "LINK", null, "TUNING", SMALL, null, "STANDBY", null],
  [{ kind: "linking", phase: "resolving" }, "LINK", null, "resolving", SMALL, null, "", null],
  [{ kind: "blocked", reason: "not_paired" }, "TX", null, "NO LINK", SMALL, null, "PAIR FIRST", "is-flashing"],
  [{ kind: "blocked", reason: "no_link" }, "TX", null, "NO LINK", SMALL, null, "RECONNECTING", "is-flashing"],
  [{ kind: "blocked", reason: "no_channel" }, "TX", null, "NO CHAN", SMALL, null, "TUNING", "is-flashing"],
  [{ kind: "blocked", reason: "no_mic" }, "TX", null, "NO MIC", false, null, "RX ONLY", "is-flashing"],
  [{ kind: "blocked", reason: "muted" }, "TX", null, "muted", false, null, "", "is-flashing"],
  [{ kind: "offline", lastFreqKhz: 460125 }, "LINK", null, "NO SVC", false, "RETRYING", "460.125", "is-offline"],
  [{ kind: "offline", lastFreqKhz: 5 }, "LINK", null, "NO SVC", false, "RETRYING", "0.005", "is-offline"],
  [{ kind: "offline", lastFreqKhz: null }, "LINK", null, "NO SVC", false, "RETRYING", "", "is-offline"],
  [{ kind: "offline", lastFreqKhz: 460125, replaced: true }, "LINK", null, "REPLACED", SMALL, "IN USE ELSEWHERE", "460.125", "is-offline"],
  [{ kind: "update", version: "1.4.0", auto: true }, "SYS", null, "UPDATING", SMALL, null, "INSTALLING 1.4.0", null],
  [{ kind: "update", version: "1.4.0", auto: false }, "SYS", null, "UPDATE", SMALL, null, "v1.4.0 - REINSTALL", null],
];

describe("renderScreen", () => {
  it.each(table)("renders %o", (state, tag, flag, main, small, sub, foot, panel) => {
    const screen = renderScreen(state);
    expect(screen.body.kind).toBe("text");
    const body = screen.body.kind === "text" ? screen.body : null;
    expect({
      tag: screen.tag,
      flag: screen.flag?.text ?? null,
      main: body?.main,
      small: body?.small,
      sub: body?.sub,
      foot: screen.foot,
      panel: screen.panelClass,
    }).toEqual({ tag, flag, main, small, sub, foot, panel });
  });

  it("covers every kind in the table", () => {
    const kinds = new Set(table.map(([s]) => s.kind));
    kinds.add("menu"); // rendered as rows, tested below
    kinds.add("recent");
    expect(kinds.size).toBe(14);
  });

  it("tells a secure channel without access apart from one with access", () => {
    const at = (tuned: TunedChannel) =>
      renderScreen({ kind: "idle", tuned, callsign: "", pttLabel: "T" }).flag;
    expect(at(locked)).toEqual({ kind: "secure", authorized: false, text: "NO ACCESS" });
    expect(at(secure)).toEqual({ kind: "secure", authorized: true, text: "SECURE" });
  });

  it.each(["volume", "device", "ptt", "presets"] as const)(
    "draws the menu rows in order with only %s marked",
    (selected) => {
      const screen = renderScreen({ kind: "menu", menu: { ...menu, selected } });
      expect(screen).toMatchObject({ tag: "MENU", flag: null, foot: "", panelClass: null });
      if (screen.body.kind !== "menu") throw new Error("expected menu rows");
      expect(screen.body.rows.map((r) => [r.key, r.value])).toEqual([
        ["VOL", "70"],
        ["DEV", "Default"],
        ["PTT", "T"],
        ["PRE", "CH 1"],
      ]);
      expect(screen.body.rows.map((r) => r.mark)).toEqual(menuOf(selected));
      expect(screen.body.rows.filter((r) => r.selected).map((r) => r.item)).toEqual([selected]);
    },
  );

  it("pages the menu by its groups: push-to-talk and sound, the control keys, size and opacity, then the scan rows", () => {
    const rowsOf = (selected: MenuItem, over: Partial<MenuScreen> = {}) => {
      const body = renderScreen({ kind: "menu", menu: { ...menu, ...over, selected } }).body;
      if (body.kind !== "menu") throw new Error("expected menu rows");
      return body.rows.map((r) => `${r.mark}${r.key} ${r.value}`);
    };
    expect(rowsOf("pttMode")).toEqual([">MOD TOGGLE", " FX OFF", " SQL OFF", " CLK OFF"]);
    expect(rowsOf("keyDown")).toEqual([" CH+ NOT SET", ">CH- NOT SET", " EMR NOT SET"]);
    expect(rowsOf("size")).toEqual([">SIZ 100%", " OPA 100%"]);
    expect(rowsOf("opacity", { sizePct: 125, opacityPct: 40 })).toEqual([" SIZ 125%", ">OPA 40%"]);
    expect(rowsOf("channel")).toEqual([
      " SCN ON",
      ">CH +PH3 OSHP",
      " PRI NONE",
      " PAN LEFT PH3 OSHP",
    ]);
    expect(rowsOf("recent")).toEqual([" LVL 70 PH3 OSHP", " TBK LAST", ">RCL 2"]);
    // Held: the tail counts, shown plainly; each sound part on its own.
    const held = {
      ...menu,
      pttHold: true,
      tailMs: 0,
      sound: { voice: true, squelch: false, clicks: true },
      controlKeys: { "channel-up": "NOT SET", "channel-down": "NOT SET", emergency: "NOT SET" },
      sizePct: 100,
      opacityPct: 100,
      selected: "clicks" as const,
    };
    const heldRows = renderScreen({ kind: "menu", menu: held }).body;
    expect(heldRows.kind === "menu" && heldRows.rows.map((r) => `${r.key} ${r.value}`)).toEqual([
      "MOD HOLD 0 MS",
      "FX ON",
      "SQL OFF",
      "CLK ON",
    ]);
    const refused = {
      ...menu,
      selected: "channel" as const,
      channel: { ...menu.channel, refused: true },
    };
    const body = renderScreen({ kind: "menu", menu: refused }).body;
    expect(body.kind === "menu" && body.rows[1]?.value).toBe("xPH3 OSHP");
  });

  it("shows a scanned transmission with its channel and talker, and the recent calls list", () => {
    const tuned = {
      freq: "",
      freq_khz: 461125,
      label: "PH3 OSHP",
      secure: false,
      authorized: true,
    };
    const rx = renderScreen({
      kind: "rx",
      tuned,
      speaker: "BRAVO-2",
      emergency: false,
      scanned: true,
    });
    expect([rx.tag, rx.body.kind === "text" && rx.body.sub, rx.foot]).toEqual([
      "PH3 OSHP",
      "BRAVO-2",
      "SCAN 461.125",
    ]);

    const row = (callsign: string, pinned: boolean) => ({
      callsign,
      channel: "PH1 COMM",
      time: "14:03",
      seconds: 65,
      emergency: pinned,
      pinned,
    });
    const calls = [
      row("UNIT-12", true),
      ...Array.from({ length: 5 }, (_, i) => row(`U-${i}`, false)),
    ];
    const list = renderScreen({ kind: "recent", rows: calls, index: 0 });
    if (list.body.kind !== "menu") throw new Error("expected rows");
    expect(list.body.rows.map((r) => [r.mark, r.value])).toEqual([
      ["!", "UNIT-12 14:03"],
      [" ", "PH1 COMM 1:05 EMER"],
      [" ", "U-0 14:03"],
      [" ", "PH1 COMM 1:05"],
    ]);
    expect(list.foot).toBe("OK CLEARS EMER");
    const later = renderScreen({ kind: "recent", rows: calls, index: 5 });
    if (later.body.kind !== "menu") throw new Error("expected rows");
    expect(later.body.rows.map((r) => [r.mark, r.value])).toEqual([
      [" ", "U-3 14:03"],
      [" ", "PH1 COMM 1:05"],
      [">", "U-4 14:03"],
      [" ", "PH1 COMM 1:05"],
    ]);
    expect(renderScreen({ kind: "recent", rows: [], index: 0 }).body).toMatchObject({
      main: "NO CALLS",
    });
  });

  it("refuses a state of unknown kind, naming it", () => {
    const state = { kind: "standby", since: 3 } as unknown as ScreenState;
    expect(() => renderScreen(state)).toThrow(
      'unhandled screen state: {"kind":"standby","since":3}',
    );
  });
});

describe("formatters", () => {
  it.each([
    [0, "0:00"],
    [7.9, "0:07"],
    [65, "1:05"],
    [720, "12:00"],
    [-3, "0:00"],
  ])("elapsed %s s reads %s", (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });

  it.each([
    ["", "---.---"],
    ["46", "46-.---"],
    ["460500", "460.500"],
  ])("entry %j reads %s", (digits, text) => {
    expect(entryText(digits)).toBe(text);
  });

  it.each([
    ["460500", true],
    ["100000", true],
    ["060500", false],
    ["46050", false],
    ["4605000", false],
    ["46050a", false],
    ["", false],
  ])("entry %j is valid: %s", (digits, valid) => {
    expect(isValidEntry(digits)).toBe(valid);
  });
});

describe("faceplate predicates", () => {
  const states = table.map(([s]) => s);

  it("allows PTT on every screen but no-microphone", () => {
    expect(states.filter((s) => !isPttAllowed(s)).map((s) => s.kind)).toEqual(["nomic"]);
  });

  it("shows an emergency for the emergency screen and emergency talk only", () => {
    const shown = states.filter(isEmergencyShown).map((s) => s.kind);
    expect(shown).toEqual(["rx", "tx", "tx", "emergency", "emergency", "emergency", "emergency"]);
  });
});
