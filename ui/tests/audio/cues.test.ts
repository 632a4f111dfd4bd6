// Sound cues with stand-in media elements and audio context (no audio output
// on this machine's Node).
import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { POOL_SIZE, SOUND_FILES, createSoundCues, type MediaLike } from "../../src/audio/cues";
import { publicFile } from "./support/publicFiles";

type PlayOutcome = "resolve" | "reject" | "throw";

class FakeMedia implements MediaLike {
  static made: FakeMedia[] = [];
  preload = "";
  currentTime = 3;
  volume = 0.1;
  muted = false;
  plays = 0;
  pauses = 0;
  outcome: PlayOutcome = "resolve";
  /** muted state at each play() */
  mutedAtPlay: boolean[] = [];
  constructor(readonly url: string) {
    FakeMedia.made.push(this);
  }
  play(): Promise<void> {
    this.plays++;
    this.mutedAtPlay.push(this.muted);
    if (this.outcome === "throw") throw new Error("no media");
    return this.outcome === "resolve"
      ? Promise.resolve()
      : Promise.reject(new DOMException("NotAllowedError"));
  }
  pause(): void {
    this.pauses++;
  }
}

function cues(outcome: PlayOutcome = "resolve", limit = Infinity) {
  const made: FakeMedia[] = [];
  const c = createSoundCues({
    createMedia: (url) => {
      if (made.length >= limit) throw new Error("cannot create");
      const m = new FakeMedia(url);
      m.outcome = outcome;
      made.push(m);
      return m;
    },
    soundUrl: (p) => `./${p}`,
    AudioContextType: null,
  });
  return { c, made, of: (name: string) => made.filter((m) => m.url.includes(name)) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("sound files", () => {
  it("pools four elements per file; the fifth chirp restarts the first element", () => {
    const { c, of } = cues();
    for (let i = 0; i < 5; i++) c.playTransmitChirp();
    const chirps = of("radio_transmission");
    expect(chirps).toHaveLength(POOL_SIZE);
    expect(chirps.map((m) => m.plays)).toEqual([2, 1, 1, 1]);
    for (const m of chirps) {
      expect(m).toMatchObject({
        url: "./sounds/radio_transmission.mp3",
        preload: "auto",
        volume: 0.7,
        muted: false,
        currentTime: 0,
      });
    }
    c.playEmergencyAlert();
    expect(of("panic")).toHaveLength(4);
    expect(of("panic")[0]).toMatchObject({ url: "./sounds/panic.mp3", volume: 0.85, plays: 1 });
  });

  it.each<[PlayOutcome]>([["reject"], ["throw"]])(
    "swallows a play that fails (%s)",
    async (outcome) => {
      const { c, made } = cues(outcome);
      expect(() => c.playTransmitChirp()).not.toThrow();
      await settle();
      expect(made[0]!.plays).toBe(1);
    },
  );

  it("works with fewer elements when the platform stops making them, and retries when it made none", () => {
    const few = cues("resolve", 2);
    for (let i = 0; i < 3; i++) few.c.playTransmitChirp();
    expect(few.made.map((m) => m.plays)).toEqual([2, 1]);

    let allow = false;
    const made: FakeMedia[] = [];
    const c = createSoundCues({
      createMedia: (url) => {
        if (!allow) throw new Error("not yet");
        const m = new FakeMedia(url);
        made.push(m);
        return m;
      },
      AudioContextType: null,
    });
    c.playTransmitChirp();
    allow = true;
    c.playTransmitChirp();
    expect(made).toHaveLength(4);
    expect(made[0]!.plays).toBe(1);
  });

  it("does nothing without media elements", () => {
    const c = createSoundCues({ createMedia: null, AudioContextType: null });
    expect(() => {
      c.unlockSounds();
      c.playTransmitChirp();
      c.playEmergencyAlert();
    }).not.toThrow();
  });
});

describe("unlockSounds", () => {
  it("primes every element of both files once, muted, then rewinds and unmutes", async () => {
    const { c, made, of } = cues();
    c.unlockSounds();
    c.unlockSounds();
    await settle();
    expect(made).toHaveLength(8);
    expect(made.slice(0, 4).every((m) => m.url.includes("radio_transmission"))).toBe(true);
    for (const m of made) {
      expect(m).toMatchObject({ plays: 1, pauses: 1, muted: false, currentTime: 0 });
      expect(m.mutedAtPlay).toEqual([true]);
    }
    // A chirp after priming takes the pooled elements, starting with the first.
    c.playTransmitChirp();
    expect(of("radio_transmission").map((m) => m.plays)).toEqual([2, 1, 1, 1]);
  });

  // The first gesture is often the press that keys the radio: its chirp must not be cut off by
  // the priming play of the same element coming back a moment later.
  it.each([
    ["resolve", "the priming play starts"],
    ["reject", "the priming play is refused"],
  ] as const)(
    "lets a cue played while priming is under way sound (%s: %s)",
    async (outcome, _what) => {
      const { c, of } = cues(outcome);
      c.unlockSounds();
      c.playTransmitChirp(); // before the priming plays have answered
      await settle();
      const first = of("radio_transmission")[0]!;
      expect(first.plays).toBe(2);
      expect(first.mutedAtPlay).toEqual([true, false]);
      expect(first).toMatchObject({ pauses: 0, muted: false });
      // The elements the cue did not take are primed as usual.
      for (const m of of("radio_transmission").slice(1)) {
        expect(m).toMatchObject({ pauses: outcome === "resolve" ? 1 : 0, muted: false });
      }
    },
  );

  it("leaves an element whose start is refused unmuted and usable", async () => {
    const { c, made } = cues("reject");
    c.unlockSounds();
    await settle();
    for (const m of made) expect(m).toMatchObject({ plays: 1, pauses: 0, muted: false });
    c.playEmergencyAlert();
    expect(made[4]!.plays).toBe(2);
  });
});

describe("warmUpSounds", () => {
  // At start, so the first keying does not pay for the elements' first play; the gesture then
  // must not prime them again (that would be the same cost, at the moment it was moved from).
  it("primes every element at start, and the first gesture then leaves them alone", async () => {
    const { c, made } = cues();
    c.warmUpSounds();
    await settle();
    expect(made).toHaveLength(8);
    for (const m of made) expect(m).toMatchObject({ plays: 1, pauses: 1, muted: false });
    c.unlockSounds();
    c.warmUpSounds();
    await settle();
    for (const m of made) expect(m.plays).toBe(1);
  });

  it("leaves refused elements for the first gesture to prime", async () => {
    const { c, made } = cues("reject");
    c.warmUpSounds();
    await settle();
    for (const m of made) expect(m).toMatchObject({ plays: 1, pauses: 0, muted: false });
    for (const m of made) m.outcome = "resolve";
    c.unlockSounds();
    await settle();
    for (const m of made) {
      expect(m).toMatchObject({ plays: 2, pauses: 1, muted: false, currentTime: 0 });
      expect(m.mutedAtPlay).toEqual([true, true]);
    }
  });

  // A cue played before any priming (a push-to-talk key from the host is no page gesture): a later
  // priming must not mute and stop it while it sounds.
  it("never primes an element a cue has played", async () => {
    const { c, of } = cues("reject");
    c.warmUpSounds();
    await settle();
    const first = of("radio_transmission")[0]!;
    first.outcome = "resolve";
    c.playTransmitChirp();
    c.unlockSounds();
    await settle();
    expect(first).toMatchObject({ plays: 2, pauses: 0, muted: false });
    expect(first.mutedAtPlay).toEqual([true, false]);
  });
});

describe("playRefusalTone", () => {
  function fakeToneContext() {
    const calls: string[] = [];
    const param = (name: string) => ({
      setValueAtTime: (v: number, t: number) => calls.push(`${name} set ${v} @${t.toFixed(3)}`),
      linearRampToValueAtTime: (v: number, t: number) =>
        calls.push(`${name} ramp ${v} @${t.toFixed(3)}`),
    });
    const made: unknown[] = [];
    const oscillators: { type: string; onended: (() => void) | null }[] = [];
    class Ctx {
      state = "suspended";
      currentTime = 10;
      destination = "out";
      resume = vi.fn(() => Promise.reject(new Error("refused")));
      suspend = vi.fn(async () => {
        this.state = "suspended";
      });
      constructor() {
        made.push(this);
      }
      createOscillator() {
        const osc = {
          type: "sine",
          frequency: param("freq"),
          connect: (n: { name?: string }) => calls.push(`osc -> ${n.name ?? n}`),
          start: (t: number) => calls.push(`start @${t}`),
          stop: (t: number) => calls.push(`stop @${t}`),
          onended: null as (() => void) | null,
        };
        oscillators.push(osc);
        return osc;
      }
      createGain() {
        return {
          name: "gain",
          gain: param("gain"),
          connect: (n: unknown) => calls.push(`gain -> ${n}`),
        };
      }
    }
    return { Ctx, calls, made, oscillators };
  }

  it("plays a square 220 Hz then 165 Hz buzz with the fixed envelope, reusing one context", async () => {
    const { Ctx, calls, made, oscillators } = fakeToneContext();
    const c = createSoundCues({
      createMedia: null,
      AudioContextType: Ctx as unknown as new () => AudioContext,
    });
    c.playRefusalTone();
    await settle(); // the refused resume is swallowed
    expect(oscillators.map((o) => o.type)).toEqual(["square"]);
    expect(calls).toEqual([
      "osc -> gain",
      "gain -> out",
      "freq set 220 @10.000",
      "freq set 165 @10.070",
      "gain set 0 @10.000",
      "gain ramp 0.09 @10.008",
      "gain set 0.09 @10.120",
      "gain ramp 0 @10.150",
      "start @10",
      "stop @10.16",
    ]);
    c.playRefusalTone();
    expect(made).toHaveLength(1);
  });

  it("lets the tone's context rest once the tone has ended, and wakes it for the next", async () => {
    const { Ctx, made, oscillators } = fakeToneContext();
    const c = createSoundCues({
      createMedia: null,
      AudioContextType: Ctx as unknown as new () => AudioContext,
    });
    c.playRefusalTone();
    const ctx = made[0] as InstanceType<typeof Ctx>;
    ctx.state = "running";
    oscillators[0]!.onended!();
    expect(ctx.suspend).toHaveBeenCalledTimes(1);
    expect(ctx.state).toBe("suspended");
    c.playRefusalTone();
    expect(ctx.resume).toHaveBeenCalledTimes(2);
  });

  it("does nothing and does not fail without any audio context type", () => {
    const g = globalThis as Record<string, unknown>;
    expect(g.AudioContext).toBeUndefined();
    expect(g.webkitAudioContext).toBeUndefined();
    expect(() => createSoundCues({ createMedia: null }).playRefusalTone()).not.toThrow();
  });

  it("takes the prefixed context type when the plain one is missing", () => {
    const { Ctx, made } = fakeToneContext();
    vi.stubGlobal("webkitAudioContext", Ctx);
    try {
      createSoundCues({ createMedia: null }).playRefusalTone();
      expect(made).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("the committed sound files", () => {
  /** Walks the MPEG audio frames of a file (after an optional ID3v2 tag). */
  function mpegFrames(bytes: Uint8Array) {
    let at = 0;
    if (bytes[0] === 0x49 && bytes[1] === 0x44 && bytes[2] === 0x33) {
      at = 10 + ((bytes[6]! << 21) | (bytes[7]! << 14) | (bytes[8]! << 7) | bytes[9]!);
    }
    const frames: { version: number; layer: number; kbps: number; rate: number; mono: boolean }[] =
      [];
    while (at + 4 <= bytes.length) {
      const h =
        ((bytes[at]! << 24) | (bytes[at + 1]! << 16) | (bytes[at + 2]! << 8) | bytes[at + 3]!) >>>
        0;
      if (h >>> 21 !== 0x7ff) throw new Error(`no frame header at byte ${at}`);
      const version = (h >>> 19) & 3; // 3: MPEG-1
      const layer = (h >>> 17) & 3; // 1: Layer III
      const kbps = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320][
        (h >>> 12) & 15
      ]!;
      const rate = [44100, 48000, 32000][(h >>> 10) & 3]!;
      frames.push({ version, layer, kbps, rate, mono: ((h >>> 6) & 3) === 3 });
      at += Math.floor((144 * kbps * 1000) / rate) + ((h >>> 9) & 1);
    }
    return frames;
  }

  it.each([
    [SOUND_FILES.transmitChirp, 29],
    [SOUND_FILES.emergencyAlert, 83],
  ])(
    "%s is MPEG-1 Layer III, 48 kHz, 128 kbit/s constant, two channels, %i frames",
    (path, count) => {
      const frames = mpegFrames(new Uint8Array(readFileSync(publicFile(path))));
      expect(frames).toHaveLength(count);
      expect(new Set(frames.map((f) => JSON.stringify(f)))).toEqual(
        new Set([JSON.stringify({ version: 3, layer: 1, kbps: 128, rate: 48000, mono: false })]),
      );
    },
  );
});
