// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { Faceplate, type FaceplateProps } from "../../src/faceplate/Faceplate";
import type { ScreenState } from "../../src/faceplate/screen";
import type { TunedChannel } from "../../src/radio/protocol";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const tuned: TunedChannel = {
  freq: "",
  freq_khz: 460500,
  label: "PH1 COMM",
  secure: true,
  authorized: true,
};

function props(screenState: ScreenState, over: Partial<FaceplateProps> = {}): FaceplateProps {
  return {
    screen: screenState,
    entry: "",
    volume: 0.8,
    presets: [{ label: "PH1 COMM" }, { label: "ODNR TAC" }],
    presetIndex: 0,
    ptt: false,
    pttHold: false,
    emergencyActive: false,
    micLive: true,
    txActive: false,
    rxActive: false,
    hidden: false,
    opacityPct: 100,
    onEntryChange: vi.fn(),
    onTune: vi.fn(),
    onEntryInvalid: vi.fn(),
    onPttToggle: vi.fn(),
    onPttPress: vi.fn(),
    onPttRelease: vi.fn(),
    onEmergencyActivate: vi.fn(),
    onEmergencyCancel: vi.fn(),
    onVolumeChange: vi.fn(),
    onPresetSelect: vi.fn(),
    onNavUp: vi.fn(),
    onNavDown: vi.fn(),
    onNavLeft: vi.fn(),
    onNavRight: vi.fn(),
    onNavSelect: vi.fn(),
    onMenuToggle: vi.fn(),
    onNavBack: vi.fn(),
    onHitRect: vi.fn(),
    onStartDrag: vi.fn(),
    onQuit: vi.fn(async () => false),
    ...over,
  };
}

const idle: ScreenState = { kind: "idle", tuned, callsign: "UNIT-7", pttLabel: "T" };

describe("Faceplate", () => {
  it("builds the radio's tree in its order, with the LCD showing the screen", () => {
    const { container } = render(<Faceplate {...props(idle)} />);
    const root = container.querySelector(".rad-radio") as HTMLElement;
    expect([...root.children].map((c) => c.className)).toEqual([
      "rad-body-art",
      "rad-hotspot rad-hs-knobs",
      "rad-hotspot rad-hs-emergency",
      "rad-hotspot rad-hs-screen",
      "rad-hotspot rad-hs-nav",
      "rad-hotspot rad-hs-keypad",
      "rad-hotspot rad-hs-ptt",
      "rad-leds",
    ]);
    expect([...root.querySelector(".rad-body-art")!.children].map((c) => c.className)).toEqual([
      "rad-antenna-whip",
      "rad-antenna-tip",
      "rad-chassis",
      "rad-antenna-collar",
    ]);
    expect(root.querySelector(".rad-body-art")!.getAttribute("aria-hidden")).toBe("true");
    expect(screen.getByRole("status").textContent).toContain("460.500");
  });

  it("names every control for assistive technology", () => {
    render(<Faceplate {...props(idle)} />);
    for (const name of [
      "Emergency",
      "Transmit (toggle)",
      "Quit the radio",
      "* CLR",
      "# SEND",
      "0",
      "9",
      "Left function",
      "Up",
      "Right",
      "Down",
      "Left",
      "Select",
      "Right function",
    ]) {
      expect(screen.getByRole("button", { name })).toBeTruthy();
    }
    expect(screen.getByRole("group", { name: "Keypad" })).toBeTruthy();
    expect(screen.getByRole("group", { name: "Navigation" })).toBeTruthy();
    expect(screen.getByRole("slider", { name: "Volume" }).getAttribute("aria-valuenow")).toBe("80");
    expect(screen.getByRole("spinbutton", { name: "Channel" }).getAttribute("aria-valuetext")).toBe(
      "PH1 COMM",
    );
  });

  it.each<[string, ScreenState, string[]]>([
    // An emergency pressed offline is kept until the radio is linked again.
    ["offline", { kind: "offline", lastFreqKhz: 460500 }, []],
    ["nomic", { kind: "nomic", tuned, callsign: "UNIT-7" }, ["Transmit (toggle)"]],
    ["idle", idle, []],
  ])("on %s disables exactly %j", (_name, state, disabled) => {
    const p = props(state);
    render(<Faceplate {...p} />);
    const buttons = screen.getAllByRole("button");
    expect(
      buttons
        .filter((b) => (b as HTMLButtonElement).disabled)
        .map((b) => b.getAttribute("aria-label")),
    ).toEqual(disabled);
    expect(screen.getByRole("slider").getAttribute("aria-disabled")).toBeNull();
    expect(screen.getByRole("spinbutton").getAttribute("aria-disabled")).toBeNull();
    fireEvent.pointerDown(screen.getByRole("button", { name: "Transmit (toggle)" }), { button: 0 });
    fireEvent.pointerDown(screen.getByRole("button", { name: "Emergency" }), { button: 0 });
    fireEvent.pointerUp(screen.getByRole("button", { name: "Emergency" }), { button: 0 });
    expect(p.onPttToggle).toHaveBeenCalledTimes(disabled.includes("Transmit (toggle)") ? 0 : 1);
    expect(p.onEmergencyActivate).toHaveBeenCalledTimes(disabled.includes("Emergency") ? 0 : 1);
  });

  it("wires the keypad and the navigation pad to the controller's callbacks", () => {
    const p = props(idle, { entry: "46050" });
    render(<Faceplate {...p} />);
    const tap = (name: string) =>
      fireEvent.pointerDown(screen.getByRole("button", { name }), { button: 0 });
    tap("0");
    expect(p.onEntryChange).toHaveBeenCalledWith("460500");
    tap("# SEND");
    expect(p.onEntryInvalid).toHaveBeenCalledTimes(1);
    for (const name of ["Up", "Down", "Left", "Right", "Select", "Left function", "Right function"])
      tap(name);
    for (const cb of [
      p.onNavUp,
      p.onNavDown,
      p.onNavLeft,
      p.onNavRight,
      p.onNavSelect,
      p.onMenuToggle,
      p.onNavBack,
    ]) {
      expect(cb).toHaveBeenCalledTimes(1);
    }
  });

  // The lamps say what the radio does, whatever screen is up; the glow follows the emergency.
  const menu: ScreenState = {
    kind: "menu",
    menu: {
      volumePct: 80,
      device: "DEFAULT",
      pttBind: "T",
      controlKeys: { "channel-up": "NOT SET", "channel-down": "NOT SET", emergency: "NOT SET" },
      sizePct: 100,
      opacityPct: 100,
      presetLabel: "PH1 COMM",
      selected: "volume",
      scan: "N/A",
      channel: { label: "PH1 COMM", listed: false, pan: "centre", levelPct: 100 },
      priorityLabel: "NONE",
      talkback: false,
      recentCount: 0,
      pttHold: false,
      tailMs: 200,
      sound: { voice: false, squelch: false, clicks: false },
    },
  };
  const lamps = (txActive: boolean, rxActive: boolean, micLive: boolean) => ({
    txActive,
    rxActive,
    micLive,
  });
  it.each<[string, ScreenState, Partial<FaceplateProps>, string[], boolean]>([
    [
      "tx",
      { kind: "tx", tuned, elapsedSeconds: 3, emergency: false, pttLabel: "T" },
      lamps(true, false, true),
      ["TX", "MIC"],
      false,
    ],
    [
      "rx in emergency",
      { kind: "rx", tuned, speaker: "UNIT-3", emergency: true },
      lamps(false, true, false),
      ["RX"],
      true,
    ],
    [
      "emergency while receiving",
      { kind: "emergency", tuned, cadNotified: true, callsign: "U" },
      lamps(false, true, true),
      ["RX", "MIC"],
      true,
    ],
    ["the menu while transmitting", menu, lamps(true, false, true), ["TX", "MIC"], false],
    [
      "keypad entry while receiving",
      { kind: "entry", digits: "46", error: null },
      lamps(false, true, true),
      ["RX", "MIC"],
      false,
    ],
    ["idle", idle, lamps(false, false, true), ["MIC"], false],
  ])("lights the lamps and the glow for %s", (_name, state, values, lit, glow) => {
    const { container } = render(<Faceplate {...props(state, values)} />);
    const on = [...container.querySelectorAll(".rad-lamp.is-on .rad-lamp__label")].map(
      (l) => l.textContent,
    );
    expect(on).toEqual(lit);
    expect(container.querySelector(".rad-radio")!.classList.contains("is-emergency")).toBe(glow);
  });

  it("glows while the controller's emergency is active, whatever the screen", () => {
    const { container } = render(<Faceplate {...props(idle, { emergencyActive: true })} />);
    expect(container.querySelector(".rad-radio")!.className).toBe("rad-radio is-emergency");
  });

  it("marks the radio hidden", () => {
    const { container } = render(<Faceplate {...props(idle, { hidden: true })} />);
    expect(container.querySelector(".rad-radio")!.className).toBe("rad-radio is-hidden");
  });

  it("fades the whole radio by its opacity, and leaves the root unstyled at 100 %", () => {
    const root = (opacityPct: number) =>
      render(<Faceplate {...props(idle, { opacityPct })} />).container.querySelector(
        ".rad-radio",
      ) as HTMLElement;
    expect(root(40).style.opacity).toBe("0.4");
    expect(root(90).style.opacity).toBe("0.9");
    expect(root(100).hasAttribute("style")).toBe(false);
  });

  it("drags the window from the bare chassis and the antenna only", () => {
    const p = props(idle);
    const { container } = render(<Faceplate {...p} />);
    const q = (s: string) => container.querySelector(s) as HTMLElement;
    for (const s of [
      ".rad-grille",
      ".rad-topdeck",
      ".rad-screw--br",
      ".rad-plate",
      ".rad-hs-keypad",
    ]) {
      fireEvent.pointerDown(q(s), { button: 0 });
    }
    fireEvent.pointerDown(q(".rad-chassis"), { button: 2 });
    expect(p.onStartDrag).not.toHaveBeenCalled();
    for (const s of [
      ".rad-chassis",
      ".rad-antenna-whip",
      ".rad-antenna-tip",
      ".rad-antenna-collar",
    ]) {
      fireEvent.pointerDown(q(s), { button: 0 });
    }
    expect(p.onStartDrag).toHaveBeenCalledTimes(4);
  });
});
