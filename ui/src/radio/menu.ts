// The menu's rows as pure transitions: stepping a row changes the state and may ask the effect
// runner for one thing (a channel, an input, a push-to-talk binding).
import type { Binding } from "./bridge";
import {
  nextMenuItem,
  PRESETS,
  presetFreq,
  stepVolume,
  wrapIndex,
  type ControllerState,
  type Preset,
} from "./controllerState";

export type MenuRequest =
  | { kind: "tune"; freq: string }
  | { kind: "device"; deviceId: string }
  | { kind: "ptt"; binding: Binding };

export interface MenuChange {
  patch: Partial<ControllerState>;
  request?: MenuRequest;
}

/** Moves the menu's cursor by `delta` rows, wrapping. */
export function moveMenu(s: ControllerState, delta: number): MenuChange {
  return { patch: { menuItem: nextMenuItem(s.menuItem, delta) } };
}

/** Steps the value of the selected row by `delta`; null when the row has nothing to step. */
export function changeMenuValue(s: ControllerState, delta: number): MenuChange | null {
  switch (s.menuItem) {
    case "volume":
      return { patch: { volume: stepVolume(s.volume, delta) } };
    case "presets": {
      const index = wrapIndex(s.presetIndex, delta, PRESETS.length);
      return {
        patch: { presetIndex: index },
        request: { kind: "tune", freq: presetFreq(PRESETS[index] as Preset) },
      };
    }
    case "device": {
      const index = wrapIndex(s.deviceIndex, delta, s.inputs.length);
      const input = s.inputs[index];
      if (!input) return null;
      return {
        patch: { deviceIndex: index },
        request: { kind: "device", deviceId: input.deviceId },
      };
    }
    case "ptt": {
      const index = wrapIndex(s.pttIndex, delta, s.pttCatalog.length);
      const entry = s.pttCatalog[index];
      if (!entry) return null;
      return { patch: { pttIndex: index }, request: { kind: "ptt", binding: entry.binding } };
    }
  }
}
