// The menu's rows as pure transitions: stepping a row changes the state and may ask the effect
// runner for one thing (a channel, an input, a push-to-talk binding).
import type { Binding, ControlAction } from "./bridge";
import { unpin } from "./recentCalls";
import {
  LEVEL_B_RANGE,
  OPACITY_RANGE,
  SIZE_RANGE,
  stepControlKey,
  stepPct,
  stepPttMode,
  stepRadioBKey,
  type RadioBSettings,
  type PctRange,
  type SoundSettings,
} from "./settings";
import { PANS, stepLevel, stepPan, stepPriority, toggleListed } from "./scan";
import {
  cursorChannel,
  menuItemsOf,
  nextMenuItem,
  presetIndexOf,
  scanCandidates,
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
  return { patch: { menuItem: nextMenuItem(s.menuItem, delta, menuItemsOf(s)) } };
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
    case "pttMode":
      return { patch: { settings: stepPttMode(s.settings, delta) } };
    case "radioVoice":
      return toggleSound(s, "voice");
    case "squelch":
      return toggleSound(s, "squelch");
    case "clicks":
      return toggleSound(s, "clicks");
    case "keyUp":
      return stepKey(s, "channel-up", delta);
    case "keyDown":
      return stepKey(s, "channel-down", delta);
    case "keyEmergency":
      return stepKey(s, "emergency", delta);
    // The window follows the size through the settings' effects; the faceplate draws the opacity.
    case "size":
      return stepPctRow(s, "sizePct", SIZE_RANGE, delta);
    case "opacity":
      return stepPctRow(s, "opacityPct", OPACITY_RANGE, delta);
    case "radioB":
      return withRadioB(s, { on: !s.settings.radioB.on });
    case "channelB":
      return withRadioB(s, { freqKhz: nextChannelB(s, delta) });
    case "pttB":
      return {
        patch: {
          settings: stepRadioBKey(
            s.settings,
            s.pttCatalog,
            s.pttCatalog[s.pttIndex]?.binding ?? null,
            delta,
          ),
        },
      };
    case "panB": {
      const at = PANS.indexOf(s.settings.radioB.pan) + Math.sign(delta);
      const pan = PANS[Math.min(PANS.length - 1, Math.max(0, at))] ?? s.settings.radioB.pan;
      return pan === s.settings.radioB.pan ? null : withRadioB(s, { pan });
    }
    case "levelB": {
      const levelPct = stepPct(s.settings.radioB.levelPct, LEVEL_B_RANGE, delta);
      return levelPct === s.settings.radioB.levelPct ? null : withRadioB(s, { levelPct });
    }
    case "scan":
      return { patch: { scan: { ...s.scan, enabled: !s.scan.enabled } } };
    case "channel":
      return {
        patch: { scanCursor: wrapIndex(s.scanCursor, delta, scanCandidates(s).length) },
      };
    case "priority":
      return { patch: { scan: stepPriority(s.scan, delta) } };
    case "pan":
      return { patch: { scan: stepPan(s.scan, cursorChannel(s).freq, delta) } };
    case "level":
      return { patch: { scan: stepLevel(s.scan, cursorChannel(s).freq, delta) } };
    case "talkback":
      return { patch: { scan: { ...s.scan, talkback: !s.scan.talkback } } };
    case "recent":
      return null;
  }
}

// The link and the host follow radio B's record through the effect runner.
function withRadioB(s: ControllerState, change: Partial<RadioBSettings>): MenuChange {
  const radioB = { ...s.settings.radioB, ...change };
  return { patch: { settings: { ...s.settings, radioB }, tuneErrorB: null } };
}

/** The next preset for B, passing over A's channel (the service keeps a channel to one radio). */
function nextChannelB(s: ControllerState, delta: number): number {
  let at = presetIndexOf(s.settings.radioB.freqKhz);
  const step = Math.sign(delta) || 1;
  if (at < 0 && step < 0) at = 0;
  for (let n = 0; n < PRESETS.length; n++) {
    at = wrapIndex(at, step, PRESETS.length);
    const khz = (PRESETS[at] as Preset).freqKhz;
    if (khz !== s.tuned?.freq_khz) return khz;
  }
  return s.settings.radioB.freqKhz;
}

// The host is rebound by the settings' effects, as the record changes.
function stepKey(s: ControllerState, action: ControlAction, delta: number): MenuChange {
  const ptt = s.pttCatalog[s.pttIndex]?.binding ?? null;
  return { patch: { settings: stepControlKey(s.settings, action, s.pttCatalog, ptt, delta) } };
}

// At either end the row stays put, and nothing changes.
function stepPctRow(
  s: ControllerState,
  field: "sizePct" | "opacityPct",
  range: PctRange,
  delta: number,
): MenuChange | null {
  const value = stepPct(s.settings[field], range, delta);
  if (value === s.settings[field]) return null;
  return { patch: { settings: { ...s.settings, [field]: value } } };
}

function toggleSound(s: ControllerState, part: keyof SoundSettings): MenuChange {
  const sound = { ...s.settings.sound, [part]: !s.settings.sound[part] };
  return { patch: { settings: { ...s.settings, sound } } };
}

/**
 * The select key. On the channel row it puts the channel on the scan list or takes it off; on
 * the recent calls row it opens the list, where it cancels the hold of an emergency call.
 * Elsewhere it closes the menu (null).
 */
export function selectInMenu(s: ControllerState): MenuChange | null {
  if (s.recentOpen) return { patch: { recent: unpin(s.recent, s.recentIndex) } };
  if (s.menuItem === "channel") return { patch: { scan: toggleListed(s.scan, cursorChannel(s)) } };
  if (s.menuItem === "recent") return { patch: { recentOpen: true, recentIndex: 0 } };
  return null;
}

/** Up and down in the recent calls list. */
export function moveRecent(s: ControllerState, delta: number): MenuChange {
  const last = Math.max(0, s.recent.length - 1);
  return { patch: { recentIndex: Math.min(last, Math.max(0, s.recentIndex + delta)) } };
}
