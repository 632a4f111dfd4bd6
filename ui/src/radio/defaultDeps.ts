// The controller's collaborators in the page: the real link, pairing, host
// bridge, voice engines, clock and timers; the update flow comes from the
// faceplate that owns it.
import { hostBridge } from "./bridge";
import type { ControllerDeps } from "./controller";
import { radioSocketUrl, serviceUrl } from "./endpoints";
import { RadioLink } from "./link";
import { SCAN_STORAGE_KEY } from "./scan";
import { PairingSession } from "./pairing";
import { readDeviceToken, removeDeviceToken } from "./tokenStorage";
import { MicCapture } from "../audio/capture";
import { VoicePlayer } from "../audio/player";
import {
  playEmergencyAlert,
  playRefusalTone,
  playTransmitChirp,
  unlockSounds,
} from "../audio/cues";

export function defaultControllerDeps(
  update: Pick<ControllerDeps, "checkForUpdate" | "installUpdate">,
): ControllerDeps {
  return {
    readDeviceToken: () => readDeviceToken(),
    removeDeviceToken: () => removeDeviceToken(),
    radioSocketUrl: (token) => radioSocketUrl(token),
    serviceUrl: (path) => serviceUrl(path),
    makeLink: (url, events) => new RadioLink(url, events),
    makePairing: (onCode) => new PairingSession({ onCode }),
    makePlayer: () => new VoicePlayer(),
    makeCapture: (onFrame) => new MicCapture({ onFrame }),
    host: hostBridge,
    cues: { unlockSounds, playTransmitChirp, playEmergencyAlert, playRefusalTone },
    checkForUpdate: update.checkForUpdate,
    installUpdate: update.installUpdate,
    fetchFn: (input, init) => fetch(input, init),
    gestureTarget: typeof window === "undefined" ? null : window,
    setTimeoutFn: (fn, ms) => setTimeout(fn, ms),
    clearTimeoutFn: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    setIntervalFn: (fn, ms) => setInterval(fn, ms),
    clearIntervalFn: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    now: () => Date.now(),
    loadScanSettings: () => {
      try {
        return globalThis.localStorage?.getItem(SCAN_STORAGE_KEY) ?? null;
      } catch {
        return null;
      }
    },
    saveScanSettings: (text) => {
      try {
        globalThis.localStorage?.setItem(SCAN_STORAGE_KEY, text);
      } catch {
        // storage full or refused: the settings last for this run
      }
    },
  };
}
