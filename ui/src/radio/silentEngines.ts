// Stand-ins for the voice engines while the radio runs without audio: the
// capture reports no microphone and the player and sounds stay silent.
import type { CaptureLike, CuesLike, PlayerLike } from "./controller";

export function silentCapture(): CaptureLike {
  return {
    start: async () => ({ supported: false }),
    listInputs: async () => [],
    useDevice: async () => ({ supported: false }),
    setTransmitting: () => {},
    stop: () => {},
  };
}

export function silentPlayer(): PlayerLike {
  return {
    start: async () => false,
    setVolume: () => {},
    beginTransmission: () => {},
    endTransmission: () => {},
    push: () => {},
    stop: () => {},
  };
}

export const silentCues: CuesLike = {
  unlockSounds: () => {},
  playTransmitChirp: () => {},
  playEmergencyAlert: () => {},
  playRefusalTone: () => {},
};
