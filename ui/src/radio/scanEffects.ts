// The scan's triggered actions: the list goes to the link (which sends it only to a service
// that offered scanning) and to storage, and the player follows pauses and placements.
import type { Action } from "./actionRunner";
import type { LinkLike } from "./controllerDeps";
import type { LinkEventContext } from "./linkEvents";
import { scanRequest, serializeScanSettings } from "./scan";

export interface ScanEffectsHost extends LinkEventContext {
  readonly link: LinkLike | null;
}

export function scanActions(fx: ScanEffectsHost): Action[] {
  return [
    {
      name: "scan list",
      triggers: (s) => [s.scan.enabled, s.scan.list, s.deviceToken],
      run: () => {
        fx.link?.setScan?.(scanRequest(fx.core.state().scan));
      },
    },
    {
      name: "scan settings kept",
      triggers: (s) => [s.scan],
      run: () => {
        fx.deps.saveScanSettings?.(serializeScanSettings(fx.core.state().scan));
      },
    },
    {
      // Transmitting, an emergency and scanning off leave only the home channel playing.
      name: "scan pause",
      triggers: (s) => [
        s.scan.enabled,
        s.scan.priority,
        s.txRequested,
        s.txGranted,
        s.emergencyActive,
      ],
      run: () => fx.router.reselect(),
    },
    {
      name: "voice placement",
      triggers: (s) => [s.scan.placements, s.tuned],
      run: () => fx.router.place(),
    },
  ];
}
