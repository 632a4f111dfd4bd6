import { describe, expect, it } from "vitest";
import {
  angleDelta,
  beginKnobDrag,
  channelDrag,
  channelPosition,
  knobAngleDeg,
  moveKnobDrag,
  volumeDrag,
  wrapIndex,
  type KnobDrag,
} from "../../src/faceplate/knobMath";

const BOX = { left: 100, top: 100, width: 44, height: 44 }; // centre 122, 122

/** Drags from `fromDeg` to `toDeg` about the box centre in small steps, applying `apply` after each. */
function turn(drag: KnobDrag, fromDeg: number, toDeg: number, apply: (d: KnobDrag) => KnobDrag) {
  const steps = Math.max(1, Math.ceil(Math.abs(toDeg - fromDeg) / 5));
  let d = drag;
  for (let i = 1; i <= steps; i++) {
    const a = ((fromDeg + ((toDeg - fromDeg) * i) / steps) * Math.PI) / 180;
    d = apply(moveKnobDrag(d, 122 + 20 * Math.cos(a), 122 + 20 * Math.sin(a)));
  }
  return d;
}

function startAt(deg: number, startValue: number): KnobDrag {
  const a = (deg * Math.PI) / 180;
  const d = beginKnobDrag(1, BOX, 122 + 20 * Math.cos(a), 122 + 20 * Math.sin(a), startValue);
  if (!d) throw new Error("drag did not start");
  return d;
}

describe("wrapIndex", () => {
  it.each([
    [0, 4, 0],
    [4, 4, 0],
    [-1, 4, 3],
    [-5, 4, 3],
    [9, 4, 1],
    [2, 0, 0],
    [2, -3, 0],
  ])("wraps %i into %i entries as %i", (i, n, want) => {
    expect(wrapIndex(i, n)).toBe(want);
  });
});

describe("knob angle", () => {
  it.each([
    [0, -135],
    [0.5, 0],
    [1, 135],
    [-2, -135],
    [7, 135],
    [Number.NaN, -135],
  ])("position %s turns the rotor to %s degrees", (f, deg) => {
    expect(knobAngleDeg(f)).toBe(deg);
  });

  it("places a lone preset at the middle and spreads several over the sweep", () => {
    expect(channelPosition(0, 1)).toBe(0.5);
    expect(channelPosition(0, 0)).toBe(0.5);
    expect(channelPosition(3, 4)).toBe(1);
    expect(channelPosition(-1, 4)).toBe(1);
  });

  it("brings turns into (-180, 180] so crossing the left axis is not a full turn", () => {
    expect(angleDelta(170, -170)).toBe(20);
    expect(angleDelta(-170, 170)).toBe(-20);
    expect(angleDelta(0, 180)).toBe(180);
    expect(angleDelta(0, -180)).toBe(180);
  });
});

describe("knob drags", () => {
  it("starts nothing within the dead radius of the centre", () => {
    expect(beginKnobDrag(1, BOX, 122 + 5.9, 122, 0.5)).toBeNull();
    expect(beginKnobDrag(1, BOX, 122 + 6, 122, 0.5)).not.toBeNull();
  });

  it("turns the volume 135 degrees from 0.5 to 1, holds there, and comes back at once", () => {
    let value = Number.NaN;
    const vol = (d: KnobDrag) => {
      const r = volumeDrag(d);
      value = r.value;
      return r.drag;
    };
    let d = turn(startAt(-90, 0.5), -90, 45, vol);
    expect(value).toBeCloseTo(1, 9);
    d = turn(d, 45, 200, vol); // past the end: no wind-up
    expect(value).toBe(1);
    turn(d, 200, 173, vol);
    expect(value).toBeCloseTo(1 - 27 / 270, 9);
  });

  it("keeps the volume at 0 when turned below it", () => {
    let value = Number.NaN;
    turn(startAt(0, 0), 0, -90, (d) => {
      const r = volumeDrag(d);
      value = r.value;
      return r.drag;
    });
    expect(value).toBe(0);
  });

  it.each([
    ["+30 selects the next", 0, 30, 1],
    ["-30 changes nothing", 1, -30, 1],
    ["-31 selects the previous", 1, -31, 0],
    ["+90 moves two", 0, 90, 2],
    ["one step past the last gives the first", 3, 30, 0],
    ["one step back from the first gives the last", 0, -31, 3],
    ["a full turn moves six and wraps", 0, 360, 2],
  ])("channel drag: %s", (_name, start, deg, want) => {
    const d = turn(startAt(-90, start), -90, -90 + deg, (x) => x);
    expect(channelDrag(d, 4)).toBe(want);
  });
});
