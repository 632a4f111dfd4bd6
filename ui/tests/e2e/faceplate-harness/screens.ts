// The screens the browser tests and the pictures show, by name.
import type { ScreenState } from "../../../src/faceplate/screen";
import type { TunedChannel } from "../../../src/radio/protocol";

const secure: TunedChannel = {
  freq: "",
  freq_khz: 460500,
  label: "PH1 COMM",
  secure: true,
  authorized: true,
};

export const SCREENS = {
  pairing: { kind: "pairing", code: "7KQM-4XPD", requested: true },
  idle: { kind: "idle", tuned: secure, callsign: "UNIT-7", pttLabel: "T" },
  tx: { kind: "tx", tuned: secure, elapsedSeconds: 42.3, emergency: false, pttLabel: "T" },
  "rx-emergency": { kind: "rx", tuned: secure, speaker: "UNIT-12", emergency: true },
  menu: {
    kind: "menu",
    menu: {
      volumePct: 80,
      device: "Default microphone",
      pttBind: "T",
      presetLabel: "PH1 COMM",
      selected: "ptt",
      scan: "OFF",
      channel: { label: "PH1 COMM", listed: false, pan: "centre", levelPct: 100 },
      priorityLabel: "NONE",
      talkback: false,
      recentCount: 0,
      pttHold: false,
      tailMs: 200,
      sound: { voice: false, squelch: false, clicks: false },
      controlKeys: { "channel-up": "NOT SET", "channel-down": "NOT SET", emergency: "NOT SET" },
    },
  },
  "talk-menu": {
    kind: "menu",
    menu: {
      volumePct: 80,
      device: "Default microphone",
      pttBind: "T",
      presetLabel: "PH1 COMM",
      selected: "pttMode",
      scan: "OFF",
      channel: { label: "PH1 COMM", listed: false, pan: "centre", levelPct: 100 },
      priorityLabel: "NONE",
      talkback: false,
      recentCount: 0,
      pttHold: true,
      tailMs: 300,
      sound: { voice: true, squelch: true, clicks: false },
      controlKeys: { "channel-up": "NOT SET", "channel-down": "NOT SET", emergency: "NOT SET" },
    },
  },
  "scan-menu": {
    kind: "menu",
    menu: {
      volumePct: 80,
      device: "Default microphone",
      pttBind: "T",
      presetLabel: "PH1 COMM",
      selected: "channel",
      scan: "ON",
      channel: { label: "PH3 OSHP", listed: true, pan: "left", levelPct: 70 },
      priorityLabel: "PH3 OSHP",
      talkback: true,
      recentCount: 3,
      pttHold: false,
      tailMs: 200,
      sound: { voice: false, squelch: false, clicks: false },
      controlKeys: { "channel-up": "NOT SET", "channel-down": "NOT SET", emergency: "NOT SET" },
    },
  },
  "scan-rx": {
    kind: "rx",
    tuned: { freq: "", freq_khz: 461125, label: "PH3 OSHP", secure: false, authorized: true },
    speaker: "BRAVO-2",
    emergency: false,
    scanned: true,
  },
  recent: {
    kind: "recent",
    index: 1,
    rows: [
      {
        callsign: "UNIT-12",
        channel: "PH4 FCSO",
        time: "14:02",
        seconds: 9,
        emergency: true,
        pinned: true,
      },
      {
        callsign: "BRAVO-2",
        channel: "PH3 OSHP",
        time: "14:05",
        seconds: 4,
        emergency: false,
        pinned: false,
      },
      {
        callsign: "ALPHA-1",
        channel: "PH1 COMM",
        time: "14:03",
        seconds: 12,
        emergency: false,
        pinned: false,
      },
    ],
  },
  offline: { kind: "offline", lastFreqKhz: 460500 },
} satisfies Record<string, ScreenState>;

export type ScreenName = keyof typeof SCREENS;
