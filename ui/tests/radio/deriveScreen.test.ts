import { describe, expect, it } from "vitest";
import {
  deriveScreen,
  initialState,
  roundHundredths,
  stepVolume,
  type ControllerState,
} from "../../src/radio/controllerState";
import type { TunedChannel } from "../../src/radio/protocol";

const ch: TunedChannel = {
  freq: "460.500",
  freq_khz: 460500,
  label: "PH1 COMM",
  secure: false,
  authorized: true,
};

// Built from the bottom rule up: each state adds its rule's condition to the one
// below, so it also satisfies every lower rule that it can, and the expected
// screen proves the higher rule wins.
const offline: ControllerState = { ...initialState("tok"), connectionState: "closed", tuned: ch };
const nomic = { ...offline, connectionState: "open" as const };
const idle = { ...nomic, micLive: true, callsign: "ADAM-12" };
const rx = { ...idle, incoming: { callsign: "BOT-1", emergency: false } };
const tx = { ...rx, txGranted: true, elapsedSeconds: 3.2 };
const denied = { ...tx, denialReason: "busy" };
const tuning = { ...denied, tuned: null };
const connecting = { ...denied, connectionState: "connecting" as const };
const update = {
  ...connecting,
  updateOffer: { version: "0.3.0", auto: false },
  updateShown: true,
};
const menu = { ...update, menuOpen: true, menuItem: "ptt" as const };
const emergency = { ...menu, emergencyActive: true, emergencyWanted: true, cadNotified: true };
const entry = { ...emergency, entry: "46", entryError: "INVALID" };
const pairing = { ...entry, deviceToken: null, pairingCode: "BCDF-GHJK", gestureSeen: true };
const blocked = { ...pairing, blockedReason: "no_link" as const };

describe("deriveScreen picks the first rule that holds", () => {
  it.each<[string, ControllerState, object]>([
    ["1 blocked", blocked, { kind: "blocked", reason: "no_link" }],
    ["2 pairing", pairing, { kind: "pairing", code: "BCDF-GHJK", requested: true, opened: false }],
    ["4 entry", entry, { kind: "entry", digits: "46", error: "INVALID" }],
    [
      "5 emergency",
      emergency,
      { kind: "emergency", tuned: ch, cadNotified: true, callsign: "ADAM-12" },
    ],
    [
      "6 menu",
      menu,
      {
        kind: "menu",
        menu: {
          volumePct: 80,
          device: "DEFAULT",
          pttBind: "T",
          presetLabel: "PH1 COMM",
          selected: "ptt",
          scan: "N/A",
          channel: {
            label: "PH1 COMM",
            listed: false,
            refused: false,
            pan: "centre",
            levelPct: 100,
          },
          priorityLabel: "NONE",
          talkback: false,
          recentCount: 0,
          pttHold: false,
          tailMs: 200,
          sound: { voice: false, squelch: false, clicks: false },
          controlKeys: { "channel-up": "NOT SET", "channel-down": "NOT SET", emergency: "NOT SET" },
          sizePct: 100,
          opacityPct: 100,
        },
      },
    ],
    ["6b update", update, { kind: "update", version: "0.3.0", auto: false }],
    ["7 linking (connecting)", connecting, { kind: "linking", phase: "connecting" }],
    ["8 linking (tuning)", tuning, { kind: "linking", phase: "tuning" }],
    ["9 denied", denied, { kind: "denied", tuned: ch, reason: "busy" }],
    ["10 tx", tx, { kind: "tx", tuned: ch, elapsedSeconds: 3.2, emergency: false, pttLabel: "T" }],
    ["11 rx", rx, { kind: "rx", tuned: ch, speaker: "BOT-1", emergency: false }],
    ["12 idle", idle, { kind: "idle", tuned: ch, callsign: "ADAM-12", pttLabel: "T" }],
    ["13 nomic", nomic, { kind: "nomic", tuned: ch, callsign: "UNIT" }],
    ["14 offline", offline, { kind: "offline", lastFreqKhz: 460500 }],
    [
      "14 offline, never tuned",
      { ...offline, tuned: null },
      { kind: "offline", lastFreqKhz: null },
    ],
  ])("rule %s", (_name, state, screen) => {
    expect(deriveScreen(state)).toEqual(screen);
  });

  // The update notice never hides a transmission or a call; a unit in emergency that talks is
  // shown talking, with the emergency; an emergency waiting for the link is shown as such.
  const notice = { updateOffer: { version: "0.3.0", auto: true }, updateShown: true };
  const inEmergency = { emergencyActive: true, emergencyWanted: true, cadNotified: true };
  it.each<[string, ControllerState, object]>([
    ["tx under an update notice", { ...tx, ...notice }, { kind: "tx" }],
    ["rx under an update notice", { ...rx, ...notice }, { kind: "rx" }],
    ["tx in emergency", { ...tx, ...inEmergency }, { kind: "tx", emergency: true }],
    ["rx in emergency", { ...rx, ...inEmergency }, { kind: "emergency", cadNotified: true }],
    [
      "an emergency waiting offline",
      { ...offline, emergencyWanted: true },
      { kind: "emergency", tuned: ch, pending: true },
    ],
    [
      "an emergency waiting before any channel",
      { ...offline, tuned: null, emergencyWanted: true },
      { kind: "emergency", tuned: null, pending: true },
    ],
    [
      "replaced by another copy",
      { ...offline, replaced: true },
      { kind: "offline", lastFreqKhz: 460500, replaced: true },
    ],
  ])("%s", (_name, state, screen) => {
    expect(deriveScreen(state)).toMatchObject(screen);
  });

  it("rounds the menu's volume percentage halves up and names a missing preset --", () => {
    const s = { ...initialState("tok"), menuOpen: true, volume: 0.125, presetIndex: 9 };
    expect(deriveScreen(s)).toMatchObject({ menu: { volumePct: 13, presetLabel: "--" } });
  });
});

describe("volume arithmetic", () => {
  it.each([
    [0.8, 1, 0.85],
    [0.85, 1, 0.9],
    [0.95, 1, 1],
    [1, 1, 1],
    [0.02, -1, 0],
    [0.333, 1, 0.38],
  ])("step from %d by %d gives %d", (from, delta, to) => {
    expect(stepVolume(from, delta)).toBe(to);
  });

  it.each([
    [0.125, 0.13],
    [0.135, 0.14],
    [0.004999, 0],
    [0.005, 0.01],
  ])("rounds %d to %d (halves up)", (v, r) => {
    expect(roundHundredths(v)).toBe(r);
  });
});
