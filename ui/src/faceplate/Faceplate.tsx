import { Lcd } from "./Lcd";
import { RadioBody } from "./RadioBody";
import type { HitRect } from "./hitRect";
import { isEmergencyShown, isPttAllowed, isRxLampLit, isTxLampLit } from "./screen";
import type { FaceplateCallbacks, FaceplateValues } from "../radio/view";
import { EmergencyButton } from "./controls/EmergencyButton";
import { Keypad } from "./controls/Keypad";
import { Knobs } from "./controls/Knobs";
import { NavPad } from "./controls/NavPad";
import { PttButton } from "./controls/PttButton";

export type { FaceplateCallbacks, FaceplateValues } from "../radio/view";

/** Host-facing seams; each defaults to the real host bridge. */
export interface FaceplateHostHooks {
  sendHitRect?: (rect: HitRect) => void;
  startDragging?: () => void;
  quitApp?: () => Promise<boolean>;
}

export type FaceplateProps = FaceplateValues & FaceplateCallbacks & FaceplateHostHooks;

export function Faceplate(p: FaceplateProps) {
  const { screen } = p;
  return (
    <RadioBody
      hidden={p.hidden}
      micLive={p.micLive}
      txActive={isTxLampLit(screen)}
      rxActive={isRxLampLit(screen)}
      emergencyActive={p.emergencyActive || isEmergencyShown(screen)}
      sendHitRect={p.sendHitRect}
      startDragging={p.startDragging}
      screen={<Lcd state={screen} />}
      knobs={
        <Knobs
          volume={p.volume}
          onVolumeChange={p.onVolumeChange}
          presets={p.presets}
          presetIndex={p.presetIndex}
          onPresetSelect={p.onPresetSelect}
        />
      }
      emergency={
        <EmergencyButton
          active={p.emergencyActive}
          onActivate={p.onEmergencyActivate}
          onCancel={p.onEmergencyCancel}
          disabled={screen.kind === "offline"}
        />
      }
      keypad={
        <Keypad
          value={p.entry}
          onChange={p.onEntryChange}
          onSubmit={p.onTune}
          onInvalid={p.onEntryInvalid}
          quitApp={p.quitApp}
        />
      }
      ptt={<PttButton active={p.ptt} onToggle={p.onPttToggle} disabled={!isPttAllowed(screen)} />}
      nav={
        <NavPad
          onUp={p.onNavUp}
          onDown={p.onNavDown}
          onLeft={p.onNavLeft}
          onRight={p.onNavRight}
          onSelect={p.onNavSelect}
          onAuxLeft={p.onMenuToggle}
          onAuxRight={p.onNavBack}
        />
      }
    />
  );
}
