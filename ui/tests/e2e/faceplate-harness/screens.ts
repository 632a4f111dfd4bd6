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
    },
  },
  offline: { kind: "offline", lastFreqKhz: 460500 },
} satisfies Record<string, ScreenState>;

export type ScreenName = keyof typeof SCREENS;
