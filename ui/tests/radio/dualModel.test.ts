// Two radios through random orders of ordinary events (keys of both radios, B switched on and
// off and stepped through channels, A's channel, the selector, a talker elsewhere, answers
// crossing actions, drops and reconnects), with and without the service's second radio: one
// transmission at a time, the other radio's key doing nothing meanwhile, nothing of B before the
// welcome, and each radio back on its channel after a reconnect (invariants in dual/world.ts).
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { PRESETS } from "../../src/radio/controllerState";
import { World, type Setup, type Step } from "./dual/world";

const RUNS = Number(process.env.RADIO_MODEL_RUNS ?? 400);
const SEED = Number(process.env.RADIO_MODEL_SEED ?? 32_2026);

async function run(setup: Setup, steps: readonly Step[]): Promise<string[]> {
  const world = new World(setup);
  await world.start();
  await world.settle();
  for (const step of steps) {
    await world.apply(step);
    if (world.violations.length > 0) return world.violations;
  }
  await world.apply({ do: "botEnds" });
  await world.settle();
  world.checkSettled();
  world.controller.stop();
  return world.violations;
}

const radio = fc.constantFrom("a" as const, "b" as const);
const khz = fc.constantFrom(...PRESETS.map((p) => p.freqKhz));
const step: fc.Arbitrary<Step> = fc.oneof(
  { weight: 4, arbitrary: radio.map((r) => ({ do: "ptt" as const, radio: r })) },
  { weight: 3, arbitrary: radio.map((r) => ({ do: "pttUp" as const, radio: r })) },
  {
    weight: 2,
    arbitrary: fc.record({
      do: fc.constant("row" as const),
      item: fc.constantFrom("radioB" as const, "channelB" as const),
      delta: fc.constantFrom(1 as const, -1 as const),
    }),
  },
  {
    weight: 1,
    arbitrary: fc.nat(PRESETS.length - 1).map((i) => ({ do: "preset" as const, index: i })),
  },
  { weight: 1, arbitrary: fc.constant({ do: "select" as const }) },
  {
    weight: 5,
    arbitrary: fc.integer({ min: 1, max: 4 }).map((n) => ({ do: "deliver" as const, n })),
  },
  { weight: 1, arbitrary: fc.constant({ do: "drop" as const }) },
  { weight: 1, arbitrary: fc.constant({ do: "reconnect" as const }) },
  { weight: 1, arbitrary: khz.map((k) => ({ do: "botKeys" as const, khz: k })) },
  { weight: 1, arbitrary: fc.constant({ do: "botEnds" as const }) },
);
const setup: fc.Arbitrary<Setup> = fc.record({
  dual: fc.boolean(),
  bOn: fc.boolean(),
  hold: fc.boolean(),
});

describe("two radios against a model of the service", () => {
  it("keep one transmission at a time and B's messages behind the welcome", async () => {
    await fc.assert(
      fc.asyncProperty(setup, fc.array(step, { maxLength: 40 }), async (s, steps) => {
        expect(await run(s, steps)).toEqual([]);
      }),
      { numRuns: RUNS, seed: SEED },
    );
  }, 120_000);

  // Runs written out: the paths the rules are about, whatever the random runs find.
  it.each<[string, Setup, Step[]]>([
    [
      "B's key while A transmits, in toggle mode",
      { dual: true, bOn: true, hold: false },
      [
        { do: "ptt", radio: "a" },
        { do: "deliver", n: 5 },
        { do: "ptt", radio: "b" },
        { do: "ptt", radio: "b" },
      ],
    ],
    [
      "A's key while B transmits, in hold mode",
      { dual: true, bOn: true, hold: true },
      [
        { do: "ptt", radio: "b" },
        { do: "deliver", n: 5 },
        { do: "ptt", radio: "a" },
        { do: "pttUp", radio: "a" },
      ],
    ],
    [
      "B switched on against a service without it",
      { dual: false, bOn: false, hold: false },
      [
        { do: "row", item: "radioB", delta: 1 },
        { do: "ptt", radio: "b" },
        { do: "deliver", n: 5 },
      ],
    ],
    [
      "A tuned onto B's channel",
      { dual: true, bOn: true, hold: false },
      [
        { do: "preset", index: 1 },
        { do: "deliver", n: 10 },
      ],
    ],
    [
      "a drop while B transmits",
      { dual: true, bOn: true, hold: false },
      [
        { do: "ptt", radio: "b" },
        { do: "deliver", n: 5 },
        { do: "drop" },
        { do: "ptt", radio: "b" },
        { do: "reconnect" },
      ],
    ],
  ])("%s", async (_, s, steps) => {
    expect(await run(s, steps)).toEqual([]);
  });
});
