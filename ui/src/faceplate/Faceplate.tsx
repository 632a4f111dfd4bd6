import { Lcd } from "./Lcd";
import { RadioBody } from "./RadioBody";
import { isEmergencyShown, isPttAllowed } from "./screen";
import type { FaceplateCallbacks, FaceplateValues } from "../radio/view";
import { EmergencyButton } from "./controls/EmergencyButton";
import { Keypad } from "./controls/Keypad";
import { Knobs } from "./controls/Knobs";
import { NavPad } from "./controls/NavPad";
import { PttButton } from "./controls/PttButton";

export type { FaceplateCallbacks, FaceplateValues } from "../radio/view";

/** Everything comes from the controller: its values to draw, its callbacks to call. */
export type FaceplateProps = FaceplateValues & FaceplateCallbacks;

export function Faceplate(p: FaceplateProps) {
  const { screen } = p;
  return (
    <RadioBody
      hidden={p.hidden}
      opacityPct={p.opacityPct}
      micLive={p.micLive}
      txActive={p.txActive}
      rxActive={p.rxActive}
      emergencyActive={p.emergencyActive || isEmergencyShown(screen)}
      sendHitRect={p.onHitRect}
      startDragging={p.onStartDrag}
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
        />
      }
      keypad={
        <Keypad
          value={p.entry}
          onChange={p.onEntryChange}
          onSubmit={p.onTune}
          onInvalid={p.onEntryInvalid}
          quitApp={p.onQuit}
        />
      }
      ptt={
        <PttButton
          active={p.ptt}
          hold={p.pttHold}
          onToggle={p.onPttToggle}
          onPress={p.onPttPress}
          onRelease={p.onPttRelease}
          disabled={!isPttAllowed(screen)}
        />
      }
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
