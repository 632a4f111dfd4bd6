// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { Keypad } from "../../src/faceplate/controls/Keypad";
import { ChannelKnob, VolumeKnob } from "../../src/faceplate/controls/Knobs";
import { EmergencyButton } from "../../src/faceplate/controls/EmergencyButton";
import { PttButton } from "../../src/faceplate/controls/PttButton";
import type { FrameClock } from "../../src/faceplate/emergencyHold";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const press = (el: Element, init: PointerEventInit = {}) =>
  fireEvent.pointerDown(el, { button: 0, pointerId: 1, ...init });

describe("keypad", () => {
  function ControlledKeypad(props: {
    initial?: string;
    onSubmit?: (v: string) => void;
    onInvalid?: () => void;
  }) {
    const [value, setValue] = useState(props.initial ?? "");
    return (
      <>
        <output data-testid="value">{value}</output>
        <Keypad
          value={value}
          onChange={setValue}
          onSubmit={props.onSubmit ?? (() => undefined)}
          onInvalid={props.onInvalid ?? (() => undefined)}
          quitApp={async () => false}
        />
      </>
    );
  }

  it("keeps the first six of seven typed digits and clears on *", () => {
    render(<ControlledKeypad />);
    for (const d of "4605007") press(screen.getByRole("button", { name: d }));
    expect(screen.getByTestId("value").textContent).toBe("460500");
    press(screen.getByRole("button", { name: "* CLR" }));
    expect(screen.getByTestId("value").textContent).toBe("");
  });

  it.each([
    ["012345", false],
    ["46050", false],
    ["", false],
    ["460500", true],
    ["999999", true],
  ])("# with %j submits only a valid frequency", (initial, valid) => {
    const onSubmit = vi.fn();
    const onInvalid = vi.fn();
    render(<ControlledKeypad initial={initial} onSubmit={onSubmit} onInvalid={onInvalid} />);
    press(screen.getByRole("button", { name: "# SEND" }));
    if (valid) expect(onSubmit).toHaveBeenCalledWith(initial);
    else expect(onSubmit).not.toHaveBeenCalled();
    expect(onInvalid).toHaveBeenCalledTimes(valid ? 0 : 1);
  });

  it("acts on the press, not on click, and once per key press from the keyboard", () => {
    render(<ControlledKeypad />);
    const five = screen.getByRole("button", { name: "5" });
    fireEvent.click(five);
    fireEvent.pointerDown(five, { button: 2, pointerId: 1 });
    expect(screen.getByTestId("value").textContent).toBe("");
    fireEvent.keyDown(five, { key: "Enter" });
    fireEvent.keyDown(five, { key: "Enter", repeat: true });
    fireEvent.keyDown(five, { key: " " });
    fireEvent.keyDown(five, { key: "a" });
    expect(screen.getByTestId("value").textContent).toBe("55");
  });

  it("stops the press from reaching the radio around it", () => {
    const outer = vi.fn();
    render(
      <div onPointerDown={outer}>
        <ControlledKeypad />
      </div>,
    );
    const ev = new Event("pointerdown", { bubbles: true, cancelable: true });
    Object.assign(ev, { button: 0, pointerId: 1 });
    screen.getByRole("button", { name: "7" }).dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    expect(outer).not.toHaveBeenCalled();
  });
});

describe("quit button", () => {
  beforeEach(() => vi.useFakeTimers());

  function renderQuit(answer = false) {
    const quitApp = vi.fn(async () => answer);
    render(
      <Keypad
        value=""
        onChange={vi.fn()}
        onSubmit={vi.fn()}
        onInvalid={vi.fn()}
        quitApp={quitApp}
      />,
    );
    const button = () => screen.getByRole("button", { name: /quit/i });
    return { quitApp, button };
  }

  it("ignores a second press 100 ms after arming and stays armed", async () => {
    const { quitApp, button } = renderQuit();
    press(button());
    expect(button().textContent).toBe("CONFIRM?");
    expect(button().getAttribute("aria-label")).toBe("Confirm quit, closes the radio");
    expect(button().className).toContain("is-armed");
    await act(() => void vi.advanceTimersByTime(100));
    press(button());
    expect(quitApp).not.toHaveBeenCalled();
    expect(button().textContent).toBe("CONFIRM?");
  });

  it("disarms by itself after 3 s, so the next press arms again", async () => {
    const { quitApp, button } = renderQuit();
    press(button());
    await act(() => void vi.advanceTimersByTime(3000));
    expect(button().textContent).toBe("QUIT");
    expect(button().getAttribute("aria-label")).toBe("Quit the radio");
    press(button());
    expect(quitApp).not.toHaveBeenCalled();
    expect(button().textContent).toBe("CONFIRM?");
  });

  it("quits on a confirmation and returns to QUIT when the host refuses", async () => {
    const { quitApp, button } = renderQuit(false);
    press(button());
    await act(() => void vi.advanceTimersByTime(400));
    press(button());
    press(button()); // while quitting: ignored
    expect(quitApp).toHaveBeenCalledTimes(1);
    await act(async () => {
      await Promise.resolve();
    });
    expect(button().textContent).toBe("QUIT");
  });
});

// A knob's cap at 100,100 (44 × 44): centre 122, 122. Points on a circle of radius 20 about it.
function fakeCap(knob: HTMLElement) {
  const cap = knob.querySelector(".rad-knob__cap") as HTMLElement;
  vi.spyOn(cap, "getBoundingClientRect").mockReturnValue({
    left: 100,
    top: 100,
    width: 44,
    height: 44,
    right: 144,
    bottom: 144,
    x: 100,
    y: 100,
    toJSON: () => ({}),
  } as DOMRect);
}
function at(deg: number, r = 20) {
  const a = (deg * Math.PI) / 180;
  return { clientX: 122 + r * Math.cos(a), clientY: 122 + r * Math.sin(a) };
}
function drag(knob: HTMLElement, fromDeg: number, toDeg: number) {
  press(knob, at(fromDeg));
  const steps = Math.max(1, Math.ceil(Math.abs(toDeg - fromDeg) / 5));
  for (let i = 1; i <= steps; i++) {
    fireEvent.pointerMove(knob, { pointerId: 1, ...at(fromDeg + ((toDeg - fromDeg) * i) / steps) });
  }
  fireEvent.pointerUp(knob, { pointerId: 1, ...at(toDeg) });
}

describe("volume knob", () => {
  function renderVolume(volume: number) {
    const onChange = vi.fn();
    render(<VolumeKnob volume={volume} onChange={onChange} disabled={false} />);
    const knob = screen.getByRole("slider", { name: "Volume" });
    fakeCap(knob);
    return { onChange, knob };
  }

  it("shows its value to assistive technology and its angle to the look", () => {
    const { knob } = renderVolume(0.504);
    expect(knob.getAttribute("aria-valuenow")).toBe("50");
    expect(knob.getAttribute("aria-valuemin")).toBe("0");
    expect(knob.getAttribute("aria-valuemax")).toBe("100");
    expect(knob.style.getPropertyValue("--rad-knob-angle")).toBe(`${-135 + 0.504 * 270}deg`);
  });

  it.each([
    ["Home", 0.5, 0],
    ["End", 0.5, 1],
    ["ArrowUp", 0.5, 0.55],
    ["ArrowRight", 0.98, 1],
    ["ArrowDown", 0.5, 0.45],
    ["ArrowLeft", 0.02, 0],
  ])("key %s from %s gives %s", (key, from, want) => {
    const { onChange, knob } = renderVolume(from);
    fireEvent.keyDown(knob, { key });
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange.mock.calls[0]?.[0]).toBeCloseTo(want, 9);
  });

  it("lets other keys pass through", () => {
    const { onChange, knob } = renderVolume(0.5);
    const ev = fireEvent.keyDown(knob, { key: "Tab" });
    expect(ev).toBe(true); // not cancelled
    expect(onChange).not.toHaveBeenCalled();
  });

  it("steps with the wheel and stays at 0 on a step down at 0", () => {
    const { onChange, knob } = renderVolume(0);
    fireEvent.wheel(knob, { deltaY: 120 });
    expect(onChange).toHaveBeenLastCalledWith(0);
    fireEvent.wheel(knob, { deltaY: -120 });
    expect(onChange.mock.calls[1]?.[0]).toBeCloseTo(0.05, 9);
  });

  it("turns from 0.5 to 1 in a 135-degree drag and keeps 1 beyond it", () => {
    const { onChange, knob } = renderVolume(0.5);
    drag(knob, -90, 45);
    expect(onChange.mock.lastCall?.[0]).toBeCloseTo(1, 9);
    onChange.mockClear();
    drag(knob, -90, 60);
    expect(Math.max(...onChange.mock.calls.map((c) => c[0] as number))).toBeLessThanOrEqual(1);
    expect(onChange.mock.lastCall?.[0]).toBe(1);
  });

  it("starts no drag within 6 px of the centre", () => {
    const { onChange, knob } = renderVolume(0.5);
    press(knob, { clientX: 126, clientY: 124 });
    for (const deg of [0, 45, 90, 135]) fireEvent.pointerMove(knob, { pointerId: 1, ...at(deg) });
    expect(onChange).not.toHaveBeenCalled();
  });

  it("follows only the pointer that pressed it", () => {
    const { onChange, knob } = renderVolume(0.5);
    press(knob, at(-90));
    fireEvent.pointerMove(knob, { pointerId: 2, ...at(0) });
    expect(onChange).not.toHaveBeenCalled();
  });

  it("ignores everything while disabled and leaves the tab order", () => {
    const onChange = vi.fn();
    render(<VolumeKnob volume={0.5} onChange={onChange} disabled />);
    const knob = screen.getByRole("slider", { name: "Volume" });
    fakeCap(knob);
    expect(knob.tabIndex).toBe(-1);
    expect(knob.getAttribute("aria-disabled")).toBe("true");
    expect(knob.className).toContain("is-disabled");
    fireEvent.keyDown(knob, { key: "End" });
    fireEvent.wheel(knob, { deltaY: -1 });
    drag(knob, -90, 0);
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe("channel knob", () => {
  const presets = [
    { label: "PH1 COMM" },
    { label: "ODNR TAC" },
    { label: "PH3 OSHP" },
    { label: "PH4 FCSO" },
  ];

  function renderChannel(index: number, list = presets) {
    const onSelect = vi.fn();
    render(<ChannelKnob presets={list} index={index} onSelect={onSelect} disabled={false} />);
    const knob = screen.getByRole("spinbutton", { name: "Channel" });
    fakeCap(knob);
    return { onSelect, knob };
  }

  it("names the preset and counts from 1", () => {
    const { knob } = renderChannel(-1);
    expect(knob.getAttribute("aria-valuenow")).toBe("4");
    expect(knob.getAttribute("aria-valuemax")).toBe("4");
    expect(knob.getAttribute("aria-valuetext")).toBe("PH4 FCSO");
  });

  it.each([
    ["+30 selects the next", 1, 30, [2]],
    ["-30 changes nothing", 1, -30, []],
    ["-31 selects the previous", 1, -31, [0]],
    ["+90 moves two", 0, 90, [1, 2]],
    ["forward from the last wraps to the first", 3, 30, [0]],
  ])("drag %s", (_name, index, deg, calls) => {
    const { onSelect, knob } = renderChannel(index);
    drag(knob, -90, -90 + deg);
    expect(onSelect.mock.calls.map((c) => c[0])).toEqual(calls);
  });

  it("steps with wheel and arrows, wrapping both ways", () => {
    const { onSelect, knob } = renderChannel(0);
    fireEvent.wheel(knob, { deltaY: -1 });
    fireEvent.wheel(knob, { deltaY: 1 });
    fireEvent.keyDown(knob, { key: "ArrowDown" });
    fireEvent.keyDown(knob, { key: "ArrowRight" });
    expect(onSelect.mock.calls.map((c) => c[0])).toEqual([1, 3, 3, 1]);
  });

  it("ignores input when there are no presets", () => {
    const { onSelect, knob } = renderChannel(0, []);
    expect(knob.getAttribute("aria-valuetext")).toBe("none");
    expect(knob.getAttribute("aria-valuemax")).toBe("1");
    fireEvent.wheel(knob, { deltaY: -1 });
    fireEvent.keyDown(knob, { key: "ArrowUp" });
    drag(knob, -90, 90);
    expect(onSelect).not.toHaveBeenCalled();
  });
});

// Frames run only when the test advances the clock.
function fakeFrames(): FrameClock & { advance(ms: number): void } {
  let t = 0;
  let next = 1;
  const pending = new Map<number, () => void>();
  return {
    now: () => t,
    requestFrame: (cb) => {
      pending.set(next, cb);
      return next++;
    },
    cancelFrame: (h) => void pending.delete(h),
    advance(ms) {
      const end = t + ms;
      while (t < end) {
        t = Math.min(end, t + 16);
        const due = [...pending.values()];
        pending.clear();
        act(() => due.forEach((cb) => cb()));
      }
    },
  };
}

describe("emergency button", () => {
  function renderEmer(active: boolean, disabled = false) {
    const clock = fakeFrames();
    const onActivate = vi.fn();
    const onCancel = vi.fn();
    const view = render(
      <EmergencyButton
        active={active}
        onActivate={onActivate}
        onCancel={onCancel}
        disabled={disabled}
        clock={clock}
      />,
    );
    const button = screen.getByRole("button", {
      name: active ? "Cancel emergency (hold)" : "Emergency",
    });
    return { clock, onActivate, onCancel, button, view };
  }
  const ring = (b: HTMLElement) => b.querySelector("circle") as SVGCircleElement;

  it("raises the emergency on the release of a 200 ms tap", () => {
    const { clock, onActivate, onCancel, button } = renderEmer(false);
    press(button);
    clock.advance(200);
    expect(button.className).toContain("is-holding");
    expect(onActivate).not.toHaveBeenCalled();
    fireEvent.pointerUp(button, { pointerId: 1 });
    expect(onActivate).toHaveBeenCalledTimes(1);
    expect(onCancel).not.toHaveBeenCalled();
    expect(button.className).not.toContain("is-holding");
  });

  it("does nothing for the same tap while active", () => {
    const { clock, onActivate, onCancel, button } = renderEmer(true);
    expect(button.getAttribute("aria-pressed")).toBe("true");
    press(button);
    clock.advance(200);
    fireEvent.pointerUp(button, { pointerId: 1 });
    expect(onActivate).not.toHaveBeenCalled();
    expect(onCancel).not.toHaveBeenCalled();
  });

  it("cancels after 1500 ms of holding while active, without waiting for the release", () => {
    const { clock, onActivate, onCancel, button } = renderEmer(true);
    press(button);
    clock.advance(1400);
    expect(onCancel).not.toHaveBeenCalled();
    const c = Number(ring(button).getAttribute("stroke-dasharray"));
    expect(c).toBeCloseTo(2 * Math.PI * 20, 6);
    expect(Number(ring(button).getAttribute("stroke-dashoffset"))).toBeLessThan(c * 0.1);
    clock.advance(100);
    expect(onCancel).toHaveBeenCalledTimes(1);
    clock.advance(500);
    fireEvent.pointerUp(button, { pointerId: 1 });
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onActivate).not.toHaveBeenCalled();
  });

  it("raises once on a long hold while inactive, not again on the release", () => {
    const { clock, onActivate, button } = renderEmer(false);
    press(button);
    clock.advance(1600);
    expect(onActivate).toHaveBeenCalledTimes(1);
    fireEvent.pointerUp(button, { pointerId: 1 });
    expect(onActivate).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["losing focus", (b: HTMLElement) => fireEvent.blur(b)],
    ["a pointer cancel", (b: HTMLElement) => fireEvent.pointerCancel(b, { pointerId: 1 })],
  ])("aborts without a call on %s", (_name, abort) => {
    const { clock, onActivate, onCancel, button } = renderEmer(false);
    press(button);
    clock.advance(300);
    abort(button);
    clock.advance(2000);
    fireEvent.pointerUp(button, { pointerId: 1 });
    expect(onActivate).not.toHaveBeenCalled();
    expect(onCancel).not.toHaveBeenCalled();
  });

  it("aborts when it goes away mid-hold", () => {
    const { clock, onActivate, button, view } = renderEmer(false);
    press(button);
    clock.advance(300);
    view.unmount();
    clock.advance(2000);
    expect(onActivate).not.toHaveBeenCalled();
  });

  it("holds from the keyboard, ignoring auto-repeat", () => {
    const { clock, onCancel, button } = renderEmer(true);
    fireEvent.keyDown(button, { key: "Enter" });
    clock.advance(1000);
    fireEvent.keyDown(button, { key: "Enter", repeat: true });
    clock.advance(500);
    expect(onCancel).toHaveBeenCalledTimes(1);
    fireEvent.keyUp(button, { key: "Enter" });
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it("does nothing while disabled", () => {
    const { clock, onActivate, button } = renderEmer(false, true);
    press(button);
    fireEvent.keyDown(button, { key: " " });
    clock.advance(2000);
    fireEvent.pointerUp(button, { pointerId: 1 });
    expect(onActivate).not.toHaveBeenCalled();
  });
});

describe("PTT button", () => {
  it("toggles on each press and shows the request as pressed", () => {
    const onToggle = vi.fn();
    const { rerender } = render(<PttButton active={false} onToggle={onToggle} />);
    const b = screen.getByRole("button", { name: "Transmit (toggle)" });
    press(b);
    expect(onToggle).toHaveBeenCalledTimes(1);
    rerender(<PttButton active onToggle={onToggle} />);
    expect(b.getAttribute("aria-pressed")).toBe("true");
    expect(b.className).toBe("rad-ptt is-active");
  });

  function held() {
    const calls: string[] = [];
    const onToggle = vi.fn();
    render(
      <PttButton
        active={false}
        hold
        onToggle={onToggle}
        onPress={() => calls.push("press")}
        onRelease={() => calls.push("release")}
      />,
    );
    return { b: screen.getByRole("button", { name: "Transmit (hold)" }), calls, onToggle };
  }

  it.each<[string, (b: HTMLElement) => void]>([
    ["the pointer coming up", (b) => fireEvent.pointerUp(b, { pointerId: 1 })],
    ["the pointer cancelled", (b) => fireEvent.pointerCancel(b, { pointerId: 1 })],
    ["the pointer capture lost", (b) => fireEvent(b, new Event("lostpointercapture"))],
  ])("in hold mode presses on the way down and releases on %s", (_, end) => {
    const { b, calls, onToggle } = held();
    press(b);
    expect(calls).toEqual(["press"]);
    end(b);
    expect(calls).toEqual(["press", "release"]);
    expect(onToggle).not.toHaveBeenCalled();
  });

  it("in hold mode holds from the keyboard: one press however long, released on key up or blur", () => {
    const { b, calls } = held();
    fireEvent.keyDown(b, { key: " " });
    fireEvent.keyDown(b, { key: " ", repeat: true });
    fireEvent.keyUp(b, { key: " " });
    fireEvent.keyDown(b, { key: "Enter" });
    fireEvent.blur(b);
    expect(calls).toEqual(["press", "release", "press", "release"]);
  });
});
