// Push-to-talk held rather than toggled, the settings kept between runs, and what the radio
// sound asks of the player and the cues.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeHarness, PH1, settle } from "./controllerHarness";
import { parseSettings, serializeSettings, DEFAULT_SETTINGS } from "../../src/radio/settings";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const hold = (tailMs: number, sound = DEFAULT_SETTINGS.sound) =>
  serializeSettings({ ...DEFAULT_SETTINGS, pttMode: "hold", tailMs, sound });

async function tunedRadio(opts: Parameters<typeof makeHarness>[0] = {}) {
  const h = makeHarness(opts);
  h.controller.start();
  await settle();
  h.link.opens();
  h.link.tuned(PH1);
  await settle();
  return h;
}

type Harness = Awaited<ReturnType<typeof tunedRadio>>;
const types = (h: Harness) => h.link.types().filter((t) => t.startsWith("tx_"));

describe("hold to talk", () => {
  it("leaves a radio that never opened the settings toggling: a release changes nothing", async () => {
    const h = await tunedRadio();
    expect(h.controller.view().pttHold).toBe(false);
    h.pressPtt();
    h.link.events.onTxGranted();
    h.releasePtt();
    vi.advanceTimersByTime(2000);
    expect(h.screen().kind).toBe("tx");
    expect(types(h)).toEqual(["tx_start"]);
    h.pressPtt();
    expect(types(h)).toEqual(["tx_start", "tx_stop"]);
  });

  it.each([0, 100, 300, 500])(
    "transmits while held and ends %i ms after the release",
    async (tail) => {
      const h = await tunedRadio({ settings: hold(tail) });
      h.pressPtt();
      expect(types(h)).toEqual(["tx_start"]);
      h.link.events.onTxGranted();
      // Held for a while: nothing ends it, a repeated press (key repeat) asks for nothing more.
      vi.advanceTimersByTime(3000);
      h.pressPtt();
      expect(h.screen().kind).toBe("tx");
      expect(h.capture.gateOpen).toBe(true);
      h.releasePtt();
      if (tail > 0) {
        vi.advanceTimersByTime(tail - 1);
        expect(types(h)).toEqual(["tx_start"]);
        expect(h.capture.gateOpen).toBe(true);
        vi.advanceTimersByTime(1);
      }
      expect(types(h)).toEqual(["tx_start", "tx_stop"]);
      expect(h.capture.gateOpen).toBe(false);
      expect(h.controller.snapshot.txRequested).toBe(false);
    },
  );

  it("keeps transmitting when the key goes down again within the tail", async () => {
    const h = await tunedRadio({ settings: hold(500) });
    h.pressPtt();
    h.link.events.onTxGranted();
    h.releasePtt();
    vi.advanceTimersByTime(400);
    h.pressPtt();
    vi.advanceTimersByTime(2000);
    expect(types(h)).toEqual(["tx_start"]);
    expect(h.screen().kind).toBe("tx");
    h.releasePtt();
    vi.advanceTimersByTime(500);
    expect(types(h)).toEqual(["tx_start", "tx_stop"]);
  });

  it("ends the request at a release before the grant, and gives a late grant back", async () => {
    const h = await tunedRadio({ settings: hold(500) });
    h.pressPtt();
    h.releasePtt();
    // No tail: nothing was said yet.
    expect(types(h)).toEqual(["tx_start", "tx_stop"]);
    h.link.events.onTxGranted();
    expect(types(h)).toEqual(["tx_start", "tx_stop", "tx_stop"]);
    expect(h.screen().kind).not.toBe("tx");
    expect(h.capture.gateOpen).toBe(false);
    expect(h.sounds).not.toContain("chirp");
  });

  it("forgets the tail when the service ends the transmission first", async () => {
    const h = await tunedRadio({ settings: hold(500) });
    h.pressPtt();
    h.link.events.onTxGranted();
    h.releasePtt();
    h.link.events.onTxEnd("timeout");
    vi.advanceTimersByTime(1000);
    // The tail's end has nothing left to stop; the next press asks afresh.
    expect(types(h)).toEqual(["tx_start"]);
    h.pressPtt();
    expect(types(h)).toEqual(["tx_start", "tx_start"]);
  });

  it("refuses a press without a microphone, and its release does nothing", async () => {
    const h = await tunedRadio({ settings: hold(200), micSupported: false });
    h.pressPtt();
    h.releasePtt();
    vi.advanceTimersByTime(500);
    expect(h.sounds).toEqual(["refusal"]);
    expect(types(h)).toEqual([]);
  });

  it("drives the PTT button the same way: held, released, the tail", async () => {
    const h = await tunedRadio({ settings: hold(200) });
    const cb = h.controller.callbacks;
    expect(h.controller.view().pttHold).toBe(true);
    cb.onPttPress();
    h.link.events.onTxGranted();
    expect(h.controller.view()).toMatchObject({ ptt: true, txActive: true });
    cb.onPttRelease();
    vi.advanceTimersByTime(199);
    expect(types(h)).toEqual(["tx_start"]);
    vi.advanceTimersByTime(1);
    expect(types(h)).toEqual(["tx_start", "tx_stop"]);
  });

  it("steps from toggle through hold with each tail in the menu, and keeps the choice", async () => {
    const h = await tunedRadio();
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    const goTo = (item: string) => {
      while (h.controller.snapshot.menuItem !== item) cb.onNavDown();
    };
    goTo("pttMode");
    cb.onNavLeft(); // toggle is the first choice: it stays
    expect(h.screen()).toMatchObject({ kind: "menu", menu: { pttHold: false } });
    cb.onNavRight(); // hold, no tail
    expect(h.screen()).toMatchObject({ kind: "menu", menu: { pttHold: true, tailMs: 0 } });
    for (let i = 0; i < 7; i++) cb.onNavRight(); // 100 ... 500, and it stays at the end
    expect(h.screen()).toMatchObject({ kind: "menu", menu: { pttHold: true, tailMs: 500 } });
    expect(parseSettings(h.savedSettings.at(-1) ?? null)).toMatchObject({
      pttMode: "hold",
      tailMs: 500,
    });
    cb.onMenuToggle();
    h.pressPtt();
    h.releasePtt();
    expect(types(h)).toEqual(["tx_start", "tx_stop"]);
  });

  it("ends a toggled transmission when hold is chosen while the key is up", async () => {
    const h = await tunedRadio();
    h.pressPtt();
    h.link.events.onTxGranted();
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    while (h.controller.snapshot.menuItem !== "pttMode") cb.onNavDown();
    cb.onNavRight();
    vi.advanceTimersByTime(0);
    expect(types(h)).toEqual(["tx_start", "tx_stop"]);
  });
});

describe("the radio sound", () => {
  const sound = (voice: boolean, squelch: boolean, clicks: boolean) =>
    serializeSettings({ ...DEFAULT_SETTINGS, sound: { voice, squelch, clicks } });

  it.each([
    ["off (the default)", null, []],
    ["on", sound(false, false, true), ["click up", "click down"]],
  ] as const)(
    "clicks on this radio's own transmissions only when %s",
    async (_, stored, clicks) => {
      const h = await tunedRadio({ settings: stored });
      h.link.events.onTxBegin({ callsign: "BOT-1", emergency: false });
      h.link.events.onTxEnd("stopped");
      h.pressPtt();
      h.link.events.onTxGranted();
      h.pressPtt();
      h.link.events.onTxEnd("stopped");
      expect(h.sounds.filter((s) => s.startsWith("click"))).toEqual(clicks);
    },
  );

  it("hands the player the voice and squelch settings at start and on every change", async () => {
    const h = await tunedRadio({ settings: sound(true, false, false) });
    expect(h.player.sound.at(-1)).toEqual({ voice: true, squelch: false });
    const cb = h.controller.callbacks;
    cb.onMenuToggle();
    while (h.controller.snapshot.menuItem !== "squelch") cb.onNavDown();
    cb.onNavRight();
    expect(h.player.sound.at(-1)).toEqual({ voice: true, squelch: true });
    expect(parseSettings(h.savedSettings.at(-1) ?? null).sound).toEqual({
      voice: true,
      squelch: true,
      clicks: false,
    });
  });
});

describe("settings kept between runs", () => {
  it.each<[string, string | null, Partial<ReturnType<typeof parseSettings>>]>([
    ["nothing stored", null, DEFAULT_SETTINGS],
    ["not JSON", "{hold", DEFAULT_SETTINGS],
    ["an array", "[1]", DEFAULT_SETTINGS],
    ["hold with a tail", '{"pttMode":"hold","tailMs":300}', { pttMode: "hold", tailMs: 300 }],
    ["an unknown mode", '{"pttMode":"latch"}', { pttMode: "toggle" }],
    ["a tail between choices", '{"tailMs":260}', { tailMs: 300 }],
    ["a tail too long", '{"tailMs":9000}', { tailMs: 500 }],
    ["a negative tail", '{"tailMs":-5}', { tailMs: 0 }],
    [
      "sounds, not all true",
      '{"sound":{"voice":true,"squelch":"yes","clicks":1}}',
      { sound: { voice: true, squelch: false, clicks: false } },
    ],
    [
      "a setting this version does not know",
      '{"pttMode":"hold","opacity":0.5}',
      { pttMode: "hold", tailMs: 200 },
    ],
  ])("reads %s", (_, text, expected) => {
    expect(parseSettings(text)).toMatchObject(expected);
  });

  it("reads back what it wrote", () => {
    const s = {
      pttMode: "hold" as const,
      tailMs: 100,
      sound: { voice: true, squelch: true, clicks: false },
      controlKeys: DEFAULT_SETTINGS.controlKeys,
      sizePct: 125,
      opacityPct: 60,
      radioB: {
        on: true,
        freqKhz: 461125,
        ptt: { kind: "key" as const, code: 66 },
        pan: "centre" as const,
        levelPct: 70,
      },
    };
    expect(parseSettings(serializeSettings(s))).toEqual(s);
  });
});
