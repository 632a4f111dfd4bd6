// The settings' triggered actions: the record goes to storage, hold mode ends a transmission
// once the key is up (after the tail), the player follows the radio sound, and this radio's own
// transmissions click as they start and end.
import type { Action, Undo } from "./actionRunner";
import type { LinkEventContext } from "./linkEvents";
import { serializeSettings } from "./settings";

export function settingsActions(fx: LinkEventContext): Action[] {
  const core = fx.core;
  const d = fx.deps;
  let keyed = false;
  return [
    {
      name: "settings kept",
      triggers: (s) => [s.settings],
      run: () => {
        d.saveSettings?.(serializeSettings(core.state().settings));
      },
    },
    {
      // A release before the grant ends the request at once (a grant after it is given back);
      // a release while transmitting ends it after the tail, unless a press comes first.
      name: "hold to talk",
      triggers: (s) => [
        s.settings.pttMode,
        s.settings.tailMs,
        s.pttHeld,
        s.txRequested,
        s.txGranted,
      ],
      run: (): Undo => {
        const s = core.state();
        if (s.settings.pttMode !== "hold" || s.pttHeld || !s.txRequested) return;
        const tail = s.settings.tailMs;
        if (!s.txGranted || tail <= 0) {
          core.stopTransmit();
          return;
        }
        const handle = d.setTimeoutFn(() => core.stopTransmit(), tail);
        return () => d.clearTimeoutFn(handle);
      },
    },
    {
      name: "radio sound",
      triggers: (s) => [s.settings.sound.voice, s.settings.sound.squelch],
      run: () => {
        const { voice, squelch } = core.state().settings.sound;
        fx.player?.setRadioSound?.({ voice, squelch });
      },
    },
    {
      name: "key clicks",
      triggers: (s) => [s.txGranted],
      run: () => {
        const s = core.state();
        if (s.txGranted === keyed) return;
        keyed = s.txGranted;
        if (s.settings.sound.clicks) d.cues.playKeyClick?.(keyed ? "up" : "down");
      },
    },
  ];
}
