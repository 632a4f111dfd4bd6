// MicCapture on the UI thread with stand-ins for the microphone, the capture
// context and the processor node (none exist in Node), and the real encoder.
import fc from "fast-check";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { MicCapture, type MicCaptureOptions } from "../../src/audio/capture";
import {
  OpusDecoder,
  createOpusLoader,
  type AudioSupport,
  type OpusModule,
} from "../../src/audio/opus";
import { readBuiltAsset } from "./support/publicFiles";

let lib: OpusModule;
beforeAll(async () => {
  lib = await createOpusLoader({ fetchAsset: readBuiltAsset }).loadOpus();
});

const log: string[] = [];

class FakeTrack {
  stopped = false;
  constructor(private readonly settings: MediaTrackSettings = { echoCancellation: true }) {}
  getSettings() {
    return this.settings;
  }
  stop() {
    this.stopped = true;
    log.push("track stop");
  }
}

class FakeStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getAudioTracks() {
    return this.tracks;
  }
  getTracks() {
    return this.tracks;
  }
}

class FakeNode {
  port = {
    onmessage: null as ((e: { data: unknown }) => void) | null,
    sent: [] as unknown[],
    postMessage: (m: unknown) => this.port.sent.push(m),
  };
  onprocessorerror: ((e: unknown) => void) | null = null;
  disconnect() {
    log.push(this.port.onmessage ? "node disconnect (handler attached)" : "node disconnect");
  }
  /** What the audio thread would post. */
  emit(frame: unknown) {
    this.port.onmessage?.({ data: frame });
  }
}

class FakeSource {
  connectedTo: unknown = null;
  constructor(readonly stream: unknown) {}
  connect(n: unknown) {
    this.connectedTo = n;
  }
  disconnect() {
    this.connectedTo = null;
    log.push("source disconnect");
  }
}

class FakeContext {
  state: AudioContextState = "running";
  modules: string[] = [];
  audioWorklet = { addModule: async (url: string) => void this.modules.push(url) };
  sources: FakeSource[] = [];
  get sourceConnectedTo() {
    return this.sources.find((s) => s.connectedTo)?.connectedTo ?? null;
  }
  createMediaStreamSource = vi.fn((stream: unknown) => {
    const s = new FakeSource(stream);
    this.sources.push(s);
    return s;
  });
  resume = vi.fn(async (): Promise<void> => void (this.state = "running"));
  suspend = vi.fn(async (): Promise<void> => void (this.state = "suspended"));
  close = vi.fn(async () => void log.push("context close"));
}

/** Lets the promise callbacks queued so far run. */
const settle = () => new Promise<void>((r) => setImmediate(r));

function harness(
  opts: Partial<MicCaptureOptions> = {},
  support: AudioSupport = { supported: true, detail: "ok" },
) {
  const frames: [number, number[]][] = [];
  const onError = vi.fn();
  const streams: FakeStream[] = [];
  const contexts: FakeContext[] = [];
  const nodes: FakeNode[] = [];
  const getUserMedia = vi.fn(async (_c: MediaStreamConstraints) => {
    const s = new FakeStream([new FakeTrack()]);
    streams.push(s);
    return s as unknown as MediaStream;
  });
  const enumerateDevices = vi.fn(async () => [] as MediaDeviceInfo[]);
  const decoder = new OpusDecoder(lib);
  const capture = new MicCapture({
    onFrame: (seq, packet) => frames.push([seq, Array.from(packet)]),
    onError,
    probe: async () => support,
    loadOpus: async () => lib,
    mediaDevices: () => ({ getUserMedia, enumerateDevices }) as unknown as MediaDevices,
    createContext: () => {
      const c = new FakeContext();
      contexts.push(c);
      return c as unknown as AudioContext;
    },
    createNode: () => {
      const n = new FakeNode();
      nodes.push(n);
      return n as unknown as AudioWorkletNode;
    },
    workletUrl: "./pcm-capture-worklet.js",
    ...opts,
  });
  return {
    capture,
    frames,
    onError,
    streams,
    contexts,
    nodes,
    getUserMedia,
    enumerateDevices,
    decoder,
  };
}

const tone = (f = 0) =>
  new Int16Array(960).map((_, i) => 8000 * Math.sin((2 * Math.PI * 500 * (f * 960 + i)) / 48000));

describe("MicCapture.start", () => {
  it.each([
    [undefined, {}],
    ["usb-1", { deviceId: { exact: "usb-1" } }],
  ])(
    "asks for a processed mono 48 kHz input (device %s) and wires it to the processor",
    async (id, extra) => {
      const h = harness();
      expect(await h.capture.start(id)).toEqual({
        supported: true,
        detail: "capturing",
        echoCancellation: true,
      });
      expect(h.getUserMedia).toHaveBeenCalledWith({
        audio: {
          echoCancellation: true,
          noiseSuppression: true,
          autoGainControl: true,
          channelCount: 1,
          sampleRate: 48000,
          ...extra,
        },
      });
      const ctx = h.contexts[0]!;
      expect(ctx.modules).toEqual(["./pcm-capture-worklet.js"]);
      expect(ctx.sources[0]!.stream).toBe(h.streams[0]);
      expect(h.nodes[0]!.port.sent).toEqual([{ transmitting: false }]);
      // Wired and run once, then at rest until the gate opens.
      expect(ctx.state).toBe("suspended");
      expect(ctx.sourceConnectedTo).toBeNull();
      expect(h.capture.deviceId).toBe(id ?? null);
    },
  );

  it("answers the capability check unchanged and opens nothing when voice cannot work", async () => {
    const h = harness({}, { supported: false, detail: "AudioWorklet is unavailable" });
    expect(await h.capture.start()).toEqual({
      supported: false,
      detail: "AudioWorklet is unavailable",
    });
    expect(h.getUserMedia).not.toHaveBeenCalled();
  });

  it("reports a stream without audio track and lets go of it", async () => {
    const h = harness();
    const other = new FakeTrack();
    h.getUserMedia.mockImplementationOnce(async () => {
      // No audio track, but the platform may still have handed over others.
      const s = { getAudioTracks: () => [], getTracks: () => [other] };
      return s as unknown as MediaStream;
    });
    expect(await h.capture.start()).toEqual({
      supported: false,
      detail: "getUserMedia returned no audio track",
    });
    expect(h.contexts).toHaveLength(0);
    expect(other.stopped).toBe(true);
  });

  // The input must not stay open (the platform's recording light on) after a start that failed.
  it.each([
    ["the processor's script fails to load", "addModule"],
    ["the codec fails to load", "loadOpus"],
  ])("releases the microphone and the context when %s", async (_case, where) => {
    const boom = new Error(`${where} failed`);
    const h = harness(
      where === "loadOpus"
        ? { loadOpus: async () => Promise.reject(boom) }
        : {
            createContext: () => {
              const c = new FakeContext();
              c.audioWorklet.addModule = async () => Promise.reject(boom);
              h.contexts.push(c);
              return c as unknown as AudioContext;
            },
          },
    );
    await expect(h.capture.start()).rejects.toBe(boom);
    expect(h.streams[0]!.tracks[0]!.stopped).toBe(true);
    expect(h.contexts[0]!.close).toHaveBeenCalledTimes(1);
  });

  it("fails with the platform's error when the microphone is refused", async () => {
    const h = harness();
    const refused = new DOMException("Permission denied", "NotAllowedError");
    h.getUserMedia.mockRejectedValueOnce(refused);
    await expect(h.capture.start()).rejects.toBe(refused);
    expect(h.contexts).toHaveLength(0);
  });

  it("resumes a suspended context and reports echo cancellation as the track does", async () => {
    const h = harness({
      createContext: () => {
        const c = new FakeContext();
        c.state = "suspended";
        return c as unknown as AudioContext;
      },
    });
    h.getUserMedia.mockImplementationOnce(
      async () => new FakeStream([new FakeTrack({})]) as unknown as MediaStream,
    );
    expect(await h.capture.start()).toMatchObject({ supported: true, echoCancellation: false });
  });

  it("gives up and releases a start that is stopped while the microphone opens", async () => {
    const h = harness();
    let grant!: () => void;
    const track = new FakeTrack();
    h.getUserMedia.mockImplementationOnce(
      () =>
        new Promise((r) => (grant = () => r(new FakeStream([track]) as unknown as MediaStream))),
    );
    const started = h.capture.start();
    await vi.waitFor(() => expect(h.getUserMedia).toHaveBeenCalled());
    h.capture.stop();
    grant();
    expect(await started).toEqual({ supported: false, detail: "capture stopped while starting" });
    expect(track.stopped).toBe(true);
    expect(h.contexts).toHaveLength(0);
  });
});

describe("MicCapture frames", () => {
  it("numbers each transmission from 0, encodes real packets and drops frames while gated", async () => {
    const h = harness();
    await h.capture.start();
    const node = h.nodes[0]!;
    node.emit(tone()); // gate closed: dropped
    h.capture.setTransmitting(true);
    expect(h.capture.isTransmitting).toBe(true);
    for (let f = 0; f < 3; f++) node.emit(tone(f));
    h.capture.setTransmitting(true); // already open: numbering goes on
    node.emit(tone(3));
    h.capture.setTransmitting(false);
    node.emit(tone(4)); // in flight when the gate closed: dropped
    h.capture.setTransmitting(true);
    node.emit(tone(5));
    expect(h.frames.map(([seq]) => seq)).toEqual([0, 1, 2, 3, 0]);
    expect(node.port.sent).toEqual(
      [false, true, true, false, true].map((transmitting) => ({ transmitting })),
    );
    for (const [, packet] of h.frames) {
      expect(h.decoder.decode(Uint8Array.from(packet))).toHaveLength(960);
    }
    expect(h.onError).not.toHaveBeenCalled();
  });

  it("drops frames of the wrong size or type without an error", async () => {
    const h = harness();
    await h.capture.start();
    h.capture.setTransmitting(true);
    for (const bad of [new Int16Array(959), new Int16Array(961), new Float32Array(960), "x", null])
      h.nodes[0]!.emit(bad);
    h.nodes[0]!.emit(tone());
    expect(h.frames.map(([seq]) => seq)).toEqual([0]);
    expect(h.onError).not.toHaveBeenCalled();
  });

  it("reports a failing callback, keeps the number used and goes on", async () => {
    const seen: number[] = [];
    const h = harness({
      onFrame: (seq) => {
        seen.push(seq);
        if (seq === 1) throw new Error("link gone");
      },
    });
    await h.capture.start();
    h.capture.setTransmitting(true);
    for (let f = 0; f < 3; f++) h.nodes[0]!.emit(tone(f));
    expect(seen).toEqual([0, 1, 2]);
    expect(h.onError).toHaveBeenCalledWith(new Error("link gone"));
  });

  it("passes a processor error on", async () => {
    const h = harness();
    await h.capture.start();
    const event = new Event("processorerror");
    h.nodes[0]!.onprocessorerror!(event);
    expect(h.onError).toHaveBeenCalledWith(event);
  });
});

/** A context whose suspend and resume finish, in the order asked, only when told. */
class SlowContext extends FakeContext {
  queue: (() => void)[] = [];
  failNextResume = false;
  /** How many sources there were when the context last came to rest. */
  sourcesAtRest = 0;
  private later(state: AudioContextState, fail = false) {
    return new Promise<void>((resolve, reject) =>
      this.queue.push(() => {
        if (fail) return reject(new Error("resume refused"));
        this.state = state;
        if (state === "suspended") this.sourcesAtRest = this.sources.length;
        resolve();
      }),
    );
  }
  override resume = vi.fn(() => {
    const fail = this.failNextResume;
    this.failNextResume = false;
    return this.later("running", fail);
  });
  override suspend = vi.fn(() => this.later("suspended"));
  async finishOne() {
    this.queue.shift()?.();
    await settle();
  }
  async finishAll() {
    while (this.queue.length) await this.finishOne();
  }
}

async function slowHarness() {
  const ctx = new SlowContext();
  ctx.state = "suspended";
  const h = harness({
    createContext: () => (h.contexts.push(ctx), ctx as unknown as AudioContext),
  });
  const started = h.capture.start();
  while (ctx.queue.length === 0) await settle(); // the start's resume
  await ctx.finishAll();
  await started;
  await ctx.finishAll(); // and the rest after it
  return { ...h, ctx, node: h.nodes[0]! };
}

describe("MicCapture at rest", () => {
  it("rests while the gate is closed and runs a fresh source while it is open", async () => {
    const { capture, ctx, node, streams } = await slowHarness();
    expect(ctx.state).toBe("suspended");
    expect(ctx.sourceConnectedTo).toBeNull();
    for (let round = 1; round <= 2; round++) {
      capture.setTransmitting(true);
      expect(node.port.sent.at(-1)).toEqual({ transmitting: true });
      expect(ctx.sourceConnectedTo).toBeNull(); // not before the context runs
      await ctx.finishAll();
      expect(ctx.state).toBe("running");
      // A new source each time: the one before holds what was captured while at rest.
      expect(ctx.sources).toHaveLength(1 + round);
      expect(ctx.sources.at(-1)!.connectedTo).toBe(node);
      expect(ctx.sources.at(-1)!.stream).toBe(streams[0]);
      capture.setTransmitting(false);
      expect(ctx.sourceConnectedTo).toBeNull();
      await ctx.finishAll();
      expect(ctx.state).toBe("suspended");
    }
    expect(streams[0]!.tracks[0]!.stopped).toBe(false); // the microphone stays open throughout
  });

  it("connects nothing for a gate that closed before the context ran again", async () => {
    const { capture, ctx } = await slowHarness();
    capture.setTransmitting(true);
    capture.setTransmitting(false);
    await ctx.finishAll();
    expect(ctx.state).toBe("suspended");
    expect(ctx.sourceConnectedTo).toBeNull();
    expect(ctx.sources).toHaveLength(1);
  });

  it.each([
    ["reports a refused resume", false],
    ["says nothing of a resume refused because the capture stopped meanwhile", true],
  ])("%s and connects nothing", async (_case, stopped) => {
    const { capture, ctx, onError } = await slowHarness();
    ctx.failNextResume = true;
    capture.setTransmitting(true);
    if (stopped) capture.stopStreamOnly();
    await ctx.finishAll();
    expect(onError).toHaveBeenCalledTimes(stopped ? 0 : 1);
    if (!stopped) expect(onError).toHaveBeenCalledWith(new Error("resume refused"));
    expect(ctx.sourceConnectedTo).toBeNull();
  });

  it("does not rest a context whose gate opened while it started", async () => {
    const h = harness();
    const started = h.capture.start();
    h.capture.setTransmitting(true);
    await started;
    expect(h.contexts[0]!.state).toBe("running");
    expect(h.contexts[0]!.suspend).not.toHaveBeenCalled();
    expect(h.contexts[0]!.sourceConnectedTo).toBe(h.nodes[0]);
  });

  // Gate changes, and the context finishing its suspends and resumes in between, in any order:
  // once everything has finished, the context runs exactly while the gate is open, fed by one
  // source made for this opening. Never are two sources connected at once, nor one that was
  // there while the context rested (it would carry old audio into the transmission).
  it("runs exactly while the gate is open, whatever the order of events", async () => {
    const step = fc.constantFrom("open", "close", "finish one", "finish all");
    await fc.assert(
      fc.asyncProperty(fc.array(step, { maxLength: 14 }), async (steps) => {
        const { capture, ctx, node } = await slowHarness();
        let sourcesAtOpening = ctx.sources.length;
        const connected = () => ctx.sources.filter((s) => s.connectedTo).length;
        for (const s of steps) {
          if (s === "open") {
            if (!capture.isTransmitting) sourcesAtOpening = ctx.sources.length;
            capture.setTransmitting(true);
          } else if (s === "close") capture.setTransmitting(false);
          else if (s === "finish one") await ctx.finishOne();
          else await ctx.finishAll();
          expect(connected()).toBeLessThanOrEqual(1);
          ctx.sources.forEach((src, i) => {
            if (src.connectedTo) expect(i).toBeGreaterThanOrEqual(ctx.sourcesAtRest);
          });
        }
        await ctx.finishAll();
        const open = capture.isTransmitting;
        expect(ctx.state).toBe(open ? "running" : "suspended");
        expect(connected()).toBe(open ? 1 : 0);
        if (open) {
          expect(ctx.sources.length).toBeGreaterThan(sourcesAtOpening);
          expect(ctx.sources.at(-1)!.connectedTo).toBe(node);
        }
      }),
      { numRuns: 300 },
    );
  });
});

describe("MicCapture switching and releasing", () => {
  it("switches input during a transmission with the gate open and the numbering running", async () => {
    const h = harness();
    await h.capture.start();
    h.capture.setTransmitting(true);
    h.nodes[0]!.emit(tone(0));
    h.nodes[0]!.emit(tone(1));
    expect(await h.capture.useDevice("usb-2")).toMatchObject({ supported: true });
    expect(h.streams[0]!.tracks[0]!.stopped).toBe(true);
    expect(h.contexts[0]!.close).toHaveBeenCalled();
    expect(h.getUserMedia.mock.calls[1]![0]).toMatchObject({
      audio: { deviceId: { exact: "usb-2" } },
    });
    expect(h.capture.isTransmitting).toBe(true);
    expect(h.nodes[1]!.port.sent.at(-1)).toEqual({ transmitting: true });
    h.nodes[0]!.emit(tone(2)); // the old node is detached
    h.nodes[1]!.emit(tone(3));
    expect(h.frames.map(([seq]) => seq)).toEqual([0, 1, 2]);
    expect(h.capture.deviceId).toBe("usb-2");
  });

  it("closes the gate when the floor goes during a switch, whatever it was when the switch began", async () => {
    const h = harness();
    await h.capture.start();
    h.capture.setTransmitting(true);
    let grant!: () => void;
    h.getUserMedia.mockImplementationOnce(
      () =>
        new Promise((r) => {
          grant = () => {
            const s = new FakeStream([new FakeTrack()]);
            h.streams.push(s);
            r(s as unknown as MediaStream);
          };
        }),
    );
    const switched = h.capture.useDevice("usb-2");
    await vi.waitFor(() => expect(h.getUserMedia).toHaveBeenCalledTimes(2));
    h.capture.setTransmitting(false); // tx_end while the new input opens
    grant();
    await switched;
    expect(h.capture.isTransmitting).toBe(false);
    expect(h.nodes[1]!.port.sent).toEqual([{ transmitting: false }]);
    h.nodes[1]!.emit(tone());
    expect(h.frames).toEqual([]);
  });

  it.each([
    ["stop", false],
    ["stopStreamOnly", true],
  ] as const)(
    "%s releases node, source, encoder, tracks and context in that order",
    async (method, gateAfter) => {
      const h = harness();
      await h.capture.start();
      h.capture.setTransmitting(true);
      await settle();
      h.nodes[0]!.emit(tone());
      log.length = 0;
      h.capture[method]();
      expect(log).toEqual(["node disconnect", "source disconnect", "track stop", "context close"]);
      expect(h.nodes[0]!.onprocessorerror).toBeNull();
      expect(h.capture.isTransmitting).toBe(gateAfter);
      // The numbering survives stopStreamOnly: a restart goes on from 1.
      await h.capture.start();
      h.capture.setTransmitting(true);
      h.nodes[1]!.emit(tone());
      expect(h.frames.map(([seq]) => seq)).toEqual(gateAfter ? [0, 1] : [0, 0]);
    },
  );

  it("frees the encoder when released", async () => {
    const free = vi.fn(lib.free);
    const h = harness({ loadOpus: async () => ({ ...lib, free }) });
    await h.capture.start();
    h.capture.stop();
    h.capture.stop();
    expect(free).toHaveBeenCalledTimes(3);
  });
});

describe("MicCapture.listInputs", () => {
  it("lists audio inputs in order, naming unlabelled ones by their place among them", async () => {
    const h = harness();
    h.enumerateDevices.mockResolvedValueOnce(
      [
        ["audioinput", "default", ""],
        ["videoinput", "cam", ""],
        ["audioinput", "usb", "USB Headset"],
        ["audiooutput", "spk", ""],
        ["audioinput", "line", ""],
      ].map(([kind, deviceId, label]) => ({ kind, deviceId, label })) as MediaDeviceInfo[],
    );
    expect(await h.capture.listInputs()).toEqual([
      { deviceId: "default", label: "INPUT 1" },
      { deviceId: "usb", label: "USB Headset" },
      { deviceId: "line", label: "INPUT 3" },
    ]);
  });
});
