import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { decodeAudioFrame, encodeAudioFrame, formatKhz } from "../../src/radio/protocol";
import { RadioLink, type RadioLinkEvents } from "../../src/radio/link";
import { socketFactory } from "./fakes";

describe("formatKhz", () => {
  it.each([
    [460500, "460.500"],
    [460125, "460.125"],
    [155475, "155.475"],
    [5, "0.005"],
    [0, "0.000"],
    [1000, "1.000"],
    [460500.9, "460.500"],
  ])("%s kHz reads %s MHz", (khz, text) => {
    expect(formatKhz(khz)).toBe(text);
  });
});

describe("audio frames", () => {
  it("lays out type 1, a big-endian sequence number and the packet", () => {
    expect([...encodeAudioFrame(258, new Uint8Array([0xaa, 0xbb]))]).toEqual([
      1, 0, 0, 1, 2, 0xaa, 0xbb,
    ]);
  });

  it.each([
    [2 ** 32, 0],
    [2 ** 32 + 5, 5],
    [-1, 0xffffffff],
  ])("takes sequence number %s modulo 2^32 as %s", (seq, wire) => {
    expect(decodeAudioFrame(encodeAudioFrame(seq, new Uint8Array([1])))?.seq).toBe(wire);
  });

  it("decodes a frame inside a larger buffer as a view at the right offset", () => {
    const backing = new Uint8Array([9, 9, 1, 0, 0, 0, 7, 0x10, 0x20, 9]);
    const frame = decodeAudioFrame(backing.subarray(2, 9))!;
    expect(frame.seq).toBe(7);
    expect([...frame.opus]).toEqual([0x10, 0x20]);
    expect(frame.opus.buffer).toBe(backing.buffer);
  });

  it.each([
    ["empty", []],
    ["header only", [1, 0, 0, 0, 0]],
    ["of another type", [2, 0, 0, 0, 0, 1]],
  ])("ignores a frame that is %s", (_name, bytes) => {
    expect(decodeAudioFrame(new Uint8Array(bytes))).toBeUndefined();
  });
});

// The shapes an event may carry; anything else reaching the owner is a fault.
const isTuned = (c: Record<string, unknown>) =>
  typeof c.freq === "string" &&
  typeof c.freq_khz === "number" &&
  typeof c.label === "string" &&
  typeof c.secure === "boolean" &&
  typeof c.authorized === "boolean";

function probe() {
  const sockets = socketFactory();
  const events: Array<[string, unknown[]]> = [];
  const on =
    (name: string) =>
    (...args: unknown[]) =>
      events.push([name, args]);
  const handlers: Required<RadioLinkEvents> = {
    onConnectionChange: on("state"),
    onTuned: on("tuned"),
    onTuneRejected: on("tuneRejected"),
    onTxGranted: on("txGranted"),
    onTxDenied: on("txDenied"),
    onTxBegin: on("txBegin"),
    onTxEnd: on("txEnd"),
    onEmergencyAck: on("emergencyAck"),
    onAudio: on("audio"),
    onAuthFailure: on("authFailure"),
    onHandshakeFailures: on("handshakeFailures"),
    onReplaced: on("replaced"),
    onScanOffered: on("scanOffered"),
    onScanSet: on("scanSet"),
    onScanAudio: on("scanAudio"),
  };
  const link = new RadioLink("ws://x/radio/ws", handlers, { socketFactory: sockets.factory });
  link.connect();
  sockets.last().open();
  events.length = 0;
  return { link, events };
}

function wellFormed([name, args]: [string, unknown[]]): boolean {
  const [a, b] = args;
  switch (name) {
    case "tuned":
      return typeof a === "object" && a !== null && isTuned(a as Record<string, unknown>);
    case "tuneRejected":
    case "txDenied":
    case "txEnd":
      return typeof a === "string";
    case "txGranted":
      return args.length === 0;
    case "txBegin": {
      const d = a as Record<string, unknown>;
      return typeof d?.callsign === "string" && typeof d.emergency === "boolean";
    }
    case "emergencyAck":
      return typeof a === "boolean";
    case "audio":
      return typeof a === "number" && b instanceof Uint8Array && b.byteLength > 0;
    default:
      return false;
  }
}

const knownType = fc.constantFrom(
  "tuned",
  "tune_rejected",
  "tx_granted",
  "tx_denied",
  "tx_begin",
  "tx_end",
  "emergency_ack",
  "tune",
  "hello",
);
// Data near the real shapes: each key mostly of the right type, sometimes wrong, sometimes absent
// (undefined keys vanish in JSON), so nearly-valid messages come up often.
const loose = fc.oneof(fc.string(), fc.integer(), fc.boolean(), fc.constant(null), fc.double());
const near = <T>(right: fc.Arbitrary<T>) =>
  fc.oneof(
    { arbitrary: right, weight: 6 },
    { arbitrary: loose, weight: 1 },
    { arbitrary: fc.constant(undefined), weight: 1 },
  );
const nearData = fc.record({
  freq: near(fc.string()),
  freq_khz: near(fc.integer({ min: 0, max: 999999 })),
  label: near(fc.string()),
  secure: near(fc.boolean()),
  authorized: near(fc.boolean()),
  reason: near(fc.string()),
  callsign: near(fc.string()),
  emergency: near(fc.boolean()),
  cad: near(fc.boolean()),
  scope: fc.jsonValue(),
});
const message = fc.record(
  { type: fc.oneof(knownType, fc.jsonValue()), data: fc.oneof(nearData, fc.jsonValue()) },
  { requiredKeys: [] },
);

describe("received messages (property)", () => {
  it("never throws on arbitrary text and raises nothing for it", () => {
    const { link, events } = probe();
    fc.assert(
      fc.property(fc.oneof(fc.string(), fc.string({ unit: "binary" })), (text) => {
        link.handleMessage(text);
      }),
    );
    expect(events).toEqual([]);
  });

  it("raises only well-formed events for JSON near the protocol's shapes", () => {
    fc.assert(
      fc.property(fc.oneof({ arbitrary: message, weight: 4 }, fc.jsonValue()), (value) => {
        const { link, events } = probe();
        link.handleMessage(JSON.stringify(value));
        expect(events.length).toBeLessThanOrEqual(1);
        for (const event of events) expect(wellFormed(event), JSON.stringify(event)).toBe(true);
      }),
      { numRuns: 1000 },
    );
  });

  it("raises audio exactly for frames of type 1 with a payload, and never throws on bytes", () => {
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 64 }), fc.nat(8), (bytes, pad) => {
        const { link, events } = probe();
        // Also as a view at an offset into a larger buffer.
        const backing = new Uint8Array(pad + bytes.length);
        backing.set(bytes, pad);
        link.handleMessage(bytes.slice().buffer);
        link.handleMessage(backing.subarray(pad));
        const valid = bytes.length > 5 && bytes[0] === 1;
        expect(events.length).toBe(valid ? 2 : 0);
        for (const [, [seq, opus]] of events) {
          expect(seq).toBe(new DataView(bytes.buffer, bytes.byteOffset).getUint32(1));
          expect([...(opus as Uint8Array)]).toEqual([...bytes.subarray(5)]);
        }
      }),
    );
  });
});
