// The radio's size and opacity: read from the settings record (snapped to the menu's steps),
// stepped on their menu rows without wrapping, the size sent to the host only when it is not
// what the window already has, the opacity handed to the faceplate.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeHarness, settle } from "./controllerHarness";
import { DEFAULT_SETTINGS, parseSettings, serializeSettings } from "../../src/radio/settings";
import { renderScreen } from "../../src/faceplate/screen";
import type { MenuItem } from "../../src/radio/view";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("reading the stored size and opacity", () => {
  it.each([
    ["no record", null, 100, 100],
    ["a record from before them", '{"pttMode":"hold","tailMs":300}', 100, 100],
    ["values on the steps", '{"sizePct":125,"opacityPct":60}', 125, 60],
    ["the ends", '{"sizePct":75,"opacityPct":40}', 75, 40],
    ["values between steps, to the nearest", '{"sizePct":112,"opacityPct":64}', 110, 60],
    ["values half way, upwards", '{"sizePct":77.5,"opacityPct":45}', 80, 50],
    ["values beyond the ends, clamped", '{"sizePct":400,"opacityPct":1000}', 150, 100],
    ["values below the ends, clamped", '{"sizePct":10,"opacityPct":-5}', 75, 40],
    ["zero, clamped rather than taken as missing", '{"sizePct":0,"opacityPct":0}', 75, 40],
    ["numbers too large to be finite", '{"sizePct":1e999,"opacityPct":-1e999}', 100, 100],
    ["text and null", '{"sizePct":"125","opacityPct":null}', 100, 100],
    ["booleans and objects", '{"sizePct":true,"opacityPct":{"v":50}}', 100, 100],
  ])("reads %s", (_, text, sizePct, opacityPct) => {
    expect(parseSettings(text)).toMatchObject({ sizePct, opacityPct });
  });

  it("keeps the other settings of a record whose size is bad", () => {
    const s = parseSettings('{"pttMode":"hold","tailMs":400,"sizePct":"big","opacityPct":70}');
    expect(s).toMatchObject({ pttMode: "hold", tailMs: 400, sizePct: 100, opacityPct: 70 });
  });
});

async function radio(settings: string | null = null) {
  const h = makeHarness({ settings });
  h.controller.start();
  await settle();
  return h;
}

type Harness = Awaited<ReturnType<typeof radio>>;

const scales = (h: Harness) =>
  h.hostCalls.filter((c) => c[0] === "set_window_scale").map((c) => c[1]);

function openRow(h: Harness, row: MenuItem) {
  h.controller.callbacks.onMenuToggle();
  for (let i = 0; i < 40 && selected(h) !== row; i++) h.controller.callbacks.onNavDown();
  expect(selected(h)).toBe(row);
}

function selected(h: Harness): string | undefined {
  const screen = h.controller.view().screen;
  return screen.kind === "menu" ? screen.menu.selected : undefined;
}

// The LCD's rows of the page on screen, as a person reads them.
function lcdRows(h: Harness): string[] {
  const body = renderScreen(h.controller.view().screen).body;
  return body.kind === "menu" ? body.rows.map((r) => `${r.mark}${r.key} ${r.value}`) : [];
}

const saved = (h: Harness) => parseSettings(h.savedSettings.at(-1) ?? null);

describe("the size row", () => {
  it("steps by 5 % up to 150 % and down to 75 %, stopping at either end, each change sent and kept", async () => {
    const h = await radio();
    openRow(h, "size");
    expect(lcdRows(h)).toEqual([">SIZ 100%", " OPA 100%"]);
    for (let i = 0; i < 12; i++) h.controller.callbacks.onNavRight();
    expect(lcdRows(h)).toEqual([">SIZ 150%", " OPA 100%"]);
    expect(saved(h).sizePct).toBe(150);
    for (let i = 0; i < 20; i++) h.controller.callbacks.onNavLeft();
    expect(lcdRows(h)).toEqual([">SIZ 75%", " OPA 100%"]);
    expect(saved(h).sizePct).toBe(75);
    await settle();
    // One call per change, none for a press at either end.
    expect(scales(h)).toEqual([
      ...[1.05, 1.1, 1.15, 1.2, 1.25, 1.3, 1.35, 1.4, 1.45, 1.5],
      ...[1.45, 1.4, 1.35, 1.3, 1.25, 1.2, 1.15, 1.1, 1.05, 1, 0.95, 0.9, 0.85, 0.8, 0.75],
    ]);
    // Sizing changes nothing of the page's own drawing.
    expect(h.controller.view().opacityPct).toBe(100);
  });

  it.each([
    ["a radio never sized sends nothing at start", null, []],
    ["a record from before sends nothing at start", '{"pttMode":"toggle"}', []],
    ["a stored 100 % sends nothing at start", '{"sizePct":100}', []],
    ["a stored size goes to the host at start", '{"sizePct":125}', [1.25]],
    ["a stored size between steps goes snapped", '{"sizePct":76}', [0.75]],
  ])("%s", async (_, stored, expected) => {
    const h = await radio(stored);
    expect(scales(h)).toEqual(expected);
  });

  it("sends 100 % when the menu brings a stored size back to it", async () => {
    const h = await radio(serializeSettings({ ...DEFAULT_SETTINGS, sizePct: 105 }));
    openRow(h, "size");
    h.controller.callbacks.onNavLeft();
    await settle();
    expect(scales(h)).toEqual([1.05, 1]);
  });
});

describe("the opacity row", () => {
  it("steps by 10 % down to 40 % and back up to 100 %, stopping at either end, into the faceplate's values", async () => {
    const h = await radio();
    openRow(h, "opacity");
    h.controller.callbacks.onNavRight();
    expect(lcdRows(h)).toEqual([" SIZ 100%", ">OPA 100%"]);
    const seen: number[] = [];
    for (let i = 0; i < 8; i++) {
      h.controller.callbacks.onNavLeft();
      seen.push(h.controller.view().opacityPct);
    }
    expect(seen).toEqual([90, 80, 70, 60, 50, 40, 40, 40]);
    expect(lcdRows(h)).toEqual([" SIZ 100%", ">OPA 40%"]);
    expect(saved(h).opacityPct).toBe(40);
    for (let i = 0; i < 7; i++) h.controller.callbacks.onNavRight();
    expect(h.controller.view().opacityPct).toBe(100);
    await settle();
    // The window keeps its size.
    expect(scales(h)).toEqual([]);
  });

  it("hands a stored opacity to the faceplate from the start", async () => {
    const h = await radio('{"opacityPct":70}');
    expect(h.controller.view().opacityPct).toBe(70);
  });
});
