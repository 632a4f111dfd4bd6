/**
 * Short alert sounds that mark radio events, apart from the voice path: two
 * recorded files played through small pools of media elements, and a
 * synthesised refusal tone. Nothing here ever throws or reports: a sound that
 * cannot play is simply not heard.
 */
import { assetUrl } from "../lib/loadAsset";
import { playKeyClick as renderKeyClick } from "./radioSound";

export const POOL_SIZE = 4;
export const SOUND_FILES = {
  transmitChirp: "sounds/radio_transmission.mp3",
  emergencyAlert: "sounds/panic.mp3",
} as const;
const CHIRP_VOLUME = 0.7;
const ALERT_VOLUME = 0.85;

/** The part of a media element the cues use. */
export interface MediaLike {
  preload: string;
  currentTime: number;
  volume: number;
  muted: boolean;
  play(): Promise<void> | void;
  pause(): void;
}

interface SoundPool {
  elements: MediaLike[];
  next: number;
}

export interface SoundCuesEnv {
  /** Makes a media element for a file; null when the platform has none. */
  createMedia?: ((url: string) => MediaLike) | null;
  /** The audio context type for the tone; null when the platform has none. */
  AudioContextType?: (new () => AudioContext) | null;
  /** Location of a sound file relative to the UI's assets. */
  soundUrl?: (path: string) => string;
}

export interface SoundCues {
  playTransmitChirp(): void;
  playEmergencyAlert(): void;
  playRefusalTone(): void;
  /** The click of this radio keying up or down (the radio sound's clicks). */
  playKeyClick(edge: "up" | "down"): void;
  unlockSounds(): void;
  /**
   * Primes the elements at start, where the platform lets a page play before any gesture (the
   * host does): a first play sets up a media pipeline and an output stream, tens of milliseconds
   * of both cores that would otherwise land on the first transmission, right as the capture
   * starts. Where it is refused, the first gesture primes them as before.
   */
  warmUpSounds(): void;
}

function defaultMediaFactory(): ((url: string) => MediaLike) | null {
  return typeof globalThis.Audio === "function"
    ? (url) => {
        const el = new Audio(url);
        el.preload = "auto";
        return el;
      }
    : null;
}

function defaultAudioContextType(): (new () => AudioContext) | null {
  const g = globalThis as {
    AudioContext?: new () => AudioContext;
    webkitAudioContext?: new () => AudioContext;
  };
  return g.AudioContext ?? g.webkitAudioContext ?? null;
}

/** Makes an independent set of cues; the page uses the module-wide one below. */
export function createSoundCues(env: SoundCuesEnv = {}): SoundCues {
  const pools = new Map<string, SoundPool>();
  let unlocked = false;
  // Elements whose muted priming play has not come back yet. A real cue takes an element out,
  // so the priming's late pause cannot cut the cue off.
  const priming = new Set<MediaLike>();
  // Elements that have played once (primed or a real cue): their media pipeline and output are
  // set up, and priming one again could mute a cue still sounding.
  const warm = new Set<MediaLike>();
  let toneCtx: AudioContext | null = null;
  const soundUrl = env.soundUrl ?? assetUrl;

  function pool(path: string): SoundPool | null {
    const createMedia = env.createMedia === undefined ? defaultMediaFactory() : env.createMedia;
    if (!createMedia) return null;
    const url = soundUrl(path);
    const existing = pools.get(url);
    if (existing) return existing;
    const elements: MediaLike[] = [];
    for (let i = 0; i < POOL_SIZE; i++) {
      try {
        const el = createMedia(url);
        el.preload = "auto";
        elements.push(el);
      } catch {
        break;
      }
    }
    // Nothing stored when none could be made, so the next use tries again.
    if (elements.length === 0) return null;
    const made = { elements, next: 0 };
    pools.set(url, made);
    return made;
  }

  function play(path: string, volume: number): void {
    try {
      const p = pool(path);
      if (!p) return;
      const el = p.elements[p.next]!;
      p.next = (p.next + 1) % p.elements.length;
      priming.delete(el);
      warm.add(el);
      el.currentTime = 0;
      el.volume = Math.min(1, Math.max(0, volume));
      el.muted = false;
      swallow(el.play());
    } catch {
      // not heard
    }
  }

  function prime(el: MediaLike): void {
    if (warm.has(el) || priming.has(el)) return;
    try {
      priming.add(el);
      el.muted = true;
      const started = el.play();
      const ready = () => {
        if (!priming.delete(el)) return; // a real cue has taken the element meanwhile
        warm.add(el);
        try {
          el.pause();
          el.currentTime = 0;
        } finally {
          el.muted = false;
        }
      };
      if (started && typeof started.then === "function") {
        started.then(ready, () => {
          if (priming.delete(el)) el.muted = false;
        });
      } else {
        ready();
      }
    } catch {
      priming.delete(el);
      try {
        el.muted = false;
      } catch {
        // element unusable; it stays in the pool
      }
    }
  }

  function primeAll(): void {
    for (const path of [SOUND_FILES.transmitChirp, SOUND_FILES.emergencyAlert]) {
      try {
        pool(path)?.elements.forEach(prime);
      } catch {
        // not primed
      }
    }
  }

  return {
    playTransmitChirp: () => play(SOUND_FILES.transmitChirp, CHIRP_VOLUME),
    playEmergencyAlert: () => play(SOUND_FILES.emergencyAlert, ALERT_VOLUME),

    unlockSounds(): void {
      if (unlocked) return;
      unlocked = true;
      primeAll();
    },

    playKeyClick(edge: "up" | "down"): void {
      try {
        const ctx = toneContext();
        if (!ctx) return;
        const click = renderKeyClick(ctx, ctx.currentTime, ctx.destination, edge);
        click.onended = () => rest(ctx);
      } catch {
        // not heard
      }
    },

    warmUpSounds: primeAll,

    playRefusalTone(): void {
      try {
        const ctx = toneContext();
        if (!ctx) return;
        // A short falling buzz: 70 ms at 220 Hz, then 90 ms at 165 Hz.
        const t0 = ctx.currentTime;
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        osc.type = "square";
        osc.connect(gain);
        gain.connect(ctx.destination);
        osc.frequency.setValueAtTime(220, t0);
        osc.frequency.setValueAtTime(165, t0 + 0.07);
        gain.gain.setValueAtTime(0, t0);
        gain.gain.linearRampToValueAtTime(0.09, t0 + 0.008);
        gain.gain.setValueAtTime(0.09, t0 + 0.12);
        gain.gain.linearRampToValueAtTime(0, t0 + 0.15);
        osc.start(t0);
        osc.stop(t0 + 0.16);
        osc.onended = () => rest(ctx);
      } catch {
        // not heard
      }
    },
  };

  /** The tones' own context, made at the first tone and resumed for each. */
  function toneContext(): AudioContext | null {
    const Ctor =
      env.AudioContextType === undefined ? defaultAudioContextType() : env.AudioContextType;
    if (!Ctor) return null;
    toneCtx ??= new Ctor();
    if (toneCtx.state === "suspended") swallow(toneCtx.resume());
    return toneCtx;
  }

  // A context left running renders silence for as long as the page lives.
  function rest(ctx: AudioContext): void {
    if (ctx.state === "running") swallow(ctx.suspend());
  }
}

function swallow(result: unknown): void {
  if (result && typeof (result as Promise<unknown>).catch === "function") {
    (result as Promise<unknown>).catch(() => {});
  }
}

const pageCues = createSoundCues();

/** The transmit chirp, when the service grants the floor. */
export function playTransmitChirp(): void {
  pageCues.playTransmitChirp();
}

/** The emergency alert, when the service acknowledges an emergency. */
export function playEmergencyAlert(): void {
  pageCues.playEmergencyAlert();
}

/** The refusal tone, when the radio cannot transmit. */
export function playRefusalTone(): void {
  pageCues.playRefusalTone();
}

/** A key click, when this radio's transmission starts ("up") or ends ("down"). */
export function playKeyClick(edge: "up" | "down"): void {
  pageCues.playKeyClick(edge);
}

/** Primes the sound pools from the first user gesture; only the first call does anything. */
export function unlockSounds(): void {
  pageCues.unlockSounds();
}

/** Primes the sound pools at start, where the page may play without a gesture. */
export function warmUpSounds(): void {
  pageCues.warmUpSounds();
}
