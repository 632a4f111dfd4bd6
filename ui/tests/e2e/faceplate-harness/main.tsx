// A page that shows the faceplate alone, for browser tests and pictures. The
// controller is replaced by a small store; every callback is recorded in
// `window.__faceplateCalls`, and `window.__faceplate.set()` changes the inputs.
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Faceplate, type FaceplateValues } from "../../../src/faceplate/Faceplate";
import { hostBridge } from "../../../src/radio/bridge";
import { SCREENS, type ScreenName } from "./screens";

interface HarnessWindow {
  __faceplateCalls: Array<{ name: string; args: unknown[] }>;
  __faceplate: { set(values: Partial<FaceplateValues> & { screenName?: ScreenName }): void };
}
const w = window as unknown as Window & HarnessWindow;
w.__faceplateCalls = [];

const query = new URLSearchParams(location.search);
const initialScreen = (query.get("screen") ?? "idle") as ScreenName;

// The lamps a controller would light for a screen (the query may say otherwise).
const lampsOf = (screen: FaceplateValues["screen"]) => ({
  txActive: screen.kind === "tx",
  rxActive: screen.kind === "rx",
});
const screen = SCREENS[initialScreen] ?? SCREENS.idle;

const initial: FaceplateValues = {
  screen,
  entry: "",
  volume: Number(query.get("volume") ?? "0.5"),
  presets: [
    { label: "PH1 COMM" },
    { label: "ODNR TAC" },
    { label: "PH3 OSHP" },
    { label: "PH4 FCSO" },
  ],
  presetIndex: 0,
  ptt: query.get("ptt") === "1",
  pttHold: query.get("hold") === "1",
  emergencyActive: query.get("emergency") === "1",
  micLive: query.get("mic") !== "0",
  txActive: query.has("tx") ? query.get("tx") === "1" : lampsOf(screen).txActive,
  rxActive: query.has("rx") ? query.get("rx") === "1" : lampsOf(screen).rxActive,
  hidden: false,
  opacityPct: Number(query.get("opacity") ?? "100"),
};

let setValues: (fn: (v: FaceplateValues) => FaceplateValues) => void = () => undefined;
w.__faceplate = {
  set({ screenName, ...values }) {
    setValues((v) => ({
      ...v,
      ...(screenName ? { screen: SCREENS[screenName], ...lampsOf(SCREENS[screenName]) } : {}),
      ...values,
    }));
  },
};

function record(name: string) {
  return (...args: unknown[]) => {
    w.__faceplateCalls.push({ name, args });
  };
}

function Harness() {
  const [values, set] = useState(initial);
  useEffect(() => {
    setValues = set;
  }, []);
  return (
    <Faceplate
      {...values}
      onEntryChange={(d) => {
        record("onEntryChange")(d);
        set((v) => ({ ...v, entry: d }));
      }}
      onTune={record("onTune")}
      onEntryInvalid={record("onEntryInvalid")}
      onPttToggle={record("onPttToggle")}
      onPttPress={record("onPttPress")}
      onPttRelease={record("onPttRelease")}
      onEmergencyActivate={record("onEmergencyActivate")}
      onEmergencyCancel={record("onEmergencyCancel")}
      onVolumeChange={(value) => {
        record("onVolumeChange")(value);
        set((v) => ({ ...v, volume: value }));
      }}
      onPresetSelect={(index) => {
        record("onPresetSelect")(index);
        set((v) => ({ ...v, presetIndex: index }));
      }}
      onNavUp={record("onNavUp")}
      onNavDown={record("onNavDown")}
      onNavLeft={record("onNavLeft")}
      onNavRight={record("onNavRight")}
      onNavSelect={record("onNavSelect")}
      onMenuToggle={record("onMenuToggle")}
      onNavBack={record("onNavBack")}
      // What the controller does with these: the host bridge, here on the fake shell.
      onHitRect={(r) => void hostBridge.setHitRect(r.x, r.y, r.width, r.height)}
      onStartDrag={() => hostBridge.startDragging()}
      onQuit={() => hostBridge.quitApp()}
    />
  );
}

const root = document.getElementById("root");
if (root) render(<Harness />, root);
