import { describe, expect, it } from "vitest";
import { activityLogger, describeActivity } from "../../src/radio/activity";
import { initialState, type ControllerState } from "../../src/radio/controllerState";

const PH1 = {
  freq: "460.500",
  freq_khz: 460500,
  label: "PH1 COMM",
  secure: false,
  authorized: true,
};
const SWAT = { freq: "", freq_khz: 463500, label: "SWAT SEC", secure: true, authorized: false };
const linked: ControllerState = { ...initialState("tok"), connectionState: "open", tuned: PH1 };

describe("describeActivity", () => {
  const cases: [string, ControllerState, Partial<ControllerState>, string[]][] = [
    [
      "pairing code shown",
      initialState(null),
      { pairingCode: "BCDF-GHJK" },
      ["pairing code BCDF-GHJK: approve it on the dispatch service"],
    ],
    [
      "paired and linking",
      { ...initialState(null), pairingCode: "BCDF-GHJK" },
      { deviceToken: "tok", pairingCode: null, connectionState: "connecting" },
      ["paired"],
    ],
    [
      "linked",
      initialState("tok"),
      { connectionState: "open" },
      ["linked to the dispatch service"],
    ],
    [
      "tuned",
      { ...initialState("tok"), connectionState: "open" },
      { tuned: PH1 },
      ["tuned PH1 COMM (460.500)"],
    ],
    [
      "secure channel without access",
      linked,
      { tuned: SWAT },
      ["tuned SWAT SEC (463.500, secure, no access)"],
    ],
    ["link lost", linked, { connectionState: "connecting" }, ["link lost: offline, reconnecting"]],
    [
      "still connecting is not news",
      { ...initialState("tok"), connectionState: "closed" },
      { connectionState: "connecting" },
      [],
    ],
    ["RX", linked, { incoming: { callsign: "BOT-1", emergency: false } }, ["RX from BOT-1"]],
    [
      "an emergency kept while offline",
      { ...linked, connectionState: "closed" },
      { emergencyWanted: true },
      ["emergency pending: raised once linked and tuned"],
    ],
    [
      "replaced by another copy",
      linked,
      { connectionState: "closed", replaced: true },
      [
        "link lost: offline, reconnecting",
        "link taken over by another copy of this radio: staying offline",
      ],
    ],
    [
      "RX ends",
      { ...linked, incoming: { callsign: "BOT-1", emergency: false } },
      { incoming: null },
      ["RX from BOT-1 ended"],
    ],
    [
      "TX granted",
      { ...linked, txRequested: true },
      { txGranted: true },
      ["TX: floor granted, transmitting"],
    ],
    [
      "TX ends",
      { ...linked, txGranted: true },
      { txGranted: false, txRequested: false },
      ["TX ended"],
    ],
    ["denied", linked, { denialReason: "busy" }, ["TX denied: busy"]],
    [
      "emergency acknowledged at once",
      linked,
      { emergencyActive: true, cadNotified: true },
      ["emergency raised", "emergency acknowledged by dispatch"],
    ],
    [
      "token refused",
      linked,
      { deviceToken: null, connectionState: "closed", tuned: null },
      ["the service refused this radio: pairing again"],
    ],
    ["volume is not activity", linked, { volume: 0.5 }, []],
  ];
  it.each(cases)("%s", (_name, before, patch, lines) => {
    expect(describeActivity(before, { ...before, ...patch })).toEqual(lines);
  });

  it("says how the radio starts, and never writes the token", () => {
    expect(describeActivity(null, initialState(null))).toEqual(["not paired"]);
    const out: string[] = [];
    let state = initialState("secret-device-token");
    const onChange = activityLogger(
      () => state,
      (l) => out.push(l),
    );
    onChange();
    state = { ...state, connectionState: "open", tuned: PH1 };
    onChange();
    onChange(); // nothing new
    expect(out).toEqual([
      "[radio] starting (paired before)",
      "[radio] linked to the dispatch service",
      "[radio] tuned PH1 COMM (460.500)",
    ]);
    expect(out.join("\n")).not.toContain("secret-device-token");
  });
});
