// The capture processor as the audio thread runs it: its script evaluated
// with a stand-in for the worklet global scope (base class, port, registry).
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { publicFile } from "./support/publicFiles";

interface Posted {
  data: Int16Array;
  transfer: Transferable[];
}

class FakePort {
  onmessage: ((event: { data: unknown }) => void) | null = null;
  posted: Posted[] = [];
  postMessage(data: Int16Array, transfer: Transferable[] = []): void {
    this.posted.push({ data, transfer });
  }
}

class FakeProcessorBase {
  port = new FakePort();
}

interface Processor {
  port: FakePort;
  process(inputs: Float32Array[][]): boolean;
}

function loadProcessor(): Processor {
  const registered = new Map<string, new () => Processor>();
  const source = readFileSync(publicFile("pcm-capture-worklet.js"), "utf8");
  new Function("AudioWorkletProcessor", "registerProcessor", source)(
    FakeProcessorBase,
    (name: string, ctor: new () => Processor) => registered.set(name, ctor),
  );
  expect([...registered.keys()]).toEqual(["pcm-capture"]);
  return new (registered.get("pcm-capture")!)();
}

/** Feeds 128-sample quanta whose samples encode their running index exactly. */
function feeder(p: Processor) {
  let index = 0;
  return {
    get index() {
      return index;
    },
    quanta(count: number): void {
      for (let q = 0; q < count; q++) {
        const channel = new Float32Array(128).map(() => ((index++ % 30000) + 0.5) / 32767);
        expect(p.process([[channel]])).toBe(true);
      }
    },
  };
}

const gate = (p: Processor, transmitting: unknown) => p.port.onmessage!({ data: { transmitting } });
const firstSample = (post: Posted) => post.data[0];

describe("pcm-capture processor", () => {
  it("posts the first frame in the 8th quantum and the second at the end of the 15th, storage transferred", () => {
    const p = loadProcessor();
    const feed = feeder(p);
    gate(p, true);
    feed.quanta(7);
    expect(p.port.posted).toHaveLength(0);
    feed.quanta(1);
    expect(p.port.posted).toHaveLength(1);
    feed.quanta(6);
    expect(p.port.posted).toHaveLength(1);
    feed.quanta(1);
    expect(p.port.posted).toHaveLength(2);
    feed.quanta(15);
    expect(p.port.posted).toHaveLength(4);

    p.port.posted.forEach((post, i) => {
      expect(post.data).toBeInstanceOf(Int16Array);
      expect(post.data).toHaveLength(960);
      expect(post.transfer).toEqual([post.data.buffer]);
      // Contiguous: frame i holds samples 960*i .. 960*i+959.
      expect(Array.from(post.data.subarray(0, 3))).toEqual([960 * i, 960 * i + 1, 960 * i + 2]);
      expect(post.data[959]).toBe(960 * i + 959);
    });
  });

  it.each([
    ["reopening an open gate", [true]],
    ["closing and opening it", [false, true]],
  ])(
    "throws away the partial frame on %s; the next frame starts after the message",
    (_case, messages) => {
      const p = loadProcessor();
      const feed = feeder(p);
      gate(p, true);
      feed.quanta(3);
      for (const m of messages) gate(p, m);
      const start = feed.index;
      feed.quanta(7);
      expect(p.port.posted).toHaveLength(0);
      feed.quanta(1);
      expect(p.port.posted.map(firstSample)).toEqual([start]);
    },
  );

  it("posts and keeps nothing while the gate is closed, and stays alive without input", () => {
    const p = loadProcessor();
    const feed = feeder(p);
    feed.quanta(20);
    expect(p.process([])).toBe(true);
    expect(p.process([[]])).toBe(true);
    gate(p, true);
    expect(p.process([[]])).toBe(true);
    const start = feed.index;
    feed.quanta(8);
    expect(p.port.posted.map(firstSample)).toEqual([start]);
  });

  it("ignores messages without a boolean gate", () => {
    const p = loadProcessor();
    const feed = feeder(p);
    gate(p, true);
    feed.quanta(3);
    for (const data of [
      null,
      5,
      "transmitting",
      { transmitting: "yes" },
      { transmitting: 1 },
      {},
    ]) {
      p.port.onmessage!({ data });
    }
    feed.quanta(5); // 8 quanta in all: the partial frame survived
    expect(p.port.posted.map(firstSample)).toEqual([0]);
  });

  it("clamps to -1..1 before scaling and truncates toward zero", () => {
    const cases: [number, number][] = [
      [1.5, 32767],
      [-1.5, -32768],
      [0.5, 16383],
      [-0.5, -16384],
      [1, 32767],
      [-1, -32768],
      [0, 0],
      [1e-6, 0],
      [-1e-6, 0],
    ];
    const p = loadProcessor();
    gate(p, true);
    const input = new Float32Array(960);
    cases.forEach(([v], i) => (input[i] = v));
    for (let q = 0; q < 960 / 128 + 1; q++) {
      const chunk = new Float32Array(128);
      chunk.set(input.subarray(q * 128, q * 128 + 128));
      p.process([[chunk]]);
    }
    const frame = p.port.posted[0]!.data;
    expect(cases.map((_, i) => frame[i])).toEqual(cases.map(([, out]) => out));
  });
});
