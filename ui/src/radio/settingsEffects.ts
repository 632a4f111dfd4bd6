// The settings' triggered actions: the record goes to storage, hold mode ends a transmission
// once the key is up (after the tail), the host's keys and window follow the record, the player
// follows the radio sound, and this radio's own transmissions click as they start and end.
import type { Action, Undo } from "./actionRunner";
import type { LinkEventContext } from "./linkEvents";
import { CONTROL_ACTIONS, serializeSettings } from "./settings";
import { EMERGENCY_HOLD_MS } from "./view";

export function settingsActions(fx: LinkEventContext): Action[] {
  const core = fx.core;
  const d = fx.deps;
  let keyed = false;
  // The window's size as last asked of the host, percent.
  let windowPct = 100;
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
      // The host's keys follow the record, at start too (the host itself binds none). Capture
      // mode around the change, as for push-to-talk, so a key held meanwhile does nothing.
      name: "control keys",
      triggers: (s) => [s.settings.controlKeys],
      run: () => {
        const host = d.host;
        if (!host.setControlBinding) return;
        fx.hostBindings = fx.hostBindings
          .then(async () => {
            const keys = core.state().settings.controlKeys;
            await host.setPttCaptureMode(true);
            for (const action of CONTROL_ACTIONS) {
              await host.setControlBinding?.(action, keys[action]);
            }
            await host.setPttCaptureMode(false);
          })
          .catch(() => {});
      },
    },
    {
      // The window starts at 100 %: a radio never sized sends nothing; a stored size goes to the
      // host at start, and each change after it.
      name: "window size",
      triggers: (s) => [s.settings.sizePct],
      run: () => {
        const pct = core.state().settings.sizePct;
        if (pct === windowPct) return;
        windowPct = pct;
        void d.host.setWindowScale?.(pct / 100)?.catch(() => false);
      },
    },
    {
      // Held over an active emergency for the button's hold time, the emergency key cancels it.
      name: "emergency key hold",
      triggers: (s) => [s.emergencyKeyHeld],
      run: (): Undo => {
        if (!core.state().emergencyKeyHeld) return;
        const handle = d.setTimeoutFn(() => {
          core.set({ emergencyKeyHeld: false });
          core.cancelEmergency();
        }, EMERGENCY_HOLD_MS);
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
