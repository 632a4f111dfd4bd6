// The controller's collaborators in the page: the real link, pairing, host
// bridge, voice engines, clock and timers; the update flow is the faceplate's,
// made here on the bridge's updater.
import { hostBridge, updateHost } from "./bridge";
import type { ControllerDeps, UpdateFlowLike } from "./controllerDeps";
import { radioSocketUrl, serviceUrl } from "./endpoints";
import { RadioLink } from "./link";
import { SCAN_STORAGE_KEY } from "./scan";
import { SETTINGS_STORAGE_KEY } from "./settings";
import { PairingSession } from "./pairing";
import { readDeviceToken, removeDeviceToken } from "./tokenStorage";
import type { UpdateHost } from "./view";
import { MicCapture } from "../audio/capture";
import { VoicePlayer } from "../audio/player";
import {
  playEmergencyAlert,
  playKeyClick,
  playRefusalTone,
  playTransmitChirp,
  unlockSounds,
} from "../audio/cues";

export function defaultControllerDeps(
  makeUpdateFlow: (host: UpdateHost) => UpdateFlowLike,
): ControllerDeps {
  const update = makeUpdateFlow(updateHost);
  return {
    readDeviceToken: () => readDeviceToken(),
    removeDeviceToken: () => removeDeviceToken(),
    radioSocketUrl: (token) => radioSocketUrl(token),
    serviceUrl: (path) => serviceUrl(path),
    makeLink: (url, events) => new RadioLink(url, events, { askDual: true }),
    makePairing: (onCode) => new PairingSession({ onCode }),
    makePlayer: () => new VoicePlayer(),
    makeCapture: (onFrame) => new MicCapture({ onFrame }),
    host: {
      ...hostBridge,
      // Not awaited: the bridge swallows failures and sends nothing outside the host.
      setHitRect: (r) => void hostBridge.setHitRect(r.x, r.y, r.width, r.height),
    },
    cues: { unlockSounds, playTransmitChirp, playEmergencyAlert, playRefusalTone, playKeyClick },
    checkForUpdate: () => update.checkForUpdate(),
    installUpdate: () => update.installUpdate(),
    relaunch: () => update.relaunch(),
    fetchFn: (input, init) => fetch(input, init),
    gestureTarget: typeof window === "undefined" ? null : window,
    setTimeoutFn: (fn, ms) => setTimeout(fn, ms),
    clearTimeoutFn: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    setIntervalFn: (fn, ms) => setInterval(fn, ms),
    clearIntervalFn: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    now: () => Date.now(),
    loadScanSettings: () => readStored(SCAN_STORAGE_KEY),
    saveScanSettings: (text) => writeStored(SCAN_STORAGE_KEY, text),
    loadSettings: () => readStored(SETTINGS_STORAGE_KEY),
    saveSettings: (text) => writeStored(SETTINGS_STORAGE_KEY, text),
  };
}

function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStored(key: string, text: string): void {
  try {
    globalThis.localStorage?.setItem(key, text);
  } catch {
    // storage full or refused: the settings last for this run
  }
}
