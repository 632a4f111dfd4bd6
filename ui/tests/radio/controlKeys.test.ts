// The global keys for channel up, channel down and emergency: bound from the settings record at
// start and from the menu, and what each does when the host reports it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeHarness, PH1, settle } from "./controllerHarness";
import {
  DEFAULT_SETTINGS,
  parseSettings,
  serializeSettings,
  stepControlKey,
  type ControlKeys,
} from "../../src/radio/settings";
import { DEFAULT_PTT_CATALOG, type Binding } from "../../src/radio/bridge";
import { PRESETS, presetFreq } from "../../src/radio/controllerState";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const CAPS: Binding = { kind: "key", code: 20 };
const INSERT: Binding = { kind: "key", code: 45 };
const MOUSE4: Binding = { kind: "mouse", code: 1 };
const T: Binding = { kind: "key", code: 84 };

const withKeys = (keys: Partial<ControlKeys>) =>
  serializeSettings({
    ...DEFAULT_SETTINGS,
    controlKeys: { ...DEFAULT_SETTINGS.controlKeys, ...keys },
  });

async function tunedRadio(opts: Parameters<typeof makeHarness>[0] = {}) {
  const h = makeHarness({ me: { callsign: "ADAM-12" }, ...opts });
  h.controller.start();
  await settle();
  h.link.opens();
  h.link.tuned(PH1);
  await settle();
  return h;
}

type Sent = { type: string; [k: string]: unknown };
const sent = (h: ReturnType<typeof makeHarness>) => h.link.sent as Sent[];

const hostBindings = (h: ReturnType<typeof makeHarness>) =>
  h.hostCalls.filter((c) => c[0] === "set_control_binding" || c[0] === "set_ptt_capture_mode");

describe("binding the keys", () => {
  it("binds none at start by default, each inside capture mode, and the stored ones after a restart", async () => {
    const fresh = await tunedRadio();
    expect(hostBindings(fresh)).toEqual([
      ["set_ptt_capture_mode", true],
      ["set_control_binding", "channel-up", null],
      ["set_control_binding", "channel-down", null],
      ["set_control_binding", "emergency", null],
      ["set_ptt_capture_mode", false],
    ]);
    const kept = await tunedRadio({
      settings: withKeys({ emergency: CAPS, "channel-down": MOUSE4 }),
    });
    expect(hostBindings(kept)).toContainEqual(["set_control_binding", "emergency", CAPS]);
    expect(hostBindings(kept)).toContainEqual(["set_control_binding", "channel-down", MOUSE4]);
    expect(hostBindings(kept)).toContainEqual(["set_control_binding", "channel-up", null]);
  });

  it("steps a key's row through none and the inputs no other key has, and keeps the choice", async () => {
    const h = await tunedRadio({ settings: withKeys({ "channel-up": MOUSE4 }) });
    h.controller.callbacks.onMenuToggle();
    while (h.controller.view().screen.kind !== "menu" || currentItem(h) !== "keyEmergency") {
      h.controller.callbacks.onNavDown();
    }
    const seen: string[] = [];
    for (let i = 0; i < DEFAULT_PTT_CATALOG.length; i++) {
      h.controller.callbacks.onNavRight();
      seen.push(
        JSON.stringify(parseSettings(h.savedSettings.at(-1) ?? null).controlKeys.emergency),
      );
    }
    // T is push-to-talk's and MOUSE4 channel up's: neither is offered; after the last, none.
    expect(seen).toEqual(
      [
        { kind: "mouse", code: 2 },
        { kind: "key", code: 192 },
        CAPS,
        INSERT,
        { kind: "key", code: 220 },
        null,
        { kind: "mouse", code: 2 },
      ].map((b) => JSON.stringify(b)),
    );
    h.controller.callbacks.onNavLeft();
    h.controller.callbacks.onNavLeft();
    // Nine changes, queued one after another.
    for (let i = 0; i < 10; i++) await settle();
    const last = hostBindings(h);
    // One change at a time, each inside capture mode; the last one binds what the row shows.
    expect(last.slice(-5)).toEqual([
      ["set_ptt_capture_mode", true],
      ["set_control_binding", "channel-up", MOUSE4],
      ["set_control_binding", "channel-down", null],
      ["set_control_binding", "emergency", { kind: "key", code: 220 }],
      ["set_ptt_capture_mode", false],
    ]);
    expect(parseSettings(h.savedSettings.at(-1) ?? null).controlKeys).toEqual({
      "channel-up": MOUSE4,
      "channel-down": null,
      emergency: { kind: "key", code: 220 },
    });
  });

  it.each([
    ["a key code out of range", { kind: "key", code: 256 }, null],
    ["a middle button", { kind: "mouse", code: 3 }, null],
    ["a text code", { kind: "key", code: "20" }, null],
    ["a key", CAPS, CAPS],
    ["a side button", MOUSE4, MOUSE4],
  ])("reads a stored binding of %s as the host would take it", (_, stored, expected) => {
    const text = JSON.stringify({ controlKeys: { emergency: stored } });
    expect(parseSettings(text).controlKeys).toEqual({
      "channel-up": null,
      "channel-down": null,
      emergency: expected,
    });
  });

  it("never offers push-to-talk's input to a control", () => {
    let s = DEFAULT_SETTINGS;
    for (let i = 0; i < 20; i++) {
      s = stepControlKey(s, "channel-up", DEFAULT_PTT_CATALOG, T, 1);
      expect(s.controlKeys["channel-up"]).not.toEqual(T);
    }
  });
});

function currentItem(h: ReturnType<typeof makeHarness>): string | undefined {
  const screen = h.controller.view().screen;
  return screen.kind === "menu" ? screen.menu.selected : undefined;
}

describe("the keys' actions", () => {
  it("steps the channel up and down through the presets, wrapping at both ends", async () => {
    const h = await tunedRadio();
    const tunes = () =>
      sent(h)
        .filter((m) => m.type === "tune")
        .map((m) => m.freq);
    const before = tunes().length;
    h.pressControl("channel-up");
    h.releaseControl("channel-up");
    h.pressControl("channel-down");
    h.pressControl("channel-down");
    const last = PRESETS.length - 1;
    expect(tunes().slice(before)).toEqual([
      presetFreq(PRESETS[1]!),
      presetFreq(PRESETS[0]!),
      presetFreq(PRESETS[last]!),
    ]);
  });

  it("raises an emergency at once; over one, a hold of 1.5 s cancels and a shorter one does nothing", async () => {
    const h = await tunedRadio();
    const emergencies = () => sent(h).filter((m) => m.type === "emergency");
    h.pressControl("emergency");
    expect(emergencies()).toEqual([{ type: "emergency", active: true }]);
    // Held on after raising it, it does not cancel what it just raised.
    vi.advanceTimersByTime(3000);
    h.releaseControl("emergency");
    expect(emergencies()).toHaveLength(1);
    // A shorter hold over the active emergency leaves it up.
    h.pressControl("emergency");
    vi.advanceTimersByTime(1499);
    h.releaseControl("emergency");
    vi.advanceTimersByTime(3000);
    expect(emergencies()).toHaveLength(1);
    expect(h.screen().kind).toBe("emergency");
    // The full hold cancels.
    h.pressControl("emergency");
    vi.advanceTimersByTime(1500);
    expect(emergencies().at(-1)).toEqual({ type: "emergency", active: false });
    expect(h.screen().kind).toBe("idle");
    h.releaseControl("emergency");
    expect(emergencies()).toHaveLength(2);
  });
});
