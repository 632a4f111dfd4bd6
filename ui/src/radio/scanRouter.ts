// Which transmission reaches the player while the radio scans. The home channel and every
// monitored channel report their talkers here; one at a time is played (the choice is
// `pickHeard`), at that channel's pan and level, and frames of the others are let go.
import type { PlayerLike } from "./controllerDeps";
import { radioBActive, type ControllerState } from "./controllerState";
import { addCall } from "./recentCalls";
import { channelLabel, khzOf, pickHeard, placementOf, type OnAir } from "./scan";

export const PAN_VALUE = { left: -1, centre: 0, right: 1 } as const;
const A_BESIDE_B = { pan: "left", level: 1 } as const;

/** What the router needs of the controller. */
export interface RouterCore {
  state(): ControllerState;
  set(patch: Partial<ControllerState>): void;
}

export class ScanRouter {
  /** The channel whose frames go to the player (kHz), or null. */
  private selected: number | null = null;

  constructor(
    private readonly core: RouterCore,
    private readonly player: () => PlayerLike | null,
    private readonly now: () => number,
  ) {}

  private homeKhz(): number | null {
    return this.core.state().tuned?.freq_khz ?? null;
  }

  /** Plays what `pickHeard` chooses now; a switch drops what was playing. */
  reselect(): void {
    const s = this.core.state();
    const paused = !s.scan.enabled || s.txRequested || s.txGranted || s.emergencyActive;
    const want = pickHeard({
      air: s.air,
      homeKhz: this.homeKhz(),
      homeSince: s.homeSince,
      current: this.selected,
      priorityKhz: s.scan.priority !== null ? khzOf(s.scan.priority) : null,
      paused,
    });
    if (want !== this.selected) {
      if (this.selected !== null) this.player()?.dropTransmission();
      this.selected = want;
      if (want !== null) this.player()?.beginTransmission();
    }
    this.place();
    this.core.set({ heardKhz: want !== null && want !== this.homeKhz() ? want : null });
  }

  /** Applies the pan and level of the channel playing; the home channel sits centred unless set. */
  place(): void {
    const khz = this.selected ?? this.homeKhz();
    if (khz === null) return;
    const s = this.core.state();
    // With radio B on, A's channel sits left unless its own pan was set.
    const own = s.scan.placements[String(khz)];
    const p =
      !own && khz === this.homeKhz() && radioBActive(s) ? A_BESIDE_B : placementOf(s.scan, khz);
    this.player()?.setPlacement?.(PAN_VALUE[p.pan], p.level);
  }

  // ---- the home channel ----

  homeBegin(callsign: string, emergency: boolean): void {
    const home = this.homeKhz();
    this.core.set({ incoming: { callsign, emergency }, homeSince: this.now() });
    // A second tx_begin while playing home is a new transmission there.
    if (home !== null && this.selected === home) this.player()?.beginTransmission();
    else if (this.selected === null) {
      this.selected = home;
      this.player()?.beginTransmission();
      this.place();
    } else this.reselect();
  }

  /** The home transmission ended (`leaving`: the radio is tuning away, drop its tail). */
  homeEnd(leaving: boolean): void {
    const s = this.core.state();
    const home = this.homeKhz();
    if (s.incoming && s.tuned && s.homeSince !== null) {
      this.remember(
        s.incoming.callsign,
        s.tuned.label,
        s.tuned.freq_khz,
        s.homeSince,
        s.incoming.emergency,
      );
    }
    if (this.selected === null || this.selected === home) {
      if (leaving) this.player()?.dropTransmission();
      else this.player()?.endTransmission();
      this.selected = null;
    }
    this.core.set({ homeSince: null });
  }

  /** Home frames play unless a monitored channel has the player. */
  homeAudio(seq: number, opus: Uint8Array): void {
    if (this.selected === null || this.selected === this.homeKhz()) this.player()?.push(seq, opus);
  }

  /** The radio is on another channel now: what it heard as home is gone. */
  homeLeft(oldHome: number): void {
    if (this.selected === oldHome) this.selected = null;
  }

  // ---- monitored channels ----

  scanBegin(freqKhz: number, callsign: string, emergency: boolean): void {
    const air = this.core.state().air.filter((a) => a.freqKhz !== freqKhz);
    const entry: OnAir = { freqKhz, callsign, emergency, since: this.now() };
    if (this.selected === freqKhz) this.player()?.beginTransmission();
    this.core.set({ air: [...air, entry] });
    this.reselect();
  }

  scanEnd(freqKhz: number): void {
    const s = this.core.state();
    const ended = s.air.find((a) => a.freqKhz === freqKhz);
    if (!ended) return;
    const label = channelLabel(freqKhz, s.scanChannels, s.scan);
    this.remember(ended.callsign, label, freqKhz, ended.since, ended.emergency);
    const wasHeard = this.selected === freqKhz;
    if (wasHeard) {
      this.player()?.endTransmission();
      this.selected = null;
    }
    this.core.set({
      air: s.air.filter((a) => a.freqKhz !== freqKhz),
      lastHeard: wasHeard ? { freqKhz, at: this.now() } : s.lastHeard,
    });
    this.reselect();
  }

  scanAudio(freqKhz: number, seq: number, opus: Uint8Array): void {
    if (this.selected === freqKhz) this.player()?.push(seq, opus);
  }

  /** A new connection or a forgotten device: nothing is on the air any more. */
  reset(): void {
    this.selected = null;
    this.core.set({ air: [], heardKhz: null, homeSince: null });
  }

  private remember(
    callsign: string,
    channel: string,
    freqKhz: number,
    since: number,
    emergency: boolean,
  ) {
    const recent = addCall(this.core.state().recent, {
      callsign,
      channel,
      freqKhz,
      startedAt: since,
      endedAt: this.now(),
      emergency,
      // With two radios each call says which one heard it; scanning is radio A's.
      ...(radioBActive(this.core.state()) ? { radio: "a" as const } : {}),
    });
    this.core.set({ recent });
  }
}
