// The radio against a small service, a fake host and one clock, through random orders of
// ordinary events: after every step it must say what it does and do what it says (the
// invariants live in model/world.ts). `make test` runs a fixed seed and a bounded count;
// `make fuzz` (scripts/fuzz) sets RADIO_MODEL_RUNS and RADIO_MODEL_SEED for a longer run with a
// fresh seed. A run that fails prints its steps; each such counterexample is kept below as a
// plain case.
import fc from "fast-check";
import { beforeAll, describe, expect, it } from "vitest";
import { createOpusLoader, type OpusModule } from "../../src/audio/opus";
import { readBuiltAsset } from "../audio/support/publicFiles";
import { PLAN } from "./model/sim";
import { World, type Setup, type Step } from "./model/world";

const RUNS = Number(process.env.RADIO_MODEL_RUNS ?? 1500);
const SEED = Number(process.env.RADIO_MODEL_SEED ?? 20_2828);
const MAX_STEPS = 40;

let lib: OpusModule;
beforeAll(async () => {
  lib = await createOpusLoader({ fetchAsset: readBuiltAsset, useSimd: () => true }).loadOpus();
});

async function run(setup: Setup, steps: readonly Step[]): Promise<string[]> {
  const world = new World(setup, lib);
  await world.start();
  if (setup.linked) await world.apply({ do: "settle" });
  for (const step of steps) {
    await world.apply(step);
    if (world.violations.length > 0) return world.violations;
  }
  // Played out and answered: what was owed is paid by now.
  await world.apply({ do: "settle" });
  await world.apply({ do: "wait", ms: 5000 });
  // With the service back, a code the user approved is claimed: pairing never stalls for good.
  await world.apply({ do: "service", mode: "up" });
  await world.apply({ do: "httpHangs", on: false });
  await world.apply({ do: "wait", ms: 30_000 });
  if (world.sim.approvedUnclaimed) world.violations.push("an approved code was never claimed");
  await world.stop();
  return world.violations;
}

const khz = fc.constantFrom(...PLAN.keys());
// The other unit talks mostly where the radio is (the first preset, tuned by itself), or where it
// may be scanning.
const botKhz = fc.oneof(
  { weight: 4, arbitrary: fc.constant(460500) },
  { weight: 2, arbitrary: fc.constant(461125) },
  khz,
);
const setupArb: fc.Arbitrary<Setup> = fc.record({
  paired: fc.oneof({ weight: 4, arbitrary: fc.constant(true) }, fc.constant(false)),
  linked: fc.oneof({ weight: 4, arbitrary: fc.constant(true) }, fc.constant(false)),
  micPresent: fc.oneof({ weight: 5, arbitrary: fc.constant(true) }, fc.constant(false)),
  scanOffered: fc.boolean(),
  browserOpens: fc.boolean(),
  update: fc.oneof(
    { weight: 3, arbitrary: fc.constant(null) },
    fc.constant({ version: "9.0.0", auto: true }),
    fc.constant({ version: "9.0.0", auto: false }),
  ),
  holdTailMs: fc.oneof(
    { weight: 2, arbitrary: fc.constant(null) },
    fc.constantFrom(0, 100, 200, 500),
  ),
});

const stepArb: fc.Arbitrary<Step> = fc.oneof(
  { weight: 16, arbitrary: fc.constant({ do: "ptt" } as const) },
  { weight: 12, arbitrary: fc.constant({ do: "pttUp" } as const) },
  {
    weight: 2,
    arbitrary: fc.record({ do: fc.constant("modeRow" as const), delta: fc.constantFrom(1, -1) }),
  },
  { weight: 2, arbitrary: fc.constant({ do: "hide" } as const) },
  { weight: 4, arbitrary: fc.constant({ do: "emergency" } as const) },
  { weight: 2, arbitrary: fc.constant({ do: "cancelEmergency" } as const) },
  { weight: 3, arbitrary: fc.record({ do: fc.constant("preset" as const), index: fc.nat(3) }) },
  {
    weight: 3,
    arbitrary: fc.record({
      do: fc.constant("keypad" as const),
      freq: fc.constantFrom("460125", "461125", "463500", "999999", "155475"),
    }),
  },
  { weight: 1, arbitrary: fc.constant({ do: "clearEntry" } as const) },
  { weight: 2, arbitrary: fc.constant({ do: "menu" } as const) },
  {
    weight: 4,
    arbitrary: fc.record({
      do: fc.constant("scan" as const),
      khz: fc.oneof({ weight: 3, arbitrary: fc.constant(461125) }, khz),
    }),
  },
  {
    weight: 2,
    arbitrary: fc.record({
      do: fc.constant("scanRow" as const),
      row: fc.constantFrom("scan" as const, "priority" as const, "talkback" as const),
    }),
  },
  { weight: 2, arbitrary: fc.constant({ do: "gesture" } as const) },
  {
    weight: 16,
    arbitrary: fc.record({
      do: fc.constant("deliverUp" as const),
      n: fc.integer({ min: 1, max: 3 }),
    }),
  },
  {
    weight: 20,
    arbitrary: fc.record({
      do: fc.constant("deliverDown" as const),
      n: fc.integer({ min: 1, max: 4 }),
    }),
  },
  { weight: 10, arbitrary: fc.constant({ do: "settle" } as const) },
  { weight: 6, arbitrary: fc.record({ do: fc.constant("botKeys" as const), khz: botKhz }) },
  {
    weight: 6,
    arbitrary: fc.record({
      do: fc.constant("botTalks" as const),
      frames: fc.integer({ min: 1, max: 5 }),
    }),
  },
  { weight: 4, arbitrary: fc.constant({ do: "botUnkeys" } as const) },
  {
    weight: 6,
    arbitrary: fc.record({
      do: fc.constant("botSays" as const),
      khz: botKhz,
      frames: fc.integer({ min: 1, max: 8 }),
    }),
  },
  { weight: 2, arbitrary: fc.constant({ do: "timeout" } as const) },
  {
    weight: 4,
    arbitrary: fc.record({
      do: fc.constant("drop" as const),
      code: fc.oneof(
        { weight: 6, arbitrary: fc.constant(1006) },
        { weight: 2, arbitrary: fc.constantFrom(1001, 1011) },
        fc.constant(4409),
      ),
    }),
  },
  { weight: 1, arbitrary: fc.constant({ do: "revoke" } as const) },
  {
    weight: 2,
    arbitrary: fc.record({
      do: fc.constant("service" as const),
      mode: fc.constantFrom("up" as const, "down" as const, "busy" as const),
    }),
  },
  { weight: 1, arbitrary: fc.record({ do: fc.constant("httpHangs" as const), on: fc.boolean() }) },
  { weight: 3, arbitrary: fc.record({ do: fc.constant("approve" as const), n: fc.nat(2) }) },
  {
    weight: 10,
    arbitrary: fc.record({
      do: fc.constant("wait" as const),
      ms: fc.constantFrom(20, 60, 200, 600, 1500, 5000, 12_000, 60_000, 300_000),
    }),
  },
);
describe("the radio in random orders of events", () => {
  it(`keeps its word through ${RUNS} runs (seed ${SEED})`, async () => {
    if (process.env.RADIO_MODEL_SEED) console.info(`radio model: seed ${SEED}, ${RUNS} runs`);
    await fc.assert(
      fc.asyncProperty(
        setupArb,
        fc.array(stepArb, { maxLength: MAX_STEPS, size: "max" }),
        async (setup, steps) => {
          expect(await run(setup, steps)).toEqual([]);
        },
      ),
      { numRuns: RUNS, seed: SEED, endOnFailure: false },
    );
  }, 600_000);
});

// Counterexamples the model found (shrunk as it printed them), kept as plain cases. Each one is
// an order of events that left the radio saying one thing and doing another before it was mended.
const linked = (over: Partial<Setup> = {}): Setup => ({
  paired: true,
  linked: true,
  micPresent: true,
  scanOffered: false,
  browserOpens: false,
  update: null,
  holdTailMs: null,
  ...over,
});

describe("orders of events the model found", () => {
  it.each<[string, Setup, Step[]]>([
    [
      "a channel typed while offline and refused after the reconnect",
      linked(),
      [
        { do: "drop", code: 1006 },
        { do: "keypad", freq: "999999" },
      ],
    ],
    [
      "three presses before the service answers",
      linked(),
      [{ do: "ptt" }, { do: "ptt" }, { do: "ptt" }],
    ],
    [
      "a grant that arrives after the second press",
      linked(),
      [{ do: "ptt" }, { do: "deliverUp", n: 1 }, { do: "ptt" }, { do: "deliverDown", n: 1 }],
    ],
    [
      "another unit's tx_end crossing this radio's request",
      linked(),
      [
        { do: "botKeys", khz: 460500 },
        { do: "settle" },
        { do: "ptt" },
        { do: "botUnkeys" },
        { do: "settle" },
      ],
    ],
    [
      "a click on the radio while its first code waits",
      linked({ paired: false }),
      [{ do: "gesture" }],
    ],
    [
      "an approval while pairing requests hang",
      linked({ paired: false }),
      [
        { do: "httpHangs", on: true },
        { do: "approve", n: 0 },
      ],
    ],
    [
      "an emergency pressed after the link was taken over",
      linked(),
      [{ do: "drop", code: 4409 }, { do: "wait", ms: 1500 }, { do: "emergency" }],
    ],
    [
      "a cancel that crosses the emergency's acknowledgement",
      linked(),
      [{ do: "emergency" }, { do: "cancelEmergency" }],
    ],
    ["push-to-talk without a microphone", linked({ micPresent: false }), [{ do: "ptt" }]],
    [
      "a call that starts while transmitting is asked for",
      linked({ update: { version: "9.0.0", auto: true } }),
      [{ do: "ptt" }, { do: "botKeys", khz: 460500 }],
    ],
    [
      "a transmission right after another on the same channel",
      linked(),
      [
        { do: "botSays", khz: 460500, frames: 1 },
        { do: "botSays", khz: 460500, frames: 1 },
      ],
    ],
    [
      "a service that accepts and closes at once",
      linked({ paired: false }),
      [
        { do: "approve", n: 0 },
        { do: "service", mode: "busy" },
      ],
    ],
    [
      "a drop while transmitting",
      linked(),
      [{ do: "ptt" }, { do: "wait", ms: 60_000 }, { do: "drop", code: 1001 }],
    ],
    [
      "an automatic update found while transmitting",
      linked({ update: { version: "9.0.0", auto: true } }),
      [{ do: "ptt" }],
    ],
    [
      "an update notice while the link comes up and a transmission starts",
      linked({ linked: false, update: { version: "9.0.0", auto: true } }),
      [{ do: "wait", ms: 5000 }, { do: "ptt" }],
    ],
    [
      "held: a release that crosses the grant",
      linked({ holdTailMs: 200 }),
      [{ do: "ptt" }, { do: "deliverUp", n: 1 }, { do: "pttUp" }, { do: "deliverDown", n: 1 }],
    ],
    [
      "held: pressed again within the tail, then the link drops",
      linked({ holdTailMs: 500 }),
      [
        { do: "ptt" },
        { do: "settle" },
        { do: "pttUp" },
        { do: "wait", ms: 200 },
        { do: "ptt" },
        { do: "drop", code: 1006 },
        { do: "wait", ms: 1500 },
        { do: "pttUp" },
      ],
    ],
  ])("%s", async (_name, setup, steps) => {
    expect(await run(setup, steps)).toEqual([]);
  });
});
