// Radio B's triggered actions: its channel goes to the link (which sends it only to a service
// that welcomed the second radio), its voice has a player of its own at its pan and level, A's
// voice moves aside while B is on, and B's push-to-talk key goes to the host.
import type { Action, Undo } from "./actionRunner";
import type { Binding } from "./bridge";
import type { LinkLike, PlayerLike } from "./controllerDeps";
import { radioBActive } from "./controllerState";
import type { LinkEventContext } from "./linkEvents";
import { PAN_VALUE } from "./scanRouter";
import { RADIO_B_ITEMS } from "./view";

export interface RadioBEffectsHost extends LinkEventContext {
  readonly link: LinkLike | null;
  playerB: PlayerLike | null;
}

export function radioBActions(fx: RadioBEffectsHost): Action[] {
  const core = fx.core;
  const d = fx.deps;
  // B's key as last given to the host: a radio that never binds B asks nothing of the host.
  let boundB: Binding | null = null;
  return [
    {
      // A new link starts without B: the trigger on the token brings B to each link made.
      name: "radio b channel",
      triggers: (s) => [s.settings.radioB.on, s.settings.radioB.freqKhz, s.deviceToken],
      run: () => {
        const b = core.state().settings.radioB;
        fx.link?.tuneB?.(b.on ? String(b.freqKhz) : null);
      },
    },
    {
      name: "radio b player",
      triggers: (s) => [radioBActive(s)],
      run: (): Undo => {
        if (!radioBActive(core.state())) return;
        const player = d.makePlayer();
        fx.playerB = player;
        const place = () => {
          const s = core.state();
          const b = s.settings.radioB;
          player.setVolume(s.volume);
          player.setPlacement?.(PAN_VALUE[b.pan], b.levelPct / 100);
          player.setRadioSound?.({
            voice: s.settings.sound.voice,
            squelch: s.settings.sound.squelch,
          });
        };
        player.start().then(
          () => {
            if (fx.playerB === player) place();
          },
          () => {},
        );
        place();
        return () => {
          if (fx.playerB === player) fx.playerB = null;
          player.stop();
        };
      },
    },
    {
      name: "radio b placement",
      triggers: (s) => [
        s.volume,
        s.settings.radioB.pan,
        s.settings.radioB.levelPct,
        s.settings.sound.voice,
        s.settings.sound.squelch,
      ],
      run: () => {
        const player = fx.playerB;
        if (!player) return;
        const s = core.state();
        const b = s.settings.radioB;
        player.setVolume(s.volume);
        player.setPlacement?.(PAN_VALUE[b.pan], b.levelPct / 100);
        player.setRadioSound?.({
          voice: s.settings.sound.voice,
          squelch: s.settings.sound.squelch,
        });
      },
    },
    {
      // A's voice moves left while B is on, and back when B goes.
      name: "radio a placement beside b",
      triggers: (s) => [radioBActive(s)],
      run: () => fx.router.place(),
    },
    {
      // Radio B's knobs and keypad go back to A once B is gone; its menu rows once the
      // service has no B.
      name: "radio b selection",
      triggers: (s) => [radioBActive(s), s.dualOffered],
      run: () => {
        const s = core.state();
        if (!radioBActive(s)) core.set({ selected: "a" });
        if (!s.dualOffered && RADIO_B_ITEMS.includes(s.menuItem)) core.set({ menuItem: "opacity" });
      },
    },
    {
      // Bound while B is on, unbound when it goes off; in capture mode, as the other keys.
      name: "radio b key",
      triggers: (s) => [s.settings.radioB.on, s.settings.radioB.ptt],
      run: () => {
        const host = d.host;
        const b = core.state().settings.radioB;
        const want = b.on ? b.ptt : null;
        if (!host.setControlBinding || want === boundB) return;
        boundB = want;
        fx.hostBindings = fx.hostBindings
          .then(async () => {
            await host.setPttCaptureMode(true);
            await host.setControlBinding?.("ptt-b", want);
            await host.setPttCaptureMode(false);
          })
          .catch(() => {});
      },
    },
  ];
}
